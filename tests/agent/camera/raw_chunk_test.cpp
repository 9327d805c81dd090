// Chunk header decoding, the frame assembler and the CRC-32 routines.
#include "camera/raw_chunk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "orvex/common/le.hpp"
#include "orvex/records/raw_chunk_header.hpp"

namespace {

namespace rec = orvex::records;

// A valid OVC3 header of a packed RAW12 frame: 0x1680000 bytes in chunks.
rec::RawChunkHeader packed_header(uint32_t offset, uint32_t bytes) {
  // The caller picks offset and bytes, and the geometry is fixed: 5120 * 3072 samples at 12 bits
  // are 0x1680000 bytes. Version and magic keep their defaults, which decode as version 3.
  rec::RawChunkHeader h;
  h.sequence = 7;
  h.source = 42;
  h.offset = offset;
  h.bytes = bytes;
  h.total = 0x1680000;
  h.width = 5120;
  h.height = 3072;
  h.camera = 1;
  h.kind = 2;
  h.source_bits = 12;
  h.stored_bits = 12;
  h.bayer = 0;
  h.timing = 2;
  h.trigger_value = 123456;
  h.exposure_us = 5000;
  h.analog_gain_x1024 = 1024;
  return h;
}

// Turns a valid OVC3 header into a valid OVC4 one. Association and tag must change along with the
// version, because OVC4 refuses association 2 and also association 4 with a zero tag.
rec::RawChunkHeader v4(rec::RawChunkHeader h) {
  h.magic = {'O', 'V', 'C', '4'};
  h.version = 4;
  h.header_bytes = 80;
  h.timing = 4;
  h.trigger_tag = 9;
  return h;
}

// A whole RAW8 frame in one chunk (association left as it was).
void as_raw8(rec::RawChunkHeader &h) {
  h.kind = 1;
  h.width = 1280;
  h.height = 1024;
  h.source_bits = h.stored_bits = 8;
  h.bayer = 1;
  h.total = h.bytes = 1280 * 1024;
}

std::vector<uint8_t> encoded(const rec::RawChunkHeader &h) {
  // 2560 bytes is the size of the header area at the end of a carrier frame; what encode does not
  // write stays zero.
  std::vector<uint8_t> b(2560, 0);
  rec::encode(h, b.data());
  return b;
}

TEST(RawChunk, CrcReferenceValues) {
  const char *digits = "123456789";
  // The customary check string and check value of the common CRC-32.
  EXPECT_EQ(orvex_raw_crc32(digits, 9), 0xCBF43926u);
  EXPECT_EQ(orvex_raw_crc32(nullptr, 0), 0u);
  // Never the CRC-32C polynomial, whose check value is 0xE3069283.
  EXPECT_NE(orvex_raw_crc32(digits, 9), 0xE3069283u);
  // The 16-bit form of packed data equals the CRC of the unpacked samples.
  std::vector<uint8_t> packed(3 * 5000);
  for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>(i * 37 + (i >> 5));
  // 5000 groups are 15000 packed bytes and 20000 bytes as 16-bit samples.
  std::vector<uint8_t> wide(4 * 5000);
  for (size_t g = 0; g < 5000; ++g) {
    const uint8_t *p = &packed[3 * g];
    // Expanded by hand as little-endian words, so the expected CRC does not rely on the project's
    // own unpacking.
    orvex::le::store16(&wide[4 * g], static_cast<uint16_t>(p[0] << 4 | (p[2] & 0xF)));
    orvex::le::store16(&wide[4 * g + 2], static_cast<uint16_t>(p[1] << 4 | (p[2] >> 4)));
  }
  uint32_t crc = 0;
  ASSERT_EQ(orvex_raw12_u16_crc32(packed.data(), packed.size(), &crc), 0);
  EXPECT_EQ(crc, orvex_raw_crc32(wide.data(), wide.size()));
  // One group by hand: samples 0xABC, 0xDEF pack as AB DE FC.
  const uint8_t group[3] = {0xAB, 0xDE, 0xFC};
  const uint8_t samples[4] = {0xBC, 0x0A, 0xEF, 0x0D};
  ASSERT_EQ(orvex_raw12_u16_crc32(group, 3, &crc), 0);
  EXPECT_EQ(crc, orvex_raw_crc32(samples, 4));
  // Four bytes are not a whole number of three-byte groups.
  EXPECT_EQ(orvex_raw12_u16_crc32(packed.data(), 4, &crc), -EINVAL);
  EXPECT_EQ(orvex_raw12_u16_crc32(nullptr, 3, &crc), -EINVAL);
  EXPECT_EQ(orvex_raw12_u16_crc32(packed.data(), 3, nullptr), -EINVAL);
}

TEST(RawChunk, DecodeRules) {
  // change edits a valid header before it is encoded, and expect is the exact return code, so a
  // refusal for another reason fails the case when its code differs.
  struct Case {
    const char *name;
    std::function<void(rec::RawChunkHeader &)> change;
    int expect;
  };
  // The numbers are chosen to break one rule at a time. A total of 0x1680008 is still a multiple
  // of 8 but not the frame size, 0x4FFFFC is a multiple of 4 but not of 8, and offset 0x1400000
  // plus 0x500000 ends at 0x1900000, past the frame's 0x1680000.
  const std::vector<Case> cases = {
      {"valid", [](rec::RawChunkHeader &) {}, 0},
      {"camera 4", [](rec::RawChunkHeader &h) { h.camera = 4; }, -EPROTO},
      {"kind 3", [](rec::RawChunkHeader &h) { h.kind = 3; }, -EOPNOTSUPP},
      {"total not the geometry", [](rec::RawChunkHeader &h) { h.total = 0x1680008; }, -EPROTO},
      {"odd offset", [](rec::RawChunkHeader &h) { h.offset = 4; }, -EPROTO},
      {"bytes not a multiple of 8", [](rec::RawChunkHeader &h) { h.bytes = 0x4FFFFC; }, -EPROTO},
      {"chunk beyond the frame", [](rec::RawChunkHeader &h) { h.offset = 0x1400000; }, -EPROTO},
      {"flags 2", [](rec::RawChunkHeader &h) { h.flags = 2; }, -EPROTO},
      {"flags 4", [](rec::RawChunkHeader &h) { h.flags = 4; }, 0},
      {"association 0 with a trigger", [](rec::RawChunkHeader &h) { h.timing = 0; }, -EPROTO},
      {"association 4 without a trigger",
       [](rec::RawChunkHeader &h) {
         h.timing = 4;
         h.trigger_value = 0;
       },
       -EPROTO},
      {"bayer 1 on RAW12", [](rec::RawChunkHeader &h) { h.bayer = 1; }, -EPROTO},
      {"16 stored bits",
       [](rec::RawChunkHeader &h) {
         h.stored_bits = 16;
         // Two bytes per sample make 5120 * 3072 * 2 = 0x1E00000; without this the header would
         // fail on its geometry.
         h.total = 0x1E00000;
       },
       0},
      {"RAW8 kind 1",
       [](rec::RawChunkHeader &h) {
         as_raw8(h);
         // as_raw8 leaves association 2 in place, which the next case shows is refused for RAW8.
         h.timing = 1;
       },
       0},
      {"RAW8 with association 2", as_raw8, -EPROTO},
  };
  for (const Case &c : cases) {
    rec::RawChunkHeader h = packed_header(0, 0x500000);
    c.change(h);
    auto b = encoded(h);
    orvex_raw_chunk out{};
    EXPECT_EQ(orvex_raw_chunk_decode(b.data(), &out), c.expect) << c.name;
  }

  // A non-zero offset, so the check on out.offset cannot pass on a field that was never filled.
  auto good = encoded(packed_header(0x500000, 0x500000));
  orvex_raw_chunk out{};
  ASSERT_EQ(orvex_raw_chunk_decode(good.data(), &out), 0);
  EXPECT_EQ(out.source, 42u);
  EXPECT_EQ(out.offset, 0x500000u);
  EXPECT_EQ(out.trigger_value, 123456u);
  EXPECT_EQ(out.header_version, 3);
  EXPECT_EQ(out.trigger_tag, 0u);

  auto bad_crc = good;
  // Changed after encoding, so the header no longer matches its own CRC.
  bad_crc[60] ^= 1;
  EXPECT_EQ(orvex_raw_chunk_decode(bad_crc.data(), &out), -EBADMSG);
  auto bad_magic = good;
  bad_magic[3] = '5';
  EXPECT_EQ(orvex_raw_chunk_decode(bad_magic.data(), &out), -EBADMSG);
  // The buffer holds a complete header; the stated length alone decides the refusal.
  EXPECT_EQ(orvex_raw_chunk_decode_sized(good.data(), 7, &out), -EMSGSIZE);
  EXPECT_EQ(orvex_raw_chunk_decode_sized(good.data(), 63, &out), -EMSGSIZE);
  EXPECT_EQ(orvex_raw_chunk_decode(nullptr, &out), -EINVAL);

  // OVC4: only through the sized form with room for 80 bytes.
  auto h4 = encoded(v4(packed_header(0, 0x500000)));
  // The plain form is not told how much room there is, so it refuses the 80-byte header even
  // though this buffer is large enough.
  EXPECT_EQ(orvex_raw_chunk_decode(h4.data(), &out), -EMSGSIZE);
  ASSERT_EQ(orvex_raw_chunk_decode_sized(h4.data(), 2560, &out), 0);
  EXPECT_EQ(out.header_version, 4);
  EXPECT_EQ(out.trigger_tag, 9u);
  // Each entry must give -EPROTO. Some of these values are fine in OVC3, such as 16 stored bits
  // and association 2, so the list pins down where OVC4 is stricter.
  const std::vector<std::pair<const char *, std::function<void(rec::RawChunkHeader &)>>> v4_faults =
      {
          {"source 0", [](rec::RawChunkHeader &h) { h.source = 0; }},
          {"word 60", [](rec::RawChunkHeader &h) { h.word60 = 1; }},
          {"reserved 68", [](rec::RawChunkHeader &h) { h.reserved68 = 1; }},
          {"16 stored bits",
           [](rec::RawChunkHeader &h) {
             h.stored_bits = 16;
             // Kept consistent with 16 bits, so the stored bits are at fault and not the geometry.
             h.total = 0x1E00000;
           }},
          {"association 4 without tag", [](rec::RawChunkHeader &h) { h.trigger_tag = 0; }},
          {"association 0 with tag",
           [](rec::RawChunkHeader &h) {
             h.timing = 0;
             // Association 0 must not carry a trigger, so it is cleared to leave the tag as the
             // only fault.
             h.trigger_value = 0;
           }},
          {"association 2", [](rec::RawChunkHeader &h) { h.timing = 2; }},
      };
  for (const auto &[name, change] : v4_faults) {
    rec::RawChunkHeader h = v4(packed_header(0, 0x500000));
    change(h);
    auto b = encoded(h);
    EXPECT_EQ(orvex_raw_chunk_decode_sized(b.data(), 2560, &out), -EPROTO) << name;
  }
}

// Carrier frames of one packed frame (5 chunks) with a recognisable content.
struct Feeder {
  orvex_raw_assembler a{};
  std::vector<uint8_t> frame = std::vector<uint8_t>(0x1680000);
  // One full chunk of 0x500000 bytes followed by the 2560-byte (0xA00) header area.
  std::vector<uint8_t> carrier = std::vector<uint8_t>(0x500A00);
  Feeder() {
    orvex_raw_assembler_init(&a);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 131) >> 7);
  }
  ~Feeder() { orvex_raw_assembler_destroy(&a); }
  // Builds one carrier frame and hands it to the assembler. The result is 0 when the chunk was
  // taken and more are needed, 1 when it completed the frame, and a negative code on a fault.
  int feed(uint32_t offset, const std::function<void(rec::RawChunkHeader &)> &change = nullptr,
           orvex_raw_chunk *out = nullptr, const uint8_t **data = nullptr) {
    // The frame is four and a half chunks long: at offset 0x1400000 only 0x280000 bytes remain.
    const uint32_t bytes = std::min<uint32_t>(0x500000, 0x1680000 - offset);
    rec::RawChunkHeader h = packed_header(offset, bytes);
    // A short last chunk leaves bytes of the previous one behind it in the carrier. That does no
    // harm, as the CRC covers only the stated bytes.
    std::memcpy(carrier.data(), frame.data() + offset, bytes);
    h.chunk_crc = orvex_raw_crc32(carrier.data(), bytes);
    // Runs after the CRC is set and before encoding, so a test can spoil the chunk CRC itself or
    // alter a field and still get a properly encoded header.
    if (change) change(h);
    std::memset(carrier.data() + 0x500000, 0, 2560);
    // The header area stays at 0x500000 even when the chunk is shorter.
    rec::encode(h, carrier.data() + 0x500000);
    orvex_raw_chunk o{};
    const uint8_t *d = nullptr;
    return orvex_raw_assembler_feed(&a, carrier.data(), carrier.size(), out ? out : &o,
                                    data ? data : &d);
  }
};

