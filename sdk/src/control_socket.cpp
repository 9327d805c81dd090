/*
 * Queries the agent's control socket for GNSS data and camera exposure capabilities and turns the
 * replies into checked structs. Each query opens its own ControlSocketExchange, sends one text
 * line and reads one reply, so nothing carries over between calls except the cursor and revision
 * the caller passes in. A GNSS reply is an 8-byte tag, a 4-byte length and a payload, which is
 * wrapped in a Frame for the parsers; the exposure reply is one text line. Parsing is all or
 * nothing: the first broken rule throws and the records gathered so far are dropped.
 */
#include "orvex/control_socket.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "control_exchange.hpp"
#include "orvex/detail/bytes.hpp"

namespace orvex {

namespace {

constexpr size_t kObservationHeader = 32;
constexpr size_t kRawHeader = 48;
// Limit for a whole GNSS payload, header included. queryGnss applies it before allocating, and
// both parsers apply it again to the Frame they are given.
constexpr size_t kMaxWindow = 32768;

// Filled by position, so the order must follow the fields of ControlSocketTexts. The exchange
// keeps a reference to the table, which must therefore outlive it.
const detail::ControlSocketTexts kGnssTexts = {
    "Invalid GNSS observer socket or timeout", "Cannot create GNSS observer socket",
    "Cannot connect GNSS observer",            "GNSS observer connection failed",
    "GNSS observer timed out",                 "GNSS observer poll failed",
    "GNSS observer disconnected while sending", "GNSS observer disconnected while reading"};

const detail::ControlSocketTexts kExposureTexts = {
    "Invalid exposure observer socket or timeout", "Cannot create exposure observer",
    "Exposure observer unavailable",               "Exposure observer connect failed",
    "Exposure observer timed out",                 "Exposure observer poll failed",
    "Exposure observer closed during request",     "Exposure observer reply incomplete"};

constexpr const char *kCapsInvalid = "Native exposure capability unavailable or invalid";
constexpr const char *kManualRowsInvalid = "Native manual-row capability invalid";

}  // namespace

GnssObservations parseGnssObservations(const Frame &frame) {
  const std::vector<uint8_t> &b = frame.payload;
  // The size test comes before the reads: with fewer than 32 bytes the condition is already true
  // and no header offset is touched. Exactly 32 bytes is a valid reply without observations.
  if (frame.type != FrameType::GNSS_OBSERVER_DATA || b.size() < kObservationHeader ||
      b.size() > kMaxWindow || detail::readLe16(b, 0) != 1 || detail::readLe16(b, 2) != kObservationHeader ||
      detail::readLe32(b, 4) > 1) {
    throw std::runtime_error("invalid GNSS observation response");
  }
  GnssObservations out;
  out.restarted = detail::readLe32(b, 4) == 1;
  out.end_sequence = detail::readLe64(b, 8);
  out.end_time_ms = detail::readLe64(b, 16);
  out.revision = detail::readLe64(b, 24);
  uint64_t previous = 0;
  size_t offset = kObservationHeader;
  while (offset < b.size()) {
    const size_t left = b.size() - offset;
    // 18 bytes are just enough to read sequence, time and the length at offset 16; the full
    // 24-byte record header is checked further down.
    if (left < 18) throw std::runtime_error("truncated GNSS observations");
    const uint8_t *r = &b[offset];
    const uint16_t length = detail::readLe16(b, offset + 16);
    const bool reserved_zero = left >= 24 && std::all_of(r + 18, r + 24, [](uint8_t x) { return x == 0; });
    GnssObservation o;
    o.sequence = detail::readLe64(b, offset);
    o.time_ms = detail::readLe64(b, offset + 8);
    // Sequences must rise but may have gaps; since previous starts at 0, a sequence of 0 is
    // refused too. With 28 bytes left, length 4 fits exactly (24 + 4) and length 5 throws.
    if (length < 1 || length > 1023 || left < 24u + length || !reserved_zero ||
        o.sequence <= previous || o.sequence > out.end_sequence || o.time_ms > out.end_time_ms) {
      throw std::runtime_error("invalid GNSS observation record");
    }
    o.data.assign(reinterpret_cast<const char *>(r + 24), length);
    previous = o.sequence;
    out.observations.push_back(std::move(o));
    // The check above guarantees the record fits, so offset can reach the payload end but never
    // pass it, and left cannot wrap.
    offset += 24u + length;
  }
  return out;
}

GnssRawBatch parseGnssRaw(const Frame &frame) {
  const std::vector<uint8_t> &b = frame.payload;
  if (frame.type != FrameType::GNSS_OBSERVER_DATA || b.size() < kRawHeader || b.size() > kMaxWindow ||
      detail::readLe16(b, 0) != 2 || detail::readLe16(b, 2) != kRawHeader || detail::readLe32(b, 4) > 3) {
    throw std::runtime_error("invalid raw GNSS response (matching Agent required)");
  }
  GnssRawBatch out;
  const uint32_t flags = detail::readLe32(b, 4);
  // Values above 3 were refused, so bits 0 and 1 are the only ones that can be set.
  out.restarted = (flags & 1) != 0;
  out.more = (flags & 2) != 0;
  out.last_sequence = detail::readLe64(b, 8);
  out.end_time_ms = detail::readLe64(b, 16);
  out.revision = detail::readLe64(b, 24);
  out.first_sequence = detail::readLe64(b, 32);
  out.end_sequence = detail::readLe64(b, 40);
  // Zero is tested first because first_sequence - 1 would wrap. An empty window is legal: first
  // 10, last 9, end 9 passes with more false, while end 12 would require more to be true.
  if (out.first_sequence == 0 || out.revision == 0 || out.first_sequence - 1 > out.last_sequence ||
      out.last_sequence > out.end_sequence || out.more != (out.last_sequence < out.end_sequence)) {
    throw std::runtime_error("invalid raw GNSS cursor");
  }
  size_t offset = kRawHeader;
  while (offset < b.size()) {
    const size_t left = b.size() - offset;
    // 32 bytes is the fixed part of a record; it covers every read up to the length at offset 30.
    if (left < 32) throw std::runtime_error("truncated raw GNSS record");
    const uint8_t *r = &b[offset];
    GnssRawRecord rec;
    rec.sequence = detail::readLe64(b, offset);
    rec.monotonic_ms = detail::readLe64(b, offset + 8);
    rec.context = detail::readLe64(b, offset + 16);
    rec.flags = detail::readLe32(b, offset + 24);
    rec.source = r[28];
    const uint8_t reserved = r[29];
    const uint16_t length = detail::readLe16(b, offset + 30);
    // The first record has no predecessor, so only the range test below applies to it.
    const bool consecutive =
        out.records.empty() || rec.sequence == out.records.back().sequence + 1;
    // Data needs source 1 or 2. A record without data is accepted only if its context or flags are
    // non-zero.
    if (length > 256 || left < 32u + length || reserved != 0 || rec.source > 2 || rec.flags > 7 ||
        (length > 0 && rec.source == 0) || (length == 0 && rec.context == 0 && rec.flags == 0) ||
        rec.sequence < out.first_sequence || rec.sequence > out.last_sequence || !consecutive ||
        rec.monotonic_ms > out.end_time_ms) {
      throw std::runtime_error("invalid raw GNSS record");
    }
    rec.data.assign(r + 32, r + 32 + length);
    out.records.push_back(std::move(rec));
    offset += 32u + length;
  }
  // Catches a batch that ends early: records 10 and 11 with last_sequence 12 throw. A batch
  // without records skips this test.
  if (!out.records.empty() && out.records.back().sequence != out.last_sequence) {
    throw std::runtime_error("invalid raw GNSS end cursor");
  }
  return out;
}

namespace roziraz {

// The deadline starts when the exchange is constructed, so connecting, sending and both reads
// share timeout_ms.
Frame queryGnss(uint64_t cursor, uint64_t revision, const std::string &socket_path,
                uint32_t timeout_ms, bool raw) {
  orvex::detail::ControlSocketExchange exchange(socket_path, timeout_ms, kGnssTexts);
  const std::string line = std::string(raw ? "GNSS RAW " : "GNSS OBSERVATIONS ") +
                           std::to_string(cursor) + " " + std::to_string(revision) + "\n";
  exchange.sendAll(line.data(), line.size());
  std::vector<uint8_t> head(12);
  exchange.receiveExact(head.data(), head.size());
  // The tag is compared before the length is used, so a reply of the other kind, or some other
  // text, is never taken for a size.
  if (std::memcmp(head.data(), raw ? "GNSSRAW1" : "GNSSOBS1", 8) != 0) {
    throw Error(ErrorCode::bad_response, "Agent does not support the read-only GNSS observer");
  }
  const uint32_t length = orvex::detail::readLe32(head, 8);
  // Bounding the length first keeps the resize below at 32768 bytes or less. The minimum is the
  // shorter header; parseGnssRaw demands its own 48 bytes.
  if (length < kObservationHeader || length > kMaxWindow) {
    throw Error(ErrorCode::bad_response, "GNSS observer response unavailable or invalid");
  }
  Frame frame;
  frame.type = FrameType::GNSS_OBSERVER_DATA;
  frame.payload.resize(length);
  exchange.receiveExact(frame.payload.data(), length);
  return frame;
}

GnssObservations gnssObservations(uint64_t cursor, uint64_t revision,
                                  const std::string &socket_path, uint32_t timeout_ms) {
  return parseGnssObservations(queryGnss(cursor, revision, socket_path, timeout_ms, false));
}

GnssRawBatch gnssRaw(uint64_t cursor, uint64_t revision, const std::string &socket_path,
                     uint32_t timeout_ms) {
  return parseGnssRaw(queryGnss(cursor, revision, socket_path, timeout_ms, true));
}

namespace detail {

namespace {

// Matches `literal` then one unsigned decimal number (at least one digit,
// no sign, no spaces, within 32 bits) at `pos`.
bool scanField(const std::string &line, size_t &pos, const char *literal, uint32_t &value) {
  // On failure pos may already be past the literal, but value stays untouched.
  const size_t n = std::strlen(literal);
  if (line.compare(pos, n, literal) != 0) return false;
  pos += n;
  const size_t start = pos;
  uint64_t v = 0;
  while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
    v = v * 10 + static_cast<uint64_t>(line[pos] - '0');
    // Tested after each digit, so v is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits.
    if (v > std::numeric_limits<uint32_t>::max()) return false;
    ++pos;
  }
  if (pos == start) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// Fields must come in this exact order, as in "OK version=1 profile002_mask=15 ready=1 shared=0"
// plus a newline.
CameraExposureCapabilities parseExposureCapabilities(const std::string &line) {
  size_t pos = 0;
  uint32_t version = 0, mask = 0, ready = 0, shared = 0;
  if (!scanField(line, pos, "OK version=", version) ||
      !scanField(line, pos, " profile002_mask=", mask) || !scanField(line, pos, " ready=", ready) ||
      !scanField(line, pos, " shared=", shared) || (version != 1 && version != 2)) {
    throw Error(ErrorCode::bad_response, kCapsInvalid);
  }
  bool manual_rows = false;
  // Version 2 must carry manual_rows=1. The same field in a version 1 line fails later, where the
  // newline is expected.
  if (version == 2) {
    uint32_t rows = 0;
    if (!scanField(line, pos, " manual_rows=", rows) || rows != 1) {
      throw Error(ErrorCode::bad_response, kManualRowsInvalid);
    }
    manual_rows = true;
  }
  // The limit of 15 also makes the cast to uint8_t lossless. In version 1, shared requires ready
  // and ready requires the full mask; version 2 allows a single combination.
  bool consistent = mask <= 15 && ready <= 1 && shared <= 1;
  if (manual_rows) {
    consistent = consistent && ready == 1 && shared == 0 && mask == 15;
  } else {
    consistent = consistent && (ready == 0 || mask == 15) && (shared == 0 || ready == 1);
  }
  // The newline must follow at once and be the last byte of the reply.
  if (!consistent || pos + 1 != line.size() || line[pos] != '\n') {
    throw Error(ErrorCode::bad_response, kCapsInvalid);
  }
  CameraExposureCapabilities caps;
  caps.profile002_mask = static_cast<uint8_t>(mask);
  caps.ready = ready == 1;
  caps.shared = shared == 1;
  caps.manual_rows = manual_rows;
  return caps;
}

}  // namespace detail

CameraExposureCapabilities cameraExposureCapabilities(const std::string &socket_path,
                                                      uint32_t timeout_ms) {
  orvex::detail::ControlSocketExchange exchange(socket_path, timeout_ms, kExposureTexts);
  static const char kRequest[] = "CAMERA EXPOSURE CAPS\n";
  // The array size counts the terminating zero, which must not be sent.
  exchange.sendAll(kRequest, sizeof(kRequest) - 1);
  std::string line;
  // The reply has no length prefix, so it is read byte by byte up to the newline. At 128 bytes
  // reading stops and the parser refuses a line that still lacks one.
  while (line.size() < 128 && (line.empty() || line.back() != '\n')) {
    char c = 0;
    exchange.receiveExact(&c, 1);
    line.push_back(c);
  }
  return detail::parseExposureCapabilities(line);
}

}  // namespace roziraz
}  // namespace orvex
