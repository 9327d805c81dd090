// The recordings file server over fixture trees in a temporary directory:
// name patterns, private-file rules (hard links, symbolic links, FIFOs),
// dataset flags, tokens and change detection, CRC of read replies.
#include "core/handlers/recordings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "support/dataset_requests.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Holds one outcome: bytes are filled on code 0, text on a failure. The initial -1 is not a code
// that these tests expect.
struct Reply {
  int code = -1;
  std::string text;
  std::vector<uint8_t> bytes;
};

// Sends one request and enforces the calling contract on the way. On success the reply buffer
// belongs to the caller and is released with free after copying. On failure no buffer may be
// handed out, and the text must be terminated within its 48 bytes.
Reply request(const std::string &root, uint8_t type, const std::vector<uint8_t> &payload) {
  Reply r;
  uint8_t *out = nullptr;
  size_t len = 0;
  char text[48];
  // Filled with a non-zero byte so that a missing terminator shows up in the memchr check instead
  // of being hidden by zeros already there.
  std::memset(text, 'x', sizeof text);
  r.code = orvex_dataset_request(root.c_str(), type, payload.data(), payload.size(), &out, &len,
                                 text);
  if (r.code == 0) {
    r.bytes.assign(out, out + len);
    std::free(out);
  } else {
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(std::memchr(text, 0, sizeof text), nullptr);
    r.text = text;
  }
  return r;
}

using orvex::test::files_request;
using orvex::test::list_request;
using orvex::test::read_request;

struct FileEntry {
  std::string name;
  uint64_t size;
  std::vector<uint8_t> token;
};

// Unpacks a files reply: a 24-byte header with the count at offset 4, then 200-byte entries made
// of a 128-byte name, an 8-byte size and a 64-byte token. Offsets are read unchecked, so callers
// must first assert that the reply has code 0.
std::vector<FileEntry> file_entries(const Reply &r) {
  std::vector<FileEntry> out;
  const uint32_t count = orvex::le::load32(&r.bytes[4]);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *e = &r.bytes[24 + i * 200];
    out.push_back({reinterpret_cast<const char *>(e), orvex::le::load64(e + 128),
                   std::vector<uint8_t>(e + 136, e + 200)});
  }
  return out;
}

// The count includes the descriptor the iterator itself holds. That one is present in both
// measurements, so comparing two counts still shows a leak.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Each test gets its own directory, with the served root one level below it. This leaves room
// beside the root for link targets and extra hard links that lie outside the served tree but are
// still in temporary storage.
class Recordings : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<orvex::test::TempDir>("orvex-recordings");
    base = tmp_->str();
    root = base + "/recordings";
    fs::create_directory(root);
  }
  void TearDown() override { tmp_.reset(); }
  // Creates the missing parent directories, so a test can make a dataset by writing its first
  // file. The stream closes before returning, so the size and times are settled when a request
  // follows.
  void write(const std::string &rel, const std::string &content) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel, std::ios::binary) << content;
  }
  std::unique_ptr<orvex::test::TempDir> tmp_;
  std::string base, root;
};

// A missing root is an empty store when listing, but a lookup inside it fails with 71. A relative
// root counts as not configured, and a root reached through a link gives 74, so the three
// conditions can be told apart.
TEST_F(Recordings, MissingRootListsNothingAndHasNoDatasets) {
  const std::string missing = base + "/none";
  Reply list = request(missing, DATASET_LIST, list_request());
  ASSERT_EQ(list.code, 0);
  ASSERT_EQ(list.bytes.size(), 16u);
  EXPECT_EQ(orvex::le::load16(&list.bytes[0]), 1);
  EXPECT_EQ(orvex::le::load16(&list.bytes[2]), 16);
  EXPECT_EQ(orvex::le::load32(&list.bytes[4]), 0u);
  // The entry size is reported even when there are no entries.
  EXPECT_EQ(orvex::le::load16(&list.bytes[8]), 144);
  Reply files = request(missing, DATASET_FILES, files_request("capture-a"));
  EXPECT_EQ(files.code, 71);
  EXPECT_EQ(files.text, "Recording unavailable or unsafe");
  EXPECT_EQ(request("relative/root", DATASET_LIST, list_request()).text,
            "Recording store not configured");
  // A root that is itself a symbolic link is not followed.
  fs::create_directory_symlink(root, base + "/link");
  Reply via_link = request(base + "/link", DATASET_LIST, list_request());
  EXPECT_EQ(via_link.code, 74);
}

