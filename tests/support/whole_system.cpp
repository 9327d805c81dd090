/*
 * Runs and inspects the whole rig for the tests. WholeSystem prepares directories and environment
 * variables, starts the rig, then the web server, logs in, and drives captures and recordings over
 * HTTP by polling the status. CaptureWorker does the same without the server, exchanging text
 * lines with a worker over a socket pair. What a recording leaves on disk goes to
 * check_v6n2_dataset, which reads the indexes against their containers and the manifest. Waits
 * here work against a steady-clock deadline and return null or false when it passes, so callers
 * must test the result.
 */
#include "support/whole_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "web/server/web_server_process.hpp"

namespace orvex::test::system {

namespace fs = std::filesystem;
using nlohmann::json;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------

ProcessFigures figures(pid_t pid) {
  // Starts with all figures at -1; each early return below hands back this untouched value.
  ProcessFigures out;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  if (!status) return out;
  std::string line;
  long rss = -1, threads = -1;
  while (std::getline(status, line)) {
    // The number follows the six characters of "VmRSS:", and atol skips the blanks before it. A
    // process without this line keeps -1.
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
    // A zombie still has its /proc entry until its parent reaps it, so it has to be recognised by
    // state Z and reported as gone.
    if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return out;
  }
  DIR *d = opendir((base + "/fd").c_str());
  if (d == nullptr) return out;
  long fds = 0;
  while (const dirent *e = readdir(d)) {
    // Skips "." and "..". When `pid` is the calling process, the descriptor opened for this
    // listing is counted too.
    if (e->d_name[0] != '.') ++fds;
  }
  closedir(d);
  // Filled in only after both the status and the descriptor list were read, so a process that
  // vanishes in between does not yield a mix of real figures and -1.
  out.rss_kb = rss;
  out.fds = fds;
  out.threads = threads;
  return out;
}

// ---------------------------------------------------------------------------

void Latencies::add(double ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  values_.push_back(ms);
  // Sorting is put off until a quantile is asked for, which keeps add() short for the threads
  // being measured.
  sorted_ = false;
}

size_t Latencies::count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return values_.size();
}

double Latencies::quantile(double q) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (values_.empty()) return 0;
  // Sorts in place inside a const method, hence the mutable members. The lock is held throughout,
  // so a concurrent add() cannot grow the vector during the sort.
  if (!sorted_) {
    std::sort(values_.begin(), values_.end());
    sorted_ = true;
  }
  // Nearest rank counts from 1: with 5 values and q = 0.5, ceil(2.5) = 3, so index 2, the middle
  // one. q = 0 gives rank 0, which is taken as the first value, and q = 1 gives the last.
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values_.size())));
  return values_[std::min(values_.size() - 1, rank == 0 ? 0 : rank - 1)];
}

double Latencies::max() const { return quantile(1.0); }

std::string Latencies::summary() const {
  char text[160];
  // Takes no lock of its own, because count() and quantile() each lock the non-recursive mutex and
  // would deadlock. Samples added meanwhile by another thread may therefore show in some of the
  // figures and not in others.
  std::snprintf(text, sizeof text, "n=%zu p50=%.1f p90=%.1f p99=%.1f max=%.1f ms", count(), quantile(0.5),
                quantile(0.9), quantile(0.99), max());
  return text;
}

// ---------------------------------------------------------------------------

