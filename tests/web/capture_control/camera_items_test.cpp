// The host's camera item decoders against items written three ways: by the
// test's own writer of the format tables (support/camera_item_fixtures), by
// the CPU reference encoder and by the agent's real GPU kernel on pocl; and a
// table of corruptions, each refused with its own text.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "camera/gpu_raw12.h"
#include "capture_control/camera_items.hpp"
#include "capture_control/profile_image_assembler.hpp"
#include "orvex/common/raw12_rice.hpp"
#include "server/http_error.hpp"
#include "support/camera_item_fixtures.hpp"
#include "support/web_refusals.hpp"
#include "support/pocl_device.hpp"

namespace {

namespace items = orvex::test::items;
using items::Bytes;

using orvex::test::thrown;

constexpr size_t kLast = 61439;

// Block offsets of the fixture's payload.
std::vector<size_t> offsets(const Bytes &c) {
  std::vector<size_t> at;
  size_t pos = 64;
  while (pos < c.size()) {
    at.push_back(pos);
    size_t n = 0;
    if (orvex::rice::check_block_header(c.data() + pos, c.size() - pos, &n) != orvex::rice::Fault::kNone) break;
    pos += n;
  }
  return at;
}

struct Frame {
  std::vector<uint16_t> samples = items::scene(3);
  // Block 0 plain, block 1 fixed width 11 (six pad bits), block 2 Rice k 3,
  // the last block Rice k 3, the others as the writer sees fit.
  Bytes container = items::container(
      samples, items::payload(samples, [](size_t b, const uint16_t *) {
        if (b == 0) return 12;
        if (b == 1) return 11;
        if (b == 2 || b == kLast || b % 7 == 3) return 35;
        if (b % 7 == 4) return 33;
        return -1;
      }));
  std::vector<size_t> at = offsets(container);
};

const Frame &frame() {
  static const Frame f;
  return f;
}

TEST(Raw12Rice, ItemsOfTheFormatTableDecodeToTheirSamples) {
  const Frame &f = frame();
  ASSERT_EQ(f.at.size(), 61440u);
  ASSERT_EQ(f.container[f.at[2]], 35);
  const orvex::capture::Raw12Image img = orvex::capture::decodeRaw12Rice(f.container);
  EXPECT_EQ(img.pixels, items::pack(f.samples));
  EXPECT_EQ(img.width, 5120u);
  EXPECT_EQ(img.height, 3072u);
  EXPECT_EQ(img.frame_id, 77u);
  EXPECT_EQ(img.exposure_us, 5100u);
  EXPECT_EQ(img.gain_x1024, 1088u);
  EXPECT_EQ(img.camera, 1);
  EXPECT_EQ(img.source_index, 1);
  EXPECT_EQ(img.timing_mode, 4);
  EXPECT_EQ(img.timestamp_us, 1234567u);
}

// The decoder packs many samples at a time: a frame in which each of 16
// consecutive positions takes every 12-bit value (plain blocks, so the
// samples are exactly what the writer put) packs as the fixture's own
// one-pair-at-a-time packer does.
TEST(Raw12Rice, EveryValueInEveryPositionPacksAsThePackedLayoutSays) {
  std::vector<uint16_t> samples(size_t{5120} * 3072);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>((i / 16 * 7 + i % 16 * 1237) & 4095);
  const Bytes c = items::container(samples, items::payload(samples, [](size_t, const uint16_t *) { return 12; }));
  EXPECT_EQ(orvex::capture::decodeRaw12Rice(c).pixels, items::pack(samples));
}

// The agent's encoders: the CPU reference and the GPU kernel (through the
// simulated board's OpenCL driver on pocl) write the same bytes, and the
// host decodes them to the frame.
TEST(Raw12Rice, ItemsOfTheAgentsEncodersDecodeToTheirSamples) {
  const std::vector<uint16_t> samples = items::scene(11);
  const Bytes packed = items::pack(samples);
  Bytes cpu(orvex::rice::kMaxFramePayloadBytes);
  size_t n = 0;
  ASSERT_EQ(orvex::rice::encode_packed12(packed.data(), packed.size(), cpu.data(), cpu.size(), &n), 0);
  cpu.resize(n);
  EXPECT_EQ(orvex::capture::decodeRaw12Rice(items::container(samples, cpu)).pixels, packed);

  const std::string why = orvex::test::pocl_unusable();
  ASSERT_NE(why, "no-loader") << "libOpenCL.so.1 missing: run scripts/install-deps";
  if (!why.empty()) GTEST_SKIP() << "pocl unusable, the GPU kernel's items not decoded: " << why;
  orvex_gpu_raw12 *gpu = orvex_gpu_raw12_create_from(ORVEX_BUILD_DIR "/sim/opencl/libMaliOpenCL.so.1");
  ASSERT_NE(gpu, nullptr);
  Bytes out(orvex::rice::kMaxFramePayloadBytes);
  size_t m = 0;
  const int rc = orvex_gpu_raw12_encode_packed(gpu, packed.data(), packed.size(), out.data(), out.size(), &m);
  orvex_gpu_raw12_destroy(gpu);
  ASSERT_EQ(rc, 0);
  out.resize(m);
  EXPECT_EQ(out, cpu);
  EXPECT_EQ(orvex::capture::decodeRaw12Rice(items::container(samples, out)).pixels, packed);
}

TEST(Raw12Rice, AModeZeroBlockIsFiveBytesOfAlternatingSeeds) {
  std::vector<uint16_t> s(items::kSamples);
  for (size_t i = 0; i < s.size(); ++i) s[i] = i % 2 == 0 ? 4095 : 17;
  const Bytes payload = items::payload(s, [](size_t, const uint16_t *) { return 0; });
  ASSERT_EQ(payload.size(), 61440u * 5);
  const Bytes c = items::container(s, payload);
  EXPECT_EQ(orvex::capture::decodeRaw12Rice(c).pixels, items::pack(s));
}

// Each corruption of a valid container, with its CRCs made right again where
// the case is about something else, is refused with its own text.
TEST(Raw12Rice, CorruptionsAreRefusedWithTheirText) {
  const Frame &f = frame();
  const size_t b1 = f.at[1], b2 = f.at[2], last = f.at[kLast];
  struct Case {
    const char *name;
    std::function<void(Bytes &)> change;
    bool reseal;
    const char *text;
  };
  const Case cases[] = {
      {"header only", [](Bytes &c) { c.resize(64); }, false, "invalid GPU RAW12 header"},
      {"magic", [](Bytes &c) { c[3] = '2'; }, false, "invalid GPU RAW12 header"},
      {"version 2", [](Bytes &c) { c[4] = 2; }, false, "invalid GPU RAW12 header"},
      {"header size 80", [](Bytes &c) { c[5] = 80; }, false, "invalid GPU RAW12 header"},
      {"source index 4", [](Bytes &c) { c[7] = 4; }, false, "invalid GPU RAW12 header"},
      {"kind 3", [](Bytes &c) { c[36] = 3; }, false, "invalid GPU RAW12 header"},
      {"timing 5", [](Bytes &c) { c[38] = 5; }, false, "invalid GPU RAW12 header"},
      {"reserved byte", [](Bytes &c) { c[39] = 1; }, false, "invalid GPU RAW12 header"},
      {"reserved word", [](Bytes &c) { c[61] = 1; }, false, "invalid GPU RAW12 header"},
      {"untimed with a time", [](Bytes &c) { c[38] = 0; }, false, "invalid RAW12 timing association"},
      {"trigger time zero", [](Bytes &c) { items::put64(c, 40, 0); }, false, "invalid RAW12 timing association"},
      {"width", [](Bytes &c) { items::put32(c, 8, 5121); }, false, "invalid GPU RAW12 size or encoded CRC"},
      {"block pixels", [](Bytes &c) { items::put32(c, 52, 128); }, false, "invalid GPU RAW12 size or encoded CRC"},
      {"encoded size", [](Bytes &c) { items::put32(c, 56, items::get32(c, 56) - 1); }, false,
       "invalid GPU RAW12 size or encoded CRC"},
      {"payload flip", [](Bytes &c) { c[1000] ^= 4; }, false, "invalid GPU RAW12 size or encoded CRC"},
      {"mode 13", [](Bytes &c) { c[64] = 13; }, true, "invalid RAW12 block mode"},
      {"mode 44", [b2](Bytes &c) { c[b2] = 44; }, true, "invalid RAW12 block mode"},
      {"last block missing", [last](Bytes &c) { c.resize(last); }, true, "truncated RAW12 block"},
      {"Rice header cut", [last](Bytes &c) { c.resize(last + 5); }, true, "truncated Rice header"},
      {"Rice block of 386 bytes", [b2](Bytes &c) { items::put16(c, b2 + 1, 379); }, true,
       "invalid RAW12 block size"},
      {"plain block short", [last](Bytes &c) { c[last] = 12; }, true, "invalid RAW12 block size"},
      {"seed 4096", [b1](Bytes &c) { items::put16(c, b1 + 3, 4096); }, true, "invalid RAW12 seed"},
      {"Rice seed 4096", [b2](Bytes &c) { items::put16(c, b2 + 3, 4096); }, true, "invalid RAW12 seed"},
      {"Rice codes past their length",
       [b2](Bytes &c) { items::put16(c, b2 + 1, static_cast<uint16_t>(c[b2 + 1] | c[b2 + 2] << 8) - 1); }, true,
       "truncated RAW12 bits"},
      {"Rice quotient of 512 at k 3",
       [b2, b1](Bytes &c) {
         // 512 zero bits, the one bit, then zeros: the first code's quotient.
         Bytes blk = {35, 0, 0, 0, 0, 0, 0};
         blk.resize(7 + 64, 0);
         blk.push_back(1);
         blk.resize(7 + 300, 0);
         items::put16(blk, 1, 300);
         c.erase(c.begin() + static_cast<long>(b2), c.begin() + static_cast<long>(b2 + (b2 - b1) + 0));
         c.insert(c.begin() + static_cast<long>(b2), blk.begin(), blk.end());
       },
       true, "Rice quotient overflow"},
      {"Rice byte never read",
       [b2](Bytes &c) {
         items::put16(c, b2 + 1, static_cast<uint16_t>(c[b2 + 1] | c[b2 + 2] << 8) + 1);
         c.insert(c.begin() + static_cast<long>(b2 + 7 + (c[b2 + 1] | c[b2 + 2] << 8) - 1), 0);
       },
       true, "noncanonical RAW12 padding"},
      {"pad bit set", [b2](Bytes &c) { c[b2 - 1] |= 0x80; }, true, "noncanonical RAW12 padding"},
      {"extra byte", [](Bytes &c) { c.push_back(0); }, true, "RAW12 decoded CRC or length mismatch"},
      {"decoded CRC", [](Bytes &c) { c[20] ^= 1; }, false, "RAW12 decoded CRC or length mismatch"},
  };
  ASSERT_EQ(f.container[b1], 11);  // six pad bits in its last byte
  for (const Case &k : cases) {
    Bytes c = f.container;
    k.change(c);
    if (k.reseal) items::reseal(c);
    EXPECT_EQ(thrown([&] { orvex::capture::decodeRaw12Rice(c); }), k.text) << k.name;
  }
}

TEST(Raw12Rice, TheHeaderOnlyCheckTakesTimingModesZeroThreeAndFour) {
  const Frame &f = frame();
  const orvex::capture::Raw12Image m = orvexk7m::encodedRawMetadata(f.container);
  EXPECT_TRUE(m.pixels.empty());
  EXPECT_EQ(m.frame_id, 77u);
  EXPECT_EQ(m.timing_mode, 4);
  struct Case {
    const char *name;
    std::function<void(Bytes &)> change;
    const char *full;    // decodeRaw12Rice
    const char *header;  // encodedRawMetadata
  };
  const Case cases[] = {
      {"timing 1", [](Bytes &c) { c[38] = 1; }, "", "Invalid original RAW metadata [503]"},
      {"timing 2", [](Bytes &c) { c[38] = 2; }, "", "Invalid original RAW metadata [503]"},
      {"timing 3 without time", [](Bytes &c) { c[38] = 3, items::put64(c, 40, 0); }, "", ""},
      {"timing 4 without time", [](Bytes &c) { items::put64(c, 40, 0); }, "invalid RAW12 timing association",
       "Invalid original RAW timing [503]"},
      {"payload flip", [](Bytes &c) { c[500] ^= 1; }, "invalid GPU RAW12 size or encoded CRC",
       "Original encoded CRC failed [503]"},
      {"beyond one spare byte a block", [](Bytes &c) { c.resize(64 + 0x1680000 + 61441); items::reseal(c); },
       "RAW12 decoded CRC or length mismatch", "Invalid original RAW metadata [503]"},
  };
  for (const Case &k : cases) {
    Bytes c = f.container;
    k.change(c);
    EXPECT_EQ(thrown([&] { orvex::capture::decodeRaw12Rice(c); }), k.full) << k.name;
    EXPECT_EQ(thrown([&] { orvexk7m::encodedRawMetadata(c); }), k.header) << k.name;
  }
}

TEST(CameraItems, CrcAndRawCameras) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(orvex::capture::rawCrc32(digits, 9), 0xCBF43926u);
  EXPECT_EQ(orvex::capture::rawCrc32(digits, 0), 0u);
  for (unsigned c = 0; c < 4; ++c) {
    EXPECT_TRUE(orvexk7m::rawCamera(2, c));
    EXPECT_EQ(orvexk7m::rawCamera(3, c), c == 1 || c == 2);
  }
  EXPECT_EQ(thrown([] { orvexk7m::rawCamera(1, 0); }), "Unsupported profile product [400]");
  EXPECT_EQ(thrown([] { orvexk7m::rawCamera(2, 4); }), "Unsupported profile product [400]");
}

