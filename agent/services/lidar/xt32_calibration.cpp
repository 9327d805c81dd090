/*
 * Produces the XT32 table of elevation and azimuth per channel, from a CSV file the caller names
 * or, when none is named, from the lidar over TCP. Both routes end in the same parser, which
 * accepts a complete table or nothing. The network route connects, sends one request, reads a
 * header and a payload under a single deadline, parses, writes the raw bytes to a cache file and
 * only then fills the caller's table. The parse, load and acquire functions return 0 or a negative
 * errno value, with text in an optional error string. No state is kept between calls.
 */
#include "services/lidar/xt32_calibration.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/unique_fd.h"

namespace orvex_xt32 {
namespace {

using steady = std::chrono::steady_clock;

// A valid reply starts with the same first three bytes, which acquire_calibration checks.
constexpr uint8_t kPtcRequest[8] = {0x47, 0x74, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00};

// For faults in the CSV content, where no errno text applies; fail() is the counterpart for system
// errors.
int set_error(std::string *error, const char *text) {
  if (error) *error = text;
  return -EINVAL;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

void skip_blanks(const char *&p, const char *end) {
  while (p < end && blank(*p)) ++p;
}

// Reads a number with from_chars, which ignores the process locale.
bool read_double(const char *&p, const char *end, double *out) {
  // from_chars skips no leading blanks, so callers do that first. It does accept "inf" and "nan",
  // which parse_calibration filters out afterwards.
  const auto r = std::from_chars(p, end, *out, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr == p) return false;
  p = r.ptr;
  return true;
}

// Needs exactly three comma-separated fields with optional blanks around them: "7, -1.5 ,0.25"
// gives 7, -1.5 and 0.25, while a fourth field or trailing text fails. The outputs may be partly
// written on failure.
bool read_row(std::string_view line, int *channel, double *elevation, double *azimuth) {
  const char *p = line.data();
  const char *end = p + line.size();
  skip_blanks(p, end);
  const auto r = std::from_chars(p, end, *channel, 10);
  if (r.ec != std::errc() || r.ptr == p) return false;
  p = r.ptr;
  for (double *field : {elevation, azimuth}) {
    skip_blanks(p, end);
    if (p == end || *p != ',') return false;
    ++p;
    skip_blanks(p, end);
    if (!read_double(p, end, field)) return false;
  }
  skip_blanks(p, end);
  return p == end;
}

// Lines are split at '\n', so a file with CRLF endings leaves one '\r' on each.
void strip_cr(std::string_view *line) {
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
}

// Takes dotted IPv4 text only, no host names, and refuses the all-zero address. The result is in
// host byte order; connect_bound converts it back.
bool parse_ipv4(const std::string &text, uint32_t *out) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return *out != 0;
}

// Creates each prefix in turn: "/a/b" gives "" (skipped), "/a" and "/a/b". Returns a positive
// errno, which fail() then negates.
int make_dirs(const std::string &dir) {
  std::string partial;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  // EEXIST above also covers a plain file of that name, so the final path is checked to be a
  // directory.
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Writes `payload` to a temporary file in `dir`, syncs it, renames it over
// `target` and syncs the directory. The temporary name never survives.
int publish_cache(const std::string &dir, const std::string &target,
                  const std::vector<uint8_t> &payload, std::string *error) {
  if (dir.empty()) return fail(error, "empty calibration cache directory", EINVAL);
  if (const int e = make_dirs(dir); e != 0)
    return fail(error, "create calibration cache directory", e);
  // Placed in the target's own directory because rename cannot cross file systems. mkstemp fills
  // in the X characters within this string.
  std::string temp = dir + "/.xt32-XXXXXX";
  unique_fd fd(mkstemp(temp.data()));
  if (!fd) return fail(error, "create calibration temporary file", errno);
  // Removes the temporary file on every early return. It points at `temp`, which is declared
  // earlier and so outlives it.
  struct Remove {
    const std::string *name;
    bool armed = true;
    ~Remove() {
      if (armed) unlink(name->c_str());
    }
  } remove{&temp};
  if (fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0)
    return fail(error, "calibration file flags", errno);
  size_t done = 0;
  while (done < payload.size()) {
    const ssize_t n = write(fd.get(), payload.data() + done, payload.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes becomes EIO; otherwise the loop might never end.
    if (n <= 0) return fail(error, "write calibration cache", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (fsync(fd.get()) != 0) return fail(error, "sync calibration cache", errno);
  if (rename(temp.c_str(), target.c_str()) != 0)
    return fail(error, "publish calibration cache", errno);
  // The temporary name is gone after the rename, so there is nothing left to unlink.
  remove.armed = false;
  fd.reset();
  // The rename is a change to the directory, which needs its own sync to survive a crash. A
  // failure from here on is reported although the new file is already in place.
  unique_fd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return fail(error, "open calibration cache directory", errno);
  if (fsync(dfd.get()) != 0) return fail(error, "sync calibration cache directory", errno);
  return 0;
}

}  // namespace

// `code` is a positive errno and comes back negated, so callers holding a negative result pass
// -rc.
int fail(std::string *error, const char *message, int code) {
  if (error) *error = std::string("XT32 ") + message + ": " + std::strerror(code);
  return -code;
}

// Rows may come in any order and blank lines are skipped. The table is built locally and copied
// out at the end, so after a failure the caller holds an empty one.
int parse_calibration(std::string_view text, Calibration *calibration, std::string *error) {
  Calibration table{};
  if (calibration) *calibration = table;
  if (error) error->clear();
  if (!calibration) return -EINVAL;
  if (text.empty() || text.size() > kCalibrationMaxBytes ||
      text.find('\0') != std::string_view::npos)
    return set_error(error, "empty/oversized/binary XT32 correction CSV");
  size_t eol = text.find('\n');
  // Without a newline this is the whole text; the row loop then never runs and the channel count
  // fails.
  std::string_view header = text.substr(0, eol);
  // Skips a UTF-8 byte order mark.
  if (header.size() >= 3 && static_cast<uint8_t>(header[0]) == 0xEF &&
      static_cast<uint8_t>(header[1]) == 0xBB && static_cast<uint8_t>(header[2]) == 0xBF)
    header.remove_prefix(3);
  strip_cr(&header);
  if (header != "Channel,Elevation,Azimuth" && header != "Laser id,Elevation,Azimuth")
    return set_error(error, "expected Channel or Laser id,Elevation,Azimuth CSV");
  bool seen[32] = {};
  int channels = 0;
  while (eol != std::string_view::npos) {
    const size_t start = eol + 1;
    eol = text.find('\n', start);
    std::string_view line =
        text.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    strip_cr(&line);
    if (line.empty()) continue;
    int channel = 0;
    double elevation = 0;
    double azimuth = 0;
    // The range test must come before seen[channel - 1], which would otherwise index outside the
    // array. Channels 1 to 32 map to indexes 0 to 31.
    if (!read_row(line, &channel, &elevation, &azimuth) || channel < 1 || channel > 32 ||
        seen[channel - 1] || !std::isfinite(elevation) || !std::isfinite(azimuth) ||
        std::fabs(elevation) > 90.0 || std::fabs(azimuth) > 180.0)
      return set_error(error, "invalid/duplicate XT32 calibration row");
    seen[channel - 1] = true;
    ++channels;
    table.elevation[channel - 1] = elevation;
    table.azimuth[channel - 1] = azimuth;
  }
  // Duplicates and out-of-range channels were refused above, so a count of 32 means each channel
  // appeared exactly once.
  if (channels < 32) return set_error(error, "XT32 calibration needs all 32 channels");
  table.valid = 1;
  *calibration = table;
  return 0;
}

// Any failure to open is returned as -ENOENT, whatever the system reported.
int load_calibration(const std::string &path, Calibration *calibration, std::string *error) {
  if (calibration) *calibration = Calibration{};
  if (error) error->clear();
  if (path.empty()) {
    if (error) *error = "XT32 correction CSV is required";
    return -EINVAL;
  }
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (error) *error = "cannot open XT32 correction CSV";
    return -ENOENT;
  }
  // One byte more than allowed, so a longer file fails the size rule.
  std::string text(kCalibrationMaxBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = "cannot read XT32 correction CSV";
      return -EIO;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Drops the unread padding, whose NUL bytes the parser would refuse as binary.
  text.resize(got);
  return parse_calibration(text, calibration, error);
}

// Returns 0 on an error or hang-up as well, so that the caller's next socket call reports the
// actual cause.
int wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    // The remainder is cut to whole milliseconds, so less than 1 ms counts as expired. This also
    // keeps a negative timeout, which means wait forever, away from poll.
    if (left < 1) return -ETIMEDOUT;
    pollfd p{fd, events, 0};
    // Waits at most 60 s per round to fit poll's int; the loop then checks the deadline again.
    const int rc = poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (rc == 0) {
      if (steady::now() >= deadline) return -ETIMEDOUT;
      continue;
    }
    if (p.revents & POLLNVAL) return -EBADF;
    if (p.revents & (events | POLLERR | POLLHUP)) return 0;
  }
}

// Moves exactly `length` bytes or returns an error; some bytes may already have been moved by
// then.
int transfer(int fd, void *buffer, size_t length, bool sending, Deadline deadline) {
  auto *p = static_cast<uint8_t *>(buffer);
  size_t done = 0;
  while (done < length) {
    const int w = wait_ready(fd, sending ? POLLOUT : POLLIN, deadline);
    if (w != 0) return w;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = sending ? send(fd, p + done, length - done, MSG_NOSIGNAL)
                              : recv(fd, p + done, length - done, 0);
    if (n < 0) {
      // Readiness can be stale by the time of the call, so go back to waiting; the deadline still
      // bounds the retries.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return -errno;
    }
    // The peer closed before the full length arrived.
    if (n == 0) return -ECONNRESET;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Returns a connected non-blocking socket that the caller must close, or a negative errno. `*step`
// is set ahead of each stage, so on failure it names the one that failed.
int connect_bound(uint32_t host, uint32_t target, uint16_t port, Deadline deadline,
                  const char **step) {
  *step = "socket";
  unique_fd fd(socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return -errno;
  *step = "flags";
  const int fl = fcntl(fd.get(), F_GETFL);
  if (fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0 || fl < 0 ||
      fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK) != 0)
    return -errno;
  *step = "bind";
  // The port stays 0, so the system picks one; only the source address is fixed.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(host);
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) return -errno;
  *step = "connect";
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(target);
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
    // A non-blocking connect normally reports EINPROGRESS. The socket turns writable when the
    // attempt ends, whether it succeeded or not, and SO_ERROR tells which.
    if (errno != EINPROGRESS) return -errno;
    const int w = wait_ready(fd.get(), POLLOUT, deadline);
    if (w != 0) return w;
    *step = "connect status";
    int pending = 0;
    socklen_t len = sizeof pending;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return -errno;
    *step = "connect";
    if (pending != 0) return -pending;
  }
  return fd.release();
}

// A named correction file takes precedence and involves neither network nor cache. `path` receives
// the file that holds the table, and stays empty on failure.
int acquire_calibration(const CalibrationSource &source, Calibration *calibration,
                        std::string *path, std::string *error) {
  if (calibration) *calibration = Calibration{};
  if (path) path->clear();
  if (error) error->clear();
  if (!calibration) return -EINVAL;
  if (!source.correction_file.empty()) {
    const int rc = load_calibration(source.correction_file, calibration, error);
    if (rc == 0 && path) *path = source.correction_file;
    return rc;
  }
  uint32_t host = 0;
  uint32_t target = 0;
  if (source.ptc_port == 0 || source.deadline_ms < 1 || source.deadline_ms > 10000 ||
      !parse_ipv4(source.host_ip, &host) || !parse_ipv4(source.lidar_ip, &target))
    return fail(error, "invalid PTC address/port/deadline", EINVAL);
  // The cache file name uses this normalised form of the address, not the caller's text.
  char target_text[INET_ADDRSTRLEN] = {};
  const in_addr ta{htonl(target)};
  if (!inet_ntop(AF_INET, &ta, target_text, sizeof target_text))
    return fail(error, "format PTC address", errno);
  // One deadline covers the whole exchange: with 3000 ms, a connect that takes 1200 leaves 1800
  // for request, header and payload together.
  const Deadline deadline = steady::now() + std::chrono::milliseconds(source.deadline_ms);

  std::vector<uint8_t> payload;
  {
    const char *step = nullptr;
    const int rc = connect_bound(host, target, source.ptc_port, deadline, &step);
    if (rc < 0) {
      const std::string s(step);
      const char *message = s == "socket"           ? "PTC socket"
                            : s == "flags"          ? "PTC socket flags"
                            : s == "bind"           ? "PTC bind host IP"
                            : s == "connect status" ? "PTC connect status"
                                                    : "PTC connect";
      return fail(error, message, -rc);
    }
    unique_fd fd(rc);
    uint8_t request[sizeof kPtcRequest];
    // transfer takes a non-const buffer because it serves both directions, hence the copy.
    std::memcpy(request, kPtcRequest, sizeof request);
    if (const int t = transfer(fd.get(), request, sizeof request, true, deadline); t != 0)
      return fail(error, "PTC request", -t);
    uint8_t header[8];
    if (const int t = transfer(fd.get(), header, sizeof header, false, deadline); t != 0)
      return fail(error, "PTC response header", -t);
    if (header[0] != 0x47 || header[1] != 0x74 || header[2] != 0x05) {
      if (error) *error = "XT32 invalid PTC calibration response";
      return -EPROTO;
    }
    if (header[3] != 0) {
      if (error) *error = "XT32 PTC calibration rejected, status=" + std::to_string(header[3]);
      return -EPROTO;
    }
    // Big-endian length: bytes 00 00 04 D2 give 4 * 256 + 210 = 1234.
    const uint32_t length = (static_cast<uint32_t>(header[4]) << 24) |
                            (static_cast<uint32_t>(header[5]) << 16) |
                            (static_cast<uint32_t>(header[6]) << 8) | header[7];
    // Checked before the resize, so the device's figure cannot cause a larger allocation than the
    // parser would accept.
    if (length < 1 || length > kCalibrationMaxBytes) {
      if (error) *error = "XT32 invalid PTC calibration payload size";
      return -EMSGSIZE;
    }
    payload.resize(length);
    if (const int t = transfer(fd.get(), payload.data(), length, false, deadline); t != 0)
      return fail(error, "PTC calibration payload", -t);
  }
  Calibration table{};
  const std::string_view text(reinterpret_cast<const char *>(payload.data()), payload.size());
  // Parsing comes before publishing, so a payload that fails the checks never replaces an existing
  // cache file.
  if (const int rc = parse_calibration(text, &table, error); rc != 0) return rc;
  const std::string cache = source.cache_dir + "/xt32-" + target_text + ".csv";
  // If publishing fails the caller's table stays empty, even though the payload was parsed.
  if (const int rc = publish_cache(source.cache_dir, cache, payload, error); rc != 0) return rc;
  if (path) *path = cache;
  *calibration = table;
  return 0;
}

}  // namespace orvex_xt32