namespace {

// `ok` says whether the file could be opened, not whether its content makes sense. Lines without
// '=' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> read_manifest(const fs::path &path, bool *ok) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  *ok = static_cast<bool>(in);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c".
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// A missing key and a value that does not start with a number both read as 0, so a caller cannot
// tell them from a real 0.
uint64_t number(const std::map<std::string, std::string> &m, const std::string &key) {
  const auto it = m.find(key);
  return it == m.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
}

// A container of the dataset opened once and read by offset.
class Containers {
 public:
  // Opens nothing yet: read() opens a container when it is first named and keeps the descriptor,
  // as many index lines may point into the same file.
  explicit Containers(const fs::path &dir) : dir_(dir) {}
  ~Containers() {
    for (auto &[name, fd] : open_) ::close(fd);
  }
  // Reads [offset, offset + size) of `name`; false when the name is not a
  // plain file of the dataset or the range is not all there.
  bool read(const std::string &name, uint64_t offset, uint64_t size, std::string *out) {
    // Names come from the index text. Refusing slashes and a leading dot keeps the lookup inside
    // the dataset directory, ".." included.
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') return false;
    auto it = open_.find(name);
    if (it == open_.end()) {
      // O_NOFOLLOW makes the open fail on a symbolic link, so bytes kept elsewhere do not count as
      // part of the dataset.
      const int fd = ::open((dir_ / name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return false;
      it = open_.emplace(name, fd).first;
    }
    struct stat st {};
    if (::fstat(it->second, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Compares by subtraction because offset + size could wrap around in 64 bits. In a container
    // of 100 bytes, offset 90 with size 20 fails since 20 > 10, while offset 100 with size 0
    // passes.
    if (offset > static_cast<uint64_t>(st.st_size) || size > static_cast<uint64_t>(st.st_size) - offset) return false;
    // A null `out` asks only whether the range exists; no bytes are read.
    if (out == nullptr) return true;
    out->resize(size);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(it->second, out->data() + done, size - done, static_cast<off_t>(offset + done));
      // pread may return fewer bytes than asked for, hence the loop. 0 means the file ended early,
      // for instance because it shrank after fstat.
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  fs::path dir_;
  std::map<std::string, int> open_;
};

// Looks at the start-of-image marker FF D8 and the end-of-image marker FF D9 and decodes nothing
// between them. The length test comes first because b[n - 2] would be out of bounds on a shorter
// string.
bool whole_jpeg(const std::string &bytes) {
  const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
  const size_t n = bytes.size();
  return n >= 4 && b[0] == 0xFF && b[1] == 0xD8 && b[n - 2] == 0xFF && b[n - 1] == 0xD9;
}

// Data lines of a text file (those not starting with '#'), and whether its
// last line was whole (ends with a newline).
std::vector<std::string> data_lines(const fs::path &path, bool skip_first, bool *whole_end) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  // The text is loaded whole so that its last byte can be tested before it is split. A missing or
  // empty file gives no lines and counts as whole.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *whole_end = text.empty() || text.back() == '\n';
  std::istringstream lines(text);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    // The first line is dropped whatever it holds; this is for files with a column header.
    if (first && skip_first) {
      first = false;
      continue;
    }
    first = false;
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line);
  }
  if (!*whole_end && !out.empty()) out.pop_back();  // a torn last line is not an entry
  return out;
}

}  // namespace

std::string DatasetVerdict::text() const {
  if (!exists) return "no dataset";
  if (!manifest) return "no dataset.info";
  std::string out = complete ? "complete=1, " : "complete=0, ";
  // A complete dataset is judged by `verified`, an unfinished one by `consistent`, since its
  // counts are not compared with the manifest.
  if (complete) out += verified ? "verifies" : "FAILS verification: " + error;
  else out += consistent ? "readable prefix intact" : "inconsistent: " + error;
  if (torn_tail) out += ", index tail past the data";
  out += " (" + std::to_string(images) + " images, " + std::to_string(imu_rows) + " IMU rows";
  char gaps[96];
  std::snprintf(gaps, sizeof gaps, "; largest gaps IMU %.0f ms, camera %.0f ms", imu_max_gap_ms, camera_max_gap_ms);
  out += gaps;
  if (lidar) {
    std::snprintf(gaps, sizeof gaps, ", LiDAR %.0f ms", lidar_max_gap_ms);
    out += gaps;
  }
  if (!message.empty()) out += "; \"" + message + "\"";
  return out + ")";
}

DatasetVerdict check_v6n2_dataset(const fs::path &dir) {
  DatasetVerdict v;
  std::error_code ec;
  v.exists = fs::is_directory(dir, ec);
  if (!v.exists) return v;
  // Sums the regular files directly in the directory, without descending. It runs before the
  // manifest is read, so the size is known even for a dataset that has none.
  for (const auto &entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) v.bytes += entry.file_size(ec);
  }
  bool ok = false;
  const auto m = read_manifest(dir / "dataset.info", &ok);
  // Being able to open dataset.info is not enough: without a "format" key it counts as no manifest
  // and the check ends here.
  v.manifest = ok && m.count("format") != 0;
  if (!v.manifest) return v;
  v.complete = m.count("complete") && m.at("complete") == "1";
  if (m.count("web.message")) v.message = m.at("web.message");
  // Keeps the first fault only. Checks can go on after a failure without a later, perhaps
  // resulting, message hiding the cause.
  auto fail = [&v](const std::string &text) {
    if (v.error.empty()) v.error = text;
  };
  if (m.at("format") != "orvex-dataset-v6" || !m.count("device_model") || m.at("device_model") != "V6N2") {
    fail("not a V6N2 dataset");
  }