TEST(RawChunk, AssemblesWholeFrame) {
  Feeder f;
  // Offsets 0, 0x500000, 0xA00000 and 0xF00000: four chunks that leave the frame incomplete.
  for (uint32_t off = 0; off < 0x1400000; off += 0x500000) EXPECT_EQ(f.feed(off), 0);
  orvex_raw_chunk out{};
  const uint8_t *data = nullptr;
  ASSERT_EQ(f.feed(0x1400000, nullptr, &out, &data), 1);
  // On completion the descriptor speaks for the whole frame, not for the last chunk of 0x280000
  // bytes, and the CRC below does the same.
  EXPECT_EQ(out.bytes, 0x1680000u);
  EXPECT_EQ(out.chunk_crc, orvex_raw_crc32(f.frame.data(), f.frame.size()));
  EXPECT_EQ(std::memcmp(data, f.frame.data(), f.frame.size()), 0);
  // The counters are indexed by camera, and packed_header uses camera 1.
  EXPECT_EQ(f.a.completed[1], 1u);
  EXPECT_EQ(f.a.dropped[1], 0u);
}

TEST(RawChunk, AssemblerFaults) {
  {
    Feeder f;  // a repeated offset 0 drops the first frame and starts again
    EXPECT_EQ(f.feed(0), 0);
    EXPECT_EQ(f.feed(0), 0);
    EXPECT_EQ(f.a.dropped[1], 1u);
    // Accepted only because the second start opened a new frame; otherwise this would be a
    // continuation without a start.
    EXPECT_EQ(f.feed(0x500000), 0);
  }
  {
    Feeder f;  // a different exposure mid-frame
    EXPECT_EQ(f.feed(0), 0);
    // The header is valid by itself; it is refused for disagreeing with the 5000 of the first
    // chunk.
    EXPECT_EQ(f.feed(0x500000, [](rec::RawChunkHeader &h) { h.exposure_us = 5001; }), -EILSEQ);
    EXPECT_EQ(f.a.dropped[1], 1u);
  }
  {
    Feeder f;  // a continuation without a start changes no counter
    EXPECT_EQ(f.feed(0x500000), -EILSEQ);
    EXPECT_EQ(f.a.dropped[1] + f.a.decode_failures + f.a.chunk_crc_failures + f.a.completed[1], 0u);
  }
  {
    Feeder f;  // a skipped chunk
    EXPECT_EQ(f.feed(0), 0);
    EXPECT_EQ(f.feed(0xA00000), -EILSEQ);
    EXPECT_EQ(f.a.dropped[1], 1u);
  }
  {
    Feeder f;  // a bad chunk CRC costs the frame in progress
    EXPECT_EQ(f.feed(0), 0);
    EXPECT_EQ(f.feed(0x500000, [](rec::RawChunkHeader &h) { h.chunk_crc ^= 1; }), -EBADMSG);
    EXPECT_EQ(f.a.chunk_crc_failures, 1u);
    EXPECT_EQ(f.a.dropped[1], 1u);
    // The next chunk in order no longer has a frame to join, so the sender has to begin again at
    // offset 0.
    EXPECT_EQ(f.feed(0xA00000), -EILSEQ);
  }
  {
    Feeder f;  // undecodable header, wrong carrier length
    EXPECT_EQ(f.feed(0, [](rec::RawChunkHeader &h) { h.camera = 5; }), -EPROTO);
    EXPECT_EQ(f.a.decode_failures, 1u);
    orvex_raw_chunk out{};
    const uint8_t *d = nullptr;
    // The length leaves out the header area. It counts as a decode failure, like the bad camera
    // above.
    EXPECT_EQ(orvex_raw_assembler_feed(&f.a, f.carrier.data(), 0x500000, &out, &d), -EMSGSIZE);
    EXPECT_EQ(f.a.decode_failures, 2u);
    EXPECT_EQ(orvex_raw_assembler_feed(&f.a, nullptr, 0x500A00, &out, &d), -EINVAL);
  }
  {
    Feeder f;  // a short carrier frame cannot hold a full chunk
    // The header claims 0x168000 bytes, but the last 2560 bytes of this carrier hold the header
    // itself, so only 0x167600 are left for data.
    rec::RawChunkHeader h = packed_header(0, 0x168000);
    std::vector<uint8_t> small(0x168000, 0);
    rec::encode(h, small.data() + 0x168000 - 2560);
    orvex_raw_chunk out{};
    const uint8_t *d = nullptr;
    EXPECT_EQ(orvex_raw_assembler_feed(&f.a, small.data(), small.size(), &out, &d), -EMSGSIZE);
  }
}

}  // namespace
