// Exposure feedback samples: the sample grid (and nothing beside it) in both
// frame layouts, the statistics, the exposure and gain rule, and the frames
// that do not qualify.
#include "camera/exposure_feedback.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "camera/raw12_pack.h"

namespace {

// Frame size in samples. Being size_t, the products below are computed in that type: 5120 * 3072 *
// 12 / 8 = 23592960 bytes packed, and 31457280 bytes at 16 bits.
constexpr size_t kW = 5120, kH = 3072;

// Builds a description that the feedback function accepts, so a test can change one field and know
// which one caused the result. Value initialisation leaves bayer, flags and offset at 0, and the
// refusal cases below rely on that. The exposure and gain are also valid: 16 rows and 16 steps of
// 1/16.
orvex_raw_chunk description(uint8_t stored_bits) {
  orvex_raw_chunk d{};
  d.source = 42;
  d.bytes = d.total = static_cast<uint32_t>(kW * kH * stored_bits / 8);
  d.width = kW;
  d.height = kH;
  d.camera = 2;
  d.kind = 2;
  d.source_bits = 12;
  d.stored_bits = stored_bits;
  d.timing = 4;
  d.trigger_value = 123456;
  d.exposure_us = 1000;
  d.analog_gain_x1024 = 1024;
  d.chunk_crc = 0xCAFEF00D;
  d.trigger_tag = 9;
  d.header_version = 4;
  return d;
}

// Sample (row, col) of a packed12 frame, by the layout.
void set_packed(std::vector<uint8_t> &f, size_t row, size_t col, uint16_t v) {
  // Two samples share three bytes, so a row takes 5120 / 2 * 3 = 7680 bytes. The division comes
  // first on purpose: columns 18 and 19 both give 9 * 3 = 27.
  uint8_t *g = &f[row * 7680 + col / 2 * 3];
  if (col % 2 == 0) {
    g[0] = static_cast<uint8_t>(v >> 4);
    // The third byte holds the low four bits of both samples, the even one in its lower half. The
    // mask keeps the neighbour's half, so samples can be set in any order.
    g[2] = static_cast<uint8_t>((g[2] & 0xF0) | (v & 0xF));
  } else {
    g[1] = static_cast<uint8_t>(v >> 4);
    g[2] = static_cast<uint8_t>((g[2] & 0x0F) | (v & 0xF) << 4);
  }
}

// Low byte first, with no limit to 12 bits, so a test can store 4096 here, which the packed form
// has no room for.
void set_wide(std::vector<uint8_t> &f, size_t row, size_t col, uint16_t v) {
  f[(row * kW + col) * 2] = static_cast<uint8_t>(v);
  f[(row * kW + col) * 2 + 1] = static_cast<uint8_t>(v >> 8);
}

// The grid has 96 x 128 quads of 2 x 2 samples, starting at row 14, column 18 and repeating every
// 32 rows and 40 columns. The last quad ends at row 14 + 32 * 95 + 1 = 3055, column 18 + 40 * 127
// + 1 = 5099. The lower bounds are tested before the subtractions, which would wrap in size_t.
bool on_grid(size_t row, size_t col) {
  return row >= 14 && (row - 14) % 32 < 2 && (row - 14) / 32 < 96 && col >= 18 &&
         (col - 18) % 40 < 2 && (col - 18) / 40 < 128;
}

TEST(ExposureFeedback, GridOnlyInBothLayouts) {
  for (uint8_t bits : {uint8_t{12}, uint8_t{16}}) {
    const orvex_raw_chunk d = description(bits);
    std::vector<uint8_t> f(d.bytes, 0);
    auto set = [&](size_t r, size_t c, uint16_t v) {
      bits == 12 ? set_packed(f, r, c, v) : set_wide(f, r, c, v);
    };
    // 7 on every sampled place, 4000 right beside the grid (never counted).
    size_t placed = 0;
    for (size_t j = 0; j < 96; ++j)
      for (size_t i = 0; i < 128; ++i)
        for (size_t r = 0; r < 2; ++r)
          for (size_t c = 0; c < 2; ++c) {
            set(14 + 32 * j + r, 18 + 40 * i + c, 7);
            ++placed;
          }
    // 96 * 128 * 4 = 49152, the count the function has to report.
    ASSERT_EQ(placed, 49152u);
    // The places directly above, below, left and right of the first quad, below and right of the
    // last one, and two frame corners. A grid shifted by one sample would pick up a 4000 or one of
    // the zeros that fill the rest of the frame, and change the sum, minimum or maximum.
    for (auto [r, c] : {std::pair<size_t, size_t>{13, 18},
                        {16, 19},
                        {14, 17},
                        {15, 20},
                        {3056, 5099},
                        {3055, 5100},
                        {0, 0},
                        {3071, 5119}}) {
      ASSERT_FALSE(on_grid(r, c));
      set(r, c, 4000);
    }
    // The last quad's last sample clipped.
    ASSERT_TRUE(on_grid(3055, 5099));
    set(3055, 5099, 4095);
    orvexk7_feedback_sample s{};
    // The unary plus prints the uint8_t as a number instead of a character.
    ASSERT_EQ(orvexk7_feedback_from_verified_raw(&d, f.data(), f.size(), 777, &s), 0) << +bits;
    EXPECT_EQ(s.count, 49152u);
    EXPECT_EQ(s.sum, 49151u * 7 + 4095) << +bits;
    EXPECT_EQ(s.clipped, 1u);
    EXPECT_EQ(s.minimum, 7);
    EXPECT_EQ(s.maximum, 4095);
    EXPECT_EQ(s.frame_time_us, 777u);
    EXPECT_EQ(s.frame_counter, 42u);
    EXPECT_EQ(s.frame_crc, 0xCAFEF00Du);
    EXPECT_EQ(s.camera, 2);
  }
}

TEST(ExposureFeedback, WhiteFrameAndRange) {
  orvex_raw_chunk d = description(12);
  // With all bits set, both samples of each three-byte group read 4095, so every sampled place
  // counts as clipped.
  std::vector<uint8_t> packed(d.bytes, 0xFF);
  orvexk7_feedback_sample s{};
  ASSERT_EQ(orvexk7_feedback_from_verified_raw(&d, packed.data(), packed.size(), 1, &s), 0);
  EXPECT_EQ(s.sum, 49152ull * 4095);
  EXPECT_EQ(s.clipped, 49152u);
  EXPECT_EQ(s.minimum, 4095);
  EXPECT_EQ(s.maximum, 4095);

  d = description(16);
  std::vector<uint8_t> wide(d.bytes, 0);
  set_wide(wide, 0, 0, 4096);  // off the grid: not read
  ASSERT_EQ(orvexk7_feedback_from_verified_raw(&d, wide.data(), wide.size(), 1, &s), 0);
  EXPECT_EQ(s.sum, 0u);
  EXPECT_EQ(s.minimum, 0);
  // Row 1614, column 2419 is the second column of a quad, so this 4096 is sampled and the whole
  // frame is refused.
  set_wide(wide, 14 + 32 * 50, 19 + 40 * 60, 4096);
  orvexk7_feedback_sample untouched{};
  // The marker shows that a refused frame leaves the caller's result as it was.
  untouched.sum = 99;
  EXPECT_EQ(orvexk7_feedback_from_verified_raw(&d, wide.data(), wide.size(), 1, &untouched),
            -ERANGE);
  EXPECT_EQ(untouched.sum, 99u);
}

// A row count n stands for (n * 125 + 1) / 2 microseconds in integer division, and the gain is
// counted in steps of 64 / 1024. If either value does not fit, rows, gain and valid are all 0, yet
// the call still returns 0.
TEST(ExposureFeedback, RowsAndGain) {
  struct Case {
    uint32_t exposure_us;
    uint32_t gain_x1024;
    uint16_t rows;
    uint16_t gain;
    uint8_t valid;
  };
  // Exposures must match a row count exactly: 16 rows give 1000 and 17 give 1063, so 1001 fails.
  // 256063 would be 4097 rows, one too many. For the gain, 57600 / 64 = 900 is the last step
  // allowed and 57664 / 64 = 901 is refused.
  const Case cases[] = {
      {1000, 1024, 16, 16, 1},                                 // 16 rows: (16 * 125 + 1) / 2 = 1000
      {1001, 1024, 0, 0, 0},                                   // not a whole number of rows
      {188, 1024, 3, 16, 1},                                   // the shortest exposure: 3 rows
      {187, 1024, 0, 0, 0},    {256000, 57600, 4096, 900, 1},  // the longest and the largest gain
      {256063, 1024, 0, 0, 0}, {1000, 1000, 0, 0, 0},          // not a step of 1/16
      {1000, 960, 0, 0, 0},                                    // below 1x
      {1000, 57664, 0, 0, 0},                                  // above the range
      {63, 1024, 0, 0, 0},                                     // one row, below the range
      {563, 2048, 9, 32, 1},                                   // (9 * 125 + 1) / 2 = 563
  };
  // Bytes of 0x11 make each packed sample 0x111, whichever half of the shared byte it uses.
  std::vector<uint8_t> packed(ORVEX_RAW12_PACKED_FRAME_BYTES, 0x11);
  for (const auto &c : cases) {
    orvex_raw_chunk d = description(12);
    d.exposure_us = c.exposure_us;
    d.analog_gain_x1024 = c.gain_x1024;
    orvexk7_feedback_sample s{};
    ASSERT_EQ(orvexk7_feedback_from_verified_raw(&d, packed.data(), packed.size(), 5, &s), 0);
    EXPECT_EQ(s.rows, c.rows) << c.exposure_us << " " << c.gain_x1024;
    EXPECT_EQ(s.gain, c.gain) << c.exposure_us << " " << c.gain_x1024;
    EXPECT_EQ(s.valid, c.valid) << c.exposure_us << " " << c.gain_x1024;
    EXPECT_EQ(s.count, 49152u);  // statistics filled either way
    EXPECT_EQ(s.minimum, 0x111);
  }
}

// A frame that does not fit gives -EPROTO, while a missing pointer or a zero frame time gives
// -EINVAL.
TEST(ExposureFeedback, FramesThatDoNotQualify) {
  struct Case {
    const char *what;
    void (*change)(orvex_raw_chunk &);
  };
  // Each case changes one field of an accepted description. The lambdas capture nothing, so they
  // convert to the plain function pointer.
  const Case cases[] = {
      {"kind 1", [](orvex_raw_chunk &d) { d.kind = 1; }},
      {"8 source bits", [](orvex_raw_chunk &d) { d.source_bits = 8; }},
      {"width", [](orvex_raw_chunk &d) { d.width = 1280; }},
      {"camera 4", [](orvex_raw_chunk &d) { d.camera = 4; }},
      {"bayer 1", [](orvex_raw_chunk &d) { d.bayer = 1; }},
      {"flags 4", [](orvex_raw_chunk &d) { d.flags = 4; }},
      {"source 0", [](orvex_raw_chunk &d) { d.source = 0; }},
      {"offset 8", [](orvex_raw_chunk &d) { d.offset = 8; }},
      {"8 stored bits", [](orvex_raw_chunk &d) { d.stored_bits = 8; }},
      {"total short", [](orvex_raw_chunk &d) { d.total -= 3; }},
      {"bytes short", [](orvex_raw_chunk &d) { d.bytes -= 3; }},
  };
  std::vector<uint8_t> packed(ORVEX_RAW12_PACKED_FRAME_BYTES, 0);
  orvexk7_feedback_sample s{};
  for (const auto &c : cases) {
    orvex_raw_chunk d = description(12);
    c.change(d);
    EXPECT_EQ(orvexk7_feedback_from_verified_raw(&d, packed.data(), packed.size(), 1, &s), -EPROTO)
        << c.what;
  }
  const orvex_raw_chunk d = description(12);
  // Here the description is good but the buffer is one sample pair (3 bytes) shorter than it says.
  EXPECT_EQ(orvexk7_feedback_from_verified_raw(&d, packed.data(), packed.size() - 3, 1, &s),
            -EPROTO);
  EXPECT_EQ(orvexk7_feedback_from_verified_raw(&d, packed.data(), packed.size(), 0, &s), -EINVAL);
  EXPECT_EQ(orvexk7_feedback_from_verified_raw(nullptr, packed.data(), packed.size(), 1, &s),
            -EINVAL);
  EXPECT_EQ(orvexk7_feedback_from_verified_raw(&d, nullptr, packed.size(), 1, &s), -EINVAL);
  EXPECT_EQ(orvexk7_feedback_from_verified_raw(&d, packed.data(), packed.size(), 1, nullptr),
            -EINVAL);
}

}  // namespace
