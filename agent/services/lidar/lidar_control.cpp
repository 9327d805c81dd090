/*
 * Reads or changes a LiDAR's power state or motor speed, with one deadline covering each call. The
 * outer functions clear the caller's status and error text, check the arguments, and hand an XT32
 * power request to the HTTP code and a Livox request to a UDP conversation. That conversation
 * identifies the device, reads its state, writes only if the state differs from the request, then
 * reads back until the two agree. Its steps all run through one request-and-answer method. The
 * sequence counter is the only state that outlives a call.
 */
#include "services/lidar/lidar_control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "orvex/common/le.hpp"
#include "orvex/common/livox_control.hpp"
#include "services/lidar/xt32_http.h"

namespace {

namespace lc = orvex::livox_control;
using steady = std::chrono::steady_clock;

// Shared by all conversations, so concurrent calls draw different numbers. The first frame carries
// 1, and the count wraps from 65535 to 0.
std::atomic<uint16_t> g_sequence{0};

bool parse_ipv4(const char *text, uint32_t *out) {
  in_addr a{};
  if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return *out != 0;
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// One control conversation with one LiDAR: its socket, address and the
// deadline of the whole call.
class Mid360 {
 public:
  // The deadline is an absolute time, so retries and read-backs all draw on the same budget
  // instead of restarting it.
  Mid360(uint32_t lidar, uint16_t port, steady::time_point deadline)
      : lidar_(lidar), port_(port), deadline_(deadline) {}

  // A close-on-exec non-blocking UDP socket bound to `local` (0: any).
  int open(uint32_t local) {
    // The port stays 0 in the bind below, so the kernel picks a free one. Non-blocking mode keeps
    // recvfrom from hanging past the deadline if poll reports a datagram that is then not
    // delivered.
    fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) return -errno;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(local);
    if (bind(fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -errno;
    return 0;
  }

  // Sends one frame and waits for its answer. On success `reply` holds the whole answer data, with
  // the zero return code still at byte 0; on failure it is left untouched.
  int exchange(uint16_t command, const std::vector<uint8_t> &request, std::vector<uint8_t> *reply) {
    steady::time_point limit = deadline_;
    // A query waits at most 300 ms so that query() has time to send it again. Other commands are
    // sent once and may wait until the call's deadline.
    if (command == lc::kCommandQuery)
      limit = std::min(limit, steady::now() + std::chrono::milliseconds(300));
    lc::Frame frame;
    frame.sequence = static_cast<uint16_t>(g_sequence.fetch_add(1) + 1);
    frame.command = command;
    frame.command_type = 0;
    frame.sender_type = 0;
    frame.data = request;
    const std::vector<uint8_t> bytes = lc::encode(frame);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(lidar_);
    const ssize_t sent = sendto(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                reinterpret_cast<sockaddr *>(&to), sizeof to);
    if (sent < 0) return -errno;
    if (static_cast<size_t>(sent) != bytes.size()) return -EIO;
    // The extra byte lets an oversized datagram show as longer than the limit instead of being cut
    // to exactly the maximum frame size.
    uint8_t buffer[lc::kMaxFrameBytes + 1];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(limit - steady::now()).count();
      // Rounded down to whole milliseconds, so less than 1 ms left counts as expired. Poll
      // timeouts and interrupted polls come back here, which makes this the one place that ends
      // the wait.
      if (left < 1) return -ETIMEDOUT;
      pollfd p{fd_.get(), POLLIN, 0};
      const int rc = poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno != EINTR) return -errno;
      if (rc <= 0) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(fd_.get(), buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr *>(&from), &from_len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return -errno;
      }
      // Datagrams from any other address or port are skipped without ending the wait.
      if (from_len < sizeof from || from.sin_family != AF_INET ||
          ntohl(from.sin_addr.s_addr) != lidar_ || ntohs(from.sin_port) != port_)
        continue;
      lc::Frame ack;
      if (lc::decode(buffer, static_cast<size_t>(n), &ack) != 0) return -EPROTO;
      // Skips a late answer to an earlier, timed-out query: each resend has a new sequence number,
      // so the old answer cannot be taken for the new one.
      if (ack.sequence != frame.sequence || ack.command != command) continue;
      if (ack.command_type != 1 || ack.data.empty() || ack.sender_type != 1) return -EPROTO;
      // Byte 0 of an answer is the device's return code; nonzero means it refused the command.
      if (ack.data[0] != 0) return -EREMOTEIO;
      *reply = std::move(ack.data);
      return 0;
    }
  }

  // A query of one key, sent again after a lost answer while the call's
  // deadline allows; the value is the bytes after the key's length field.
  int query(uint16_t key, std::vector<uint8_t> *value) {
    // Layout: key count 1 at offset 0, two zero bytes, then the key at offset 4.
    std::vector<uint8_t> request(6, 0);
    orvex::le::store16(request.data(), 1);
    orvex::le::store16(request.data() + 4, key);
    std::vector<uint8_t> reply;
    for (;;) {
      const int rc = exchange(lc::kCommandQuery, request, &reply);
      // Only a lost answer is retried; a refusal or malformed answer ends the query. With 1000 ms
      // left, attempts start at about 0, 300, 600 and 900 ms, the last one cut short by the
      // deadline.
      if (rc == -ETIMEDOUT && deadline_ - steady::now() > std::chrono::milliseconds(1)) continue;
      if (rc != 0) return rc;
      break;
    }
    // The answer is return code (1 byte), key count (2), key (2), length (2), value. A one-byte
    // value makes 8 bytes in all, and its length field must be 8 - 7 = 1.
    if (reply.size() < 7 || orvex::le::load16(reply.data() + 1) != 1 ||
        orvex::le::load16(reply.data() + 3) != key ||
        orvex::le::load16(reply.data() + 5) != reply.size() - 7)
      return -EPROTO;
    value->assign(reply.begin() + 7, reply.end());
    return 0;
  }

  // Writes a one-byte value. It is not sent again, so after -ETIMEDOUT the caller cannot tell
  // whether the device applied it. Success means only that the write was accepted; callers read
  // the key back.
  int set(uint16_t key, uint8_t value) {
    std::vector<uint8_t> request(9, 0);
    orvex::le::store16(request.data(), 1);
    orvex::le::store16(request.data() + 4, key);
    orvex::le::store16(request.data() + 6, 1);
    request[8] = value;
    std::vector<uint8_t> reply;
    if (const int rc = exchange(lc::kCommandSet, request, &reply); rc != 0) return rc;
    // A good answer is the return code followed by a 16-bit zero.
    if (reply.size() != 3 || orvex::le::load16(reply.data() + 1) != 0) return -EPROTO;
    return 0;
  }

  int query_byte(uint16_t key, uint8_t *out) {
    std::vector<uint8_t> value;
    if (const int rc = query(key, &value); rc != 0) return rc;
    if (value.size() != 1) return -EPROTO;
    *out = value[0];
    return 0;
  }

  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }
  void retarget(uint16_t port) { port_ = port; }
  steady::time_point deadline() const { return deadline_; }