  // Shared by the camera and event checks below, so a container named by several indexes is opened
  // once.
  Containers containers(dir);
  std::string bytes;
  uint64_t images[4] = {0, 0, 0, 0};
  for (unsigned c = 0; c < 4; ++c) {
    bool whole = true;
    const fs::path index = dir / ("cam" + std::to_string(c) + ".tum");
    if (!fs::exists(index)) {
      fail(index.filename().string() + " missing");
      continue;
    }
    // -1 stands for "no row yet", so the first row yields no gap. It is reset for each camera, so
    // gaps are measured within one camera and not between two.
    double last = -1;
    for (const std::string &line : data_lines(index, false, &whole)) {
      std::istringstream words(line);
      double stamp = 0;
      std::string container;
      uint64_t offset = 0, size = 0, exposure = 0;
      // All five fields must parse, although the exposure is not used further.
      if (!(words >> stamp >> container >> offset >> size >> exposure)) {
        fail("cam" + std::to_string(c) + ".tum: malformed line \"" + line + "\"");
        break;
      }
      if (stamp < last) fail("cam" + std::to_string(c) + ".tum: time goes back");
      // Stamps are in seconds: a step from 10.00 to 10.05 counts as 50 ms. The maximum is kept
      // over all four cameras.
      if (last >= 0) v.camera_max_gap_ms = std::max(v.camera_max_gap_ms, (stamp - last) * 1000.0);
      last = stamp;
      if (!containers.read(container, offset, size, &bytes)) {
        // The index is written beside the data, each through its own
        // buffer: a writer that died (or met a full disk) can leave index
        // lines whose bytes never reached the container. That tail is lost,
        // not wrong; a complete dataset must have none.
        v.torn_tail = true;
        if (v.complete) {
          fail("cam" + std::to_string(c) + ".tum names bytes not on disk (" + container + " @" +
               std::to_string(offset) + "+" + std::to_string(size) + ")");
        }
        // Reading this index stops at the first lost range, so images[c] is the length of the
        // intact run at its start.
        break;
      }
      // Here the range is on disk but holds the wrong bytes, so this is a fault even in an
      // unfinished dataset, unlike a torn tail.
      if (!whole_jpeg(bytes)) {
        fail("cam" + std::to_string(c) + ".tum: not a whole JPEG at " + container + " @" + std::to_string(offset));
        break;
      }
      ++images[c];
    }
    v.images += images[c];
  }

  bool whole = true;
  if (fs::exists(dir / "imu0.tum")) {
    double last = -1;
    for (const std::string &line : data_lines(dir / "imu0.tum", false, &whole)) {
      std::istringstream words(line);
      double stamp = 0;
      // Only the stamp is parsed; the rest of the row is not checked.
      if (!(words >> stamp)) {
        fail("imu0.tum: malformed line");
        break;
      }
      if (stamp < last) fail("imu0.tum: time goes back");
      if (last >= 0) v.imu_max_gap_ms = std::max(v.imu_max_gap_ms, (stamp - last) * 1000.0);
      last = stamp;
      ++v.imu_rows;
    }
  } else {
    fail("imu0.tum missing");
  }

  if (fs::exists(dir / "lidar.tum")) {
    // LiDAR data is optional: a missing file is no fault and leaves `lidar` false, while a missing
    // IMU file is one.
    v.lidar = true;
    double last = -1;
    for (const std::string &line : data_lines(dir / "lidar.tum", false, &whole)) {
      std::istringstream words(line);
      double stamp = 0;
      if (!(words >> stamp)) {
        fail("lidar.tum: malformed line");
        break;
      }
      if (last >= 0) v.lidar_max_gap_ms = std::max(v.lidar_max_gap_ms, (stamp - last) * 1000.0);
      last = stamp;
    }
  }

