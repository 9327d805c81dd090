// The Livox control frame (the answers of a Livox LiDAR to power and speed
// requests).
//
// Invariants: a refused frame is -EPROTO; an accepted one carries exactly its
// data after the 24-byte header, and encoding what was decoded gives a frame
// that decodes to the same fields.
#include <cerrno>
#include <cstring>

#include "fuzz_check.h"
#include "orvex/common/livox_control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  namespace lc = orvex::livox_control;
  lc::Frame f;
  const int rc = lc::decode(data, size, &f);
  if (rc != 0) {
    FUZZ_CHECK(rc == -EPROTO);
    return 0;
  }
  FUZZ_CHECK(size >= lc::kHeaderBytes && size <= lc::kMaxFrameBytes);
  FUZZ_CHECK(f.data.size() == size - lc::kHeaderBytes);
  FUZZ_CHECK(f.data.empty() ||
             std::memcmp(f.data.data(), data + lc::kHeaderBytes, f.data.size()) == 0);
  const std::vector<uint8_t> again = lc::encode(f);
  FUZZ_CHECK(again.size() == size);
  FUZZ_CHECK(std::memcmp(again.data(), data, 12) == 0);  // everything before the reserved bytes
  lc::Frame g;
  FUZZ_CHECK(lc::decode(again.data(), again.size(), &g) == 0);
  FUZZ_CHECK(g.sequence == f.sequence && g.command == f.command &&
             g.command_type == f.command_type && g.sender_type == f.sender_type &&
             g.data == f.data);
  return 0;
}
