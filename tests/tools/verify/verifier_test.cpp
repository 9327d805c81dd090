// orvex-web-verify-raw12 on datasets that the native recorder wrote: the
// result line for clean and dropped recordings, and the exact refusal for
// mutated datasets, a V6N2 dataset, links and oversized manifests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "recording/recording.hpp"
#include "recording/storage_space.hpp"
#include "support/direct_fs.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "web/recording/native_items.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kVerifier = ORVEX_BUILD_DIR "/tools/verify/orvex-web-verify-raw12";
constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

orvex::test::ProgramOutcome verify(const std::vector<std::string> &args) {
  return orvex::test::run_program(kVerifier, args);
}

std::string readText(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path &p, const std::string &text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A finished recording of `product_kind` (2 R7I, 3 T3X9) with the source
// frame ids `ids` on every camera; its directory.
using orvex::test::native::Frame;
using orvex::test::native::frame;

fs::path record(const fs::path &root, int product_kind, const std::vector<uint32_t> &ids) {
  orvexk7m::Recording r(root, 64 * MiB, UINT64_MAX, 1000, product_kind, false, false, 0, "", false, false, 0);
  for (uint32_t id : ids) {
    for (uint8_t c = 0; c < 4; ++c) {
      const Frame f = frame(product_kind, c, id, 5000000 + uint64_t{id} * 1000000);
      auto token = r.enrol();
      EXPECT_TRUE(token.has_value());
      if (token) token->deliver(f.image, f.meta, "", f.crc);
    }
  }
  r.finish("");
  EXPECT_TRUE(r.waitFinished(std::chrono::seconds(60)));
  return r.directory();
}

class Verifier : public ::testing::Test {
 protected:
  orvex::test::TempDir root{"orvex-verify"};
};

TEST_F(Verifier, UsageIsOneDataset) {
  for (const auto &args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    const auto r = verify(args);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "VERIFY FAILED: Usage: orvex-web-verify-raw12 DATASET\n");
  }
}