TEST_F(Recordings, ListShowsCaptureDirectoriesNewestNameFirstWithTheirFlags) {
  // The name field has 128 bytes including its terminator. Eight characters of prefix plus 119
  // make 127, the longest name that fits; one more leaves no room for the NUL and the directory is
  // left out.
  const std::string longest = "capture-" + std::string(119, 'a');
  const std::string too_long = "capture-" + std::string(120, 'a');
  // The last line has no newline and must still count, giving both flags: 1 for complete plus 2
  // for the format, so 3.
  write("capture-b_1/dataset.info", "complete=1\nformat=orvex-dataset-v6");
  // The key must match from the start of the line, so "xcomplete=1" doesn't set the complete flag
  // and only 2 remains.
  write("capture-a-2/dataset.info", "xcomplete=1\nformat=orvex-dataset-v6\n");
  write(longest + "/cam0.tum", "");
  fs::create_directory(root + "/" + too_long);
  // These names break the pattern in different ways: nothing after the prefix, a dot, and no
  // prefix. They are skipped without failing the list.
  fs::create_directory(root + "/capture-");
  fs::create_directory(root + "/capture-a.b");
  fs::create_directory(root + "/other");
  write("capture-file", "not a directory");
  // A capture-named link to a directory outside the root is not a dataset.
  fs::create_directory(base + "/outside");
  std::ofstream(base + "/outside/cam0.tum") << "secret";
  fs::create_directory_symlink(base + "/outside", root + "/capture-link");

  Reply r = request(root, DATASET_LIST, list_request());
  ASSERT_EQ(r.code, 0) << r.text;
  const uint32_t count = orvex::le::load32(&r.bytes[4]);
  ASSERT_EQ(count, 3u);
  ASSERT_EQ(r.bytes.size(), 16u + 3 * 144);
  std::vector<std::string> names;
  std::vector<uint32_t> flags;
  for (uint32_t i = 0; i < count; ++i) {
    // An entry is 144 bytes: the name in 128, the modification time in seconds at 128, the flags
    // at 136 and a zero word at 140.
    const uint8_t *e = &r.bytes[16 + i * 144];
    names.emplace_back(reinterpret_cast<const char *>(e));
    flags.push_back(orvex::le::load32(e + 136));
    struct stat st {};
    ASSERT_EQ(stat((root + "/" + names.back()).c_str(), &st), 0);
    EXPECT_EQ(orvex::le::load64(e + 128), static_cast<uint64_t>(st.st_mtim.tv_sec));
    EXPECT_EQ(orvex::le::load32(e + 140), 0u);
  }
  // Order is descending by byte value, not by time. "capture-b_1" comes first, and
  // "capture-aaa..." precedes "capture-a-2" because 'a' is greater than '-'.
  EXPECT_EQ(names, (std::vector<std::string>{"capture-b_1", longest, "capture-a-2"}));
  EXPECT_EQ(flags, (std::vector<uint32_t>{3, 0, 2}));

  // Leaving the link out of the list is not enough: asking for it by name must fail too, for files
  // as well as for reads.
  Reply link_files = request(root, DATASET_FILES, files_request("capture-link"));
  EXPECT_EQ(link_files.code, 74);
  std::vector<uint8_t> no_token(64, 0);
  Reply link_read =
      request(root, DATASET_READ, read_request("capture-link", "cam0.tum", 0, 6, no_token.data()));
  EXPECT_EQ(link_read.code, 74);
}

