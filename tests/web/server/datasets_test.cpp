// The dataset library in-process, on fixture trees the tests write: the name
// rules and the recording file pattern, the ETag, enumeration limits, what
// a no-follow, non-blocking open refuses, both manifest kinds with each of
// the web manifest's refusals, the file list, the Range rule, deletion's
// plan, and the archive's bytes against the ZIP64 layout written by hand.
#include "server/datasets.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <system_error>

#include "server/controller.hpp"
#include "support/temp_dir.hpp"
#include "support/web_refusals.hpp"

using namespace orvex_web::web;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Status and text are compared as one pair, so an assertion fails when either the code or the
// wording of a refusal changes.
std::pair<int, std::string> refusal(const std::function<void()> &f) { return orvex::test::status_and_text(f); }

// errno of the system error thrown, 0 when none was.
template <class F>
int systemErrno(F &&f) {
  try {
    // Nothing but std::system_error is caught here; a refusal or any other exception passes
    // through and fails the calling test.
    f();
  } catch (const std::system_error &e) {
    return e.code().value();
  }
  return 0;
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller's next line looks at its size or time. An existing file is
// truncated.
void write(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// The camera counts 5, 3, 7 and 4 give a minimum of 3 in the summary. There is no device_model
// line, so that member has to be filled in. The first line is 29 characters without its newline, a
// length the mixed-format test relies on.
const char *kRaw12 =
    "format=orvex-raw12-dataset-v1\ncomplete=0\nframes_complete=1\ncamera0_images=5\ncamera1_images=3\n"
    "camera2_images=7\ncamera3_images=4\nerror=e\nwarning=w\ntiming=source-cadence\n";

class DatasetsTest : public ::testing::Test {
 protected:
  // Succeeds when the folder already exists, so a test can call it again for a name it has removed
  // or kept.
  fs::path dataset(const std::string &name) {
    const fs::path p = root / name;
    fs::create_directories(p);
    return p;
  }

  // The order of these three fields matters: root is initialised from dir and datasets from root,
  // and dir is destroyed last, after everything that uses the tree.
  orvex::test::TempDir dir;
  fs::path root = dir.path();
  Datasets datasets{root};
};

TEST(DatasetNamesTest, NameRuleAndRecordingFilePatternMatchWholeNames) {
  for (const char *name : {"capture-1", "capture-20250101-120000-0123456789ab", "capture-a_B-9"}) {
    EXPECT_TRUE(datasetName(name)) << name;
  }
  // One to 120 characters may follow the prefix: this name sits on the upper limit, and the
  // refused list below holds zero and 121.
  EXPECT_TRUE(datasetName("capture-" + std::string(120, 'x')));
  // The name ending in a newline is here because a pattern whose end anchor also matches before a
  // final newline would let it through.
  for (const std::string &name : {std::string("capture-"), "capture-" + std::string(121, 'x'), std::string("capture-a/b"),
                                 std::string("capture-a.b"), std::string("../x"), std::string("xcapture-1"),
                                 std::string("capture-1\n")}) {
    EXPECT_FALSE(datasetName(name)) << name;
  }
  for (const char *name : {"camera0.jsonl", "camera3.ovg-stream", "camera2.mjpg-stream", "lidar-events.bin",
                           "events-data-0000.bin", "camera-data-123456789012.bin", "lidar_imu.tum", "lidar.tum",
                           "imu1.tum", "dataset.info", "manifest.json", "gnss_receiver_rtk.csv", "cors_rtcm.bin",
                           "gnss_raw_status.csv"}) {
    EXPECT_TRUE(recordingFile(name)) << name;
  }
  // The numbered data files take 4 to 12 digits, so 3 and 13 fail here while 4 and 12 pass above.
  // The .final and .next names are no recording files either, yet deletion accepts them as
  // leftovers.
  for (const char *name : {"camera4.jsonl", "camera-data-123.bin", "camera-data-1234567890123.bin",
                           "dataset.info.final", "manifest.json.next", "notes.txt", "imu2.tum", "dataset.info2",
                           "x/dataset.info"}) {
    EXPECT_FALSE(recordingFile(name)) << name;
  }
}

TEST(DatasetNamesTest, EtagIsInodeSizeAndNanosecondsInHex) {
  struct stat st {};
  st.st_ino = 0x1a2b;
  st.st_size = 4096;
  st.st_mtim.tv_sec = 1700000000;
  st.st_mtim.tv_nsec = 500000000;
  // The last part is the whole modification time in nanoseconds: 1700000000 * 10^9 + 500000000 =
  // 1700000000500000000, which is 17979cfe53f76500 in hex. 4096 becomes 1000, and the double
  // quotes belong to the value.
  EXPECT_EQ(etag(st), "\"1a2b-1000-17979cfe53f76500\"");
  st = {};
  EXPECT_EQ(etag(st), "\"0-0-0\"");
}

TEST(DatasetNamesTest, RangeIsOneByteRangeStartingInsideTheFile) {
  using R = std::optional<std::pair<uint64_t, uint64_t>>;
  // Both ends of an expected pair are inclusive. An end past the file is clamped to size - 1, so
  // 3-100 of 10 bytes gives 3 to 9, but a start at or past the size gives nothing, which also
  // rules out every range of an empty file. Nineteen digits still fit in 64 bits; twenty are
  // refused even when the value is 1.
  const struct {
    const char *header;
    uint64_t size;
    R expected;
  } rows[] = {
      {"bytes=0-", 10, R({0, 9})},
      {"bytes=3-100", 10, R({3, 9})},
      {"bytes=9-9", 10, R({9, 9})},
      {"bytes=0-0", 1, R({0, 0})},
      {"bytes=10-", 10, std::nullopt},
      {"bytes=5-3", 10, std::nullopt},
      {"bytes=-5", 10, std::nullopt},
      {"bytes=0-1,4-5", 10, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
      {"bytes= 0-", 10, std::nullopt},
      {"Bytes=0-", 10, std::nullopt},
      {"bytes=0-9999999999999999999", 10, R({0, 9})},
      {"bytes=9999999999999999999-", 10, std::nullopt},
      {"bytes=00000000000000000001-", 10, std::nullopt},  // twenty digits
      {"bytes=0-1 ", 10, std::nullopt},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(byteRange(row.header, row.size), row.expected) << row.header;
  }
}

TEST_F(DatasetsTest, FolderRefusesBadNamesLinksAndMissingDirectories) {
  dataset("capture-real");
  fs::create_directory_symlink(root / "capture-real", root / "capture-link");
  for (const char *name : {"capture-", "capture-a.b", "../x", "capture-a/b"}) {
    // A bad name is refused with a status and text, whereas a valid name that cannot be opened
    // surfaces as a system error, as the next checks show.
    EXPECT_EQ(refusal([&] { datasets.folder(name); }), std::make_pair(404, std::string("Invalid recording name")));
  }
  EXPECT_EQ(systemErrno([&] { datasets.folder("capture-missing"); }), ENOENT);
  // A no-follow open of a link to a directory may report ELOOP or ENOTDIR depending on the flags
  // and the platform, so the test asks only for an error other than "missing".
  const int linkErrno = systemErrno([&] { datasets.folder("capture-link"); });
  EXPECT_NE(linkErrno, 0);
  EXPECT_NE(linkErrno, ENOENT);
  EXPECT_GE(datasets.folder("capture-real").get(), 0);
}

TEST_F(DatasetsTest, EnumerationStopsAbove4096Names) {
  const fs::path d = dataset("capture-many");
  // Fills the folder exactly to the limit; the one file added later makes 4097 and tips it over.
  for (int i = 0; i < 4096; ++i) write(d / (std::string("f") += std::to_string(i)), "");
  // The temporary folder object lives until the end of the full expression, so its descriptor
  // stays open while directoryNames reads from it.
  EXPECT_EQ(directoryNames(datasets.folder("capture-many").get()).size(), 4096u);
  write(d / "one-more", "");
  EXPECT_EQ(refusal([&] { directoryNames(datasets.folder("capture-many").get()); }),
            std::make_pair(400, std::string("Too many recording files")));
  // A root that large fails the whole list the same way.
  Datasets big(d);
  // None of these names is a valid dataset name, so the limit counts directory entries before any
  // filtering by name.
  EXPECT_EQ(refusal([&] { big.list(); }), std::make_pair(400, std::string("Too many recording files")));
}

TEST_F(DatasetsTest, EntryOpensOnlyRegularFilesAndNoticesAChange) {
  const fs::path d = dataset("capture-x");
  write(d / "camera0.jsonl", "abc");
  // The four entries all bear valid recording names, so what gets three of them refused is their
  // file type and not their name.
  ASSERT_EQ(mkfifo((d / "camera1.jsonl").c_str(), 0600), 0);
  fs::create_directory(d / "camera2.jsonl");
  fs::create_symlink(d / "camera0.jsonl", d / "camera3.jsonl");
  const DirectoryFd folder = datasets.folder("capture-x");
  // Opening a FIFO for reading normally waits for a writer, and none exists here; the clock shows
  // that the open returned at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(refusal([&] { DatasetEntry("camera1.jsonl", folder.get()); }),
            std::make_pair(404, std::string("Not a regular recording file")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "a FIFO must not block";
  EXPECT_EQ(refusal([&] { DatasetEntry("camera2.jsonl", folder.get()); }),
            std::make_pair(404, std::string("Not a regular recording file")));
  // The link is turned down by the open call itself, hence a system error with ELOOP instead of
  // the 404 given to a FIFO or directory that did open.
  EXPECT_EQ(systemErrno([&] { DatasetEntry("camera3.jsonl", folder.get()); }), ELOOP);

  // The entry keeps the stat result taken when it was opened, and unchanged() compares against
  // that. Appending one byte takes the size from 3 to 4 and updates the modification time.
  const DatasetEntry entry("camera0.jsonl", folder.get());
  EXPECT_EQ(entry.st.st_size, 3);
  EXPECT_NO_THROW(entry.unchanged());
  std::ofstream(d / "camera0.jsonl", std::ios::app) << "d";
  EXPECT_EQ(refusal([&] { entry.unchanged(); }), std::make_pair(409, std::string("Recording changed during download")));
  // The folder does not exist, yet the answer is the 404 for the file name and not ENOENT: the
  // name is judged before the folder is opened.
  EXPECT_EQ(refusal([&] { datasets.file("capture-nonexistent", "dataset.info.final"); }),
            std::make_pair(404, std::string("Unknown recording file")));
}

TEST_F(DatasetsTest, NativeManifestSummaryFillsTheOptionalMembers) {
  write(dataset("capture-native") / "dataset.info", kRaw12);
  const json summary = readDatasetManifest(datasets.folder("capture-native").get());
  // Members absent from the text get defaults: the model, a null frame_sets, the scope, zero
  // sample counts and the GNSS status. The message joins error and warning with a space, "e" and
  // "w" giving "e w".
  const json expected = {{"format", "orvex-raw12-dataset-v1"},
                         {"device_model", "R7I"},
                         {"complete", false},
                         {"frames_complete", true},
                         {"frame_sets", nullptr},
                         {"minimum_camera_frames", 3},
                         {"frames", {5, 3, 7, 4}},
                         {"message", "e w"},
                         {"timing", "source-cadence"},
                         {"recording_scope", "camera-only"},
                         {"imu_samples", 0},
                         {"lidar_batches", 0},
                         {"gnss_data_status", "not-recorded"}};
  EXPECT_EQ(summary, expected);

  // Both format lines are 29 characters long, so the replacement swaps the format and leaves the
  // newline and the remaining fields in place.
  write(dataset("capture-mixed") / "dataset.info",
        std::string(kRaw12).replace(0, 29, "format=orvex-mixed-dataset-v1") + "device_model=R7I\n");
  EXPECT_EQ(refusal([&] { datasets.files("capture-mixed"); }),
            std::make_pair(400, std::string("Invalid mixed dataset model")));
  // One unreadable manifest must not take the whole list down: files() refuses this dataset, while
  // list() keeps its name and substitutes a placeholder manifest.
  const json list = datasets.list();
  ASSERT_EQ(list.size(), 2u);
  // "capture-native" comes before "capture-mixed", so callers must not expect ascending name order
  // from the list.
  EXPECT_EQ(list[0]["name"], "capture-native");
  EXPECT_EQ(list[1], json({{"name", "capture-mixed"},
                           {"manifest", {{"complete", false}, {"message", "manifest unavailable / start failed"}}}}));

  // Without the newline after the format the text is not native; with no
  // web lines either, manifest.json is what counts.
  const fs::path d = dataset("capture-json");
  write(d / "dataset.info", "format=orvex-raw12-dataset-v1");
  // An array is enough here: manifest.json is handed back as parsed, with no check of its shape or
  // format at this stage.
  write(d / "manifest.json", R"([1,"two"])");
  EXPECT_EQ(readDatasetManifest(datasets.folder("capture-json").get()), json::parse(R"([1,"two"])"));
  // dataset.info is still present, so the ENOENT that follows can only come from the attempt to
  // open manifest.json.
  fs::remove(d / "manifest.json");
  EXPECT_EQ(systemErrno([&] { readDatasetManifest(datasets.folder("capture-json").get()); }), ENOENT);
}

TEST(WebManifestTest, LinesBecomeTypedMembersAndGroups) {
  // The input mixes CRLF and LF endings, a comment, a blank line and a last line with no newline.
  // The plain format line leaves no trace in the result, since only the web. lines become members.
  // 1 and 0 turn into booleans for complete and startup_ready, but 12 stays a number for frames.
  const json m = parseWebManifest(
      "format=orvex-dataset-v6\r\n# comment\n\nweb.format=orvex-web-dataset-v1\nweb.complete=1\n"
      "web.message=a\\nb\\\\c\\r\nweb.frames=12\nweb.rate=2.5\nweb.gnss.fix=4\nweb.gnss_raw.bytes=10\n"
      "web.warning=\nweb.startup_ready=0");
  const json expected = {{"format", "orvex-web-dataset-v1"},
                         {"complete", true},
                         {"message", "a\nb\\c\r"},
                         {"frames", 12},
                         {"rate", 2.5},
                         {"gnss", {{"fix", 4}}},
                         {"gnss_raw", {{"bytes", 10}}},
                         {"warning", ""},
                         {"startup_ready", false}};
  EXPECT_EQ(m, expected);
}

// Keys and lines of any length are judged without a recursive match: a
// long valid key is taken, a line beyond the bound is refused, and a number
// field never becomes a deep array.
TEST(WebManifestTest, LongKeysAndLinesAreJudgedWithoutRecursion) {
  const std::string head = "web.format=orvex-web-dataset-v1\n";
  const std::string key(8000, 'k');
  // This line is 4 + 8000 + 2 = 8006 characters and is accepted, while the next one, with 301 more
  // in its key, is 8307 and fails as a field.
  EXPECT_EQ(parseWebManifest(head + "web." + key + "=7\n").at(key), 7);
  EXPECT_EQ(refusal([&] { parseWebManifest(head + "web." + key + "_" + std::string(300, '9') + "=7\n"); }),
            std::make_pair(400, std::string("Invalid text manifest field")));
  // The capitals are invalid in a key too, but the text is that of the line check: length is
  // judged first. The 8007-character line after it passes that check and fails on the key.
  EXPECT_EQ(refusal([&] { parseWebManifest(head + "web.k" + std::string(30000, 'A') + "=7\n"); }),
            std::make_pair(400, std::string("Invalid text manifest field")));
  EXPECT_EQ(refusal([&] { parseWebManifest(head + "web.k" + std::string(8000, 'A') + "=7\n"); }),
            std::make_pair(400, std::string("Invalid manifest key")));
  // Unclosed brackets would be a parse error if they reached the JSON parser, so getting this text
  // shows that the value was refused before parsing and no nesting was built.
  EXPECT_EQ(refusal([&] { parseWebManifest(head + "web.frames=" + std::string(8000, '[') + "\n"); }),
            std::make_pair(400, std::string("Invalid manifest number")));
  EXPECT_EQ(refusal([&] { parseWebManifest(head + "web.frames={}\n"); }),
            std::make_pair(400, std::string("Invalid manifest number")));
}

TEST(WebManifestTest, EachRefusalHasItsText) {
  const std::string head = "web.format=orvex-web-dataset-v1\n";
  // Each row breaks a single rule. Duplicates are refused for plain keys as well as web. keys, and
  // even when both lines carry the same value, as in head + head. A group name may not be a plain
  // member whether or not the group already exists, because the scalar would take the place of the
  // object.
  const struct {
    std::string text;
    const char *error;
  } rows[] = {
      {head + "web.imu.rate=1\n", "Invalid manifest group"},
      {head + "web.Rate=1\n", "Invalid manifest key"},
      {head + "web.gnss.Fix=1\n", "Invalid manifest key"},
      {head + "web.gnss.a.b=1\n", "Invalid manifest key"},
      {head + "web.gnss=10\n", "Invalid manifest key"},  // a group's name as a plain member
      {head + "web.gnss_raw=a\n", "Invalid manifest key"},
      {head + "web.complete=yes\n", "Invalid manifest boolean"},
      {head + "web.message=a\\tb\n", "Invalid manifest escape"},
      {head + "web.message=a\\\n", "Truncated manifest escape"},
      {head + "web.frames=\"12\"\n", "Invalid manifest number"},
      {head + "web.frames=[1]\n", "Invalid manifest number"},
      {head + "novalue\n", "Invalid text manifest field"},
      {head + "=1\n", "Invalid text manifest field"},
      {"format=a\nformat=b\n" + head, "Duplicate text manifest field"},
      {head + head, "Duplicate text manifest field"},
      {head + "web.gnss.fix=4\nweb.gnss=1\n", "Invalid manifest key"},
      {"web.format=orvex-web-dataset-v2\n", "Unsupported recording format"},
      {"web.complete=1\n", "Unsupported recording format"},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(refusal([&] { parseWebManifest(row.text); }), std::make_pair(400, std::string(row.error))) << row.text;
  }
  // A number that is no JSON at all is the JSON library's parse error.
  EXPECT_THROW(parseWebManifest(head + "web.frames=12x\n"), json::parse_error);
}

TEST_F(DatasetsTest, FileListHasTheRecordingFilesInNameOrder) {
  const fs::path d = dataset("capture-web");
  // There is no web.complete line, so the complete member expected below is the default, false.
  // The reported format is that of web.format, not of the first line.
  write(d / "dataset.info", "format=orvex-dataset-v6\nweb.format=orvex-web-dataset-v1\nweb.viewer_format=v6\n");
  write(d / "imu0.tum", "12345");
  write(d / "camera-data-0001.bin", "ab");
  write(d / "notes.txt", "not listed");
  const json files = datasets.files("capture-web");
  EXPECT_EQ(files["name"], "capture-web");
  EXPECT_EQ(files["format"], "orvex-web-dataset-v1");
  EXPECT_EQ(files["viewer_format"], "v6");
  EXPECT_EQ(files["complete"], false);
  // Four files were written; notes.txt matches no recording pattern and is left out of both the
  // list and the byte total.
  ASSERT_EQ(files["files"].size(), 3u);
  EXPECT_EQ(files["files"][0]["name"], "camera-data-0001.bin");
  EXPECT_EQ(files["files"][1]["name"], "dataset.info");
  EXPECT_EQ(files["files"][2]["name"], "imu0.tum");
  EXPECT_EQ(files["files"][2]["size"], 5);
  // The expected tag comes from a separate stat of the path, so the listed one must describe the
  // file as it is on disk.
  struct stat st {};
  ASSERT_EQ(stat((d / "imu0.tum").c_str(), &st), 0);
  EXPECT_EQ(files["files"][2]["etag"], etag(st));
  EXPECT_EQ(files["total_bytes"], 2 + 5 + fs::file_size(d / "dataset.info"));

  // The manifest is readable JSON, but listing files also demands a known format, a check that
  // reading the manifest alone does not make.
  write(dataset("capture-other") / "manifest.json", R"({"format":"something-else"})");
  EXPECT_EQ(refusal([&] { datasets.files("capture-other"); }),
            std::make_pair(400, std::string("Unsupported recording format")));
}

TEST_F(DatasetsTest, DeletionRemovesRecordingFilesAndRefusesAnythingElse) {
  dataset("capture-empty");
  EXPECT_EQ(datasets.remove("capture-empty"),
            json({{"deleted", "capture-empty"}, {"files_removed", 0}, {"bytes_removed", 0}, {"recoverable", false}}));
  EXPECT_FALSE(fs::exists(root / "capture-empty"));

  const fs::path d = dataset("capture-leftover");
  write(d / "dataset.info", "abc");
  write(d / "dataset.info.final", "defg");
  write(d / "manifest.json.next", "");
  // All three count as removed, including the empty one. The .final and .next names are accepted
  // by deletion although recordingFile refuses them.
  EXPECT_EQ(datasets.remove("capture-leftover")["files_removed"], 3);
  EXPECT_FALSE(fs::exists(d));

  // Each intruder refuses the whole deletion before anything is removed.
  const fs::path outside = dir.path() / "outside.txt";
  write(outside, "keep");
  // Only notes.txt offends by its name. The directory, link and FIFO use valid recording names, so
  // they must be caught by type.
  const std::function<void(const fs::path &)> intruders[] = {
      [](const fs::path &p) { write(p / "notes.txt", "x"); },
      [](const fs::path &p) { fs::create_directory(p / "camera1.jsonl"); },
      [&](const fs::path &p) { fs::create_symlink(outside, p / "camera0.jsonl"); },
      [](const fs::path &p) { ASSERT_EQ(mkfifo((p / "camera2.jsonl").c_str(), 0600), 0); },
  };
  for (const auto &plant : intruders) {
    const fs::path victim = dataset("capture-victim");
    write(victim / "dataset.info", "abc");
    write(victim / "imu0.tum", "1");
    plant(victim);
    // An equal count before and after shows that the two legitimate files also survived, so the
    // plan is checked in full before the first removal.
    const size_t before = std::distance(fs::directory_iterator(victim), fs::directory_iterator());
    EXPECT_EQ(refusal([&] { datasets.remove("capture-victim"); }),
              std::make_pair(409, std::string("Directory contains non-recording files, subdirectories or links; "
                                              "refusing deletion")));
    EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(victim), fs::directory_iterator())), before);
    // The next round reuses the same name and needs a clean folder. remove_all deletes the link
    // itself and does not follow it, so the outside file stays.
    fs::remove_all(victim);
  }
  // The first character of "keep" is still there: nothing reached through the link was removed or
  // truncated.
  EXPECT_EQ(std::ifstream(outside).rdbuf()->sgetc(), 'k');
  EXPECT_EQ(refusal([&] { datasets.remove("capture-"); }), std::make_pair(404, std::string("Invalid recording name")));
}

// Collects what the archive writer hands to the HTTP sink.
struct Collected {
  std::string bytes;
  bool done = false;
  // The default never refuses; a test lowers it to play a client that stops accepting data.
  size_t refuseAfter = SIZE_MAX;
  httplib::DataSink sink;

  Collected() {
    // The callbacks hold a pointer to this object, so it has to stay where it was built for as
    // long as the sink is used.
    sink.write = [this](const char *data, size_t size) {
      // A piece that would cross the limit is refused whole, so bytes never grows beyond
      // refuseAfter.
      if (bytes.size() + size > refuseAfter) return false;
      bytes.append(data, size);
      return true;
    };
    sink.done = [this] { done = true; };
  }
};

std::string le(uint64_t v, int n) {
  std::string out;
  // Least significant byte first, keeping the low n bytes: le(0x0808, 2) is 08 08 and le(45, 2) is
  // 2D 00. n may be at most 8, since a shift of 64 bits or more is undefined.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

TEST_F(DatasetsTest, ArchiveOfOneEmptyFileIsTheZip64LayoutByteForByte) {
  write(dataset("capture-z") / "imu0.tum", "");
  Collected out;
  ASSERT_TRUE(streamZip("capture-z", datasets.archive("capture-z"), out.sink));
  EXPECT_TRUE(out.done);
  const std::string name = "capture-z/imu0.tum";
  const uint64_t n = name.size();
  // Local header: signature, version 45, flags 0x0808, stored, time 0, date
  // 1980-01-01, CRC 0, sizes in the ZIP64 extra field.
  std::string expected = "PK\x03\x04" + le(45, 2) + le(0x0808, 2) + le(0, 2) + le(0, 2) + le(0x21, 2) + le(0, 4) +
                         le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) + le(n, 2) + le(20, 2) + name + le(1, 2) + le(16, 2) +
                         le(0, 8) + le(0, 8);
  // The sizes in the descriptor are 8 bytes wide, as the entry uses ZIP64, which makes it 4 + 4 +
  // 8 + 8 = 24 bytes.
  expected += "PK\x07\x08" + le(0, 4) + le(0, 8) + le(0, 8);
  const uint64_t directoryOffset = expected.size();
  // 30 bytes of fixed header, the name, 20 of extra field and 24 of descriptor; the file itself
  // adds nothing.
  ASSERT_EQ(directoryOffset, 74 + n);
  // The extra field is 28 bytes here, not 20, because it also carries the offset of the local
  // header, which is 0 for the first entry. The high half of 0x81A40000 is the Unix mode 0100644,
  // a regular file.
  expected += "PK\x01\x02" + le(0x032D, 2) + le(45, 2) + le(0x0808, 2) + le(0, 2) + le(0, 2) + le(0x21, 2) +
              le(0, 4) + le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) + le(n, 2) + le(28, 2) + le(0, 2) + le(0, 2) +
              le(0, 2) + le(0x81A40000, 4) + le(0xFFFFFFFF, 4) + name + le(1, 2) + le(24, 2) + le(0, 8) + le(0, 8) +
              le(0, 8);
  const uint64_t endOffset = expected.size();
  // The directory entry takes 46 + n + 28 = 74 + n bytes, the same as everything before it.
  ASSERT_EQ(endOffset, 148 + 2 * n);
  // 44 is the length of this record without its signature and its own length field: 56 - 12. The
  // directory's size and its offset are both 74 + n, but only because the file is empty.
  expected += "PK\x06\x06" + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) + le(1, 8) + le(1, 8) +
              le(74 + n, 8) + le(directoryOffset, 8);
  expected += "PK\x06\x07" + le(0, 4) + le(endOffset, 8) + le(1, 4);
  // The classic end record holds all-ones placeholders for counts, size and offset, which send a
  // reader to the ZIP64 record through the locator.
  expected += "PK\x05\x06" + le(0, 2) + le(0, 2) + le(0xFFFF, 2) + le(0xFFFF, 2) + le(0xFFFFFFFF, 4) +
              le(0xFFFFFFFF, 4) + le(0, 2);
  // The fixed tail is 56 + 20 + 22 = 98 bytes. With a name of 18 characters the archive comes to
  // 148 + 36 + 98 = 282.
  EXPECT_EQ(out.bytes.size(), 148 + 2 * n + 98);
  EXPECT_EQ(out.bytes, expected);
}

