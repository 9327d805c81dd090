// Post-write verification of native datasets built here item by item: the
// rules of placement, identity, sequence and CRCs, the drop accounting on
// 32-bit wrapping frame ids with sampling strides, the 1.5 FPS source grid in
// 25 MHz cycles, the result's members, mutated datasets, and links.
#include "recording/verify.hpp"

#include "recording/auxiliary.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "orvex/common/crc.hpp"
#include "orvex/common/raw12_rice.hpp"
#include "orvex/records/ovg1_header.hpp"
#include "orvex/records/ovj1_header.hpp"
#include "server/http_error.hpp"
#include "support/temp_dir.hpp"
#include "web/recording/native_items.hpp"

namespace {

using nlohmann::json;
using namespace orvex::test::native;

// One record to write: droppedBefore is the gap declared ahead of it, so {102, 3, 1} is frame 102
// at 3 microseconds with one frame lost before it. Ids are 32 bits wide, so 4294967295 is followed
// by 0.
struct Item {
  uint32_t frameId;
  uint64_t timestamp;
  uint64_t droppedBefore = 0;
};

// A dataset written the way the recorder writes one, with its expectations.
class Dataset {
 public:
  explicit Dataset(std::string model = "R7I") : model_(std::move(model)) {
    // The frames array starts empty; camera() assigns by index, and nlohmann json fills skipped
    // places with null, so all four cameras have to be written before the manifest is usable.
    expected_ = {{"device_model", model_}, {"frames", json::array()}, {"bytes", 0}};
  }
  // On any model but R7I, cameras 0 and 3 hold JPEG items. The stream suffix, the item builder and
  // the index CRC fields all follow this choice.
  bool raw(unsigned cam) const { return model_ == "R7I" || cam == 1 || cam == 2; }
  std::string stream(unsigned cam) const {
    return "camera" + std::to_string(cam) + (raw(cam) ? ".ovg-stream" : ".mjpg-stream");
  }
  std::string index(unsigned cam) const { return "camera" + std::to_string(cam) + ".jsonl"; }

  // Items of one camera; timing 4 (source trigger time) unless given.
  void camera(unsigned cam, const std::vector<Item> &items, bool original = false, uint8_t timing = 4) {
    // Both files are truncated on opening, so calling this again for a camera replaces its
    // records. They are closed when the method returns, so a verification that follows reads
    // complete files.
    std::ofstream s(dir.path() / stream(cam), std::ios::binary), x(dir.path() / index(cam), std::ios::binary);
    uint64_t offset = 0;
    for (const auto &it : items) {
      const Bytes b = raw(cam) ? ovg1(static_cast<uint8_t>(cam), it.frameId, it.timestamp, timing)
                               : ovj1(static_cast<uint8_t>(cam), it.frameId, it.timestamp);
      // The CRCs come from different places by kind. A raw item carries both in its header, at
      // bytes 48 and 20. For a JPEG item encoded_crc32 is computed over the whole item, and only
      // raw_crc32 is read from the header, at byte 46.
      json line = {{"bytes", b.size()},
                   {"dropped_before", it.droppedBefore},
                   {"encoded_crc32", raw(cam) ? le32(b, 48) : orvex::crc32(b.data(), b.size())},
                   {"frame_id", it.frameId},
                   {"offset", offset},
                   {"raw_crc32", raw(cam) ? le32(b, 20) : le32(b, 46)},
                   {"timestamp_us", raw(cam) ? it.timestamp : it.timestamp},
                   {"timing_mode", raw(cam) ? timing : 1}};
      if (it.droppedBefore) line["drop_reason"] = "disk_queue_full";
      // This CRC covers the complete item, header included. Tests that expect an encoded-only
      // check to pass ask for it, since that mode compares the stored bytes without decoding
      // pixels.
      if (original) line["original_crc32"] = orvex::crc32(b.data(), b.size());
      x << line.dump() << '\n';
      s.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
      offset += b.size();
    }
    // The manifest is kept in step with the files: a rewritten camera replaces its own count and
    // byte share, and the total is summed afresh rather than added to.
    expected_["frames"][cam] = items.size();
    bytes_[cam] = offset;
    uint64_t total = 0;
    for (auto b : bytes_) total += b;
    expected_["bytes"] = total;
  }
  // Drop figures of every camera: received r from frame f with stride s.
  void drops(const std::array<uint64_t, 4> &received, const std::array<uint64_t, 4> &first,
             const std::array<uint64_t, 4> &dropped, const std::array<uint64_t, 4> &tail, uint64_t stride = 1) {
    // Touches only the manifest, not the files, so a test can claim figures that contradict the
    // written records. It overwrites its keys and may be called again after a change.
    json &e = expected_;
    e["drop_accounting"] = 1;
    e["received"] = received;
    e["first_received_frame"] = first;
    json last = json::array();
    uint64_t total = 0;
    for (int i = 0; i < 4; ++i) {
      // The last id wraps at 32 bits: first 4294967294 with 4 received gives 4294967297, which the
      // mask reduces to 1.
      last.push_back((first[i] + received[i] - 1) & 0xFFFFFFFFull);
      total += dropped[i];
    }
    e["last_received_frame"] = last;
    e["dropped"] = dropped;
    e["dropped_tail"] = tail;
    e["has_drops"] = total != 0;
    e["frames_complete"] = total == 0;
    e["dropped_frames_total"] = total;
    // Sampling figures appear for a stride above 1, or for stride 1 when the manifest already
    // holds frame_stride. Tests that want sampled_out at stride 1 must therefore set that key
    // before calling.
    if (stride != 1 || e.contains("frame_stride")) {
      e["frame_stride"] = stride;
      json out = json::array();
      // The first received frame is kept and then every stride-th one. With 9 received and stride
      // 2, 8 / 2 + 1 = 5 are kept and 4 sampled out; with stride 4, 3 are kept and 6 sampled out.
      for (int i = 0; i < 4; ++i) out.push_back(received[i] - ((received[i] - 1) / stride + 1));
      e["sampled_out"] = out;
    }
  }
  // Returns the live manifest, so edits through the reference stay in the dataset. Tests that try
  // several faults take a copy for each one.
  json &expected() { return expected_; }
  orvex::test::TempDir dir{"orvex-verify"};