// Names outside the layout are skipped, whatever they are, even a FIFO. A name inside the layout
// that is not a private regular file fails the whole request instead, so a dataset is not served
// with a file silently left out.
TEST_F(Recordings, FilesServesOnlyPrivateRegularFilesOfTheLayout) {
  write("capture-x/dataset.info", "complete=1\n");
  write("capture-x/cam0.tum", "0123456789");
  write("capture-x/camera-data-0001.bin", std::string(1000, 'c'));
  write("capture-x/notes.txt", "skipped");
  write("capture-x/camera-data-001.bin", "skipped: three digits");
  write("capture-x/" + std::string(200, 'n'), "skipped: long name");
  ASSERT_EQ(mkfifo((root + "/capture-x/fifo").c_str(), 0600), 0);

  Reply r = request(root, DATASET_FILES, files_request("capture-x"));
  ASSERT_EQ(r.code, 0) << r.text;
  EXPECT_EQ(orvex::le::load16(&r.bytes[2]), 24);
  // The total covers just the served files: 11 bytes of manifest, 10 of cam0.tum and 1000 of
  // camera data. The skipped files add nothing.
  EXPECT_EQ(orvex::le::load64(&r.bytes[8]), 1021u);
  // The manifest has the complete line but no format line, so the flag is 1.
  EXPECT_EQ(orvex::le::load32(&r.bytes[16]), 1u);
  EXPECT_EQ(orvex::le::load32(&r.bytes[20]), 200u);
  std::vector<FileEntry> entries = file_entries(r);
  ASSERT_EQ(entries.size(), 3u);
  // Files come in ascending name order, unlike the dataset list.
  EXPECT_EQ(entries[0].name, "cam0.tum");
  EXPECT_EQ(entries[1].name, "camera-data-0001.bin");
  EXPECT_EQ(entries[2].name, "dataset.info");
  struct stat fst {}, dst {};
  ASSERT_EQ(stat((root + "/capture-x/cam0.tum").c_str(), &fst), 0);
  ASSERT_EQ(stat((root + "/capture-x").c_str(), &dst), 0);
  // The token ties an entry to one state of one file: device, directory inode, file inode, size
  // and modification time are among its parts. Replacing the file or changing its size therefore
  // gives another token.
  const uint8_t *t = entries[0].token.data();
  EXPECT_EQ(orvex::le::load64(t), static_cast<uint64_t>(fst.st_dev));
  EXPECT_EQ(orvex::le::load64(t + 8), static_cast<uint64_t>(dst.st_ino));
  EXPECT_EQ(orvex::le::load64(t + 16), static_cast<uint64_t>(fst.st_ino));
  EXPECT_EQ(orvex::le::load64(t + 24), 10u);
  EXPECT_EQ(orvex::le::load64(t + 40), static_cast<uint64_t>(fst.st_mtim.tv_nsec));

  // Each row disturbs the valid dataset in one way, through a callable that runs inside the loop
  // rather than when the table is built. The hard link lies outside the dataset, yet it raises the
  // link count of cam0.tum and makes that file no longer private.
  struct Case {
    const char *name;
    std::function<void()> make;
    const char *text;
  } cases[] = {
      {"hard link", [&] { fs::create_hard_link(root + "/capture-x/cam0.tum", base + "/extra"); },
       "Recording file is not a private regular file"},
      {"symbolic link", [&] { fs::create_symlink(base + "/target", root + "/capture-x/imu0.tum"); },
       "Recording unavailable or unsafe"},
      {"fifo", [&] { mkfifo((root + "/capture-x/events.bin").c_str(), 0600); },
       "Recording file is not a private regular file"},
      {"directory", [&] { fs::create_directory(root + "/capture-x/time_sync.csv"); },
       "Recording file is not a private regular file"},
  };
  // The link target exists, so the symbolic link case is refused for being a link and not because
  // it dangles.
  std::ofstream(base + "/target") << "outside";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    Reply bad = request(root, DATASET_FILES, files_request("capture-x"));
    EXPECT_EQ(bad.code, 74);
    EXPECT_EQ(bad.text, c.text);
    // Removing a path that doesn't exist is harmless, so the same four calls undo whichever case
    // ran. For the symbolic link this removes the link and leaves its target.
    fs::remove(base + "/extra");
    fs::remove(root + "/capture-x/imu0.tum");
    fs::remove(root + "/capture-x/events.bin");
    fs::remove(root + "/capture-x/time_sync.csv");
  }
  // With the extras gone the same dataset is served again, which ties the failures above to the
  // cases and not to lasting damage.
  EXPECT_EQ(request(root, DATASET_FILES, files_request("capture-x")).code, 0);
}