  if (fs::exists(dir / "events.csv")) {
    for (const std::string &line : data_lines(dir / "events.csv", true, &whole)) {
      std::vector<std::string> f;
      std::istringstream cells(line);
      // getline yields no cell after a final comma, so a row whose last column is empty comes out
      // one short and fails the count below.
      for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
      if (f.size() != 7) {
        fail("events.csv: malformed line");
        break;
      }
      // Cells 4, 5 and 6 are the container, offset and size. The null output means that the range
      // is checked but the bytes are not looked at.
      if (!containers.read(f[4], std::strtoull(f[5].c_str(), nullptr, 10), std::strtoull(f[6].c_str(), nullptr, 10),
                           nullptr)) {
        v.torn_tail = true;
        if (v.complete) fail("events.csv names bytes not on disk");
        break;
      }
    }
  }
  // Taken before the manifest's counts are compared: a dataset with sound indexes but wrong counts
  // stays `consistent` and fails to be `verified`. A torn tail in an unfinished dataset sets no
  // error, so it stays consistent as well.
  v.consistent = v.error.empty();
  if (v.complete) {
    for (unsigned c = 0; c < 4; ++c) {
      // A count missing from the manifest reads as 0, so it matches only a camera without images.
      if (images[c] != number(m, "camera" + std::to_string(c) + "_images")) {
        fail("camera" + std::to_string(c) + ": " + std::to_string(images[c]) + " images on disk, dataset.info says " +
             std::to_string(number(m, "camera" + std::to_string(c) + "_images")));
      }
    }
    if (number(m, "written_frame_sets") == 0) fail("no frame sets");
    if (v.imu_rows != number(m, "imu0_samples")) {
      fail("imu0.tum has " + std::to_string(v.imu_rows) + " rows, dataset.info says " +
           std::to_string(number(m, "imu0_samples")));
    }
    if (fs::exists(dir / "dataset.info.next")) fail("dataset.info.next left behind");
    // Complete means continuous. On a loaded machine the simulated board
    // and carrier can fall a few hundred milliseconds behind their clock
    // (shown in the verdict's largest gaps); a hole of whole seconds in a
    // dataset called complete is a fault.
    char text[128];
    // A gap of exactly 2000 ms still passes.
    if (v.imu_max_gap_ms > 2000) {
      std::snprintf(text, sizeof text, "a %.0f ms hole in imu0.tum", v.imu_max_gap_ms);
      fail(text);
    }
    if (v.lidar_max_gap_ms > 2000) {
      std::snprintf(text, sizeof text, "a %.0f ms hole in lidar.tum", v.lidar_max_gap_ms);
      fail(text);
    }
    if (v.camera_max_gap_ms > 2000) {
      std::snprintf(text, sizeof text, "a %.0f ms hole in the camera indexes", v.camera_max_gap_ms);
      fail(text);
    }
    // An error from the index checks above also blocks this, so `verified` implies `consistent`.
    v.verified = v.error.empty();
  }
  return v;
}

std::map<std::string, std::pair<uint64_t, uint64_t>> dataset_fingerprint(const fs::path &dir) {
  std::map<std::string, std::pair<uint64_t, uint64_t>> out;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    uint64_t hash = 1469598103934665603ULL, size = 0;
    char buffer[65536];
    // The last read usually falls short and sets the fail bit, but gcount() still tells how much
    // arrived. A file of 70000 bytes comes as 65536 and then 4464; the next read gives 0 and ends
    // the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      for (std::streamsize i = 0; i < in.gcount(); ++i) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
        // sign-extended and change the upper bits of the hash. The product wraps modulo 2^64.
        hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ULL;
      }
      size += static_cast<uint64_t>(in.gcount());
    }
    out[entry.path().filename().string()] = {size, hash};
  }
  return out;
}

// ---------------------------------------------------------------------------

CaptureWorker::~CaptureWorker() {
  // No STOP is sent: a worker still running is killed, so a recording has to be ended beforehand
  // if it is to finish properly.
  if (ours_ >= 0) ::close(ours_);
  if (process_.running()) process_.stop(SIGKILL, 5000);
}

