// The agent's control-socket request parser (one line, then for "SENSOR
// UPDATE <n>" a body of n bytes) served by the real server thread, and the
// SDK's parsers of what it answers.
//
// Input: byte 0 sets the capabilities the server reports, the rest is what a
// client sends before it closes its side. Invariants: the server answers one
// text line, a GNSS window ("GNSSOBS1"/"GNSSRAW1", its length, exactly that
// many bytes) or a 160-byte maintenance status, or closes without a word; it
// never waits past its deadlines; a window is asked for with the numbers
// written in the request and a maintenance body is handed over whole and
// unchanged; the SDK parses the capability line and the window the agent
// sends and gets back what the agent meant.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/handlers/gnss_windows.h"
#include "core/link/local_control_server.h"
#include "fuzz_check.h"
#include "orvex/common/le.hpp"
#include "orvex/control_socket.hpp"

namespace {

struct Entry {
  uint64_t monotonic_ms;
  uint16_t length;
  char text[80];
};

struct RawEntry {
  uint64_t monotonic_ms, context;
  uint32_t flags;
  uint8_t source;
  uint16_t length;
  uint8_t bytes[1];
};

struct Seen {
  bool window_called = false;
  bool window_raw = false;
  uint64_t cursor = 0, revision = 0;
  bool maintenance_called = false;
  std::vector<uint8_t> maintenance_request;
};

struct Fake {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  uint8_t caps_byte = 0;
  Seen seen;  // what the server handed over for the current request
  Entry ring[2];
};
Fake g_fake;

local_control_caps caps_for(uint8_t b) {
  local_control_caps c{};
  c.board_online = b & 1;
  c.manual_rows_mode = b & 2;
  c.profile002_mask = (b >> 2) & 0xF;
  c.exposure_ready = (b >> 6) & 1;
  // The agent's inventory: ready exposure control and manual rows both mean
  // four RAW12 cameras.
  if (c.exposure_ready || c.manual_rows_mode) c.profile002_mask = 15;
  return c;
}

std::string socket_path() { return "/tmp/orvex-fuzz-control-" + std::to_string(getpid()) + ".sock"; }

local_control_server *start_server() {
  static local_control_services services;
  local_control_services_init(&services, &g_fake);
  static const std::string path = socket_path();
  services.socket_path = path.c_str();
  services.control_lock = [](void *c) { pthread_mutex_lock(&static_cast<Fake *>(c)->lock); };
  services.control_unlock = [](void *c) { pthread_mutex_unlock(&static_cast<Fake *>(c)->lock); };
  services.exposure_caps = [](void *c, local_control_caps *out) {
    *out = caps_for(static_cast<Fake *>(c)->caps_byte);
    return 0;
  };
  services.board_link_present = [](void *c) { return (static_cast<Fake *>(c)->caps_byte & 0x80) != 0; };
  services.gnss_window = [](void *c, bool raw, uint64_t cursor, uint64_t revision, uint8_t *out, size_t *length) {
    Fake *f = static_cast<Fake *>(c);
    f->seen.window_called = true;
    f->seen.window_raw = raw;
    f->seen.cursor = cursor;
    f->seen.revision = revision;
    *length = raw ? gnss_build_raw_window<RawEntry>(nullptr, 0, 7, cursor, revision, 1000, out)
                  : gnss_build_observation_window(f->ring, 2, 7, cursor, revision, 1000, out);
    return 0;
  };
  services.maintenance_request = [](void *c, const uint8_t *request, size_t length, uint8_t out[MAINTENANCE_STATUS_SIZE]) {
    Fake *f = static_cast<Fake *>(c);
    f->seen.maintenance_called = true;
    f->seen.maintenance_request.assign(request, request + length);
    std::memset(out, 0x5A, MAINTENANCE_STATUS_SIZE);
  };
  const char *texts[2] = {"$GPGGA,1*00", "#ADRNAVA,2*00000000"};
  for (int i = 0; i < 2; ++i) {
    g_fake.ring[i].monotonic_ms = 100u + i;
    g_fake.ring[i].length = static_cast<uint16_t>(std::strlen(texts[i]));
    std::memcpy(g_fake.ring[i].text, texts[i], g_fake.ring[i].length);
  }
  auto *server = new local_control_server();
  FUZZ_CHECK(local_control_server_start(server, &services) == 0);
  return server;
}

bool send_all(int fd, const uint8_t *p, size_t n) {
  while (n) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;  // the server may close early; that is allowed
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::vector<uint8_t> exchange(const uint8_t *data, size_t size) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path().c_str());
  int rc = -1;
  for (int attempt = 0; attempt < 500 && rc != 0; ++attempt) {
    rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    if (rc != 0) usleep(10000);  // the server thread is still creating its socket
  }
  FUZZ_CHECK(rc == 0);
  send_all(fd, data, size);
  shutdown(fd, SHUT_WR);
  std::vector<uint8_t> reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    FUZZ_CHECK(left.count() > 0);  // the server must answer or close within its deadlines
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.insert(reply.end(), buf, buf + n);
  }
  close(fd);
  return reply;
}