TEST_F(Recordings, ReadReturnsTheBytesWithTokenAndCrc) {
  std::string content(300000, '\0');
  // The low byte of i * 7 runs through 256 different values before repeating, so bytes that are
  // lost or shifted by a little show up in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write("capture-r/events-data-000001.bin", content);
  Reply files = request(root, DATASET_FILES, files_request("capture-r"));
  ASSERT_EQ(files.code, 0) << files.text;
  const FileEntry entry = file_entries(files).at(0);

  std::string back;
  // The offset advances by the number of bytes returned, so the loop doesn't depend on how the
  // server splits the file.
  for (int64_t off = 0; off < static_cast<int64_t>(content.size());) {
    Reply r = request(root, DATASET_READ,
                      read_request("capture-r", entry.name, off, DATASET_READ_MAX, entry.token.data()));
    ASSERT_EQ(r.code, 0) << r.text;
    // The reply header takes 96 bytes: data length at 4, offset at 8, file size at 16, the token
    // at 24 to 87 and the CRC at 88. The data follows.
    const uint32_t n = orvex::le::load32(&r.bytes[4]);
    ASSERT_EQ(r.bytes.size(), 96u + n);
    EXPECT_EQ(orvex::le::load16(&r.bytes[2]), 96);
    EXPECT_EQ(orvex::le::load64(&r.bytes[8]), static_cast<uint64_t>(off));
    EXPECT_EQ(orvex::le::load64(&r.bytes[16]), content.size());
    EXPECT_EQ(std::vector<uint8_t>(&r.bytes[24], &r.bytes[88]), entry.token);
    const uint32_t crc = orvex::le::load32(&r.bytes[88]);
    // The CRC covers header and data with its own field taken as zero, so that field has to be
    // cleared before recomputing.
    std::vector<uint8_t> zeroed = r.bytes;
    orvex::le::store32(&zeroed[88], 0);
    EXPECT_EQ(crc, orvex::crc32(zeroed.data(), zeroed.size()));
    back.append(reinterpret_cast<const char *>(&r.bytes[96]), n);
    off += n;
  }
  EXPECT_EQ(back, content);

  // At the end of the file: an empty read with a valid CRC.
  Reply end = request(root, DATASET_READ, read_request("capture-r", entry.name,
                                                       static_cast<int64_t>(content.size()), 10,
                                                       entry.token.data()));
  ASSERT_EQ(end.code, 0);
  ASSERT_EQ(end.bytes.size(), 96u);
  std::vector<uint8_t> zeroed = end.bytes;
  orvex::le::store32(&zeroed[88], 0);
  EXPECT_EQ(orvex::le::load32(&end.bytes[88]), orvex::crc32(zeroed.data(), 96));

  Reply past = request(root, DATASET_READ, read_request("capture-r", entry.name,
                                                        static_cast<int64_t>(content.size()) + 1,
                                                        10, entry.token.data()));
  // An offset equal to the size is a valid empty read, while one byte further is an error. A
  // reader can therefore run up to the end without special handling.
  EXPECT_EQ(past.code, 70);
  EXPECT_EQ(past.text, "Recording offset past end of file");

  // The file grows between FILES and READ: the host must start over.
  std::ofstream(root + "/capture-r/events-data-000001.bin", std::ios::app) << "more";
  Reply changed =
      request(root, DATASET_READ, read_request("capture-r", entry.name, 0, 10, entry.token.data()));
  // The first ten bytes are unchanged, but the token holds the old size of 300000 and the file now
  // has 300004 bytes, so the read is refused.
  EXPECT_EQ(changed.code, 73);
  EXPECT_EQ(changed.text, "Recording changed; refresh and restart");
}

TEST_F(Recordings, MalformedRequestsAreRefusedWithTheirTexts) {
  write("capture-m/cam1.tum", "data");
  std::vector<uint8_t> token(64, 0);
  auto padded = files_request("capture-m");
  // The name field starts after the 4-byte head. "capture-m" has 9 characters, so index 20 lies
  // behind its terminator, where only zeros are accepted.
  padded[4 + 20] = 'z';
  auto unterminated = files_request("");
  // Fills the whole 128-byte field, so no terminator is left in it.
  std::memset(&unterminated[4], 'a', 128);
  auto read_padded = read_request("capture-m", "cam1.tum", 0, 4, token.data());
  // The same padding rule for the file name, whose field starts at 144 in a read request.
  read_padded[144 + 100] = 1;
  auto bad_version = list_request();
  bad_version[0] = 2;
  auto bad_size_field = list_request();
  bad_size_field[2] = 5;
  // Codes separate the causes: 70 for a request that is malformed, 71 for a name that is valid but
  // not found, 73 for a token that doesn't match the file. The pattern rows get 70 and not 71, so
  // a name with ".." is refused for its form, not for a failed lookup.
  struct Case {
    const char *name;
    uint8_t type;
    std::vector<uint8_t> payload;
    int code;
    const char *text;
  } cases[] = {
      {"wrong type", 73, list_request(), 70, "Invalid dataset request"},
      {"short", DATASET_LIST, {1, 0, 4}, 70, "Invalid dataset request"},
      {"version", DATASET_LIST, bad_version, 70, "Invalid dataset request"},
      {"size field", DATASET_LIST, bad_size_field, 70, "Invalid dataset request"},
      {"padding", DATASET_FILES, padded, 70, "Invalid recording name padding"},
      {"unterminated", DATASET_FILES, unterminated, 70, "Unterminated recording name"},
      {"dataset pattern", DATASET_FILES, files_request("capture-m/.."), 70, "Invalid dataset name"},
      {"missing dataset", DATASET_FILES, files_request("capture-zz"), 71,
       "Recording unavailable or unsafe"},
      {"file padding", DATASET_READ, read_padded, 70, "Invalid recording name padding"},
      {"file pattern", DATASET_READ, read_request("capture-m", "../x", 0, 4, token.data()), 70,
       "Invalid recording file range"},
      {"length 0", DATASET_READ, read_request("capture-m", "cam1.tum", 0, 0, token.data()), 70,
       "Invalid recording file range"},
      {"length too big", DATASET_READ,
       read_request("capture-m", "cam1.tum", 0, DATASET_READ_MAX + 1, token.data()), 70,
       "Invalid recording file range"},
      {"negative offset", DATASET_READ, read_request("capture-m", "cam1.tum", -1, 4, token.data()),
       70, "Invalid recording file range"},
      {"missing file", DATASET_READ, read_request("capture-m", "cam2.tum", 0, 4, token.data()), 71,
       "Recording unavailable or unsafe"},
      {"wrong token", DATASET_READ, read_request("capture-m", "cam1.tum", 0, 4, token.data()), 73,
       "Recording changed; refresh and restart"},
  };
  const size_t fds_before = open_descriptors();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = request(root, c.type, c.payload);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.text, c.text);
  }
  // Every descriptor opened for a request is closed on every path.
  EXPECT_EQ(open_descriptors(), fds_before);
  char text[48];
  // Missing output pointers are refused with 70 even though the request itself is valid.
  EXPECT_EQ(orvex_dataset_request(root.c_str(), DATASET_LIST, list_request().data(), 4, nullptr,
                                  nullptr, text),
            70);
}