// A plain JPEG of segments: SOI, a SOF0 (precision, height, width), SOS, EOI.
Bytes plainJpeg(uint8_t precision, uint16_t height, uint16_t width) {
  return {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, precision, static_cast<uint8_t>(height >> 8),
          static_cast<uint8_t>(height), static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
          0x01, 0x01, 0x11, 0x00, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9};
}

TEST(ProfileJpeg, ARealJpegItemChecksAndEachFaultHasItsText) {
  const Bytes jpeg = items::jpeg1280(9);
  ASSERT_GT(jpeg.size(), 100u);
  const Bytes item = items::ovj1(jpeg, 41, 3, 987654);
  const orvex::capture::Raw12Image m = orvexk7m::decodeProfileJpeg(item);
  EXPECT_EQ(m.width, 1280u);
  EXPECT_EQ(m.height, 1024u);
  EXPECT_EQ(m.frame_id, 41u);
  EXPECT_EQ(m.camera, 3);
  EXPECT_EQ(m.timing_mode, 1);
  EXPECT_EQ(m.timestamp_us, 987654u);
  EXPECT_EQ(m.exposure_us, 4000u);
  EXPECT_TRUE(m.pixels.empty());

  auto reheader = [](Bytes &c) { items::put32(c, 6 + 48, items::crc(c.data() + 6, 48)); };
  struct Case {
    const char *name;
    Bytes item;
    const char *text;
  };
  std::vector<Case> cases;
  auto with = [&](const char *name, std::function<void(Bytes &)> change, const char *text) {
    Bytes c = item;
    change(c);
    cases.push_back({name, c, text});
  };
  with("no APP15", [](Bytes &c) { c[3] = 0xE0; }, "Missing profile JPEG source metadata");
  with("short", [](Bytes &c) { c.resize(71); }, "Missing profile JPEG source metadata");
  with("header CRC", [](Bytes &c) { c[6 + 48] ^= 1; }, "Invalid JPEG source metadata");
  with("height", [&](Bytes &c) { items::put32(c, 6 + 12, 1080), reheader(c); }, "Invalid JPEG source metadata");
  with("timing 4", [&](Bytes &c) { c[6 + 30] = 4, reheader(c); }, "Invalid JPEG source metadata");
  with("JPEG size", [&](Bytes &c) { c.push_back(0); }, "Invalid JPEG source metadata");
  with("reserved tail", [](Bytes &c) { c[6 + 63] = 1; }, "Unknown JPEG metadata version");
  with("payload flip", [](Bytes &c) { c[200] ^= 1; }, "JPEG payload CRC mismatch");
  cases.push_back({"12-bit SOF", items::ovj1(plainJpeg(12, 1024, 1280), 1, 0, 0), "Wrong JPEG pixel geometry"});
  cases.push_back({"wrong width", items::ovj1(plainJpeg(8, 1024, 1920), 1, 0, 0), "Wrong JPEG pixel geometry"});
  Bytes noSof = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9};
  cases.push_back({"no SOF", items::ovj1(noSof, 1, 0, 0), "JPEG geometry unavailable"});
  Bytes badMarker = {0xFF, 0xD8, 0x00, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xD9};
  cases.push_back({"not a marker", items::ovj1(badMarker, 1, 0, 0), "Invalid JPEG marker"});
  Bytes longSegment = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x40, 0x00, 0x00, 0xFF, 0xD9};
  cases.push_back({"segment past the end", items::ovj1(longSegment, 1, 0, 0), "Invalid JPEG segment length"});
  // Items of 72 and 73 bytes (plain JPEGs of 4 and 5 bytes) that pass the
  // header checks end in the payload CRC or the geometry, never past the end.
  cases.push_back({"72 bytes", items::ovj1({0xFF, 0xD8, 0xFF, 0xD9}, 1, 0, 0), "JPEG geometry unavailable"});
  cases.push_back({"73 bytes", items::ovj1({0xFF, 0xD8, 0x00, 0xFF, 0xD9}, 1, 0, 0), "JPEG geometry unavailable"});
  cases.push_back({"73 bytes, no EOI", items::ovj1({0xFF, 0xD8, 0x00, 0xFF, 0xD8}, 1, 0, 0), "JPEG payload CRC mismatch"});
  for (const Case &k : cases) {
    EXPECT_EQ(thrown([&] { orvexk7m::decodeProfileJpeg(k.item); }), std::string(k.text) + " [503]") << k.name;
  }
}