// The reference CRC-32, one bit at a time from the reflected polynomial.
uint32_t bitwiseCrc(const std::string &data) {
  uint32_t crc = 0xFFFFFFFF;
  for (const char c : data) {
    // The cast keeps a negative char from being sign-extended into the upper 24 bits of the
    // register.
    crc ^= static_cast<uint8_t>(c);
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

TEST_F(DatasetsTest, ArchiveCarriesTheCrcAcrossPiecesAndStopsOnAChangeOrAGoneClient) {
  const fs::path d = dataset("capture-big");
  std::string data(600000, '\0');
  // A varying pattern makes the checksum depend on the order of the pieces and on none being lost
  // or repeated.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  write(d / "camera0.jsonl", data);
  write(d / "imu0.tum", "hello");
  Collected out;
  ASSERT_TRUE(streamZip("capture-big", datasets.archive("capture-big"), out.sink));
  const std::string name = "capture-big/camera0.jsonl";
  // Files are stored uncompressed, so the descriptor sits at a computable place: 30 + 25 + 20 +
  // 600000 = 600075. camera0.jsonl sorts before imu0.tum and is therefore the first entry.
  const size_t descriptor = 30 + name.size() + 20 + data.size();
  ASSERT_EQ(out.bytes.substr(descriptor, 4), "PK\x07\x08");
  EXPECT_EQ(out.bytes.substr(descriptor + 4, 4), le(bitwiseCrc(data), 4));
  // Each entry costs 148 bytes plus twice its name plus its data: 600198 for the first, 193 for
  // the second, and the 98-byte tail gives 600489.
  EXPECT_EQ(out.bytes.size(), (148 + 2 * name.size() + data.size()) + (148 + 2 * 20 + 5) + 98);

  // A file touched while archived: the stream ends before its descriptor.
  auto entries = datasets.archive("capture-big");
  // The entries were opened before this point, so the state they are compared with predates the
  // touch made in the middle of the stream.
  Collected touched;
  touched.sink.write = [&](const char *p, size_t size) {
    touched.bytes.append(p, size);
    if (touched.bytes.size() > 100000) {
      // Only the times change, to one second after the epoch; size and content stay the same.
      // Later calls set the same value again, which does no harm.
      const timeval times[2] = {{1, 0}, {1, 0}};
      utimes((d / "camera0.jsonl").c_str(), times);
    }
    return true;
  };
  EXPECT_FALSE(streamZip("capture-big", entries, touched.sink));
  EXPECT_FALSE(touched.done);
  // All 600000 data bytes went out before the stream failed, so the comparison takes place after a
  // file's data and before its descriptor. Without done(), the archive is left visibly incomplete.
  EXPECT_EQ(touched.bytes.size(), 30 + name.size() + 20 + data.size());

  Collected gone;
  // The first header, 75 bytes, still fits below this limit, so the refusal comes after the stream
  // has begun.
  gone.refuseAfter = 1000;
  EXPECT_FALSE(streamZip("capture-big", datasets.archive("capture-big"), gone.sink));
  EXPECT_FALSE(gone.done);
  EXPECT_LE(gone.bytes.size(), 1000u);
}

TEST(DatasetCrcTest, RunningCrcMatchesTheCheckValue) {
  const std::string text = "123456789";
  EXPECT_EQ(orvex_web::web::crc32(0, text.data(), text.size()), 0xCBF43926u);
  // The finished value of one call is the seed of the next: "1234" followed by "56789" must equal
  // the single pass. A caller starts with 0 and does no inversion of its own.
  EXPECT_EQ(orvex_web::web::crc32(orvex_web::web::crc32(0, text.data(), 4), text.data() + 4, 5), 0xCBF43926u);
  // A null pointer is accepted with length zero and leaves the seed as it was.
  EXPECT_EQ(orvex_web::web::crc32(0, nullptr, 0), 0u);
}

}  // namespace

namespace {

// The facade's admission for transfers and its idle check for deletion.
class DatasetControllerTest : public ::testing::Test {
 protected:
  // Declared before the controller so that the directory outlives it.
  orvex::test::TempDir dir;
  orvex_web::web::Controller controller{dir.path() / "orvex-web-capture", dir.path() / "recordings",
                                        (dir.path() / "stream.sock").string(), 512ULL << 20, false, ""};
};

TEST_F(DatasetControllerTest, AtMostTwoAdmissionsLiveAsLongAsTheirLastCopy) {
  auto first = controller.download();
  // A copy shares the admission and does not take a second one, so the count below is 2 with three
  // handles alive.
  auto copy = first;
  {
    auto second = controller.download();
    EXPECT_EQ(controller.downloads, 2);
    EXPECT_EQ(refusal([&] { controller.download(); }),
              std::make_pair(409, std::string("Two downloads active; wait before retrying")));
  }
  // Back to 1 after the scope ends, which also shows that the refused third request left nothing
  // counted.
  EXPECT_EQ(controller.downloads, 1);
  first.reset();
  EXPECT_EQ(controller.downloads, 1) << "a copy still holds it";
  copy.reset();
  EXPECT_EQ(controller.downloads, 0);

  controller.busy = true;
  EXPECT_EQ(refusal([&] { controller.download(); }),
            std::make_pair(409, std::string("Stop capture and wait for saving/configuration before downloading")));
  // No dataset of this name exists, yet the answer is 409: the busy check comes before the lookup.
  EXPECT_EQ(refusal([&] { controller.datasetFiles("capture-x"); }).first, 409);
  controller.busy = false;
}

TEST_F(DatasetControllerTest, DeletionWaitsForIdleAndForgetsTheDeletedDataset) {
  const fs::path d = dir.path() / "recordings" / "capture-gone";
  fs::create_directories(d);
  write(d / "imu0.tum", "12");
  // Makes the status point at the dataset about to be deleted, so the test can see the reference
  // cleared to null afterwards.
  controller.workerStatus["dataset"] = "capture-gone";
  {
    // The admission is held for this block alone; its end brings the count to zero, and the same
    // deletion then succeeds.
    const auto transfer = controller.download();
    EXPECT_EQ(refusal([&] { controller.deleteDataset("capture-gone"); }),
              std::make_pair(409, std::string("Stop capture and wait for saving/downloads before deleting")));
  }
  EXPECT_TRUE(fs::exists(d));
  EXPECT_EQ(controller.deleteDataset("capture-gone")["bytes_removed"], 2);
  EXPECT_TRUE(controller.workerStatus["dataset"].is_null());
  EXPECT_FALSE(fs::exists(d));
  // After close() new transfers are refused with the same status, although no capture or download
  // is active.
  controller.close();
  EXPECT_EQ(refusal([&] { controller.download(); }).first, 409);
}

}  // namespace
