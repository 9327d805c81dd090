// The dataset pages against the real orvex-web-server process on loopback:
// the listing of many datasets, single-file downloads with ranges and
// entity tags, the two-transfer admission held while bodies stream, a file
// that changes under its transfer, the streamed ZIP64 archive checked by
// unzip and Python's zipfile (with an empty file and a sparse file above
// 4 GiB), and deletion with its confirmation and its refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/private_run.hpp"
#include "web/server/web_server_process.hpp"

namespace fs = std::filesystem;
using namespace orvex::test::web;
using nlohmann::json;

namespace {

void write(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

std::string webManifest(bool complete) {
  return std::string("format=orvex-dataset-v6\nweb.format=orvex-web-dataset-v1\nweb.complete=") +
         (complete ? "1" : "0") + "\n";
}

// A sparse file of `size` bytes with a few marks, so its CRC is not that of
// zeros alone.
void sparse(const fs::path &path, uint64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  for (const uint64_t at : {uint64_t{0}, size / 2, uint64_t{1} << 32, size - 5}) {
    if (at + 5 <= size) {
      ASSERT_EQ(pwrite(fd, "mark!", 5, static_cast<off_t>(at)), 5);
    }
  }
  close(fd);
}

// One request whose reply is read piece by piece.
class Transfer {
 public:
  Transfer(int port, const std::string &request) : fd_(connect_to(port)) {
    if (fd_ >= 0) send_all(fd_, request);
  }
  ~Transfer() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads up to the end of the head; the reply's status (0 when none).
  int head() {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n", pos_)) == std::string::npos) {
      if (!fill()) return 0;
    }
    reply_ = parse_reply(buffer_.substr(pos_, end + 4 - pos_));
    pos_ = end + 4;
    return reply_.status;
  }
  const Reply &reply() const { return reply_; }

  // Body bytes until the peer closes.
  uint64_t drain() {
    uint64_t total = buffer_.size() - pos_;
    buffer_.clear();
    pos_ = 0;
    std::vector<char> piece(1 << 20);
    ssize_t n;
    while ((n = recv(fd_, piece.data(), piece.size(), 0)) > 0) total += static_cast<uint64_t>(n);
    return total;
  }

  // Decodes a chunked body into `out` at increasing offsets, skipping blocks
  // of zeros (the file stays sparse); the decoded length, or -1 when the
  // stream ended before its last chunk.
  int64_t chunked(int out) {
    static const std::vector<char> zeros(1 << 20, 0);
    uint64_t offset = 0;
    for (;;) {
      const std::string line = this->line();
      if (line.empty()) return -1;
      const uint64_t size = std::strtoull(line.c_str(), nullptr, 16);
      if (size == 0) break;
      uint64_t left = size;
      while (left > 0) {
        if (pos_ == buffer_.size() && !fill()) return -1;
        const size_t n = static_cast<size_t>(std::min<uint64_t>({left, buffer_.size() - pos_, zeros.size()}));
        const char *data = buffer_.data() + pos_;
        if (std::memcmp(data, zeros.data(), n) != 0 &&
            pwrite(out, data, n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) {
          return -1;
        }
        pos_ += n;
        offset += n;
        left -= n;
      }
      if (this->line() != "\r\n") return -1;
    }
    if (ftruncate(out, static_cast<off_t>(offset)) != 0) return -1;
    return static_cast<int64_t>(offset);
  }

 private:
  bool fill() {
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    const size_t had = buffer_.size();
    buffer_.resize(had + (1 << 20));
    const ssize_t n = recv(fd_, buffer_.data() + had, 1 << 20, 0);
    buffer_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    return n > 0;
  }
  // One line with its CRLF, or empty at the end of the stream.
  std::string line() {
    size_t eol;
    while ((eol = buffer_.find("\r\n", pos_)) == std::string::npos) {
      if (!fill()) return "";
    }
    std::string out = buffer_.substr(pos_, eol + 2 - pos_);
    pos_ = eol + 2;
    return out;
  }

  int fd_;
  std::string buffer_;
  size_t pos_ = 0;
  Reply reply_;
};

class DatasetsHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    ASSERT_TRUE(set_device_serial("rig-0001abcd"));
    ASSERT_TRUE(server.start()) << server.process().stderr_text();
    cookie = server.login();
    ASSERT_FALSE(cookie.empty());
  }

  fs::path dataset(const std::string &name, bool complete = true) {
    const fs::path p = server.root() / name;
    fs::create_directories(p);
    write(p / "dataset.info", webManifest(complete));
    return p;
  }