bool CaptureWorker::start(const fs::path &root, int lidar, uint64_t reserve) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  // A second start() drops the former socket, unread text, kept lines and last status, so nothing
  // from an earlier worker is taken for output of the new one. Command ids begin at 1 again.
  if (ours_ >= 0) ::close(ours_);
  ours_ = pair[0];
  buffer_.clear();
  lines_.clear();
  last_ = nullptr;
  next_id_ = 1;
  ScopedEnv env;
  // The recordings root reaches the worker through its environment and not its arguments, so it
  // has to be set before the process starts.
  env.set("ORVEX_WEB_RECORD_ROOT", root.string());
  // The worker gets pair[1]. Our copy of it is closed afterwards, whether or not the start
  // succeeded; while it stayed open, reading `ours_` would not report end of file when the worker
  // exits.
  const bool started = process_.start(std::string(ORVEX_BUILD_DIR) + "/web/orvex-web-capture",
                                      {kStreamSocket, "-", std::to_string(lidar), std::to_string(reserve), "1", "10"},
                                      pair[1]);
  ::close(pair[1]);
  return started;
}

json CaptureWorker::next_status(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Buffered lines are served before the deadline is looked at, so one read may supply several
    // calls, and even a time-out of 0 can return a status.
    const size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      const std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      lines_.push_back(line);
      // Keeps the latest 64 lines, which bounds memory in a long run.
      if (lines_.size() > 64) lines_.erase(lines_.begin());
      // Parsing without exceptions gives a discarded value for text that is not JSON. It is no
      // object, so such a line is kept for the transcript and passed over.
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("state")) {
        last_ = j;
        return j;
      }
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ours_ < 0) return nullptr;
    pollfd p{ours_, POLLIN, 0};
    // Time-out and interruption by a signal both return to the top, where the remaining time is
    // worked out anew.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[16384];
    const ssize_t n = ::read(ours_, chunk, sizeof chunk);
    // End of output or a read error. A last line without its newline stays in the buffer and is
    // not returned.
    if (n <= 0) return nullptr;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

json CaptureWorker::wait_for(const std::function<bool(const json &)> &what, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    // Each call gets only the time still left. Statuses that do not satisfy `what` are consumed,
    // the latest staying available in last().
    json j = next_status(static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    if (j.is_null()) break;
    if (what(j)) return j;
  }
  return nullptr;
}

json CaptureWorker::drain(int ms) {
  // The condition cannot hold, so this reads until the time is up or the output ends.
  wait_for([](const json &) { return false; }, ms);
  return last_;
}

json CaptureWorker::wait_capturing(int timeout_ms) {
  // Indexing "state" directly is sound because next_status() returns only objects that contain it.
  return wait_for([](const json &j) { return j["state"] == "capturing" && j.value("frame_sets", 0) > 0 &&
                                             j.value("imu0", 0) > 0; },
                  timeout_ms);
}

