/*
 * Speaks the wire protocol by hand over a descriptor: a header of wire::kHeaderSize bytes, then as
 * many payload bytes as its length field says. Incoming frames go through one helper that gathers
 * exactly the bytes asked for, so a frame split over several reads still arrives whole. The other
 * functions fill fixed 20-byte payloads, open a Unix socket, or turn a refusal into text that
 * tests can compare.
 */
#include "support/host_frames.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"

namespace orvex::test {
namespace {

bool read_exact(int fd, uint8_t *buf, size_t n) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    // The 5 s limit starts afresh for each chunk, so it bounds silence, not the whole read.
    if (poll(&p, 1, 5000) <= 0) return false;
    ssize_t r = read(fd, buf, n);
    // Zero means the peer closed while bytes were still owed, which fails like an error.
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool read_host_frame(int fd, HostFrame *out) {
  uint8_t h[wire::kHeaderSize];
  if (!read_exact(fd, h, sizeof h)) return false;
  if (!wire::header_recognised(h)) return false;
  const wire::Header header = wire::decode_header(h);
  out->type = header.type;
  out->flags = header.flags;
  out->sequence = header.sequence;
  uint32_t len = header.length;
  out->payload.assign(len, 0);
  return len == 0 || read_exact(fd, out->payload.data(), len);
}

// Frames of other types are consumed and dropped; on false, `out` may still hold the last of them.
bool read_host_frame_of(int fd, uint8_t type, HostFrame *out, int max_frames) {
  for (int i = 0; i < max_frames; ++i) {
    if (!read_host_frame(fd, out)) return false;
    if (out->type == type) return true;
  }
  return false;
}

bool send_host_frame(int fd, uint8_t type, uint32_t sequence, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> f(wire::kHeaderSize);
  wire::Header h;
  h.type = type;
  h.sequence = sequence;
  h.length = static_cast<uint32_t>(payload.size());
  wire::encode_header(f.data(), h);
  f.insert(f.end(), payload.begin(), payload.end());
  size_t sent = 0;
  while (sent < f.size()) {
    // send may take only part of the frame, so each pass goes on from the first unsent byte.
    const ssize_t n = send(fd, f.data() + sent, f.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> hello_request_payload(const std::string &version) {
  std::vector<uint8_t> p(20, 0);
  le::store16(p.data(), 1);
  le::store16(p.data() + 2, 20);
  // The text field is bytes 4 to 19; copying at most 15 leaves byte 19 zero as the terminator.
  std::memcpy(p.data() + 4, version.data(), std::min<size_t>(version.size(), 15));
  return p;
}

int connect_unix(const std::string &path, int type) {
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

roziraz::ClientOptions client_options(const char *path, uint32_t command_timeout_ms) {
  roziraz::ClientOptions o;
  o.socket_path = path;
  o.command_timeout_ms = command_timeout_ms;
  return o;
}

std::string error_code_text(int code, const std::string &text) {
  return std::to_string(code) + " " + text.substr(0, 47);
}

std::string frame_outcome(const Frame &f) {
  // Two bytes of code precede the text, so a 10-byte payload has its NUL searched for in 8 bytes
  // at most.
  if (f.type == FrameType::ERROR && f.payload.size() >= 3) {
    const char *text = reinterpret_cast<const char *>(f.payload.data() + 2);
    return std::to_string(le::load16(f.payload.data())) + " " + std::string(text, strnlen(text, f.payload.size() - 2));
  }
  return "type " + std::to_string(static_cast<unsigned>(f.type));
}

std::vector<uint8_t> video_start_payload(uint32_t rate, uint32_t mode) {
  std::vector<uint8_t> b(20, 0);
  le::store32(b.data(), 1280);
  le::store32(b.data() + 4, 1024);
  le::store32(b.data() + 8, rate);
  le::store32(b.data() + 12, 4194304);
  le::store32(b.data() + 16, mode);
  return b;
}

}  // namespace orvex::test
