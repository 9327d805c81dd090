// The GPU side of the camera link's tests: the RAW12 encoder's kernels
// compiled before a case times anything.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "camera/gpu_raw12.h"

namespace orvex::test {

// pocl compiles a kernel on its first run, which takes far longer than a
// frame period; one encode of each form fills its cache first.
inline void warm_gpu() {
  orvex_gpu_raw12 *g = orvex_gpu_raw12_create();
  ASSERT_NE(g, nullptr);
  std::vector<uint8_t> in(0x1E00000, 0), out(0x1900000);
  size_t n = 0;
  EXPECT_EQ(orvex_gpu_raw12_encode(g, in.data(), in.size(), out.data(), out.size(), &n), 0);
  EXPECT_EQ(orvex_gpu_raw12_encode_packed(g, in.data(), 0x1680000, out.data(), out.size(), &n), 0);
  orvex_gpu_raw12_destroy(g);
}

}  // namespace orvex::test