  std::string getRequest(const std::string &path, const std::string &headers = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: " + server.host() + "\r\nCookie: " + cookie + "\r\n" + headers + "\r\n";
  }
  Reply get(const std::string &path, const std::string &headers = "") { return server.request(getRequest(path, headers)); }
  Reply remove(const std::string &name, const std::string &body) {
    return server.post("/api/datasets/" + name + "/delete", body, cookie);
  }

  // The request's reply once `admitted` holds for it, within a generous
  // deadline (admissions are released by the server's handler threads).
  template <class Pred>
  Reply until(const std::string &path, Pred admitted) {
    Reply r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      r = get(path);
      if (admitted(r)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return r;
  }

  // Downloads NAME's archive into `zip` (kept sparse); its length, or -1
  // when the stream was cut.
  int64_t download(const std::string &name, const fs::path &zip) {
    const int fd = open(zip.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    Transfer transfer(server.port(), getRequest("/api/datasets/" + name + "/download"));
    int64_t length = -1;
    if (transfer.head() == 200 &&
        transfer.reply().header("content-disposition") == "attachment; filename=\"" + name + ".zip\"" &&
        transfer.reply().header("transfer-encoding") == "chunked") {
      length = transfer.chunked(fd);
    }
    close(fd);
    return length;
  }

  WebServerProcess server;
  std::string cookie;
};

std::string error(const Reply &r) {
  try {
    return json::parse(r.body).value("error", "");
  } catch (const std::exception &) {
    return "(not JSON: " + r.body + ")";
  }
}

TEST_F(DatasetsHttpTest, ListingShowsTheNewestFiftyInOrder) {
  for (int i = 0; i < 60; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "capture-20250101-%06d", i);
    dataset(name, i % 2 == 0);
  }
  fs::create_directories(server.root() / "not-a-capture");
  const Reply r = get("/api/datasets");
  ASSERT_EQ(r.status, 200) << r.body;
  const json list = json::parse(r.body);
  ASSERT_EQ(list.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "capture-20250101-%06d", 59 - i);
    EXPECT_EQ(list[i]["name"], name);
    EXPECT_EQ(list[i]["manifest"]["format"], "orvex-web-dataset-v1");
    EXPECT_EQ(list[i]["manifest"]["complete"], (59 - i) % 2 == 0);
  }
  const Reply files = get("/api/datasets/capture-20250101-000007/files");
  ASSERT_EQ(files.status, 200) << files.body;
  EXPECT_EQ(json::parse(files.body)["files"][0]["name"], "dataset.info");
  EXPECT_EQ(get("/api/datasets/capture-/files").status, 404);
  EXPECT_EQ(get("/api/datasets/capture-missing/files").status, 404);
}

TEST_F(DatasetsHttpTest, OneFileWithEntityTagAndOneByteRange) {
  const fs::path d = dataset("capture-a");
  write(d / "imu0.tum", "0123456789");
  struct stat st {};
  ASSERT_EQ(stat((d / "imu0.tum").c_str(), &st), 0);
  const std::string path = "/api/datasets/capture-a/files/imu0.tum";

  const Reply whole = get(path);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, "0123456789");
  const std::string tag = whole.header("etag");
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.header("content-disposition"), "attachment; filename=\"imu0.tum\"");
  EXPECT_EQ(whole.header("content-type"), "application/octet-stream");
  EXPECT_EQ(whole.header("cache-control"), "no-store");

  const Reply part = get(path, "Range: bytes=3-100\r\nIf-Match: " + tag + "\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "3456789");
  EXPECT_EQ(part.header("content-range"), "bytes 3-9/10");
  EXPECT_EQ(part.header("content-length"), "7");
  const Reply tail = get(path, "Range: bytes=0-\r\n");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "0123456789");

  for (const char *range : {"bytes=10-", "bytes=5-3", "bytes=0-1,4-5", "bytes=-5", "bytes=9999999999999999999-",
                            "bytes=99999999999999999999-", "bytes=z", "bytes=1-2, 3-4"}) {
    const Reply r = get(path, std::string("Range: ") + range + "\r\n");
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(error(r), "Invalid byte range") << range;
  }
  // The tag is compared before the range, and exactly (quotes included).
  const std::string bare = tag.substr(1, tag.size() - 2);
  for (const std::string &stale : {bare, std::string("\"0-0-0\"")}) {
    const Reply r = get(path, "If-Match: " + stale + "\r\nRange: bytes=10-\r\n");
    EXPECT_EQ(r.status, 412);
    EXPECT_EQ(error(r), "Recording changed; refresh file list");
  }
  const Reply unknown = get("/api/datasets/capture-nothing/files/dataset.info.final");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error(unknown), "Unknown recording file");
  const Reply zipRange = get("/api/datasets/capture-a/download", "Range: bytes=0-\r\n");
  EXPECT_EQ(zipRange.status, 416);
  EXPECT_EQ(error(zipRange), "Use per-file endpoints for resumable download");

  // Every admission above was released: the status counts none.
  const Reply status = until("/api/status", [](const Reply &r) {
    return r.status == 200 && json::parse(r.body)["active_downloads"] == 0;
  });
  EXPECT_EQ(json::parse(status.body)["active_downloads"], 0);
}

