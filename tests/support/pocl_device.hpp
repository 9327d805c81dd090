#pragma once

#include <string>

namespace orvex::test {

// Why pocl cannot run OpenCL kernels on this machine, or empty when it can:
// "no-loader" when the ICD loader itself (libOpenCL.so.1, installed by
// scripts/install-deps) is missing, which a test should fail on rather than
// skip; otherwise the reason no platform offers a CPU device. The GPU cases
// run in every build, ThreadSanitizer's included. The loader stays open: it
// keeps its platform list for the process.
std::string pocl_unusable();

}  // namespace orvex::test

// Fails the current test when the OpenCL loader is missing; skips it when
// pocl cannot run kernels here, saying `untested` ("GPU lanes not tested")
// and why.
#define ORVEX_REQUIRE_POCL(untested)                                                              \
  do {                                                                                            \
    const std::string why_pocl_ = ::orvex::test::pocl_unusable();                                 \
    ASSERT_NE(why_pocl_, "no-loader") << "libOpenCL.so.1 missing: run scripts/install-deps";      \
    if (!why_pocl_.empty()) GTEST_SKIP() << "pocl unusable, " << (untested) << ": " << why_pocl_; \
  } while (false)