 private:
  std::string model_;
  json expected_;
  // Zeroed at the start, so the byte total is right even while some cameras are still unwritten.
  std::array<uint64_t, 4> bytes_{};
};

// Turns the outcome into text to compare. "PASS" means only that nothing was thrown; a dataset
// with accounted drops also gives "PASS", and its result object has to be fetched by a separate
// call.
std::string failure(const std::filesystem::path &dir, const json &expected, bool full) {
  try {
    orvexk7m::verifyFiles(dir, expected, full);
  } catch (const orvex_web::web::HttpError &e) {
    EXPECT_EQ(e.status(), 503);
    return e.what();
  } catch (const json::exception &e) {
    // Caught before std::exception, which it derives from, so that malformed JSON stays
    // distinguishable by its prefix from a broken rule.
    return std::string("json: ") + e.what();
  } catch (const std::exception &e) {
    return e.what();
  }
  return "PASS";
}

// Consecutive frames 666667 microseconds apart, the 1.5 FPS period rounded up to a whole
// microsecond.
std::vector<Item> run(uint32_t first, int n, uint64_t t0 = 1000000) {
  std::vector<Item> v;
  for (int i = 0; i < n; ++i) v.push_back({first + static_cast<uint32_t>(i), t0 + static_cast<uint64_t>(i) * 666667});
  return v;
}

TEST(VerifyFilesTest, FullPixelR7IAndT3X9Results) {
  Dataset r7i;
  // Each camera starts at its own id, 10 to 13, and camera 2 has one record more. Without drop
  // accounting or source cadence in the manifest, the cameras need not agree on either.
  for (unsigned c = 0; c < 4; ++c) r7i.camera(c, run(10 + c, c == 2 ? 2 : 1));
  const json result = orvexk7m::verifyFiles(r7i.dir.path(), r7i.expected(), true);
  // Comparing the dumped text pins number types as well as values, since json equality treats 1
  // and 1.0 as equal. Keys are sorted by the json object, so their order in the initializer does
  // not matter.
  EXPECT_EQ(result.dump(),
            json({{"result", "PASS"}, {"frames", {1, 1, 2, 1}}, {"dropped", {0, 0, 0, 0}},
                  {"auxiliary_integrity_checked", false}, {"has_drops", false}, {"frames_complete", true},
                  {"bytes", r7i.expected()["bytes"]}, {"full_decode_crc", true}, {"raw12_full_decode_crc", true},
                  {"encoded_bytes_checked", true}, {"verification", "full-pixel-crc"}, {"jpeg_payload_crc", false}})
                .dump());

  Dataset t3x9("T3X9");
  for (unsigned c = 0; c < 4; ++c) t3x9.camera(c, run(1, c == 0 ? 3 : 1));
  const json t = orvexk7m::verifyFiles(t3x9.dir.path(), t3x9.expected(), true);
  // Two of the four cameras are JPEG, so the claim of a full pixel decode is withheld for the
  // dataset, while the raw cameras and the JPEG payloads each report their own check.
  EXPECT_FALSE(t["full_decode_crc"]);
  EXPECT_TRUE(t["raw12_full_decode_crc"]);
  EXPECT_TRUE(t["jpeg_payload_crc"]);
  EXPECT_EQ(t["frames"], json({3, 1, 1, 1}));
  EXPECT_EQ(failure(t3x9.dir.path(), t3x9.expected(), false), "Encoded-only verification is R7I-specific");
}

TEST(VerifyFilesTest, PreliminaryRefusals) {
  Dataset d;
  for (unsigned c = 0; c < 4; ++c) d.camera(c, run(1, 1), true);
  // Applies one change to a fresh copy of a valid manifest, so the cases cannot affect each other.
  // A null value removes the key instead of storing null.
  const auto with = [&](const char *key, json value) {
    json e = d.expected();
    if (value.is_null())
      e.erase(key);
    else
      e[key] = value;
    return failure(d.dir.path(), e, false);
  };
  EXPECT_EQ(with("device_model", nullptr), "PASS");  // absent is R7I
  EXPECT_EQ(with("device_model", "V6N2"), "Unsupported recording product");
  EXPECT_EQ(with("device_model", "auto"), "Unsupported recording product");
  EXPECT_EQ(with("frame_stride", 3), "Invalid sampling stride");
  EXPECT_EQ(with("frame_stride", 2), "Invalid sampling stride");  // a stride needs drop accounting
  // The mere presence of a drop figure calls for the accounting version, even when it says there
  // were no drops.
  EXPECT_EQ(with("has_drops", false), "Missing drop accounting version");
  EXPECT_EQ(with("sampling", "source_cadence"), "Invalid real source cadence");
  json stride1 = d.expected();
  stride1["frame_stride"] = 1;
  // At stride 1 no frame can be sampled out, so a single 1 for the last camera is enough to be
  // refused.
  stride1["sampled_out"] = {0, 0, 0, 1};
  EXPECT_EQ(failure(d.dir.path(), stride1, false), "Invalid sampling count");
  stride1["sampled_out"] = {0, 0, 0, 0};
  EXPECT_EQ(failure(d.dir.path(), stride1, false), "PASS");
  // A manifest that is not an object is not turned into an HttpError; the json type error reaches
  // the caller.
  EXPECT_THROW(orvexk7m::verifyFiles(d.dir.path(), json::array(), false), json::type_error);
}

// Drop accounting over 32-bit frame ids: each row a camera's received frames,
// what was written and what the figures claim.
TEST(VerifyFilesTest, DropAccountingScenarios) {
  // The figures and items describe camera 1 only. An outcome starting with PASS is compared with
  // the result member, any other with the error text.
  struct Row {
    const char *name;
    uint64_t stride, received, first, dropped, tail;
    std::vector<Item> items;
    const char *outcome;
  };
  // A record's id must equal the previous id plus stride times one more than its declared gap. In
  // the row with stride 2, ids 100 to 108 are received and 100, 102, 104, 106 and 108 sampled; 104
  // is the gap before 106 and 108 is the tail, so 5 - 2 = 3 records remain. The tail is part of
  // the dropped count, not an addition to it.
  const Row rows[] = {
      {"complete", 1, 3, 100, 0, 0, {{100, 1}, {101, 2}, {102, 3}}, "PASS"},
      {"strict overflow: a gap before an item", 1, 4, 100, 1, 0, {{100, 1}, {102, 3, 1}, {103, 4}}, "PASS_WITH_DROPS"},
      {"drop-incoming: the tail after the last item", 1, 4, 100, 2, 2, {{100, 1}, {101, 2}}, "PASS_WITH_DROPS"},
      {"stride 2 with a gap and a tail", 2, 9, 100, 2, 1, {{100, 1}, {102, 2}, {106, 3, 1}}, "PASS_WITH_DROPS"},
      {"stride 4", 4, 9, 7, 0, 0, {{7, 1}, {11, 2}, {15, 3}}, "PASS"},
      {"ids wrap", 1, 2, 4294967295u, 0, 0, {{4294967295u, 1}, {0, 2}}, "PASS"},
      {"ids wrap across a gap", 1, 4, 4294967294u, 1, 0, {{4294967294u, 1}, {0, 2, 1}, {1, 3}}, "PASS_WITH_DROPS"},
      {"first item after a gap", 1, 3, 50, 1, 0, {{51, 1, 1}, {52, 2}}, "PASS_WITH_DROPS"},
      {"gap without figures", 1, 3, 100, 0, 0, {{100, 1}, {102, 3, 1}}, "Excess recorded frames or gaps"},
      {"unannounced skip", 1, 3, 100, 1, 0, {{100, 1}, {102, 3}}, "Camera identity or sequence mismatch"},
      {"first id off", 1, 3, 100, 0, 0, {{101, 1}, {102, 2}, {103, 3}}, "Camera identity or sequence mismatch"},
      {"tail claimed but written", 1, 3, 100, 1, 1, {{100, 1}, {101, 2}, {102, 3}}, "Manifest drop count mismatch"},
      {"tail miscounted", 1, 4, 100, 1, 1, {{100, 1}, {101, 2}, {103, 3}}, "Camera identity or sequence mismatch"},
      {"received 0", 1, 0, 100, 0, 0, {}, "Invalid drop accounting"},
      {"more dropped than sampled", 2, 3, 100, 3, 0, {}, "Invalid drop accounting"},
      {"tail above dropped", 1, 3, 100, 1, 2, {{100, 1}, {101, 2}}, "Invalid drop accounting"},
      {"records short of the figures", 1, 3, 100, 0, 0, {{100, 1}, {101, 2}}, "Manifest drop count mismatch"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Dataset d;
    // The other cameras hold the single frame 1 and matching figures, so only camera 1 can cause a
    // refusal. One received frame is kept at any stride.
    for (unsigned c = 0; c < 4; ++c) d.camera(c, c == 1 ? row.items : run(1, 1), true);
    d.drops({1, row.received, 1, 1}, {1, row.first, 1, 1}, {0, row.dropped, 0, 0}, {0, row.tail, 0, 0}, row.stride);
    const std::string got = failure(d.dir.path(), d.expected(), false);
    if (std::string(row.outcome).rfind("PASS", 0) == 0) {
      // Stops here on a refusal, because the direct call below would throw the same error out of
      // the test.
      ASSERT_EQ(got, "PASS");
      const json result = orvexk7m::verifyFiles(d.dir.path(), d.expected(), false);
      EXPECT_EQ(result["result"], row.outcome);
      EXPECT_EQ(result["dropped"], json({0, row.dropped, 0, 0}));
      EXPECT_EQ(result["frames"][1], row.items.size());
      EXPECT_EQ(result["has_drops"], row.dropped != 0);
    } else {
      EXPECT_EQ(got, row.outcome);
    }
  }
  // The figures at the top must agree with the cameras' sums.
  Dataset d;
  for (unsigned c = 0; c < 4; ++c) d.camera(c, c == 1 ? std::vector<Item>{{100, 1}, {101, 2}} : run(1, 1), true);
  // Frames 100 to 103 were received and the last two lost as the tail, which agrees with the two
  // records. The refusals below therefore come from the edited totals alone.
  d.drops({1, 4, 1, 1}, {1, 100, 1, 1}, {0, 2, 0, 0}, {0, 2, 0, 0});
  json e = d.expected();
  e["has_drops"] = false;
  EXPECT_EQ(failure(d.dir.path(), e, false), "Manifest drop status mismatch");
  e = d.expected();
  e["dropped_frames_total"] = 1;
  EXPECT_EQ(failure(d.dir.path(), e, false), "Manifest total drop count mismatch");
  // A gap without drop accounting, whatever its reason.
  Dataset plain;
  // drops() is not called, so the manifest has no accounting, and the gap is refused although the
  // index line declares it and gives a reason.
  for (unsigned c = 0; c < 4; ++c) plain.camera(c, c == 1 ? std::vector<Item>{{100, 1}, {102, 3, 1}} : run(1, 1), true);
  EXPECT_EQ(failure(plain.dir.path(), plain.expected(), false), "Unaccounted recording gap");
}

// The source cadence: every frame on the 1.5 FPS grid of the 25 MHz trigger
// clock within 24 cycles, measured from the first frame.
TEST(VerifyFilesTest, SourceCadenceGridInWholeCycles) {
  // One microsecond is 25 cycles and the period is 16666667. A second frame 666666 microseconds
  // after the first is 17 cycles short and 666667 is 8 over, both within 24; 666668 is 33 over and
  // 666665 is 42 short. An equal timestamp already counts as a regression.
  const struct {
    uint64_t second;
    const char *outcome;
  } rows[] = {
      {1666666, "PASS"},
      {1666667, "PASS"},
      {1666668, "Recorded cadence is not true 1.5FPS"},
      {1666665, "Recorded cadence is not true 1.5FPS"},
      {1000000, "Source timestamp regressed"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.second);
    Dataset d;
    // The third frame lies 1333333 microseconds after the first, 33333325 cycles against 33333334,
    // so it fits the grid and the second frame alone decides the outcome.
    const std::vector<Item> items = {{1, 1000000}, {2, row.second}, {3, 1000000 + 1333333}};
    for (unsigned c = 0; c < 4; ++c) d.camera(c, items, true);
    d.drops({3, 3, 3, 3}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0});
    json &e = d.expected();
    e.update(json{{"sampling", "source_cadence"}, {"source_milli_fps", 1500}, {"source_clock_hz", 25000000},
                  {"source_period_cycles", 16666667}, {"frame_stride", 1}});
    // Needed after frame_stride has entered the manifest: only then does drops() write sampled_out
    // for stride 1.
    d.drops({3, 3, 3, 3}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0});
    EXPECT_EQ(failure(d.dir.path(), e, false), row.outcome);
  }
  // Deviations do not accumulate: 30 frames each a third of a microsecond
  // short of the period stay within the grid.
  Dataset d;
  std::vector<Item> items;
  // Each time is the exact multiple of 2000000 / 3 rounded up: 666667, 1333334, 2000000 and so on,
  // so the error stays below one microsecond. A constant step of 666667 would gain 8 cycles a
  // frame and be 32 off by the fourth step.
  for (uint32_t k = 0; k < 30; ++k) items.push_back({k + 1, 5000000 + (uint64_t{k} * 2000000 + 2) / 3});
  for (unsigned c = 0; c < 4; ++c) d.camera(c, items, true);
  d.expected().update(json{{"sampling", "source_cadence"}, {"source_milli_fps", 1500}, {"source_clock_hz", 25000000},
                           {"source_period_cycles", 16666667}, {"frame_stride", 1}});
  d.drops({30, 30, 30, 30}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0});
  EXPECT_EQ(failure(d.dir.path(), d.expected(), false), "PASS");
  // A camera that ends a frame early.
  std::vector<Item> shorter(items.begin(), items.end() - 1);
  // Camera 3 is rewritten with 29 frames and its figures follow, so it is consistent in itself and
  // only the comparison between the cameras can fail.
  d.camera(3, shorter, true);
  d.drops({30, 30, 30, 29}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0});
  EXPECT_EQ(failure(d.dir.path(), d.expected(), false), "Four-camera source boundaries differ");
  // Timing mode 0 has no source timestamp.
  Dataset untimed;
  for (unsigned c = 0; c < 4; ++c) untimed.camera(c, {{1, 0}}, true, 0);
  untimed.expected().update(json{{"sampling", "source_cadence"}, {"source_milli_fps", 1500},
                                 {"source_clock_hz", 25000000}, {"source_period_cycles", 16666667},
                                 {"frame_stride", 1}});
  untimed.drops({1, 1, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0});
  EXPECT_EQ(failure(untimed.dir.path(), untimed.expected(), false), "Missing common source timestamp");
}

