/*
 * Asks the LiDAR for its identity, clock source and standby state over HTTP, and changes the last
 * two on demand. ensure_ptp_clock and power_mode take the same path: check the arguments, fix one
 * deadline for the whole exchange, confirm the device type, read the state, write only if it
 * differs, then read it back. Each step goes through request, which opens a fresh connection,
 * reads until the peer closes and hands the bytes to check_reply. Callers reuse one Document, so
 * pointers into it hold only until the next successful request.
 */
#include "services/lidar/xt32_http.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/unique_fd.h"

namespace orvex_xt32 {
namespace {

using steady = std::chrono::steady_clock;

// Takes a positive errno and returns it negated, so a caller can report and return in one
// statement. Callers holding a negative result must flip its sign first.
int control_fail(std::string *error, const char *message, int code) {
  if (error) *error = std::string("XT32 control ") + message + ": " + std::strerror(code);
  return -code;
}

bool parse_ipv4(const std::string &text, uint32_t *out) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return *out != 0;
}

// Folds ASCII letters only, independent of the locale. HTTP header names are case-insensitive, so
// check_reply searches a folded copy.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Accepts null and non-objects and answers null, so lookups can be chained without a test at each
// level; field in turn treats null as no match.
const rapidjson::Value *member(const rapidjson::Value *object, const char *name) {
  if (!object || !object->IsObject()) return nullptr;
  const auto it = object->FindMember(name);
  return it == object->MemberEnd() ? nullptr : &it->value;
}

const rapidjson::Value *body_member(const rapidjson::Document &doc, const char *name) {
  return member(member(&doc, "Body"), name);
}

bool is_xt32(const rapidjson::Document &doc) {
  const rapidjson::Value *body = member(&doc, "Body");
  if (!body || !body->IsObject()) return false;
  const rapidjson::Value *name = member(body, "ProdName");
  return field(member(body, "LaserNum"), 32) && name && name->IsString() &&
         std::string_view(name->GetString(), name->GetStringLength()) == "PandarXT";
}

}  // namespace

bool field(const rapidjson::Value *value, uint64_t expected) {
  if (!value) return false;
  if (value->IsUint64()) return value->GetUint64() == expected;
  if (!value->IsString()) return false;
  const std::string_view s(value->GetString(), value->GetStringLength());
  // Nineteen digits at most: 9999999999999999999 still fits in 64 bits, so the loop below cannot
  // overflow. Leading zeros are accepted, so "01" equals 1.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v == expected;
}

int check_reply(std::string_view reply, rapidjson::Document *document, std::string *error) {
  if (reply.size() > kHttpMaxReply) return control_fail(error, "oversized HTTP reply", EMSGSIZE);
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string_view::npos || end >= 8192 ||
      (reply.substr(0, 13) != "HTTP/1.0 200 " && reply.substr(0, 13) != "HTTP/1.1 200 "))
    return control_fail(error, "invalid HTTP status/header", EPROTO);
  // Keeping the first two bytes of the blank-line marker leaves a line end after the last header.
  // The searches below start with a line end too, so they match a name only at the start of a
  // line, not inside another header's value.
  const std::string header = lower(reply.substr(0, end + 2));
  const std::string_view body = reply.substr(end + 4);
  if (header.find("\r\ntransfer-encoding:") != std::string::npos)
    return control_fail(error, "unsupported HTTP transfer encoding", EPROTO);
  static constexpr std::string_view kLength = "\r\ncontent-length:";
  const size_t at = header.find(kLength);
  // The length header is optional. Without it the body is whatever arrived before the peer closed.
  if (at != std::string::npos) {
    size_t p = at + kLength.size();
    while (p < header.size() && (header[p] == ' ' || header[p] == '\t')) ++p;
    if (p >= header.size() || header[p] < '0' || header[p] > '9')
      return control_fail(error, "invalid HTTP length", EMSGSIZE);
    uint64_t value = 0;
    while (p < header.size() && header[p] >= '0' && header[p] <= '9') {
      value = value * 10 + static_cast<uint64_t>(header[p] - '0');
      // Testing after each digit stops a long number before it can overflow.
      if (value > kHttpMaxReply) return control_fail(error, "invalid HTTP length", EMSGSIZE);
      ++p;
    }
    // The digits must run right up to the line end, the value must equal the bytes received, and a
    // second length header is refused even if it agrees with the first.
    if (header.compare(p, 2, "\r\n") != 0 || value != body.size() ||
        header.find(kLength, at + kLength.size()) != std::string::npos)
      return control_fail(error, "HTTP length mismatch", EPROTO);
  }
  if (body.find('\0') != std::string_view::npos)
    return control_fail(error, "NUL in JSON reply", EPROTO);
  std::string text(body);
  if (text.size() >= 3 && static_cast<uint8_t>(text[0]) == 0xEF &&
      static_cast<uint8_t>(text[1]) == 0xBB && static_cast<uint8_t>(text[2]) == 0xBF)
    text.erase(0, 3);
  rapidjson::Document doc;
  // Iterative: a deeply nested reply cannot exhaust the stack. Without the
  // stop-when-done flag only whitespace may follow the value.
  doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject() ||
      !field(member(member(&doc, "Head"), "ErrorCode"), 0))
    return control_fail(error, "rejected/malformed reply", EPROTO);
  // Swapping happens only after every check, so a refused reply leaves the caller's document
  // unchanged. On success its former contents are destroyed with the local one.
  if (document) document->Swap(doc);
  return 0;
}

