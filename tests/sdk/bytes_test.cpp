/*
 * Pins the SDK's byte helpers on literal buffers: reads and appends in little-endian order,
 * fixed-width text, the camera rate range, CRC-32 and the start of a frame header. Numeric reads
 * throw std::runtime_error when the buffer is too short, while fixedString shortens its result
 * instead. The tests share no state; within one, a buffer may grow from step to step, so later
 * offsets depend on the earlier appends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "orvex/detail/bytes.hpp"

namespace {

using orvex::detail::Bytes;

TEST(SdkBytes, ReadsAreLittleEndianAndBounded) {
  const Bytes b = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(orvex::detail::readLe16(b, 1), 0x0201);
  EXPECT_EQ(orvex::detail::readLe32(b, 1), 0x04030201u);
  EXPECT_EQ(orvex::detail::readLe64(b, 1), 0x0807060504030201ull);
  EXPECT_EQ(orvex::detail::readLe16(b, 7), 0x0807);

  struct Short {
    std::function<void()> read;
    const char *text;
  };
  // Each read runs past the end of its buffer. The offsets near SIZE_MAX catch a bounds check that
  // adds: SIZE_MAX - 3 plus 8 wraps to 4, which would look like it fits in 9 bytes.
  const Short cases[] = {
      {[&] { orvex::detail::readLe16(b, 8); }, "short u16"},
      {[&] { orvex::detail::readLe32(b, 6); }, "short u32"},
      {[&] { orvex::detail::readLe64(b, 2); }, "short u64"},
      {[&] { orvex::detail::readLe16(b, SIZE_MAX); }, "short u16"},
      {[&] { orvex::detail::readLe64(b, SIZE_MAX - 3); }, "short u64"},
      {[&] { orvex::detail::readLe32(Bytes{}, 0); }, "short u32"},
  };
  for (const auto &c : cases) {
    try {
      c.read();
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(SdkBytes, AppendsAreLittleEndian) {
  Bytes b = {0xAA};
  orvex::detail::appendLe16(&b, 0x0102);
  orvex::detail::appendLe32(&b, 0x03040506);
  orvex::detail::appendLe64(&b, 0x0708090A0B0C0D0Eull);
  const Bytes want = {0xAA, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03,
                      0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07};
  EXPECT_EQ(b, want);
}

TEST(SdkBytes, FixedStringStopsAtZeroWidthOrEnd) {
  Bytes b = {'a', 'b', 0, 'c', 'd', 'e', 'f'};
  EXPECT_EQ(orvex::detail::fixedString(b, 0, 7), "ab");
  EXPECT_EQ(orvex::detail::fixedString(b, 3, 2), "cd");
  // The width is cut to the four bytes left; an offset at or past the end gives empty text rather
  // than an error.
  EXPECT_EQ(orvex::detail::fixedString(b, 3, 100), "cdef");
  EXPECT_EQ(orvex::detail::fixedString(b, 7, 4), "");
  EXPECT_EQ(orvex::detail::fixedString(b, 1000, 4), "");
  // A field filled to its width without a terminator is taken whole.
  Bytes full(20, 'x');
  EXPECT_EQ(orvex::detail::fixedString(full, 2, 16), std::string(16, 'x'));
}

TEST(SdkBytes, AppendFixedStringPadsAndKeepsATerminator) {
  Bytes b;
  orvex::detail::appendFixedString(&b, "end0", 8);
  EXPECT_EQ(b, (Bytes{'e', 'n', 'd', '0', 0, 0, 0, 0}));
  // Fifteen characters and one terminator fill the width of 16 exactly, so the buffer grows from 8
  // to 24 bytes.
  orvex::detail::appendFixedString(&b, std::string(15, 'z'), 16);
  EXPECT_EQ(b.size(), 24u);
  EXPECT_EQ(b.back(), 0);
  EXPECT_EQ(orvex::detail::fixedString(b, 8, 16), std::string(15, 'z'));
  try {
    orvex::detail::appendFixedString(&b, std::string(16, 'z'), 16);
    ADD_FAILURE() << "16 characters accepted into width 16";
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), "fixed string is too long");
  }
  EXPECT_EQ(b.size(), 24u) << "a refused text must not leave bytes behind";
}

TEST(SdkBytes, CameraFpsRange) {
  EXPECT_FALSE(orvex::detail::cameraFpsSupported(0));
  EXPECT_TRUE(orvex::detail::cameraFpsSupported(1));
  EXPECT_TRUE(orvex::detail::cameraFpsSupported(30));
  EXPECT_FALSE(orvex::detail::cameraFpsSupported(31));
  EXPECT_FALSE(orvex::detail::cameraFpsSupported(-1));
}

TEST(SdkBytes, Crc32MatchesTheStandardCheckValue) {
  const char *check = "123456789";
  EXPECT_EQ(orvex::detail::crc32Bytes(check, 9), 0xCBF43926u);
  EXPECT_EQ(orvex::detail::crc32Bytes(Bytes{}), 0u);
}

TEST(SdkBytes, HeaderLayout) {
  const auto h = orvex::detail::makeHeader(orvex::FrameType::CAMERA_CONTROL_SET, 0x11223344u, 104);
  // The sequence sits at 10 and the length at 14, low byte first. Only these 18 bytes are
  // compared.
  const uint8_t want[18] = {'Z', 'E', 'L', 'T', 'A', 'N', 1, 80, 0, 0,
                            0x44, 0x33, 0x22, 0x11, 104, 0, 0, 0};
  EXPECT_EQ(std::memcmp(h.data(), want, 18), 0);
}

}  // namespace