 private:
  unique_fd fd_;
  uint32_t lidar_;
  uint16_t port_;
  steady::time_point deadline_;
};

// Folds the raw work state into the codes of orvex_lidar_power_status. Values not listed, such as
// 3 or 8, become 0 and do not stop the read-back loop.
uint8_t map_work_state(uint8_t v) {
  switch (v) {
    case 1:
    case 2: return v;
    case 4: return 4;
    case 5:
    case 6:
    case 7:
    case 9: return 3;
    default: return 0;
  }
}

// Sleeps 100 ms before the next read-back, or -ETIMEDOUT when that would
// reach the deadline.
int pause_before_readback(steady::time_point deadline) {
  if (steady::now() + std::chrono::milliseconds(100) >= deadline) return -ETIMEDOUT;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

bool buffers_ok(char *error, size_t error_size) { return error && error_size > 0; }

// Text too long for the buffer is cut and still terminated. Passing it through "%s" keeps percent
// signs in it from being read as formats.
void put_error(char *error, size_t error_size, const std::string &text) {
  std::snprintf(error, error_size, "%s", text.c_str());
}

}  // namespace

bool orvex_livox_model_text_matches(const char *text, size_t length) {
  if (!text) return false;
  // The text ends at the first NUL or at `length`, so the device need not terminate it.
  const std::string s(text, strnlen(text, length));
  static constexpr const char *kToken = "Mid-360";
  for (size_t at = s.find(kToken); at != std::string::npos; at = s.find(kToken, at + 1)) {
    // A hyphen or underscore counts as part of a word. "Livox Mid-360S" matches, while "XMid-360",
    // "Mid-360-X" and "Mid-360Sx" do not; the search then goes on to later occurrences.
    if (at > 0 && word_char(s[at - 1])) continue;
    size_t end = at + 7;
    if (end == s.size() || !word_char(s[end])) return true;
    if ((s[end] == 'S' || s[end] == 's') && (end + 1 == s.size() || !word_char(s[end + 1])))
      return true;
  }
  return false;
}