int request(const PtpSource &source, uint32_t host_address, uint32_t lidar_address,
            const char *query, Deadline deadline, rapidjson::Document *document,
            std::string *error) {
  const char *step = nullptr;
  // The deadline is an absolute time, so connecting, sending and receiving draw on the same
  // allowance rather than each getting its own.
  const int rc = connect_bound(host_address, lidar_address, source.http_port, deadline, &step);
  if (rc < 0) {
    const std::string s(step);
    const char *message = s == "socket"           ? "HTTP socket"
                          : s == "flags"          ? "HTTP socket flags"
                          : s == "bind"           ? "HTTP bind host IP"
                          : s == "connect status" ? "HTTP connect status"
                                                  : "HTTP connect";
    return control_fail(error, message, -rc);
  }
  unique_fd fd(rc);
  // HTTP/1.0 with "Connection: close" makes the peer's close mark the end of the reply, which the
  // receive loop depends on.
  std::string req = std::string("GET /pandar.cgi?") + query +
                    " HTTP/1.0\r\nHost: " + source.lidar_ip + "\r\nConnection: close\r\n\r\n";
  if (const int t = transfer(fd.get(), req.data(), req.size(), true, deadline); t != 0)
    return control_fail(error, "HTTP send", -t);
  std::string reply;
  char chunk[2048];
  for (;;) {
    const int w = wait_ready(fd.get(), POLLIN, deadline);
    if (w != 0) return control_fail(error, "HTTP receive", -w);
    const ssize_t n = recv(fd.get(), chunk, sizeof chunk, 0);
    if (n < 0) {
      // Readiness can prove false by the time recv runs. Going back to wait_ready keeps the
      // deadline in force instead of spinning.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return control_fail(error, "HTTP receive", errno);
    }
    if (n == 0) break;
    reply.append(chunk, static_cast<size_t>(n));
    // Checked per chunk, so the buffer exceeds the limit by at most one chunk before the read is
    // abandoned.
    if (reply.size() > kHttpMaxReply) return control_fail(error, "oversized HTTP reply", EMSGSIZE);
  }
  fd.reset();
  return check_reply(reply, document, error);
}