std::string slurp(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void spill(const std::filesystem::path &p, const std::string &s) {
  // The temporary stream is closed at the end of this statement, so the new content is in the file
  // before the next verification.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// A dataset changed after it was written fails with the rule it breaks.
TEST(VerifyFilesTest, MutatedDatasetsFailWithExactTexts) {
  // The same flipped byte appears twice because the mode decides which check meets it:
  // encoded-only finds it through the index's original CRC, the full check in the RAW12 decoder.
  const struct {
    const char *name;
    std::function<void(Dataset &)> mutate;
    bool full;
    const char *text;
  } rows[] = {
      {"byte appended to a stream", [](Dataset &d) { std::ofstream(d.dir.path() / d.stream(2), std::ios::app) << 'x'; },
       false, "Trailing bytes or index read error"},
      {"payload byte flipped", [](Dataset &d) {
         auto s = slurp(d.dir.path() / d.stream(1));
         // std::string does no bounds check here, so the stream has to be longer than 5000 bytes.
         s[5000] ^= 0x10;
         spill(d.dir.path() / d.stream(1), s);
       }, false, "Original encoded CRC failed"},
      {"payload byte flipped, full", [](Dataset &d) {
         auto s = slurp(d.dir.path() / d.stream(1));
         s[5000] ^= 0x10;
         spill(d.dir.path() / d.stream(1), s);
       }, true, "invalid GPU RAW12 size or encoded CRC"},
      {"stream cut short", [](Dataset &d) {
         auto s = slurp(d.dir.path() / d.stream(0));
         spill(d.dir.path() / d.stream(0), s.substr(0, s.size() - 1));
       }, false, "Truncated camera stream"},
      {"index line edited: frame id", [](Dataset &d) {
         auto s = slurp(d.dir.path() / d.index(3));
         // The replacement has the same length and relies on dump() writing no spaces. It changes
         // the first line only, so the index names frame 9 while the stream's header still says 1.
         s.replace(s.find("\"frame_id\":1"), 12, "\"frame_id\":9");
         spill(d.dir.path() / d.index(3), s);
       }, false, "Camera identity or sequence mismatch"},
      {"index line edited: timestamp", [](Dataset &d) {
         auto s = slurp(d.dir.path() / d.index(0));
         s.replace(s.find("\"timestamp_us\":1"), 16, "\"timestamp_us\":2");
         spill(d.dir.path() / d.index(0), s);
       }, false, "Timestamp mismatch"},
      {"index line edited: crc", [](Dataset &d) {
         auto s = slurp(d.dir.path() / d.index(0));
         const auto at = s.find("\"raw_crc32\":") + 12;
         // Writes 1 or 2 as the leading digit, whichever differs, so the value always changes and
         // remains a valid JSON number.
         s[at] = s[at] == '1' ? '2' : '1';
         spill(d.dir.path() / d.index(0), s);
       }, false, "CRC index mismatch"},
      {"index line edited: offset", [](Dataset &d) {
         auto s = slurp(d.dir.path() / d.index(2));
         // The first line's offset is 0, so the second line is edited. Its leading digit goes up
         // by one, and 9 becomes 1 because the character after '9' is not a digit.
         const auto second = s.find('\n') + 1;
         const auto at = s.find("\"offset\":", second) + 9;
         s[at] = static_cast<char>(s[at] == '9' ? '1' : s[at] + 1);
         spill(d.dir.path() / d.index(2), s);
       }, false, "Invalid index range"},
      {"blank last line", [](Dataset &d) { std::ofstream(d.dir.path() / d.index(2), std::ios::app) << '\n'; },
       false, "json: "},
      {"index missing", [](Dataset &d) { std::filesystem::remove(d.dir.path() / d.index(1)); }, false,
       "Missing camera stream"},
      {"stream replaced by a link", [](Dataset &d) {
         // The link leads to the unchanged stream, so the refusal is about the kind of file and
         // not its content.
         std::filesystem::rename(d.dir.path() / d.stream(1), d.dir.path() / "elsewhere");
         std::filesystem::create_symlink(d.dir.path() / "elsewhere", d.dir.path() / d.stream(1));
       }, false, "Missing camera stream"},
      {"stream replaced by a FIFO", [](Dataset &d) {
         std::filesystem::remove(d.dir.path() / d.stream(1));
         // Opening a FIFO for reading normally blocks until a writer appears, so a verifier that
         // opened it that way would hang instead of failing.
         mkfifo((d.dir.path() / d.stream(1)).c_str(), 0600);
       }, false, "Missing camera stream"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Dataset d;
    for (unsigned c = 0; c < 4; ++c) d.camera(c, run(1, 2), true);
    // Shows that the dataset passes before the change, so that the later failure can only come
    // from the mutation.
    ASSERT_EQ(failure(d.dir.path(), d.expected(), false), "PASS");
    row.mutate(d);
    const std::string got = failure(d.dir.path(), d.expected(), row.full);
    if (std::string(row.text) == "json: ")
      EXPECT_EQ(got.rfind("json: ", 0), 0u) << got;
    else
      EXPECT_EQ(got, row.text);
  }
  // The manifest's own figures.
  Dataset d;
  for (unsigned c = 0; c < 4; ++c) d.camera(c, run(1, 1), true);
  json e = d.expected();
  e["bytes"] = e["bytes"].get<uint64_t>() + 1;
  EXPECT_EQ(failure(d.dir.path(), e, false), "Manifest byte count mismatch");
  e = d.expected();
  e["frames"][2] = 2;
  EXPECT_EQ(failure(d.dir.path(), e, false), "Manifest frame count mismatch");
  // Writes empty files and sets the manifest count to 0. Both sides agree, yet a camera without
  // records is still refused.
  d.camera(3, {});
  EXPECT_EQ(failure(d.dir.path(), d.expected(), false), "Manifest frame count mismatch");
  // The dataset directory itself is not reached through a link.
  std::filesystem::create_symlink(d.dir.path(), d.dir.path().string() + "-link");
  // Restores camera 3, leaving the link as the only reason for the refusal.
  d.camera(3, run(1, 1), true);
  EXPECT_EQ(failure(d.dir.path().string() + "-link", d.expected(), false), "Missing camera stream");
  // The link lies beside the temporary directory, not inside it, so it is removed by hand; this
  // deletes the link and not its target.
  std::filesystem::remove(d.dir.path().string() + "-link");
}

TEST(VerifyFilesTest, AuxiliaryDigestsAreTheLastCheck) {
  Dataset d;
  for (unsigned c = 0; c < 4; ++c) d.camera(c, run(1, 1), true);
  spill(d.dir.path() / "imu0.tum", "1 2 3\n");
  spill(d.dir.path() / "imu_metadata.csv", "a,b\n");
  json e = d.expected();
  e["imu_recorded"] = true;
  e["auxiliary_sha256"] = {
      {"imu0.tum", {{"bytes", 6}, {"sha256", "7aa5f6e4ad4e8e6d0a9bbc9e1ac3a06f7c9ab5d0c7a6e3e0b5a2a2dc2f3b0f0a"}}}};
  EXPECT_EQ(failure(d.dir.path(), e, false), "Auxiliary recording missing, truncated or modified");
  // Digests are taken from the files as they are now, with imu_recorded already set in the
  // manifest passed in. The byte appended below makes them out of date.
  e["auxiliary_sha256"] = orvexk7m::auxiliaryIntegrity(d.dir.path(), e);
  const json result = orvexk7m::verifyFiles(d.dir.path(), e, false);
  EXPECT_TRUE(result["auxiliary_integrity_checked"]);
  EXPECT_EQ(result["verification"], "encoded-only");
  std::ofstream(d.dir.path() / "imu0.tum", std::ios::app) << '\n';
  EXPECT_EQ(failure(d.dir.path(), e, false), "Auxiliary recording missing, truncated or modified");
}

}  // namespace