TEST_F(Recordings, LimitsOnManifestAndDirectorySize) {
  write("capture-big/dataset.info", std::string(DATASET_INFO_MAX + 1, 'x'));
  Reply big = request(root, DATASET_FILES, files_request("capture-big"));
  EXPECT_EQ(big.code, 75);
  EXPECT_EQ(big.text, "Recording manifest too large");
  fs::remove_all(root + "/capture-big");
  // Exactly at the limit: the final line "complete=1\n" has 11 bytes, so the newlines fill the
  // rest. The flag checked below proves that the manifest is read to its end.
  write("capture-edge/dataset.info", std::string(DATASET_INFO_MAX - 11, '\n') + "complete=1\n");
  Reply edge = request(root, DATASET_FILES, files_request("capture-edge"));
  ASSERT_EQ(edge.code, 0) << edge.text;
  EXPECT_EQ(orvex::le::load32(&edge.bytes[16]), 1u);

  for (size_t i = 0; i < DATASET_MAX_ENTRIES; ++i) {
    // Closed again at once, since keeping thousands of files open could exceed the descriptor
    // limit of the process.
    const int fd = open((root + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // 4096 entries (4095 files and capture-edge) are still fine; one more is not.
  fs::remove(root + "/f0");
  // The limit counts directory entries, not datasets: the plain files don't appear in the list but
  // use up the allowance.
  EXPECT_EQ(request(root, DATASET_LIST, list_request()).code, 0);
  std::ofstream(root + "/f0") << "";
  Reply many = request(root, DATASET_LIST, list_request());
  EXPECT_EQ(many.code, 75);
  EXPECT_EQ(many.text, "Too many recording entries (4096 maximum)");
}

// The number in a data file name has 4 to 12 digits: 1234 and 000000000001 pass, 3 and 13 digits
// fail. Cameras stop at 3 and imu at 1. The whole name must match, so a trailing space or a
// directory in front is refused.
TEST(RecordingNames, Patterns) {
  for (const char *ok : {"manifest.json", "dataset.info", "cam3.tum", "imu1.tum", "lidar.tum",
                         "lidar_imu.tum", "events.csv", "camera-data-000000000001.bin",
                         "events-data-1234.bin", "gnss_raw.bin", "rover_rtcm.csv",
                         "base_rtcm.bin", "time_sync.csv", "gnss_receiver_rtk.csv"}) {
    EXPECT_TRUE(orvex_dataset_file_name_valid(ok)) << ok;
  }
  for (const char *bad : {"", "cam4.tum", "imu2.tum", "camera-data-123.bin",
                          "camera-data-0000000000001.bin", "dataset.info ", "x/dataset.info",
                          "gnss_raw.txt", "lidar_imu_x.tum"}) {
    EXPECT_FALSE(orvex_dataset_file_name_valid(bad)) << bad;
  }
  EXPECT_TRUE(orvex_dataset_name_valid("capture-A_z-9"));
  EXPECT_FALSE(orvex_dataset_name_valid("capture-"));
  EXPECT_FALSE(orvex_dataset_name_valid("Capture-a"));
  EXPECT_FALSE(orvex_dataset_name_valid("capture-a b"));
}

}  // namespace
