// The XT32 point-packet decoder against packets laid out by hand from the
// packet table: geometry, per-point time offsets, return codes, the date and
// the refusals.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "services/lidar/xt32_decode.h"

namespace {

using orvex_xt32::Packet;

void put16(std::vector<uint8_t> &p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v);
  p[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t> &p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// 2026-12-17 11:30:45 UTC, 123456 µs; single return mode 0x37 (code 2);
// 600 rpm; sequence 77. Block b's azimuth is 9000 + 18 b; each channel record
// holds distance 2500 + j, reflectivity j, fourth byte 0x40 + b.
std::vector<uint8_t> packet(bool with_sequence = true) {
  std::vector<uint8_t> p(with_sequence ? 1080 : 1076, 0);
  p[0] = 0xEE;
  p[1] = 0xFF;
  p[2] = 6;
  p[3] = 1;
  p[6] = 32;
  p[7] = 8;
  p[9] = 4;
  p[10] = 1;
  p[11] = with_sequence ? 1 : 0;
  for (size_t b = 0; b < 8; ++b) {
    const size_t at = 12 + b * 130;
    put16(p, at, static_cast<uint16_t>(9000 + 18 * b));
    for (size_t j = 0; j < 32; ++j) {
      put16(p, at + 2 + j * 4, static_cast<uint16_t>(2500 + j));
      p[at + 2 + j * 4 + 2] = static_cast<uint8_t>(j);
      p[at + 2 + j * 4 + 3] = static_cast<uint8_t>(0x40 + b);
    }
  }
  p[1062] = 0x37;
  put16(p, 1063, 600);
  p[1065] = 26;  // 2026
  p[1066] = 12;
  p[1067] = 17;
  p[1068] = 11;
  p[1069] = 30;
  p[1070] = 45;
  put32(p, 1071, 123456);
  if (with_sequence) put32(p, 1076, 77);
  return p;
}

orvex_xt32::Calibration calibration() {
  orvex_xt32::Calibration c{};
  for (int j = 0; j < 32; ++j) {
    c.elevation[j] = 0.0;
    c.azimuth[j] = 0.0;
  }
  c.elevation[31] = -10.0;
  c.azimuth[31] = 1.5;
  c.valid = 1;
  return c;
}

constexpr uint64_t kTime =
    1797507045ull * 1'000'000'000ull + 123456000ull;  // 2026-12-17T11:30:45.123456Z

class Xt32DecodeTest : public ::testing::Test {
 protected:
  int decode(const std::vector<uint8_t> &p) {
    return orvex_xt32::decode(p.data(), p.size(), cal, out.get());
  }
  orvex_xt32::Calibration cal = calibration();
  std::unique_ptr<Packet> out = std::make_unique<Packet>();
};

TEST_F(Xt32DecodeTest, SingleReturnPacket) {
  ASSERT_EQ(decode(packet()), 0);
  EXPECT_EQ(out->time, kTime);
  EXPECT_EQ(out->sequence, 77u);
  EXPECT_EQ(out->has_sequence, 1);
  EXPECT_EQ(out->count, 256);
  // Channel 0 of block 0: azimuth 90° + 6 µs of a 600 rpm turn; 10 m.
  const orvex_xt32::PacketPoint &a = out->point[0];
  EXPECT_EQ(a.x, 10000);
  EXPECT_EQ(a.y, -4);
  EXPECT_EQ(a.z, 0);
  EXPECT_EQ(a.time_offset_ns, 6000 - 350000);
  EXPECT_EQ(a.channel, 0);
  EXPECT_EQ(a.reflectivity, 0);
  EXPECT_EQ(a.channel_byte, 0x40);
  EXPECT_EQ(a.return_code, 2);
  // Channel 31 of block 0: -297128 ns.
  EXPECT_EQ(out->point[31].time_offset_ns, -297128);
  EXPECT_EQ(out->point[31].channel, 31);
  EXPECT_EQ(out->point[31].reflectivity, 31);
  // Channel 0 of block 7: 6000 ns.
  EXPECT_EQ(out->point[7 * 32].time_offset_ns, 6000);
  EXPECT_EQ(out->point[7 * 32].channel_byte, 0x47);
  // Every record becomes a point, with 50 µs between blocks.
  for (int b = 0; b < 8; ++b)
    for (int j = 0; j < 32; ++j)
      EXPECT_EQ(out->point[b * 32 + j].time_offset_ns, 6000 - (7 - b) * 50000 + 1512 * j);
}

TEST_F(Xt32DecodeTest, CalibratedGeometry) {
  std::vector<uint8_t> p = packet();
  // Block 0, channel 31: raw azimuth 180°, 4000 mm, elevation -10°, azimuth
  // correction 1.5°, fired 52.872 µs into the block.
  put16(p, 12, 18000);
  put16(p, 12 + 2 + 31 * 4, 1000);
  ASSERT_EQ(decode(p), 0);
  EXPECT_EQ(out->point[31].x, -116);
  EXPECT_EQ(out->point[31].y, -3938);
  EXPECT_EQ(out->point[31].z, -695);
  // A zero distance is still a point.
  put16(p, 12 + 2, 0);
  ASSERT_EQ(decode(p), 0);
  EXPECT_EQ(out->point[0].x, 0);
  EXPECT_EQ(out->point[0].y, 0);
}

TEST_F(Xt32DecodeTest, DualReturnPackets) {
  std::vector<uint8_t> p = packet();
  p[10] = 2;
  p[1062] = 0x3B;
  for (size_t b = 0; b < 8; ++b) put16(p, 12 + b * 130, static_cast<uint16_t>(100 * (b / 2)));
  ASSERT_EQ(decode(p), 0);
  for (int b = 0; b < 8; ++b) {
    EXPECT_EQ(out->point[b * 32].return_code, b % 2 == 0 ? 1 : 3) << b;
    // Two returns share one firing: 50 µs between block pairs.
    EXPECT_EQ(out->point[b * 32].time_offset_ns, 6000 - ((7 - b) / 2) * 50000) << b;
  }
  p[1062] = 0x39;
  ASSERT_EQ(decode(p), 0);
  EXPECT_EQ(out->point[32].return_code, 2);
  p[1062] = 0x3C;
  ASSERT_EQ(decode(p), 0);
  EXPECT_EQ(out->point[0].return_code, 3);
  EXPECT_EQ(out->point[32].return_code, 2);
  // Block 3 must repeat block 2's azimuth.
  put16(p, 12 + 3 * 130, 101);
  EXPECT_EQ(decode(p), -EINVAL);
  put16(p, 12 + 3 * 130, 100);
  // A dual mode needs return count 2.
  p[10] = 1;
  EXPECT_EQ(decode(p), -EINVAL);

  // Single modes accept a return count of 2 and give one code.
  std::vector<uint8_t> s = packet();
  s[10] = 2;
  s[1062] = 0x38;
  ASSERT_EQ(decode(s), 0);
  EXPECT_EQ(out->point[32].return_code, 1);
  s[1062] = 0x33;
  ASSERT_EQ(decode(s), 0);
  EXPECT_EQ(out->point[255].return_code, 3);
}

TEST_F(Xt32DecodeTest, LengthAndSequence) {
  std::vector<uint8_t> p = packet(false);
  ASSERT_EQ(decode(p), 0);
  EXPECT_EQ(out->has_sequence, 0);
  EXPECT_EQ(out->sequence, 0u);
  p[11] = 1;  // announces a sequence that is not there
  EXPECT_EQ(decode(p), -EMSGSIZE);
  std::vector<uint8_t> q = packet();
  q.push_back(0);
  EXPECT_EQ(decode(q), -EMSGSIZE);
  q.resize(11);
  EXPECT_EQ(decode(q), -EINVAL);
}

TEST_F(Xt32DecodeTest, TheSecondsForm) {
  std::vector<uint8_t> p = packet();
  p[1065] = 0;
  p[1066] = 0xAA;  // not read
  p[1067] = 0x6B;
  p[1068] = 0x23;
  p[1069] = 0x1F;
  p[1070] = 0x25;  // 0x6B231F25 = 1797463845
  ASSERT_EQ(decode(p), 0);
  EXPECT_EQ(out->time, 1797463845ull * 1'000'000'000ull + 123456000ull);
  // A time smaller than the earliest (negative) point offset is refused.
  std::memset(&p[1067], 0, 4);
  put32(p, 1071, 297);  // 297 µs < 344 µs
  EXPECT_EQ(decode(p), -EINVAL);
  put32(p, 1071, 344);
  EXPECT_EQ(decode(p), 0);
  // Year bytes: 70..255 are 1970 + ...
  std::vector<uint8_t> old = packet();
  old[1065] = 70;
  old[1066] = 1;
  old[1067] = 1;
  old[1068] = old[1069] = 0;
  old[1070] = 1;
  put32(old, 1071, 0);
  ASSERT_EQ(decode(old), 0);
  EXPECT_EQ(out->time, 1'000'000'000ull);
}

TEST_F(Xt32DecodeTest, Refusals) {
  struct Case {
    const char *name;
    size_t at;
    uint8_t value;
    int rc;
  };
  const Case cases[] = {
      {"start byte", 0, 0xEF, -EINVAL},
      {"second start byte", 1, 0xFE, -EINVAL},
      {"protocol major", 2, 5, -EINVAL},
      {"protocol minor", 3, 4, -EINVAL},
      {"lasers", 6, 64, -EINVAL},
      {"blocks", 7, 6, -EINVAL},
      {"distance unit", 9, 2, -EINVAL},
      {"flags", 11, 3, -EINVAL},
      {"return mode 0x34", 1062, 0x34, -EOPNOTSUPP},
      {"return count 3", 10, 3, -EINVAL},
      {"return count 0", 10, 0, -EINVAL},
      {"month 13", 1066, 13, -EINVAL},
      {"month 0", 1066, 0, -EINVAL},
      {"day 32", 1067, 32, -EINVAL},
      {"hour 24", 1068, 24, -EINVAL},
      {"minute 60", 1069, 60, -EINVAL},
      {"second 60", 1070, 60, -EINVAL},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> p = packet();
    p[c.at] = c.value;
    out->time = 5;
    EXPECT_EQ(decode(p), c.rc) << c.name;
    EXPECT_EQ(out->time, 5u) << c.name << ": written on failure";
  }
  std::vector<uint8_t> p = packet();
  p[1066] = 2;
  p[1067] = 30;  // 30 February
  EXPECT_EQ(decode(p), -EINVAL);
  p = packet();
  put16(p, 1063, 0);
  EXPECT_EQ(decode(p), -EINVAL);
  put16(p, 1063, 2401);
  EXPECT_EQ(decode(p), -EINVAL);
  put16(p, 1063, 2400);
  EXPECT_EQ(decode(p), 0);
  put32(p, 1071, 1'000'000);
  EXPECT_EQ(decode(p), -EINVAL);
  p = packet();
  put16(p, 12 + 5 * 130, 36000);
  EXPECT_EQ(decode(p), -EINVAL);
  put16(p, 12 + 5 * 130, 35999);
  EXPECT_EQ(decode(p), 0);
  cal.valid = 0;
  EXPECT_EQ(decode(packet()), -EINVAL);
  EXPECT_EQ(orvex_xt32::decode(nullptr, 1080, calibration(), out.get()), -EINVAL);
}

}  // namespace
