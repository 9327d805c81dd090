// Request payloads of DATASET_LIST (70), DATASET_FILES (71) and DATASET_READ
// (72), as a host sends them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orvex/common/le.hpp"

namespace orvex::test {

// Copies at most 128 bytes and adds no terminator: a shorter name is followed by the zeros the
// callers filled in, a longer one is cut.
inline void put_dataset_field(std::vector<uint8_t> &p, size_t at, const std::string &name) {
  std::memcpy(&p[at], name.data(), std::min(name.size(), size_t{128}));
}

inline std::vector<uint8_t> list_request() { return {1, 0, 4, 0}; }

inline std::vector<uint8_t> files_request(const std::string &dataset) {
  std::vector<uint8_t> p(132, 0);
  orvex::le::store16(&p[0], 1);
  orvex::le::store16(&p[2], 132);
  put_dataset_field(p, 4, dataset);
  return p;
}

// The parts follow each other without gaps: 2 + 2 + 8 + 4 = 16 for the first name, 16 + 128 = 144,
// 144 + 128 = 272, and 272 + 64 = 336 bytes in all.
inline std::vector<uint8_t> read_request(const std::string &dataset, const std::string &file,
                                         int64_t offset, uint32_t length, const uint8_t *token) {
  std::vector<uint8_t> p(336, 0);
  orvex::le::store16(&p[0], 1);
  orvex::le::store16(&p[2], 336);
  orvex::le::store64(&p[4], static_cast<uint64_t>(offset));
  orvex::le::store32(&p[12], length);
  put_dataset_field(p, 16, dataset);
  put_dataset_field(p, 144, file);
  // A null token leaves the last 64 bytes zero.
  if (token != nullptr) std::memcpy(&p[272], token, 64);
  return p;
}

}  // namespace orvex::test
