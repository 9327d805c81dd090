// The OVG1 block codec: each coding against bytes written by hand from the
// format (a naive bit list, least significant bit first), mode choice at
// the edges, round trips of whole frames, and the decoder's refusals.
#include "orvex/common/raw12_rice.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

namespace rice = orvex::rice;

// The bit stream of the format written the slow way: one bool per bit.
struct Bits {
  std::vector<bool> bits;
  void put(uint32_t value, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) bits.push_back(i < 32 && ((value >> i) & 1));
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
      if (bits[i]) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    return out;
  }
};

std::vector<uint8_t> coded(const std::vector<uint16_t> &block) {
  std::vector<uint8_t> out(rice::kSlotBytes, 0xEE);
  out.resize(rice::encode_block(block.data(), out.data()));
  return out;
}

void expect_round_trip(const std::vector<uint8_t> &bytes, const std::vector<uint16_t> &block) {
  std::vector<uint16_t> back(256, 0xFFFF);
  size_t used = 0;
  ASSERT_EQ(rice::decode_block(bytes.data(), bytes.size(), back.data(), &used), 0);
  EXPECT_EQ(used, bytes.size());
  EXPECT_EQ(back, block);
}

TEST(Raw12Rice, ConstantBlockIsFixedWidthZero) {
  const std::vector<uint16_t> block(256, 0x123);
  const std::vector<uint8_t> expect = {0x00, 0x23, 0x01, 0x23, 0x01};
  EXPECT_EQ(coded(block), expect);
  EXPECT_EQ(rice::block_length(expect.data()), 5);
  expect_round_trip(expect, block);
}

TEST(Raw12Rice, FixedWidthByHand) {
  // Even samples climb by one (residual 1 -> q 2), odd ones stay (q 0): OR of
  // q is 2, two bits each: 5 + 64 = 69 bytes; Rice with k 0 would be 71.
  std::vector<uint16_t> block(256);
  for (int i = 0; i < 256; ++i) block[i] = (i % 2 == 0) ? static_cast<uint16_t>(100 + i / 2) : 200;
  std::vector<uint8_t> expect = {0x02, 0x64, 0x00, 0xC8, 0x00};
  Bits b;
  for (int i = 2; i < 256; ++i) b.put(i % 2 == 0 ? 2 : 0, 2);
  const auto body = b.bytes();
  expect.insert(expect.end(), body.begin(), body.end());
  ASSERT_EQ(expect.size(), 69u);
  EXPECT_EQ(expect[5], 0x22);
  EXPECT_EQ(coded(block), expect);
  expect_round_trip(expect, block);
}

TEST(Raw12Rice, RiceByHandWithWrapAroundResiduals) {
  // Flat zero with one spike of 1000 at sample 10: q 2000 at i = 10 and
  // 1999 (d = -1000 mod 4096) at i = 12. Sum 3999, mean 15, k = 3; costs:
  // k 2: 1761, k 3: 1515, k 4: 1519 bits -> k 3, P = 190, 197 bytes,
  // below fixed width 11 (355 bytes).
  std::vector<uint16_t> block(256, 0);
  block[10] = 1000;
  Bits b;
  for (int i = 2; i < 256; ++i) {
    const uint32_t q = i == 10 ? 2000 : i == 12 ? 1999 : 0;
    b.put(0, q >> 3);
    b.put(1, 1);
    b.put(q & 7, 3);
  }
  ASSERT_EQ(b.bits.size(), 1515u);
  std::vector<uint8_t> expect = {35, 190, 0, 0, 0, 0, 0};
  const auto body = b.bytes();
  expect.insert(expect.end(), body.begin(), body.end());
  ASSERT_EQ(expect.size(), 197u);
  EXPECT_EQ(coded(block), expect);
  EXPECT_EQ(rice::block_length(expect.data()), 197);
  expect_round_trip(expect, block);
}

TEST(Raw12Rice, NoiseIsPlainWithItsPairLayout) {
  std::mt19937 rng(7);
  std::vector<uint16_t> block(256);
  for (auto &s : block) s = static_cast<uint16_t>(rng() & 4095);
  block[0] = 0xABC;
  block[1] = 0xDEF;
  block[254] = 0x001;
  block[255] = 0xFFF;
  const auto out = coded(block);
  ASSERT_EQ(out.size(), 385u);
  EXPECT_EQ(out[0], 12);
  EXPECT_EQ(out[1], 0xBC);
  EXPECT_EQ(out[2], 0xFA);  // x bits 11..8 (A) | y bits 3..0 (F) << 4
  EXPECT_EQ(out[3], 0xDE);
  EXPECT_EQ(out[382], 0x01);
  EXPECT_EQ(out[383], 0xF0);
  EXPECT_EQ(out[384], 0xFF);
  expect_round_trip(out, block);
}