// One VIDEO_CHUNK view of `item` bytes [offset, offset + length).
orvex::VideoChunkView chunk(const Bytes &item, uint32_t offset, uint32_t length, uint16_t flags,
                            uint8_t camera = 2, uint8_t kind = 4, uint32_t frame_id = 9) {
  orvex::VideoChunkView v;
  v.camera = camera;
  v.kind = kind;
  v.flags = flags;
  v.width = kind == 2 ? 1280 : 5120;
  v.height = kind == 2 ? 1024 : 3072;
  v.frame_id = frame_id;
  v.total_size = static_cast<uint32_t>(item.size());
  v.offset = offset;
  v.length = length;
  v.timestamp = 555;
  v.data = item.data() + offset;
  v.data_size = length;
  return v;
}

TEST(ProfileImageAssembler, ReassemblesInOrderAndRefusesWhatDoesNotContinue) {
  Bytes item(1000);
  for (size_t i = 0; i < item.size(); ++i) item[i] = static_cast<uint8_t>(i * 7);
  orvex::capture::ProfileImageAssembler a;
  EXPECT_FALSE(a.ingest(chunk(item, 0, 400, 1 | 4)));
  EXPECT_FALSE(a.ingest(chunk(item, 400, 400, 4)));
  auto done = a.ingest(chunk(item, 800, 200, 2 | 4));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->bytes, item);
  EXPECT_EQ(done->camera, 2);
  EXPECT_EQ(done->kind, 4);
  EXPECT_EQ(done->frame_id, 9u);
  EXPECT_EQ(done->timestamp_us, 555u);

  // A whole item in one chunk carries both flags.
  EXPECT_TRUE(a.ingest(chunk(item, 0, 1000, 1 | 2 | 4)));
  EXPECT_EQ(thrown([&] { a.ingest(chunk(item, 0, 1000, 1 | 4)); }), "invalid last image flag");
  EXPECT_EQ(thrown([&] { a.ingest(chunk(item, 0, 400, 1 | 2 | 4)); }), "invalid last image flag");

  // An offset that skips bytes clears the slot: the rest of that image is
  // refused until a new first chunk; other cameras are untouched.
  EXPECT_FALSE(a.ingest(chunk(item, 0, 400, 1 | 4)));
  EXPECT_FALSE(a.ingest(chunk(item, 0, 500, 1 | 4, 1)));
  EXPECT_EQ(thrown([&] { a.ingest(chunk(item, 500, 100, 4)); }), "discontinuous independent image");
  EXPECT_EQ(thrown([&] { a.ingest(chunk(item, 400, 100, 4)); }), "discontinuous independent image");
  EXPECT_TRUE(a.ingest(chunk(item, 500, 500, 2 | 4, 1)));

  EXPECT_EQ(thrown([&] { a.ingest(chunk(item, 0, 10, 1 | 4, 4)); }), "invalid camera ID");
  EXPECT_EQ(thrown([&] { a.ingest(chunk(item, 8, 10, 1 | 4)); }), "invalid first image offset");
  EXPECT_EQ(thrown([&] { a.ingest(chunk(item, 0, 10, 1)); }), "invalid independent image envelope");
  EXPECT_EQ(thrown([&] { a.ingest(chunk(item, 0, 10, 1 | 4 | 8)); }), "invalid independent image envelope");
  EXPECT_EQ(thrown([&] { a.ingest(chunk(item, 0, 10, 1 | 4, 0, 5)); }), "invalid independent image envelope");
  EXPECT_EQ(thrown([&] { a.ingest(chunk(item, 0, 0, 1 | 4)); }), "invalid independent image envelope");
  EXPECT_EQ(thrown([&] { a.ingest(chunk(item, 990, 20, 4)); }), "invalid independent image envelope");
  auto jpeg = chunk(item, 0, 10, 1 | 4, 0, 2);
  EXPECT_FALSE(a.ingest(jpeg));
  jpeg.width = 5120;
  EXPECT_EQ(thrown([&] { a.ingest(jpeg); }), "invalid independent image envelope");
}

}  // namespace
