// The RTK module over the Sensor Board bridge: its status and firmware
// versions, the correction-service (CORS) settings, and the start and stop of
// corrections as a request followed by status polls. The save request holds
// the caster password: its buffer is wiped on every way out.
#include <openssl/crypto.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

#include "orvex/detail/bytes.hpp"
#include "orvex/timesync.hpp"

namespace orvex {

using detail::appendLe16;
using detail::appendLe32;
using detail::readLe16;
using detail::readLe32;
using detail::readLe64;

namespace {

// The five bits that moduleFlags unpacks. The RTK status and CORS parsers refuse a record with any
// higher bit set.
constexpr uint32_t kModuleFlags = 0x1Fu;

// Both status records carry this same word. For example 0x0B (1 + 2 + 8) means linked, fresh
// device status and saved, with control status not fresh and nothing applied.
void moduleFlags(uint32_t flags, bool &linked, bool &device, bool &control, bool &saved, bool &applied) {
  linked = (flags & 1u) != 0;
  device = (flags & 2u) != 0;
  control = (flags & 4u) != 0;
  saved = (flags & 8u) != 0;
  applied = (flags & 16u) != 0;
}

bool mountpointChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}
// Printable ASCII without the space. The colon is refused in a username but accepted in a
// password.
bool usernameChar(unsigned char c) { return c >= '!' && c <= '~' && c != ':'; }
bool passwordChar(unsigned char c) { return c >= '!' && c <= '~'; }

// The limit of 63 leaves room for at least one zero byte in the 64-byte wire fields. Empty text
// passes, so callers that need a value must test for it separately.
template <class Allowed>
bool textValid(const std::string &text, Allowed allowed) {
  if (text.size() > 63) return false;
  for (unsigned char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

// Dotted quad: four parts of 1..3 digits, each <= 255, no leading zero.
bool parseDottedQuad(const std::string &text, uint8_t out[4]) {
  // pos walks the text once across all four parts. On a false return, out may already hold the
  // earlier parts, so callers must not use it then.
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    const size_t start = pos;
    unsigned value = 0;
    // At most three digits are taken, so value stays at or below 999 and cannot overflow before
    // the range check.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    // In "10.0.0.1234" the loop stops after 123, and the leftover 4 is refused here.
    if (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') return false;
    out[part] = static_cast<uint8_t>(value);
  }
  // Anything after the fourth part, such as a port or a trailing space, makes the address invalid.
  return pos == text.size();
}

std::string dotted(const uint8_t ip[4]) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

// Zeroes a request buffer that held a password when it goes out of scope.
struct WipedBytes {
  // Only the block held at destruction is wiped. Do not grow the vector once the password is in
  // it, because a reallocation would free the old block with its contents intact.
  detail::Bytes bytes;
  ~WipedBytes() {
    // A plain memset on memory about to be freed may be removed by the optimizer; OPENSSL_cleanse
    // is made not to be.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

using Clock = std::chrono::steady_clock;

// The deadline can pass after the request has already gone out, so the outcome may be unknown.
// That is why the text asks for a status query before a retry.
[[noreturn]] void deadlineExceeded() {
  throw std::runtime_error("RTK control deadline exceeded; query status before retrying");
}

// The request timeout of the control sequence: whole milliseconds left, 1
// when less than 2 ms remain.
uint32_t remainingMs(Clock::time_point deadline) {
  // With 2999 microseconds left the result is 2, and with 400 left it is 1 rather than 0. At or
  // past the deadline it throws instead of returning.
  const auto now = Clock::now();
  if (now >= deadline) deadlineExceeded();
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
  if (left < 2000) return 1;
  return static_cast<uint32_t>(left / 1000);
}

void sleepMs(uint32_t ms) {
  timespec request{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // When a signal interrupts the sleep, nanosleep stores the unslept time in rest, and the loop
  // continues with that, so signals do not shorten the wait.
  timespec rest{};
  while (nanosleep(&request, &rest) != 0 && errno == EINTR) request = rest;
}

// Sends one set request, then polls until the module confirms it. A start goes through state 1 to
// 2 and a stop through 3 to 4; state 5 is a failure for both. The deadline is an absolute time, so
// the caller's earlier work and every poll draw on the same budget.
TimeSyncRtkStatus control(roziraz::Client &client, bool start, bool allowGga, uint32_t generation,
                          Clock::time_point deadline) {
  orvex::detail::Bytes payload;
  appendLe16(&payload, 1);
  // The request's own length: 2 + 2 + 1 + 1 + 2 + 4 + 4 = 16 bytes. Adding a field means changing
  // this number too.
  appendLe16(&payload, 16);
  payload.push_back(start ? 1 : 0);
  // Permission to send GGA goes out only with a start. A stop sends zero both here and as the
  // configuration generation.
  payload.push_back(start && allowGga ? 1 : 0);
  appendLe16(&payload, 0);
  appendLe32(&payload, start ? generation : 0);
  appendLe32(&payload, 0);
  TimeSyncRtkStatus status =
      parseTimeSyncRtkStatus(client.command(FrameType::TIMESYNC_RTK_SET, payload, remainingMs(deadline)));
  // The generation in the set reply identifies this request. Every later status must repeat it,
  // otherwise another request has taken over and its state says nothing about ours.
  const uint32_t requestGeneration = status.control_generation;
  for (;;) {
    // The first pass examines the set reply itself, so an operation that is already complete
    // returns without a poll. Link, freshness and identity are tested before the error fields, so
    // that a reported error is known to belong to this request.
    if (Clock::now() >= deadline) deadlineExceeded();
    if (!status.linked || !status.control_status_fresh || requestGeneration == 0 ||
        status.control_generation != requestGeneration) {
      throw std::runtime_error("RTK control readback lost or superseded; query status before retrying");
    }
    if (status.error != 0 || status.control_error != 0 || status.control_state == 5) {
      throw std::runtime_error("RTK receiver control failed; query timeSyncRtkStatus for diagnostics");
    }
    // Repeated on every pass, so a CORS save that lands while the start is in progress ends it
    // instead of confirming a start with other settings.
    if (start && (status.saved_generation != generation || status.control_config_generation != generation)) {
      throw std::runtime_error("RTK CORS configuration changed; review configuration before starting");
    }
    if (status.control_state == (start ? 2 : 4)) return status;
    // Only the matching in-progress state may continue. For a start, the states 1, 1, 2 lead to
    // two sleeps and a return, while a 3 throws here.
    if (status.control_state != (start ? 1 : 3)) {
      throw std::runtime_error("unexpected RTK control state; operation not confirmed");
    }
    const uint32_t left = remainingMs(deadline);
    // The pause is 100 ms at most and never longer than the time left: 250 ms left sleeps 100, 40
    // ms left sleeps 40.
    sleepMs(std::max<uint32_t>(1, std::min<uint32_t>(100, left)));
    // The remaining time is taken again because the sleep has used part of it.
    status = parseTimeSyncRtkStatus(client.command(FrameType::TIMESYNC_RTK_GET, {}, remainingMs(deadline)));
  }
}

}  // namespace

// The exact size test comes before any field is read, and it keeps every fixed offset below in
// range: the last field starts at 92 and ends at 100. State values above 5 are refused here, so
// control() sees only 0 to 5.
TimeSyncRtkStatus parseTimeSyncRtkStatus(const Frame &frame) {
  const auto &p = frame.payload;
  if (frame.type != FrameType::TIMESYNC_RTK_STATUS || p.size() != 100 || readLe16(p, 0) != 1 ||
      readLe16(p, 2) != 100 || (readLe32(p, 4) & ~kModuleFlags) != 0 || p[32] > 5) {
    throw std::runtime_error("invalid TimeSync RTK module status");
  }
  TimeSyncRtkStatus s;
  moduleFlags(readLe32(p, 4), s.linked, s.device_status_fresh, s.control_status_fresh, s.saved, s.applied);
  s.error = static_cast<int32_t>(readLe32(p, 8));
  s.link_age_ms = readLe32(p, 12);
  s.device_status_age_ms = readLe32(p, 16);
  s.saved_generation = readLe32(p, 20);
  s.applied_generation = readLe32(p, 24);
  s.control_generation = readLe32(p, 28);
  s.control_state = p[32];
  s.control_error = p[33];
  s.device_flags = p[34];
  s.sim = p[35];
  s.registration = p[36];
  s.fix = p[37];
  s.satellites = p[38];
  s.device_extra = p[39];
  s.uptime_ms = readLe32(p, 40);
  s.gnss_age_ms = readLe32(p, 44);
  s.rtcm_age_ms = readLe32(p, 48);
  s.network_bytes = readLe32(p, 52);
  s.transmitted_bytes = readLe32(p, 56);
  s.rtcm_frames = readLe32(p, 60);
  s.rtcm_errors = readLe32(p, 64);
  s.upstream_drops = readLe32(p, 68);
  s.control_config_generation = readLe32(p, 72);
  s.extra0 = readLe64(p, 76);
  s.extra1 = readLe64(p, 84);
  s.extra2 = readLe64(p, 92);
  return s;
}

// Reads one fixed 64-byte text field. The text must end with a zero byte inside the field and
// consist only of characters allowed for its kind.
std::string corsText(const std::vector<uint8_t> &payload, size_t offset, CorsTextKind kind) {
  if (offset + 64 > payload.size()) throw std::runtime_error("invalid CORS status string/padding");
  // 64 is one past the last index and stands for "no terminator found".
  size_t nul = 64;
  for (size_t i = 0; i < 64; ++i) {
    if (payload[offset + i] == 0) {
      nul = i;
      break;
    }
  }
  if (nul == 64) throw std::runtime_error("invalid CORS status string/padding");
  // Every byte after the terminator must be zero too: a two-character name needs 62 zero bytes
  // behind it.
  for (size_t i = nul; i < 64; ++i) {
    if (payload[offset + i] != 0) throw std::runtime_error("invalid CORS status string/padding");
  }
  std::string text(reinterpret_cast<const char *>(payload.data() + offset), nul);
  // Empty text is valid here. The caller demands non-empty names only when the service is enabled.
  const bool valid = kind == CorsTextKind::mountpoint ? textValid(text, mountpointChar)
                                                      : textValid(text, usernameChar);
  if (!valid) throw std::runtime_error("invalid CORS status text");
  return text;
}

// The two text fields fill the rest of the record: 24 + 64 = 88 and 88 + 64 = 152. The password is
// not returned, only whether credentials are present.
TimeSyncCorsStatus parseTimeSyncCorsStatus(const Frame &frame) {
  const auto &p = frame.payload;
  if (frame.type != FrameType::TIMESYNC_CORS_STATUS || p.size() != 152 || readLe16(p, 0) != 1 ||
      readLe16(p, 2) != 152 || (readLe32(p, 4) & ~kModuleFlags) != 0 || p[18] > 1 || p[19] > 1) {
    throw std::runtime_error("invalid TimeSync CORS configuration response");
  }
  TimeSyncCorsStatus s;
  moduleFlags(readLe32(p, 4), s.linked, s.device_status_fresh, s.control_status_fresh, s.saved, s.applied);
  s.saved_generation = readLe32(p, 8);
  s.applied_generation = readLe32(p, 12);
  s.port = readLe16(p, 16);
  s.enabled = p[18] != 0;
  s.credentials_present = p[19] != 0;
  s.ip = dotted(p.data() + 20);
  s.mountpoint = corsText(p, 24, CorsTextKind::mountpoint);
  s.username = corsText(p, 88, CorsTextKind::username);
  // The fields must agree with each other. Saved means a nonzero generation, and applied needs a
  // link and equal generations: saved 7 with applied 6 is accepted only while the applied flag is
  // clear. An enabled service needs complete settings and a first address byte of 1 to 223, which
  // leaves out 0 and the multicast and reserved ranges.
  const bool consistent =
      s.saved == (s.saved_generation != 0) &&
      (!s.applied || (s.linked && s.saved_generation != 0 && s.saved_generation == s.applied_generation)) &&
      (!s.enabled || (s.saved_generation != 0 && s.credentials_present && s.port != 0 && p[20] >= 1 &&
                      p[20] <= 223 && !s.mountpoint.empty() && !s.username.empty()));
  if (!consistent) throw std::runtime_error("inconsistent TimeSync CORS configuration response");
  return s;
}

RtkModuleVersions parseTimeSyncRtkVersions(const Frame &frame) {
  const auto &p = frame.payload;
  if (frame.type != FrameType::TIMESYNC_RTK_VERSIONS || p.size() != 28 || readLe16(p, 0) != 1 ||
      readLe16(p, 2) != 28) {
    throw std::runtime_error("invalid RTK-module versions response");
  }
  const uint32_t flags = readLe32(p, 4);
  RtkModuleVersions v;
  v.linked = (flags & 1u) != 0;
  v.age_ms = readLe32(p, 8);
  v.application.present = (flags & 2u) != 0;
  v.bootloader.present = (flags & 4u) != 0;
  // Without a link neither version may be marked present, so flags 6 is refused and 7 accepted.
  // The age limit of 2000 ms applies only while linked.
  if ((flags & ~7u) != 0 || (!v.linked && (flags & 6u) != 0) || (v.linked && v.age_ms > 2000)) {
    throw std::runtime_error("invalid RTK-module versions flags/freshness");
  }
  v.application.major = readLe16(p, 12);
  v.application.minor = readLe16(p, 14);
  v.application.patch = readLe16(p, 16);
  const uint16_t diagnostic = readLe16(p, 18);
  v.bootloader.major = readLe16(p, 20);
  v.bootloader.minor = readLe16(p, 22);
  v.bootloader.patch = readLe16(p, 24);
  const uint16_t bootloaderWord = readLe16(p, 26);
  const bool applicationZero = v.application.major == 0 && v.application.minor == 0 &&
                               v.application.patch == 0 && diagnostic == 0;
  const bool bootloaderZero = v.bootloader.major == 0 && v.bootloader.minor == 0 && v.bootloader.patch == 0;
  // A version that is not marked present must be all zeros, so stale numbers cannot pass beside a
  // cleared flag.
  if (diagnostic > 1 || bootloaderWord != 0 || (!v.application.present && !applicationZero) ||
      (!v.bootloader.present && !bootloaderZero)) {
    throw std::runtime_error("invalid RTK-module version record");
  }
  v.application.diagnostic = diagnostic == 1;
  return v;
}

std::vector<uint8_t> makeTimeSyncCorsSetPayload(const TimeSyncCorsConfiguration &c) {
  uint8_t ip[4] = {};
  if (!parseDottedQuad(c.ip, ip)) throw std::invalid_argument("invalid CORS IPv4 address");
  bool valid = textValid(c.mountpoint, mountpointChar) && textValid(c.username, usernameChar) &&
               textValid(c.password, passwordChar);
  // A disabled configuration may leave the port at 0 and the texts empty, but its address must
  // still parse, for example as 0.0.0.0.
  if (c.enabled) {
    valid = valid && c.port != 0 && ip[0] >= 1 && ip[0] <= 223 && !c.mountpoint.empty() &&
            !c.username.empty() && !c.password.empty();
  }
  if (!valid) throw std::invalid_argument("invalid CORS configuration fields");
  // The zero fill supplies the terminators, the padding and the unused header bytes. The three
  // text fields start at 16, 80 and 144, and 144 + 64 = 208.
  std::vector<uint8_t> payload(208, 0);
  payload[0] = 1;
  payload[2] = 208;
  // Low byte first: port 2101 (0x0835) is stored as 0x35, 0x08.
  payload[8] = static_cast<uint8_t>(c.port & 0xFF);
  payload[9] = static_cast<uint8_t>(c.port >> 8);
  payload[10] = c.enabled ? 1 : 0;
  for (int i = 0; i < 4; ++i) payload[12 + i] = ip[i];
  std::copy(c.mountpoint.begin(), c.mountpoint.end(), payload.begin() + 16);
  std::copy(c.username.begin(), c.username.end(), payload.begin() + 80);
  std::copy(c.password.begin(), c.password.end(), payload.begin() + 144);
  return payload;
}

namespace roziraz {

TimeSyncCorsStatus Client::timeSyncCorsConfiguration() {
  return parseTimeSyncCorsStatus(command(FrameType::TIMESYNC_CORS_GET, {}, 3000));
}

// The reply to the save doubles as the readback and is compared field by field. Success means
// saved, not yet applied; startRtk refuses to run until the module has applied it.
TimeSyncCorsStatus Client::saveTimeSyncCorsConfiguration(const TimeSyncCorsConfiguration &c) {
  WipedBytes request;
  request.bytes = makeTimeSyncCorsSetPayload(c);
  const TimeSyncCorsStatus s =
      parseTimeSyncCorsStatus(command(FrameType::TIMESYNC_CORS_SET, request.bytes, 25000));
  // The reply cannot show the password, so the comparison covers only whether both credentials
  // were given.
  const bool credentials = !c.username.empty() && !c.password.empty();
  if (!s.saved || s.enabled != c.enabled || s.ip != c.ip || s.port != c.port ||
      s.mountpoint != c.mountpoint || s.username != c.username || s.credentials_present != credentials) {
    throw std::runtime_error("CORS save readback mismatch; query configuration before retrying");
  }
  return s;
}

TimeSyncRtkStatus Client::timeSyncRtkStatus() {
  return parseTimeSyncRtkStatus(command(FrameType::TIMESYNC_RTK_GET, {}, 3000));
}

RtkModuleVersions Client::timeSyncRtkVersions() {
  return parseTimeSyncRtkVersions(command(FrameType::TIMESYNC_RTK_VERSIONS_GET, {}, 3000));
}

// Checks the CORS configuration first and sends the start only if it is the one the caller
// expects. The logic_error cases are raised before any start request goes out.
TimeSyncRtkStatus Client::startRtk(const RtkStartOptions &options) {
  if (options.timeout_ms < 1 || options.timeout_ms > 60000) {
    throw std::invalid_argument("RTK timeout_ms must be 1..60000");
  }
  // One deadline covers the CORS query, the start request and all polls.
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeout_ms);
  const TimeSyncCorsStatus cors =
      parseTimeSyncCorsStatus(command(FrameType::TIMESYNC_CORS_GET, {}, remainingMs(deadline)));
  if (cors.saved_generation != options.expected_cors_generation) {
    throw std::logic_error("CORS configuration changed; review the current configuration before starting RTK");
  }
  if (cors.enabled && !options.allow_gga) {
    throw std::logic_error("starting CORS requires explicit permission to send live GGA position");
  }
  // With nothing saved the generation is 0 and this check is skipped; the caller must then have
  // passed 0 as the expected generation.
  if (cors.saved && !(cors.linked && cors.applied)) {
    throw std::logic_error("CORS configuration saved but not applied; wait for the module to become ready");
  }
  return control(*this, true, options.allow_gga, options.expected_cors_generation, deadline);
}

// A stop does not look at the CORS configuration, so a changed or unapplied one does not block it.
TimeSyncRtkStatus Client::stopRtk(uint32_t timeout_ms) {
  if (timeout_ms < 1 || timeout_ms > 60000) throw std::invalid_argument("RTK timeout_ms must be 1..60000");
  return control(*this, false, false, 0, Clock::now() + std::chrono::milliseconds(timeout_ms));
}

}  // namespace roziraz
}  // namespace orvex