TEST(Raw12Rice, LargestParameterStaysAtEleven) {
  // Alternating 0 and 2048 every other pair: every residual is d = 2048
  // (q 4095): mean 4095, k = 11 and the next candidate is 11 again; the
  // block is stored plain (Rice needs 254 x 12 bits + 7 > 385 bytes).
  std::vector<uint16_t> block(256);
  for (int i = 0; i < 256; ++i) block[i] = ((i / 2) % 2) ? 2048 : 0;
  const auto out = coded(block);
  EXPECT_EQ(out.size(), 385u);
  EXPECT_EQ(out[0], 12);
  expect_round_trip(out, block);
}

TEST(Raw12Rice, FixedBeatsRiceOfEqualCandidates) {
  // Residuals all 1 (q 2): the three Rice candidates cost the same 762 bits
  // (k 1 kept), 103 bytes; fixed width 2 is 69 bytes and wins.
  std::vector<uint16_t> block(256);
  for (int i = 0; i < 256; ++i) block[i] = static_cast<uint16_t>(i / 2);
  const auto out = coded(block);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out.size(), 69u);
}

TEST(Raw12Rice, SampleAboveRangeMarksTheBlock) {
  std::vector<uint16_t> block(256, 7);
  block[100] = 4096;
  const auto out = coded(block);
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(rice::block_length(out.data()), -1);
  uint16_t back[256];
  size_t used = 0;
  EXPECT_EQ(rice::decode_block(out.data(), out.size(), back, &used), -EBADMSG);
  std::vector<uint16_t> frame(512, 7);
  frame[300] = 5000;
  std::vector<uint8_t> payload(2 * 385);
  size_t length = 1;
  EXPECT_EQ(rice::encode_u16(frame.data(), frame.size(), payload.data(), payload.size(), &length),
            -ERANGE);
  EXPECT_EQ(length, 0u);
}

TEST(Raw12Rice, FrameRoundTripsAndPackedMatchesWide) {
  // A textured frame: gradients, noise of a few counts, some clipped areas.
  const size_t samples = rice::kFrameSamples;
  std::vector<uint16_t> frame(samples);
  std::mt19937 rng(11);
  for (size_t i = 0; i < samples; ++i) {
    const size_t y = i / 5120, x = i % 5120;
    int v = static_cast<int>((x / 3 + y / 2) % 3000) + static_cast<int>(rng() % 9) - 4;
    if ((x / 512 + y / 512) % 7 == 0) v = 4095;
    frame[i] = static_cast<uint16_t>(v < 0 ? 0 : v > 4095 ? 4095 : v);
  }
  std::vector<uint8_t> packed(samples / 2 * 3);
  for (size_t p = 0; p < samples / 2; ++p) {
    const uint16_t a = frame[2 * p], b = frame[2 * p + 1];
    packed[3 * p] = static_cast<uint8_t>(a >> 4);
    packed[3 * p + 1] = static_cast<uint8_t>(b >> 4);
    packed[3 * p + 2] = static_cast<uint8_t>((b & 15) << 4 | (a & 15));
  }
  std::vector<uint8_t> wide_out(rice::kMaxFramePayloadBytes), packed_out(wide_out.size());
  size_t wide_len = 0, packed_len = 0;
  ASSERT_EQ(rice::encode_u16(frame.data(), samples, wide_out.data(), wide_out.size(), &wide_len),
            0);
  ASSERT_EQ(rice::encode_packed12(packed.data(), packed.size(), packed_out.data(),
                                  packed_out.size(), &packed_len),
            0);
  ASSERT_EQ(wide_len, packed_len);
  EXPECT_EQ(std::memcmp(wide_out.data(), packed_out.data(), wide_len), 0);
  EXPECT_LT(wide_len, samples * 3 / 2 * 3 / 4);  // compresses
  std::vector<uint16_t> back(samples);
  ASSERT_EQ(rice::decode(wide_out.data(), wide_len, back.data(), samples), 0);
  EXPECT_EQ(back, frame);
  // A payload one byte short, or with one byte too many, is refused.
  EXPECT_EQ(rice::decode(wide_out.data(), wide_len - 1, back.data(), samples), -EBADMSG);
  EXPECT_EQ(rice::decode(wide_out.data(), wide_len + 1, back.data(), samples), -EBADMSG);
  size_t small = 0;
  EXPECT_EQ(rice::encode_u16(frame.data(), samples, wide_out.data(), wide_len - 1, &small),
            -ENOSPC);
  EXPECT_EQ(rice::encode_u16(frame.data(), 255, wide_out.data(), wide_len, &small), -EINVAL);
}