int orvex_mid360_power(const char *host_ip, const char *lidar_ip, uint16_t port, uint8_t model,
                       uint8_t action, uint32_t timeout_ms, orvex_lidar_power_status *status) {
  // Cleared before the checks, so a rejected call also leaves defined contents.
  if (status) *status = orvex_lidar_power_status{};
  uint32_t host = 0;
  uint32_t lidar = 0;
  if (!status || !host_ip || !lidar_ip || port == 0 || (model != 1 && model != 2) ||
      timeout_ms < 1 || timeout_ms > 30000 || action > 2 || !parse_ipv4(host_ip, &host) ||
      !parse_ipv4(lidar_ip, &lidar))
    return -EINVAL;
  Mid360 device(lidar, port, steady::now() + std::chrono::milliseconds(timeout_ms));
  if (const int rc = device.open(host); rc != 0) return rc;
  std::vector<uint8_t> text;
  if (const int rc = device.query(orvex::livox_control::kKeyModelText, &text); rc != 0) return rc;
  // The model is confirmed before anything is written. Either model text is accepted for both
  // model 1 and model 2.
  if (!orvex_livox_model_text_matches(reinterpret_cast<const char *>(text.data()), text.size()))
    return -ENODEV;
  uint8_t value = 0;
  if (const int rc = device.query_byte(orvex::livox_control::kKeyWorkState, &value); rc != 0)
    return rc;
  status->vendor_state = value;
  status->state = map_work_state(value);
  // Actions 1 and 2 have the same numbers as the raw work states they request, so they compare
  // directly. A device already in that state gets no write.
  if (action == 0 || value == action) return 0;
  if (const int rc = device.set(orvex::livox_control::kKeyWorkMode, action); rc != 0) return rc;
  for (;;) {
    if (const int rc = device.query_byte(orvex::livox_control::kKeyWorkState, &value); rc != 0)
      return rc;
    status->vendor_state = value;
    status->state = map_work_state(value);
    if (value == action) return 0;
    // A fault state ends the wait at once instead of using up the deadline.
    if (status->state == 4) return -EIO;
    if (const int rc = pause_before_readback(device.deadline()); rc != 0) return rc;
  }
}

int orvex_mid360s_speed(const char *host_ip, const char *lidar_ip, uint16_t discovery_port,
                        uint16_t command_port, uint8_t action, uint32_t timeout_ms,
                        orvex_lidar_speed_status *status) {
  if (status) *status = orvex_lidar_speed_status{};
  uint32_t host = 0;
  uint32_t lidar = 0;
  if (!status || !host_ip || !lidar_ip || discovery_port == 0 || command_port == 0 || action > 2 ||
      timeout_ms < 1 || timeout_ms > 10000 || !parse_ipv4(host_ip, &host) ||
      !parse_ipv4(lidar_ip, &lidar))
    return -EINVAL;
  Mid360 device(lidar, discovery_port, steady::now() + std::chrono::milliseconds(timeout_ms));
  // Discovery is not bound to the host address; the socket is reopened on that address for the
  // commands further down.
  if (const int rc = device.open(0); rc != 0) return rc;
  std::vector<uint8_t> ack;
  if (const int rc = device.exchange(orvex::livox_control::kCommandDiscovery, {}, &ack); rc != 0)
    return rc;
  if (ack.size() != 24) return -EPROTO;
  uint32_t announced = 0;
  // The address at offset 18 is in network byte order, unlike the little-endian port at offset 22.
  // Both must match what the caller asked for.
  std::memcpy(&announced, ack.data() + 18, 4);
  if (ntohl(announced) != lidar || orvex::le::load16(ack.data() + 22) != command_port)
    return -EPROTO;
  if (ack[1] != 35) return -EOPNOTSUPP;
  device.close();
  // From here exchange() sends to the command port and accepts answers only from it. The deadline
  // carries over from discovery.
  device.retarget(command_port);
  if (const int rc = device.open(host); rc != 0) return rc;
  uint8_t value = 0;
  if (const int rc = device.query_byte(orvex::livox_control::kKeyMotorSpeed, &value); rc != 0)
    return rc;
  if (value > 1) return -EPROTO;
  // The device's 0 and 1 are modes 1 and 2, so action 2 is written as 1 and reads back as mode 2.
  uint8_t mode = static_cast<uint8_t>(value + 1);
  if (action != 0 && mode != action) {
    if (const int rc =
            device.set(orvex::livox_control::kKeyMotorSpeed, static_cast<uint8_t>(action - 1));
        rc != 0)
      return rc;
    for (;;) {
      if (const int rc = device.query_byte(orvex::livox_control::kKeyMotorSpeed, &value); rc != 0)
        return rc;
      if (value > 1) return -EPROTO;
      mode = static_cast<uint8_t>(value + 1);
      if (mode == action) break;
      if (const int rc = pause_before_readback(device.deadline()); rc != 0) return rc;
    }
  }
  status->mode = mode;
  status->device_type = 35;
  return 0;
}