TEST_F(DatasetsHttpTest, TwoTransfersAtATimeAndNoDeletionWhileOneStreams) {
  const fs::path d = dataset("capture-big");
  sparse(d / "camera0.mjpg-stream", uint64_t{1} << 30);
  write(d / "imu0.tum", "small");
  const std::string big = "/api/datasets/capture-big/files/camera0.mjpg-stream";

  // Two bodies that the client does not read stay in flight.
  auto first = std::make_unique<Transfer>(server.port(), getRequest(big));
  auto second = std::make_unique<Transfer>(server.port(), getRequest("/api/datasets/capture-big/download"));
  ASSERT_EQ(first->head(), 200) << first->reply().raw << server.process().stderr_text();
  ASSERT_EQ(second->head(), 200) << second->reply().raw << server.process().stderr_text();
  EXPECT_EQ(second->reply().header("content-type"), "application/zip");
  EXPECT_EQ(second->reply().header("transfer-encoding"), "chunked");
  for (const std::string &path : {std::string("/api/datasets/capture-big/files/imu0.tum"),
                                 std::string("/api/datasets/capture-big/files")}) {
    const Reply third = get(path);
    EXPECT_EQ(third.status, 409) << path;
    EXPECT_EQ(error(third), "Two downloads active; wait before retrying");
  }
  const Reply deletion = remove("capture-big", R"({"confirm":"capture-big"})");
  EXPECT_EQ(deletion.status, 409);
  EXPECT_EQ(error(deletion), "Stop capture and wait for saving/downloads before deleting");
  EXPECT_TRUE(fs::exists(d / "camera0.mjpg-stream"));

  // Once one transfer is gone the next is admitted.
  first.reset();
  const Reply next = until("/api/datasets/capture-big/files/imu0.tum", [](const Reply &r) { return r.status != 409; });
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "small");
  second.reset();
  const Reply gone = [&] {
    Reply r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      r = remove("capture-big", R"({"confirm":"capture-big"})");
      if (r.status != 409) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return r;
  }();
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(json::parse(gone.body),
            json({{"deleted", "capture-big"},
                  {"files_removed", 3},
                  {"bytes_removed", (uint64_t{1} << 30) + 5 + webManifest(true).size()},
                  {"recoverable", false}}));
  EXPECT_FALSE(fs::exists(d));
}

TEST_F(DatasetsHttpTest, TouchingAFileDuringItsBodyCutsTheTransfer) {
  const fs::path d = dataset("capture-t");
  sparse(d / "camera1.mjpg-stream", uint64_t{256} << 20);
  Transfer transfer(server.port(), getRequest("/api/datasets/capture-t/files/camera1.mjpg-stream"));
  ASSERT_EQ(transfer.head(), 200);
  EXPECT_EQ(transfer.reply().header("content-length"), std::to_string(uint64_t{256} << 20));
  const timeval times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimes((d / "camera1.mjpg-stream").c_str(), times), 0);
  EXPECT_LT(transfer.drain(), uint64_t{256} << 20);
  // The server and other transfers go on.
  EXPECT_EQ(get("/api/status").status, 200);
  EXPECT_EQ(get("/api/datasets/capture-t/files/dataset.info").body, webManifest(true));
}