TEST_F(Verifier, RecordingsPassAndMutationsFailWithTheirText) {
  const fs::path t3x9 = record(root.path(), 3, {100, 101, 102});
  auto r = verify({t3x9.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.back(), '\n');
  const json result = json::parse(r.out);
  EXPECT_EQ(result.dump() + "\n", r.out);  // compact, members sorted
  EXPECT_EQ(result["result"], "PASS");
  EXPECT_EQ(result["full_decode_crc"], false);
  EXPECT_EQ(result["raw12_full_decode_crc"], true);
  EXPECT_EQ(result["jpeg_payload_crc"], true);
  EXPECT_EQ(result["frames"], json({3, 3, 3, 3}));

  const fs::path r7i = record(root.path(), 2, {7, 8});
  r = verify({r7i.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["result"], "PASS");
  EXPECT_EQ(json::parse(r.out)["full_decode_crc"], true);

  // Each mutation on a fresh copy of the R7I dataset.
  struct Mutation {
    const char *name;
    std::function<void(const fs::path &)> apply;
    const char *err;
  } mutations[] = {
      {"byte appended to a stream",
       [](const fs::path &d) { std::ofstream(d / "camera2.ovg-stream", std::ios::app | std::ios::binary) << 'x'; },
       "Trailing bytes or index read error"},
      {"byte flipped in a stream",
       [](const fs::path &d) {
         std::fstream f(d / "camera1.ovg-stream", std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(100);
         const char c = static_cast<char>(f.get());
         f.seekp(100);
         f.put(static_cast<char>(c ^ 0x10));
       },
       "invalid GPU RAW12 size or encoded CRC"},
      {"index line edited",
       [](const fs::path &d) {
         std::string index = readText(d / "camera0.jsonl");
         const size_t at = index.find("\"frame_id\":");
         ASSERT_NE(at, std::string::npos) << index;
         index.insert(at + 11, 1, '1');
         writeText(d / "camera0.jsonl", index);
       },
       "Camera identity or sequence mismatch"},
      {"manifest frame count edited",
       [](const fs::path &d) {
         std::string info = readText(d / "dataset.info");
         const size_t at = info.find("camera3_images=2\n");
         ASSERT_NE(at, std::string::npos) << info;
         info.replace(at, 17, "camera3_images=5\n");
         writeText(d / "dataset.info", info);
       },
       "Manifest frame count mismatch"},
      {"stream removed", [](const fs::path &d) { fs::remove(d / "camera3.ovg-stream"); }, "Missing camera stream"},
  };
  for (const Mutation &m : mutations) {
    const fs::path copy = root.path() / "mutated";
    fs::remove_all(copy);
    fs::copy(r7i, copy);
    m.apply(copy);
    const auto out = verify({copy.string()});
    EXPECT_EQ(out.exit, 1) << m.name;
    EXPECT_EQ(out.out, "") << m.name;
    EXPECT_EQ(out.err, std::string("VERIFY FAILED: ") + m.err + "\n") << m.name;
  }
}

// A writer stalled on its storage while camera 0 keeps delivering: the queue
// drops the incoming frames it cannot hold, and the dataset says so.
TEST_F(Verifier, ARecordingWithDropsPassesWithDrops) {
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false;
  orvexk7m::setStorageStatvfs([&](int, struct statvfs *st) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return !held; });
    *st = {};
    st->f_frsize = 1;
    st->f_bavail = 1ull << 40;
    return 0;
  });
  const auto hold = [&](bool on) {
    {
      std::lock_guard lock(mutex);
      held = on;
    }
    cv.notify_all();
  };
  fs::path dir;
  {
    orvexk7m::Recording r(root.path(), 64 * MiB, UINT64_MAX, 1000, 3, false, false, 0, "", false, false, 0);
    dir = r.directory();
    const auto give = [&](uint8_t camera, uint32_t id) {
      const Frame f = frame(3, camera, id, 5000000 + uint64_t{id} * 1000000);
      auto token = r.enrol();
      ASSERT_TRUE(token.has_value());
      token->deliver(f.image, f.meta, "", f.crc);
    };
    give(0, 1);
    for (int i = 0; i < 10000 && r.snapshot()["queued_frames"] != 0; ++i) usleep(1000);
    hold(true);
    for (uint32_t id = 2; id <= 15; ++id) give(0, id);
    hold(false);
    for (uint8_t camera = 1; camera < 4; ++camera) give(camera, 1);
    r.finish("");
    ASSERT_TRUE(r.waitFinished(std::chrono::seconds(60)));
    EXPECT_EQ(r.snapshot()["state"], "completed_with_drops") << r.snapshot().dump();
  }
  orvexk7m::setStorageStatvfs({});
  const auto out = verify({dir.string()});
  ASSERT_EQ(out.exit, 0) << out.err;
  const json result = json::parse(out.out);
  EXPECT_EQ(result["result"], "PASS_WITH_DROPS") << out.out;
  EXPECT_EQ(result["has_drops"], true);
}