bool starts(const uint8_t *data, size_t size, const char *prefix) {
  const size_t n = std::strlen(prefix);
  return size >= n && std::memcmp(data, prefix, n) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static local_control_server *server = start_server();
  (void)server;
  if (size == 0 || size > 70000) return 0;
  pthread_mutex_lock(&g_fake.lock);
  g_fake.caps_byte = data[0];
  g_fake.seen = Seen{};
  pthread_mutex_unlock(&g_fake.lock);
  const uint8_t *in = data + 1;
  const size_t len = size - 1;

  const std::vector<uint8_t> reply = exchange(in, len);

  pthread_mutex_lock(&g_fake.lock);
  const Seen seen = g_fake.seen;
  const uint8_t caps_byte = g_fake.caps_byte;
  pthread_mutex_unlock(&g_fake.lock);

  // The request line as the server reads it: up to a newline or 127 bytes.
  size_t line_len = 0;
  while (line_len < len && line_len < LOCAL_CONTROL_LINE_MAX) {
    if (in[line_len++] == '\n') break;
  }
  const std::string line(reinterpret_cast<const char *>(in), line_len);

  if (seen.window_called) {
    const char *prefix = seen.window_raw ? "GNSS RAW " : "GNSS OBSERVATIONS ";
    FUZZ_CHECK(starts(in, len, prefix));
    const char *p = line.c_str() + std::strlen(prefix);
    char *end = nullptr;
    errno = 0;
    const unsigned long long a = std::strtoull(p, &end, 10);
    FUZZ_CHECK(errno == 0 && end != p && *end == ' ' && a == seen.cursor);
    p = end + 1;
    const unsigned long long b = std::strtoull(p, &end, 10);
    FUZZ_CHECK(errno == 0 && end != p && std::string(end) == "\n" && b == seen.revision);
    FUZZ_CHECK(line.find('-') == std::string::npos && line.find('+') == std::string::npos);
  }
  if (seen.maintenance_called) {
    FUZZ_CHECK(starts(in, len, "SENSOR UPDATE "));
    const size_t n = std::strtoull(line.c_str() + 14, nullptr, 10);
    FUZZ_CHECK(n >= MAINTENANCE_REQUEST_MIN && n <= MAINTENANCE_REQUEST_MAX);
    FUZZ_CHECK(seen.maintenance_request.size() == n && line_len + n <= len);
    FUZZ_CHECK(std::memcmp(seen.maintenance_request.data(), in + line_len, n) == 0);
    FUZZ_CHECK(reply.size() == MAINTENANCE_STATUS_SIZE);
    return 0;
  }

  if (reply.empty()) return 0;  // closed without a word
  if (seen.window_called) {
    FUZZ_CHECK(reply.size() >= 12);
    FUZZ_CHECK(std::memcmp(reply.data(), seen.window_raw ? "GNSSRAW1" : "GNSSOBS1", 8) == 0);
    const uint32_t n = orvex::le::load32(reply.data() + 8);
    FUZZ_CHECK(reply.size() == 12 + n && n <= GNSS_WINDOW_MAX);
    if (!seen.window_raw) {
      orvex::Frame frame;
      frame.type = static_cast<orvex::FrameType>(187);
      frame.payload.assign(reply.begin() + 12, reply.end());
      const orvex::GnssObservations obs = orvex::parseGnssObservations(frame);
      for (const auto &o : obs.observations) {
        FUZZ_CHECK(o.sequence >= 1 && o.sequence <= 2);
        FUZZ_CHECK(o.data == std::string(g_fake.ring[o.sequence - 1].text, g_fake.ring[o.sequence - 1].length));
      }
    }
    return 0;
  }
  // Everything else is one text line.
  FUZZ_CHECK(reply.back() == '\n');
  FUZZ_CHECK(std::find(reply.begin(), reply.end() - 1, '\n') == reply.end() - 1);
  const std::string text(reply.begin(), reply.end());
  if (line == "CAMERA EXPOSURE CAPS\n") {
    const local_control_caps c = caps_for(caps_byte);
    const auto parsed = orvex::roziraz::detail::parseExposureCapabilities(text);
    FUZZ_CHECK(parsed.profile002_mask == c.profile002_mask);
    FUZZ_CHECK(parsed.manual_rows == (c.board_online && c.manual_rows_mode));
    FUZZ_CHECK(parsed.ready == (c.board_online && (c.manual_rows_mode || c.exposure_ready)));
  }
  return 0;
}