// A stop signal while a file's body streams: the transfer ends complete and
// the server then exits with status 0.
TEST_F(DatasetsHttpTest, StopSignalLetsAFileDownloadFinish) {
  const fs::path d = dataset("capture-stop");
  const uint64_t size = uint64_t{300} << 20;
  sparse(d / "camera0.mjpg-stream", size);
  Transfer transfer(server.port(), getRequest("/api/datasets/capture-stop/files/camera0.mjpg-stream"));
  ASSERT_EQ(transfer.head(), 200);
  ASSERT_EQ(transfer.reply().header("content-length"), std::to_string(size));
  // The client reads nothing until the listening socket is gone.
  kill(server.process().pid(), SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const int probe = connect_to(server.port());
    if (probe < 0) break;
    close(probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(transfer.drain(), size);
  EXPECT_EQ(server.process().wait(30000), 0);
}

// A dataset.info with a key of some 30,000 characters is one unreadable
// manifest: the list shows the others and the server goes on.
TEST_F(DatasetsHttpTest, AVeryLongManifestKeyIsRefusedAndTheServerGoesOn) {
  dataset("capture-a");
  const fs::path bad = server.root() / "capture-b";
  fs::create_directories(bad);
  write(bad / "dataset.info", "web.format=orvex-web-dataset-v1\nweb." + std::string(30000, 'k') + "=1\n");
  for (int round = 0; round < 2; ++round) {
    const Reply r = get("/api/datasets");
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 400) << server.process().stderr_text();
    const json list = json::parse(r.body);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("name"), "capture-b");
    EXPECT_EQ(list[0].at("manifest"), json({{"complete", false}, {"message", "manifest unavailable / start failed"}}));
    EXPECT_EQ(list[1].at("manifest").at("complete"), true);
  }
  const Reply files = get("/api/datasets/capture-b/files");
  EXPECT_EQ(files.status, 400);
  EXPECT_EQ(error(files), "Invalid text manifest field");
  EXPECT_TRUE(server.process().running());
}

// Downloads NAME's archive into `zip` (sparse); its length, -1 when cut.
int run(const std::string &command) { return std::system(command.c_str()); }

TEST_F(DatasetsHttpTest, ArchiveStreamsAsZip64ThatUnzipAndZipfileAccept) {
  const fs::path d = dataset("capture-zip");
  write(d / "camera0.jsonl", "{\"frame\":1}\n");
  write(d / "imu1.tum", "");
  write(d / "notes.txt", "not archived");
  std::string generated(700000, '\0');
  for (size_t i = 0; i < generated.size(); ++i) generated[i] = static_cast<char>((i * 2654435761u) >> 13);
  write(d / "events.bin", generated);

  orvex::test::TempDir out;
  const fs::path zip = out.path() / "capture-zip.zip";
  const int64_t length = download(d.filename(), zip);
  // Members in name order; each costs 148 + 2n + its size, the end 98.
  uint64_t expected = 98;
  for (const auto &[file, size] : std::vector<std::pair<std::string, uint64_t>>{
           {"camera0.jsonl", 12}, {"dataset.info", webManifest(true).size()}, {"events.bin", generated.size()},
           {"imu1.tum", 0}}) {
    expected += 148 + 2 * (std::string("capture-zip/") + file).size() + size;
  }
  ASSERT_EQ(length, static_cast<int64_t>(expected));
  EXPECT_EQ(run("unzip -tq " + zip.string() + " >" + (out.path() / "unzip.txt").string() + " 2>&1"), 0);
  write(out.path() / "check.py", R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = [(i.filename, i.file_size, i.compress_type) for i in z.infolist()]
assert names == [("capture-zip/camera0.jsonl", 12, 0), ("capture-zip/dataset.info", int(sys.argv[2]), 0),
                 ("capture-zip/events.bin", 700000, 0), ("capture-zip/imu1.tum", 0, 0)], names
assert z.testzip() is None
assert z.read("capture-zip/camera0.jsonl") == b'{"frame":1}\n'
assert z.read("capture-zip/imu1.tum") == b''
)");
  EXPECT_EQ(run("python3 " + (out.path() / "check.py").string() + " " + zip.string() + " " +
                std::to_string(webManifest(true).size())),
            0);
}

// A tmpfs mounted over `path` for the scope (this test program's mount
// namespace is its own): its holes read as zeros without filling the page
// cache, so a sparse file above 4 GiB costs seconds, not a minute.
class Tmpfs {
 public:
  explicit Tmpfs(const fs::path &path) : path_(path) {
    fs::create_directories(path);
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16g,mode=0755") == 0;
  }
  ~Tmpfs() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path path_;
  bool mounted_;
};

TEST_F(DatasetsHttpTest, ArchiveCarriesAFileAbove4GiBInItsZip64Fields) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Every byte passes instrumented copies in the server: minutes, not
  // seconds. The plain build runs it.
  GTEST_SKIP() << "4 GiB through an instrumented server is too slow under a sanitizer";
