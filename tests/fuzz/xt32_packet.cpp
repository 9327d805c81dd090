// The XT32 UDP point packet.
//
// Invariants: only the documented codes; an accepted packet is 1076 or 1080
// bytes as its flags say, and holds 256 points on channels 0..31 with return
// codes 1..3, coordinates within the largest distance and time offsets from
// the documented firing table.
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "fuzz_check.h"
#include "services/lidar/xt32_decode.h"

namespace {

orvex_xt32::Calibration table() {
  orvex_xt32::Calibration c{};
  for (int j = 0; j < 32; ++j) {
    c.elevation[j] = 15.0 - j;
    c.azimuth[j] = (j % 4) * 0.25 - 0.375;
  }
  c.valid = 1;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const orvex_xt32::Calibration cal = table();
  static auto packet = std::make_unique<orvex_xt32::Packet>();
  const int rc = orvex_xt32::decode(data, size, cal, packet.get());
  if (rc != 0) {
    FUZZ_CHECK(rc == -EINVAL || rc == -EMSGSIZE || rc == -EOPNOTSUPP);
    return 0;
  }
  FUZZ_CHECK(size == (packet->has_sequence ? 1080u : 1076u));
  FUZZ_CHECK(packet->count == 256);
  const bool dual = data[1062] == 0x39 || data[1062] == 0x3B || data[1062] == 0x3C;
  for (int i = 0; i < 256; ++i) {
    const orvex_xt32::PacketPoint &p = packet->point[i];
    const int b = i / 32;
    const int j = i % 32;
    FUZZ_CHECK(p.channel == j);
    FUZZ_CHECK(p.return_code >= 1 && p.return_code <= 3);
    FUZZ_CHECK(std::abs(p.x) <= 262141 && std::abs(p.y) <= 262141 && std::abs(p.z) <= 262141);
    FUZZ_CHECK(p.time_offset_ns == 6000 - ((7 - b) / (dual ? 2 : 1)) * 50000 + 1512 * j);
    if (p.time_offset_ns < 0) FUZZ_CHECK(static_cast<uint64_t>(-p.time_offset_ns) <= packet->time);
  }
  return 0;
}