bool CaptureWorker::send(const std::string &line) {
  const std::string text = line + "\n";
  // MSG_NOSIGNAL turns writing to a dead worker into a failed call instead of a SIGPIPE that would
  // end the test. A partly sent line counts as failure too.
  return ours_ >= 0 && ::send(ours_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

json CaptureWorker::record(const std::string &name, int timeout_ms) {
  const uint64_t id = next_id_++;
  if (!send("START " + std::to_string(id) + " " + name)) return nullptr;
  // The id tells the answer from statuses written before the command was handled. "error" ends the
  // wait as well, so a non-null result does not yet mean that the recording runs.
  return wait_for([id](const json &s) { return s.value("record_command_id", uint64_t{0}) >= id &&
                                               (s.value("recording_state", "") == "recording" ||
                                                s.value("recording_state", "") == "error"); },
                  timeout_ms);
}

json CaptureWorker::stop_recording(int timeout_ms) {
  const uint64_t id = next_id_++;
  if (!send("STOP " + std::to_string(id))) return nullptr;
  return wait_for([id](const json &s) {
    const std::string state = s.value("recording_state", "");
    // If START had id 1 and this STOP has id 2, an "idle" that still reports id 1 is passed over.
    return s.value("record_command_id", uint64_t{0}) >= id && (state == "idle" || state == "error");
  },
                  timeout_ms);
}

json CaptureWorker::record_for(const std::string &name, int frame_sets, int timeout_ms) {
  const json started = record(name, timeout_ms);
  if (started.is_null() || started.value("recording_state", "") != "recording") return started;
  // Also ends when the state leaves "recording", so a failed recording is returned at once instead
  // of using up the time-out.
  const json running = wait_for([frame_sets](const json &s) {
    return s.value("recording_state", "") != "recording" ||
           (s.contains("recording_counts") && s["recording_counts"].value("frame_sets", 0) >= frame_sets);
  },
                                timeout_ms);
  if (running.is_null() || running.value("recording_state", "") != "recording") return running;
  // The time-out applies to each of the three phases separately, so the whole call can take up to
  // three times as long.
  return stop_recording(timeout_ms);
}

std::string CaptureWorker::transcript() const {
  std::string all;
  // Starts at the fourth line from the end: with 10 lines kept, at index 6.
  for (size_t i = lines_.size() > 4 ? lines_.size() - 4 : 0; i < lines_.size(); ++i) all += lines_[i] + "\n";
  return all + const_cast<ChildProcess &>(process_).stderr_text();
}

// ---------------------------------------------------------------------------

bool wait_for_listener(const std::string &path, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  sockaddr_un addr{};
  // The path and its terminating zero must fit into sun_path; a longer one fails at once, as
  // waiting could not help.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  while (Clock::now() < deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connecting is the real test: a socket file that nobody listens on refuses. The listener sees
    // a short connection that is closed without data.
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

WholeSystem::WholeSystem() : dir_("orvex-system") {}

WholeSystem::~WholeSystem() {
  // The server goes down before the agent it is connected to. `server_` is null when start() was
  // not called.
  if (server_ && server_->process().running()) server_->process().stop(SIGTERM, 10000);
  server_.reset();
  if (rig_.agent().running()) rig_.stop_agent(30000);
}

// The root belongs to the server object, so this is valid only once start() has created it.
const fs::path &WholeSystem::root() const { return server_->root(); }

bool WholeSystem::start() {
  // The variables are set before rig_.start(), because a running process does not see later
  // changes to its parent's environment.
  set_agent_files_env(env_, dir_.path());
  std::ofstream(dir_.path() / "product") << "auto\n";
  env_.set("ORVEX_XT32_CACHE_DIR", (dir_.path() / "xt32").string());
  if (!lidar_.empty()) {
    set_livox_configs_env(env_, dir_.path(), lidar_ == "mid360s" ? 35 : 9);
    rig_.with_lidar_peer(lidar_);
  }
  rig_.with_camera_pipeline("V6N2");
  // Created here but started further down: its root is needed first for ORVEX_RECORDINGS_ROOT,
  // which must be set before the rig starts.
  server_ = std::make_unique<web::WebServerProcess>();
  fs::create_directories(server_->root());
  env_.set("ORVEX_RECORDINGS_ROOT", server_->root().string());
  if (!rig_.start({"--heartbeat-ms", "100", "--product", "1", "--imu-rate", "800"},
                  {"--heartbeat-ms", "200", "--config-path", (dir_.path() / "device-config.conf").string()})) {
    // A failed start stops nothing itself; what already runs is left for the destructor.
    error_ = rig_.error();
    return false;
  }
  if (!web::set_device_serial("soak-rig-0001")) {
    error_ = "cannot give the test a device serial";
    return false;
  }
  if (!server_->start({"--socket", kStreamSocket, "--reserve-mib", "64"})) {
    error_ = "the web server did not start: " + server_->process().stderr_text();
    return false;
  }
  if (!login()) {
    error_ = "cannot log in";
    return false;
  }
  return true;
}

bool WholeSystem::login() {
  // An earlier cookie is replaced even when the login fails, so requests after that carry an empty
  // one.
  cookie_ = server_->login();
  return !cookie_.empty();
}

std::pair<int, std::string> WholeSystem::get(const std::string &path) {
  const web::Reply r = server_->get(path, cookie_);
  return {r.status, r.body};
}

std::pair<int, std::string> WholeSystem::post(const std::string &path, const std::string &body) {
  const web::Reply r = server_->post(path, body, cookie_);
  return {r.status, r.body};
}

json WholeSystem::status() {
  const auto [code, body] = get("/api/status");
  // A 200 whose body is not JSON gives a discarded value, which is not null. That is why
  // wait_status() tests for an object.
  return code == 200 ? json::parse(body, nullptr, false) : json(nullptr);
}

json WholeSystem::wait_status(const std::function<bool(const json &)> &what, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    const json s = status();
    if (s.is_object() && what(s)) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

pid_t WholeSystem::server_worker() {
  // Linux keeps 15 characters of a process name, so orvex-web-capture appears cut to this length.
  const std::vector<pid_t> workers = child_processes(server_->process().pid(), "orvex-web-captu");
  return workers.empty() ? 0 : workers.front();
}

bool WholeSystem::http_capture(int timeout_ms) {
  const auto [code, body] = post("/api/start");
  if (code != 202) {
    error_ = "POST /api/start: " + std::to_string(code) + " " + body;
    return false;
  }
  // 202 means only that the request was accepted, so success is read from the status: capturing,
  // ready, and at least one frame set counted.
  const json s = wait_status([](const json &st) {
    return st.value("state", "") == "capturing" && st.value("startup_ready", false) && st.value("frame_sets", 0) > 0;
  },
                             timeout_ms);
  // Asks for the status once more, so the message shows the state after the time-out.
  if (s.is_null()) error_ = "the server's capture does not run: " + status().dump();
  return !s.is_null();
}

std::string WholeSystem::http_record(int frame_sets, int timeout_ms) {
  const auto [code, body] = post("/api/record/start");
  const json reply = json::parse(body, nullptr, false);
  // The type tests come before the dataset name is read, because converting a value that is not a
  // string would throw.
  if (code != 202 || !reply.is_object() || !reply.contains("dataset") || !reply["dataset"].is_string()) {
    error_ = "POST /api/record/start: " + std::to_string(code) + " " + body;
    return {};
  }
  const std::string name = reply["dataset"];
  // An "error" state is not treated specially: the wait then runs to its time-out, and the message
  // shows the state.
  const json s = wait_status([frame_sets](const json &st) {
    return st.value("recording_state", "") == "recording" && st.contains("recording_counts") &&
           st["recording_counts"].value("frame_sets", 0) >= frame_sets;
  },
                             timeout_ms);
  if (s.is_null()) {
    error_ = "the recording does not run: " + status().dump();
    return {};
  }
  return name;
}

json WholeSystem::http_record_stop(int timeout_ms) {
  const auto [code, body] = post("/api/record/stop");
  if (code != 202) {
    error_ = "POST /api/record/stop: " + std::to_string(code) + " " + body;
    return nullptr;
  }
  return wait_status([](const json &st) {
    const std::string state = st.value("recording_state", "");
    // "error" ends the wait too, so the caller has to look at recording_state in the result.
    return state == "idle" || state == "error";
  },
                     timeout_ms);
}

bool WholeSystem::server_serves(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    // A refused connection or another status code is simply tried again until the deadline.
    if (get("/api/status").first == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool WholeSystem::restart_server() {
  if (server_->process().running()) server_->process().stop(SIGTERM, 10000);
  // Reuses the same server object, and with it the same root, with the arguments start() gave.
  // These two lists have to be kept in step.
  if (!server_->start({"--socket", kStreamSocket, "--reserve-mib", "64"})) {
    error_ = "the web server did not start again: " + server_->process().stderr_text();
    return false;
  }
  return login();
}

bool WholeSystem::restart_agent(int signo) {
  // An agent that has already died skips the stop, so this also serves after a crash.
  if (rig_.agent().running() && rig_.agent().stop(signo, 30000) < 0) {
    error_ = "the agent did not stop";
    return false;
  }
  if (!rig_.restart_agent(30000)) {
    error_ = rig_.error();
    return false;
  }
  // The file of the old socket may still exist, so readiness is judged by an accepted connection
  // and not by the path.
  if (!wait_for_listener(kStreamSocket, 30000)) {
    error_ = "the restarted agent's stream socket takes no connection: " + rig_.agent().stderr_text();
    return false;
  }
  return true;
}

}  // namespace orvex::test::system