#endif
  const Tmpfs recordings(server.root());
  ASSERT_TRUE(recordings.mounted());
  orvex::test::TempDir out;
  const Tmpfs output(out.path());
  ASSERT_TRUE(output.mounted());
  const fs::path d = dataset("capture-huge");
  write(d / "imu1.tum", "");
  const uint64_t bigSize = (uint64_t{1} << 32) + 4097;
  sparse(d / "camera0.mjpg-stream", bigSize);

  const fs::path zip = out.path() / "capture-huge.zip";
  const int64_t length = download(d.filename(), zip);
  const uint64_t expected = 98 + (148 + 2 * std::string("capture-huge/camera0.mjpg-stream").size() + bigSize) +
                            (148 + 2 * std::string("capture-huge/dataset.info").size() + webManifest(true).size()) +
                            (148 + 2 * std::string("capture-huge/imu1.tum").size());
  ASSERT_EQ(length, static_cast<int64_t>(expected));
  // unzip reads the ZIP64 records (the true size, not 0xFFFFFFFF) ...
  const fs::path listing = out.path() / "listing.txt";
  ASSERT_EQ(run("unzip -Zl " + zip.string() + " >" + listing.string() + " 2>&1"), 0);
  std::ifstream in(listing);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(std::to_string(bigSize)), std::string::npos) << text;
  // ... and zipfile checks every member's CRC, the 4 GiB one included.
  write(out.path() / "check.py", R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
sizes = [(i.filename, i.file_size) for i in z.infolist()]
assert sizes == [("capture-huge/camera0.mjpg-stream", int(sys.argv[2])), ("capture-huge/dataset.info", int(sys.argv[3])),
                 ("capture-huge/imu1.tum", 0)], sizes
with z.open("capture-huge/camera0.mjpg-stream") as f:
    assert f.read(5) == b"mark!"
assert z.testzip() is None
)");
  EXPECT_EQ(run("python3 " + (out.path() / "check.py").string() + " " + zip.string() + " " + std::to_string(bigSize) +
                " " + std::to_string(webManifest(true).size())),
            0);
}

TEST_F(DatasetsHttpTest, DeletionNeedsTheExactNameAndNeverFollowsALink) {
  const fs::path d = dataset("capture-keep");
  write(d / "imu0.tum", "1");
  for (const char *body : {R"({"confirm":"capture-other"})", R"({"confirm":"CAPTURE-KEEP"})",
                           R"({"confirm":"capture-keep "})", R"({"confirm":1})"}) {
    const Reply r = remove("capture-keep", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(error(r), "Confirm the exact dataset name") << body;
  }
  EXPECT_EQ(remove("capture-keep", R"({"confirm":"capture-keep","x":1})").status, 400);

  // A link planted in a dataset refuses the deletion; its target is left.
  orvex::test::TempDir elsewhere;
  write(elsewhere.path() / "precious", "data");
  fs::create_symlink(elsewhere.path() / "precious", d / "camera0.jsonl");
  const Reply planted = remove("capture-keep", R"({"confirm":"capture-keep"})");
  EXPECT_EQ(planted.status, 409);
  EXPECT_EQ(error(planted), "Directory contains non-recording files, subdirectories or links; refusing deletion");
  EXPECT_TRUE(fs::exists(d / "imu0.tum"));
  EXPECT_TRUE(fs::is_symlink(d / "camera0.jsonl"));
  // Nor is a link downloaded or archived through.
  EXPECT_EQ(get("/api/datasets/capture-keep/files/camera0.jsonl").status, 503);
  EXPECT_EQ(get("/api/datasets/capture-keep/download").status, 503);

  // A dataset name that is a link to a directory is never entered.
  fs::create_directory_symlink(elsewhere.path(), server.root() / "capture-link");
  EXPECT_EQ(remove("capture-link", R"({"confirm":"capture-link"})").status, 503);
  EXPECT_EQ(std::ifstream(elsewhere.path() / "precious").rdbuf()->sgetc(), 'd');

  fs::remove(d / "camera0.jsonl");
  const Reply ok = remove("capture-keep", R"({"confirm":"capture-keep"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::parse(ok.body)["files_removed"], 2);
  EXPECT_FALSE(fs::exists(d));
  EXPECT_EQ(json::parse(get("/api/datasets").body).size(), 0u) << "the link is no dataset";
}

}  // namespace