int ensure_ptp_clock(const PtpSource &source, std::string *error) {
  if (error) error->clear();
  uint32_t host = 0;
  uint32_t target = 0;
  if (source.http_port == 0 || source.deadline_ms < 1 || source.deadline_ms > 10000 ||
      !parse_ipv4(source.host_ip, &host) || !parse_ipv4(source.lidar_ip, &target))
    return control_fail(error, "invalid HTTP address/port/deadline", EINVAL);
  const Deadline deadline = steady::now() + std::chrono::milliseconds(source.deadline_ms);
  rapidjson::Document doc;
  if (const int rc =
          request(source, host, target, "action=get&object=device_info", deadline, &doc, error);
      rc != 0)
    return rc;
  // The identity is confirmed before any setting is written, so another device at this address is
  // only ever read from.
  if (!is_xt32(doc)) return control_fail(error, "device is not PandarXT-32", EPROTO);
  if (const int rc =
          request(source, host, target, "action=get&object=lidar_config", deadline, &doc, error);
      rc != 0)
    return rc;
  if (!member(&doc, "Body")) return control_fail(error, "missing clock configuration", EPROTO);
  const rapidjson::Value *clock = body_member(doc, "ClockSource");
  // Already on PTP: return without writing. Only the value 0 leads to a switch; anything else is
  // refused rather than overwritten.
  if (field(clock, 1)) return 0;
  if (!field(clock, 0)) return control_fail(error, "unknown clock source", EPROTO);
  if (const int rc =
          request(source, host, target, "action=set&object=lidar&key=clock_source&value=1",
                  deadline, &doc, error);
      rc != 0)
    return rc;
  // An accepted set request does not prove the change took effect, so the configuration is fetched
  // again and must now show 1.
  if (const int rc =
          request(source, host, target, "action=get&object=lidar_config", deadline, &doc, error);
      rc != 0)
    return rc;
  if (!field(body_member(doc, "ClockSource"), 1))
    return control_fail(error, "clock source readback is not PTP", EPROTO);
  return 0;
}

// standby is required even when the caller only wants to switch. It is cleared first and then
// rewritten by each readback, so after a failure it may hold false or the last state seen, and
// only a return of 0 makes it meaningful.
int power_mode(const PtpSource &source, int action, bool *standby, std::string *error) {
  if (error) error->clear();
  if (standby) *standby = false;
  uint32_t host = 0;
  uint32_t target = 0;
  if (!standby || source.http_port == 0 || action < 0 || action > 2 || source.deadline_ms < 1 ||
      source.deadline_ms > 30000 || !parse_ipv4(source.host_ip, &host) ||
      !parse_ipv4(source.lidar_ip, &target))
    return control_fail(error, "invalid power request", EINVAL);
  const Deadline deadline = steady::now() + std::chrono::milliseconds(source.deadline_ms);
  rapidjson::Document doc;
  if (const int rc =
          request(source, host, target, "action=get&object=device_info", deadline, &doc, error);
      rc != 0)
    return rc;
  if (!is_xt32(doc)) return control_fail(error, "device is not PandarXT-32", EPROTO);
  // Fetches the current state into *standby. It reuses doc, so the earlier device reply is gone
  // once it succeeds.
  const auto read_standby = [&]() -> int {
    if (const int rc = request(source, host, target, "action=get&object=lidar_data&key=standbymode",
                               deadline, &doc, error);
        rc != 0)
      return rc;
    const rapidjson::Value *v = body_member(doc, "standbymode");
    if (field(v, 0)) {
      *standby = false;
    } else if (field(v, 1)) {
      *standby = true;
    } else {
      return control_fail(error, "unknown standby readback", EPROTO);
    }
    return 0;
  };
  if (const int rc = read_standby(); rc != 0) return rc;
  const bool want = action == 2;
  // A plain read ends here, and so does a switch to the state the LiDAR is already in; neither
  // sends a set request.
  if (action == 0 || *standby == want) return 0;
  const char *set = want ? "action=set&object=lidar_data&key=standbymode&value=1"
                         : "action=set&object=lidar_data&key=standbymode&value=0";
  if (const int rc = request(source, host, target, set, deadline, &doc, error); rc != 0) return rc;
  // The new state may take a while to show, so it is polled every 100 ms until it matches or a
  // read fails.
  for (;;) {
    if (const int rc = read_standby(); rc != 0) return rc;
    if (*standby == want) return 0;
    // With 100 ms or less left, the pause alone would use up the deadline, so the wait ends here
    // with a clear timeout instead of a failed connection.
    if (deadline - steady::now() <= std::chrono::milliseconds(100))
      return control_fail(error, "power state not confirmed", ETIMEDOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace orvex_xt32