// The decoder of several blocks side by side against the one-block decoder
// on streams of mixed blocks (smooth, noisy, wide-residual, plain), whole and
// with bytes changed at random: the same first fault, the same number of
// blocks decoded and bytes used, the same samples. The last blocks sit within
// the window's reach of the stream's end.
TEST(Raw12Rice, SideBySideDecodeMatchesTheOneBlockDecoder) {
  std::mt19937 rng(46);
  constexpr uint32_t kBlocks = 23;
  std::vector<uint16_t> frame(size_t{kBlocks} * 256);
  for (uint32_t b = 0; b < kBlocks; ++b) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint16_t &v = frame[size_t{b} * 256 + i];
      switch (b % 5) {
        case 0: v = static_cast<uint16_t>(2000 + i / 2); break;                      // fixed width
        case 1: v = static_cast<uint16_t>(2000 + rng() % 64); break;                 // Rice, small k
        case 2: v = static_cast<uint16_t>(rng() % 4096); break;                      // plain
        case 3: v = static_cast<uint16_t>(1000 + rng() % 900 + (i % 37 == 0) * 2000); break;  // long codes
        default: v = static_cast<uint16_t>(rng() % 8 == 0 ? rng() % 4096 : 3000 + rng() % 3); break;
      }
    }
  }
  std::vector<uint8_t> stream(size_t{kBlocks} * rice::kSlotBytes);
  size_t length = 0;
  ASSERT_EQ(rice::encode_u16(frame.data(), frame.size(), stream.data(), stream.size(), &length), 0);
  stream.resize(length);

  auto compare = [&](const std::vector<uint8_t> &in, const std::string &what) {
    std::vector<uint16_t> one(frame.size(), 0xFFFF), many(frame.size(), 0xFFFF);
    size_t pos = 0;
    uint32_t blocks = 0;
    rice::Fault expected = rice::Fault::kNone;
    for (; blocks < kBlocks; ++blocks) {
      size_t used = 0;
      expected = rice::decode_block_strict(in.data() + pos, in.size() - pos, one.data() + size_t{blocks} * 256, &used);
      if (expected != rice::Fault::kNone) break;
      pos += used;
    }
    size_t consumed = 0;
    uint32_t decoded = 0;
    const rice::Fault got = rice::decode_blocks_strict(in.data(), in.size(), kBlocks, many.data(), &consumed, &decoded);
    ASSERT_EQ(static_cast<int>(got), static_cast<int>(expected)) << what;
    ASSERT_EQ(decoded, blocks) << what;
    ASSERT_EQ(consumed, pos) << what;
    ASSERT_TRUE(std::equal(one.begin(), one.begin() + size_t{blocks} * 256, many.begin())) << what;
  };
  compare(stream, "whole");
  {
    std::vector<uint16_t> back(frame.size());
    ASSERT_EQ(rice::decode(stream.data(), stream.size(), back.data(), back.size()), 0);
    EXPECT_EQ(back, frame);
  }
  for (int n = 0; n < 3000; ++n) {
    std::vector<uint8_t> bad = stream;
    const int changes = 1 + static_cast<int>(rng() % 3);
    for (int c = 0; c < changes; ++c) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    if (n % 7 == 0) bad.resize(rng() % bad.size());
    compare(bad, "case " + std::to_string(n));
  }
}