// The 1.5 FPS mode, in which the R7I capture records: every source frame on
// the source's trigger grid, through the direct writer, and no period in the
// manifest. The verifier takes such a dataset on that grid, and names a key
// it misses.
TEST_F(Verifier, SourceCadenceRecordingsPass) {
  orvex::test::DirectFs direct(512 * MiB);
  if (!direct.ok()) GTEST_SKIP() << direct.reason();
  orvexk7m::setStorageStatvfs([](int, struct statvfs *st) {
    *st = {};
    st->f_frsize = 1;
    st->f_bavail = 100 * GiB;  // the 8 GiB reserve is checked against this
    return 0;
  });
  fs::path dataset;
  {
    orvexk7m::Recording r(direct.path(), 8 * GiB, UINT64_MAX, 0, 2, false, false, 0, "", true, true, 1500);
    for (uint64_t n = 0; n < 4; ++n) {
      for (uint8_t c = 0; c < 4; ++c) {
        const Frame f = frame(2, c, static_cast<uint32_t>(40 + n), 9000000 + (n * 2000000 + 1) / 3);
        auto token = r.enrol();
        ASSERT_TRUE(token.has_value()) << r.snapshot()["error"];
        token->deliver(f.image, f.meta, "", f.crc);
      }
      ASSERT_TRUE(r.waitQueueEmpty(std::chrono::seconds(60)));  // the source's pace: four at a time
    }
    r.finish("");
    ASSERT_TRUE(r.waitFinished(std::chrono::seconds(60)));
    ASSERT_EQ(r.snapshot()["state"], "completed") << r.snapshot()["error"];
    dataset = root.path() / "source-cadence";
    fs::copy(r.directory(), dataset);
  }
  orvexk7m::setStorageStatvfs({});
  const std::string info = readText(dataset / "dataset.info");
  ASSERT_EQ(info.find("period_ms="), std::string::npos) << info;
  ASSERT_NE(info.find("\nsampling=source_cadence\n"), std::string::npos) << info;

  const auto r = verify({dataset.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  const json result = json::parse(r.out);
  EXPECT_EQ(result["result"], "PASS");
  EXPECT_EQ(result["full_decode_crc"], true);
  EXPECT_EQ(result["frames"], json({4, 4, 4, 4}));

  struct Edit {
    const char *line, *replacement, *err;
  } edits[] = {
      {"source_clock_hz=25000000\n", "", "Missing dataset manifest field: source_clock_hz"},
      {"source_period_cycles=16666667\n", "source_period_cycles=16666666\n", "Invalid sampling metadata"},
      {"source_fps_per_camera=1.5\n", "source_fps_per_camera=2\n", "Invalid sampling metadata"},
      {"sampling=source_cadence\n", "period_ms=500\nsampling=source_cadence\n", "Invalid sampling metadata"},
  };
  for (const Edit &e : edits) {
    std::string edited = info;
    const size_t at = edited.find(std::string("\n") + e.line);
    ASSERT_NE(at, std::string::npos) << e.line;
    edited.replace(at + 1, std::string(e.line).size(), e.replacement);
    writeText(dataset / "dataset.info", edited);
    const auto out = verify({dataset.string()});
    EXPECT_EQ(out.exit, 1) << e.line;
    EXPECT_EQ(out.err, std::string("VERIFY FAILED: ") + e.err + "\n") << e.line;
  }
}

TEST_F(Verifier, ManifestsItRefuses) {
  const fs::path good = record(root.path(), 3, {1});
  struct Case {
    const char *name;
    std::function<fs::path()> make;
    std::string err;
  } cases[] = {
      {"manifest is a link",
       [&] {
         const fs::path d = root.path() / "linked";
         fs::create_directory(d);
         fs::create_symlink(good / "dataset.info", d / "dataset.info");
         return d;
       },
       "VERIFY FAILED: file operation failed: Too many levels of symbolic links\n"},
      {"dataset is a link",
       [&] {
         const fs::path d = root.path() / "dataset-link";
         fs::create_directory_symlink(good, d);
         return d;
       },
       "VERIFY FAILED: file operation failed: Not a directory\n"},
      {"manifest is a directory",
       [&] {
         const fs::path d = root.path() / "dir";
         fs::create_directories(d / "dataset.info");
         return d;
       },
       "VERIFY FAILED: Not a regular file\n"},
      {"no manifest",
       [&] {
         const fs::path d = root.path() / "empty";
         fs::create_directory(d);
         return d;
       },
       "VERIFY FAILED: file operation failed: No such file or directory\n"},
      {"manifest one byte over 1 MiB",
       [&] {
         const fs::path d = root.path() / "big";
         fs::create_directory(d);
         writeText(d / "dataset.info", "#" + std::string(1048575, 'x') + "\n");
         return d;
       },
       "VERIFY FAILED: Response/file too large\n"},
      {"manifest of exactly 1 MiB is read",
       [&] {
         const fs::path d = root.path() / "limit";
         fs::create_directory(d);
         writeText(d / "dataset.info", "#" + std::string(1048574, 'x') + "\n");
         return d;
       },
       "VERIFY FAILED: Missing dataset manifest field: device_model\n"},
      {"V6N2 dataset",
       [&] {
         const fs::path d = root.path() / "capture-v6n2";
         fs::create_directory(d);
         writeText(d / "dataset.info",
                   "format=orvex-dataset-v6\ncomplete=1\ndevice_model=V6N2\nmodel=Orvex-V6N2\n");
         return d;
       },
       "VERIFY FAILED: Dataset is incomplete or has unsupported metadata\n"},
      {"repeated key",
       [&] {
         const fs::path d = root.path() / "repeated";
         fs::create_directory(d);
         writeText(d / "dataset.info", "format=orvex-dataset-v6\nformat=orvex-dataset-v6\n");
         return d;
       },
       "VERIFY FAILED: Invalid or duplicate dataset manifest field\n"},
  };
  for (const Case &c : cases) {
    const auto r = verify({c.make().string()});
    EXPECT_EQ(r.exit, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

}  // namespace