int orvex_lidar_power(const char *host_ip, const char *lidar_ip, uint8_t model, uint8_t action,
                      uint32_t timeout_ms, orvex_lidar_power_status *status, char *error,
                      size_t error_size) {
  // Without an error buffer there is nowhere to put a reason, so this check comes before the first
  // write.
  if (!buffers_ok(error, error_size) || !status) return -EINVAL;
  *status = orvex_lidar_power_status{};
  error[0] = '\0';
  if (!host_ip || !lidar_ip || model < 1 || model > 3 || action > 2 || timeout_ms < 1 ||
      timeout_ms > 30000) {
    put_error(error, error_size, std::strerror(EINVAL));
    return -EINVAL;
  }
  int rc = 0;
  std::string text;
  if (model == 3) {
    orvex_xt32::PtpSource source;
    source.host_ip = host_ip;
    source.lidar_ip = lidar_ip;
    source.http_port = 80;
    source.deadline_ms = timeout_ms;
    bool standby = false;
    rc = orvex_xt32::power_mode(source, action, &standby, &text);
    if (rc == 0) {
      // The XT32 reports only a standby flag, so here `vendor_state` is 1 in standby and 0
      // otherwise, one less than `state`.
      status->state = standby ? 2 : 1;
      status->vendor_state = standby ? 1 : 0;
    }
  } else {
    rc = orvex_mid360_power(host_ip, lidar_ip, ORVEX_LIVOX_COMMAND_PORT, model, action, timeout_ms,
                            status);
  }
  // A Livox read-back may have filled the status before failing; it is cleared so that a failed
  // call reports no state. The XT32 code's own text is preferred over the errno text.
  if (rc != 0) {
    *status = orvex_lidar_power_status{};
    put_error(error, error_size, text.empty() ? std::string(std::strerror(-rc)) : text);
  }
  return rc;
}

int orvex_lidar_speed(const char *host_ip, const char *lidar_ip, uint8_t model, uint8_t action,
                      uint32_t timeout_ms, orvex_lidar_speed_status *status, char *error,
                      size_t error_size) {
  if (!buffers_ok(error, error_size) || !status) return -EINVAL;
  *status = orvex_lidar_speed_status{};
  error[0] = '\0';
  int rc = 0;
  if (!host_ip || !lidar_ip || action > 2 || timeout_ms < 1 || timeout_ms > 10000) {
    // Bad arguments win over an unsupported model: model 1 with action 3 gives -EINVAL.
    rc = -EINVAL;
  } else if (model != 2) {
    rc = -EOPNOTSUPP;
  } else {
    rc = orvex_mid360s_speed(host_ip, lidar_ip, ORVEX_LIVOX_DISCOVERY_PORT,
                             ORVEX_LIVOX_COMMAND_PORT, action, timeout_ms, status);
  }
  if (rc != 0) {
    *status = orvex_lidar_speed_status{};
    put_error(error, error_size, std::strerror(-rc));
  }
  return rc;
}