// Rice blocks made by hand (not what the encoder would choose, but valid)
// whose codes sit at the edges of the side-by-side decoder's 64-bit
// register: short codes mixed with codes of 30 to 56 bits (to 60 in every
// third block), so that single codes and runs of codes fill the bits held
// exactly, fall one short or pass them. Decoded side by side and alone, against samples worked out
// from the residuals; the stream ends at its last block.
TEST(Raw12Rice, SideBySideDecodeOfCodesAtTheRegisterEdges) {
  std::mt19937 rng(47);
  std::vector<uint8_t> stream;
  std::vector<uint16_t> expected;
  uint32_t blocks = 0;
  while (blocks < 41) {
    const uint32_t k = rng() % 4;
    const uint32_t longest = blocks % 3 == 2 ? 60 : 56;  // a code's bits
    Bits b;
    std::vector<uint16_t> s(256);
    s[0] = static_cast<uint16_t>(rng() % 4096);
    s[1] = static_cast<uint16_t>(rng() % 4096);
    for (uint32_t i = 2; i < 256; ++i) {
      const uint32_t z = rng() % 10 == 0 ? 30 + rng() % (longest - 29) - 1 - k : rng() % 4;
      const uint32_t q = z << k | (rng() & ((1u << k) - 1));
      b.put(0, z);
      b.put(1, 1);
      b.put(q, k);
      const uint32_t d = (q & 1) == 0 ? q >> 1 : (q ^ 8191u) >> 1;
      s[i] = static_cast<uint16_t>((s[i - 2] + d) & 4095u);
    }
    const std::vector<uint8_t> payload = b.bytes();
    if (7 + payload.size() > rice::kPlainBytes) continue;
    const uint8_t head[7] = {static_cast<uint8_t>(rice::kModeRice + k), static_cast<uint8_t>(payload.size()),
                             static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(s[0]),
                             static_cast<uint8_t>(s[0] >> 8), static_cast<uint8_t>(s[1]),
                             static_cast<uint8_t>(s[1] >> 8)};
    stream.insert(stream.end(), head, head + 7);
    stream.insert(stream.end(), payload.begin(), payload.end());
    expected.insert(expected.end(), s.begin(), s.end());
    ++blocks;
  }
  std::vector<uint16_t> many(expected.size(), 0xFFFF), one(expected.size(), 0xFFFF);
  size_t consumed = 0;
  uint32_t decoded = 0;
  ASSERT_EQ(rice::decode_blocks_strict(stream.data(), stream.size(), blocks, many.data(), &consumed, &decoded),
            rice::Fault::kNone);
  EXPECT_EQ(decoded, blocks);
  EXPECT_EQ(consumed, stream.size());
  EXPECT_EQ(many, expected);
  size_t pos = 0;
  for (uint32_t n = 0; n < blocks; ++n) {
    size_t used = 0;
    ASSERT_EQ(rice::decode_block_strict(stream.data() + pos, stream.size() - pos, one.data() + size_t{n} * 256, &used),
              rice::Fault::kNone);
    pos += used;
  }
  EXPECT_EQ(one, expected);
}

TEST(Raw12Rice, DecoderRefusals) {
  uint16_t s[256];
  size_t used = 0;
  struct Case {
    const char *what;
    std::vector<uint8_t> block;
  };
  std::vector<uint8_t> rice_block = coded([] {
    std::vector<uint16_t> b(256, 0);
    b[10] = 1000;
    return b;
  }());
  std::vector<uint8_t> long_count = rice_block;
  long_count[1] = 191;  // claims one byte more than its codes use
  long_count.push_back(0);
  std::vector<uint8_t> dirty_padding = rice_block;
  dirty_padding.back() |= 0x80;  // 1515 bits: the last byte has 5 unused bits
  std::vector<uint8_t> fixed_wide_sample = {0x00, 0x00, 0x10, 0x00, 0x00};  // sample 0 = 4096
  std::vector<uint8_t> endless_unary(7 + 10, 0);
  endless_unary[0] = 43;  // k 11: a q above 4095 (two zero bits before the one)
  endless_unary[1] = 10;
  const std::vector<Case> cases = {
      {"mode 13", {13, 0, 0, 0, 0}},
      {"mode 44", {44, 0, 0, 0, 0, 0, 0}},
      {"mode 255", {255, 0, 0, 0, 0}},
      {"truncated fixed", {0x02, 0, 0, 0}},
      {"truncated rice", {rice_block.begin(), rice_block.end() - 1}},
      {"rice count too long", long_count},
      {"non-zero padding", dirty_padding},
      {"sample above 4095", fixed_wide_sample},
      {"unary run too long", endless_unary},
      {"rice claims more than plain", {33, 0x80, 0x01, 0, 0, 0, 0}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(rice::decode_block(c.block.data(), c.block.size(), s, &used), -EBADMSG) << c.what;
  EXPECT_EQ(rice::decode(nullptr, 0, s, 255), -EINVAL);
}

}  // namespace
