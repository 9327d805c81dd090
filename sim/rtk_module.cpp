/*
 * Simulates a module that answers framed requests, arriving either as hex on the control line or
 * as raw bytes; both routes end in handle(). A frame is a fixed header, a payload and a CRC,
 * COBS-encoded so that zero occurs just as its last byte. The agent must first open a session with
 * a type 1 message; type 2 requests then read queued output, read records, store settings or
 * switch positioning. Tests steer the module through the queue, loss, restart and set methods. One
 * mutex guards all state.
 */
#include "sim/rtk_module.h"

#include <cstring>

#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"

namespace orvex::sim {

namespace le = orvex::le;

namespace bridge {

// Builds the message, then encodes it. Type is at byte 1, session at 4, sequence at 12, payload
// length at 16, the payload at 20 and the CRC over all of that at the end. The length field has 16
// bits, so a payload may not exceed 65535 bytes.
std::vector<uint8_t> encode(uint8_t type, uint64_t session, uint32_t sequence, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> msg(20 + payload.size() + 4, 0);
  msg[1] = type;
  le::store64(msg.data() + 4, session);
  le::store32(msg.data() + 12, sequence);
  le::store16(msg.data() + 16, static_cast<uint16_t>(payload.size()));
  std::memcpy(msg.data() + 20, payload.data(), payload.size());
  le::store32(msg.data() + 20 + payload.size(), orvex::crc32(msg.data(), 20 + payload.size()));
  // COBS: a code byte before every run of non-zero bytes.
  std::vector<uint8_t> out;
  out.push_back(0);
  size_t code_at = 0;
  uint8_t code = 1;
  // Each code is the distance to the next code byte, written once the run ends. The bytes 11 00 22
  // become 02 11 02 22 00, the last zero being the delimiter.
  for (uint8_t b : msg) {
    if (b == 0) {
      out[code_at] = code;
      code_at = out.size();
      out.push_back(0);
      code = 1;
      continue;
    }
    out.push_back(b);
    // A run is closed at 254 bytes, since a code has to fit one byte. Code FF therefore stands for
    // no zero after the run.
    if (++code == 0xFF) {
      out[code_at] = code;
      code_at = out.size();
      out.push_back(0);
      code = 1;
    }
  }
  out[code_at] = code;
  out.push_back(0);
  return out;
}

// Undoes encode and checks length, CRC and session. The output may already be written when a zero
// session makes the result false, so it counts only on true.
bool decode(const std::vector<uint8_t> &frame, Message *out) {
  if (frame.size() < 2 || frame.back() != 0) return false;
  std::vector<uint8_t> msg;
  size_t i = 0;
  const size_t n = frame.size() - 1;
  while (i < n) {
    const uint8_t code = frame[i++];
    if (code == 0 || i + code - 1 > n) return false;
    for (int k = 1; k < code; ++k) {
      if (frame[i] == 0) return false;
      msg.push_back(frame[i++]);
    }
    // Each code short of FF implies a zero after its run, except at the end of the frame, where
    // the message simply stops.
    if (code != 0xFF && i < n) msg.push_back(0);
  }
  if (msg.size() < 24 || msg[0] != 0) return false;
  const size_t len = le::load16(msg.data() + 16);
  if (msg.size() != 24 + len) return false;
  if (le::load32(msg.data() + 20 + len) != orvex::crc32(msg.data(), 20 + len)) return false;
  out->type = msg[1];
  out->session = le::load64(msg.data() + 4);
  out->sequence = le::load32(msg.data() + 12);
  out->payload.assign(msg.begin() + 20, msg.begin() + 20 + static_cast<long>(len));
  return out->session != 0;
}

std::string to_hex(const std::vector<uint8_t> &bytes) {
  static const char *digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// An odd length fails before the output is touched, while a bad digit leaves the bytes converted
// so far. An empty string succeeds with no bytes.
bool from_hex(const std::string &hex, std::vector<uint8_t> *out) {
  if (hex.size() % 2) return false;
  auto v = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = v(hex[i]), lo = v(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace bridge

RtkModule::RtkModule() { pos_flags_ = 2; }

std::string RtkModule::control_line(const std::string &line) {
  // Cannot be mistaken for a frame, as a single hex digit is never valid. It drops the session:
  // decode refuses session 0, so no request matches until a new one is opened.
  if (line == "BRC,0") {
    std::lock_guard<std::mutex> g(m_);
    if (!answering_) return "";
    session_ = 0;
    return "BRD\n";
  }
  if (line.rfind("BRC,", 0) != 0) return "";
  std::vector<uint8_t> frame;
  if (!bridge::from_hex(line.substr(4), &frame)) return "";
  // Called without m_, which handle() locks itself.
  auto r = handle(frame);
  if (r.empty()) return "";
  return "BRR," + bridge::to_hex(r) + "\n";
}

std::vector<uint8_t> RtkModule::raw_frame(const std::vector<uint8_t> &frame) { return handle(frame); }

void RtkModule::queue_output(const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> g(m_);
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void RtkModule::queue_second_output(const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> g(m_);
  second_.insert(second_.end(), bytes.begin(), bytes.end());
}

// Adds to a count that the next poll reports ahead of any data. Bytes already queued stay queued.
void RtkModule::lose_output(uint32_t bytes) {
  std::lock_guard<std::mutex> g(m_);
  lost_ += bytes;
}

// Forgets the session, settings, positioning and queued output. Capabilities, readiness, the
// answering switch, the reply session and the request count survive.
void RtkModule::restart() {
  std::lock_guard<std::mutex> g(m_);
  session_ = 0;
  last_seq_ = 0;
  settings_ = RtkSettings{};
  pos_state_ = 0;
  pos_seq_ = 0;
  pos_flags_ = ready_ ? 2 : 0;
  status_counter_ = 0;
  out_.clear();
  second_.clear();
  lost_ = second_lost_ = 0;
}

void RtkModule::set_answering(bool answering) {
  std::lock_guard<std::mutex> g(m_);
  answering_ = answering;
}

void RtkModule::set_capabilities(uint8_t caps) {
  std::lock_guard<std::mutex> g(m_);
  caps_ = caps;
}

void RtkModule::set_receiver_ready(bool ready) {
  std::lock_guard<std::mutex> g(m_);
  ready_ = ready;
  // Bit 2 of the flags mirrors ready_; the other bits are kept.
  pos_flags_ = static_cast<uint8_t>(ready ? (pos_flags_ | 2) : (pos_flags_ & ~2));
}

// A nonzero value replaces the real session in replies to type 2 requests, and 0 restores it. The
// answer that opens a session is not affected.
void RtkModule::set_reply_session(uint64_t session) {
  std::lock_guard<std::mutex> g(m_);
  reply_session_ = session;
}

RtkSettings RtkModule::settings() const {
  std::lock_guard<std::mutex> g(m_);
  return settings_;
}
uint8_t RtkModule::positioning_state() const {
  std::lock_guard<std::mutex> g(m_);
  return pos_state_;
}
uint64_t RtkModule::session() const {
  std::lock_guard<std::mutex> g(m_);
  return session_;
}
uint64_t RtkModule::requests() const {
  std::lock_guard<std::mutex> g(m_);
  return requests_;
}
uint32_t RtkModule::last_sequence() const {
  std::lock_guard<std::mutex> g(m_);
  return last_seq_;
}

// Puts a 12-byte header before the data: operation, status, kind, the request's sequence and the
// status counter. Like the record builders and poll, it expects m_ to be held.
std::vector<uint8_t> RtkModule::reply(uint32_t seq, uint8_t op, uint8_t status, uint8_t kind,
                                      const std::vector<uint8_t> &data) {
  std::vector<uint8_t> p(12, 0);
  p[0] = op;
  p[1] = status;
  p[2] = kind;
  le::store32(p.data() + 4, seq);
  le::store32(p.data() + 8, status_counter_);
  p.insert(p.end(), data.begin(), data.end());
  return bridge::encode(130, reply_session_ ? reply_session_ : session_, seq, p);
}

std::vector<uint8_t> RtkModule::positioning_record() const {
  std::vector<uint8_t> r(32, 0);
  std::memcpy(r.data(), "OVK1", 4);
  r[4] = 1;
  r[5] = 32;
  r[6] = pos_state_;
  r[8] = pos_flags_;
  le::store32(r.data() + 12, pos_seq_);
  le::store32(r.data() + 16, settings_.held ? settings_.generation : 0);
  return r;
}

// Raises the counter, and runs before reply() builds its header, so record and header carry the
// same number.
std::vector<uint8_t> RtkModule::status_record() {
  std::vector<uint8_t> r(96, 0);
  std::memcpy(r.data(), "OBQ1", 4);
  r[4] = 1;
  r[5] = 96;
  r[6] = settings_.held && settings_.enabled ? 1 : 0;
  // 0 without settings, 1 when they are held but disabled, 2 when enabled.
  r[7] = settings_.held ? (settings_.enabled ? 2 : 1) : 0;
  r[13] = settings_.held && settings_.enabled ? 3 : 0;
  le::store32(r.data() + 16, ++status_counter_);
  le::store32(r.data() + 20, settings_.held ? settings_.generation : 0);
  le::store32(r.data() + 24, static_cast<uint32_t>(out_.size()));
  return r;
}

std::vector<uint8_t> RtkModule::public_record() const {
  std::vector<uint8_t> r(152, 0);
  std::memcpy(r.data(), "OCF1", 4);
  r[4] = 1;
  r[5] = 152;
  r[6] = settings_.enabled;
  // The password itself is left out; byte 7 tells only whether one is set.
  r[7] = settings_.password.empty() ? 0 : 1;
  le::store32(r.data() + 8, settings_.generation);
  le::store32(r.data() + 12, settings_.ipv4);
  le::store16(r.data() + 16, settings_.port);
  r[18] = static_cast<uint8_t>(settings_.mountpoint.size());
  r[19] = static_cast<uint8_t>(settings_.user.size());
  std::memcpy(r.data() + 24, settings_.mountpoint.data(), settings_.mountpoint.size());
  std::memcpy(r.data() + 88, settings_.user.data(), settings_.user.size());
  return r;
}

std::vector<uint8_t> RtkModule::version_record(int index) const {
  std::vector<uint8_t> r(16, 0);
  std::memcpy(r.data(), "OSV1", 4);
  r[4] = 1;
  r[5] = index == 1 ? 2 : 1;
  r[6] = index == 1 ? 1 : 0;
  le::store16(r.data() + 8, index == 1 ? 2 : 1);
  le::store16(r.data() + 10, 7);
  le::store16(r.data() + 12, index == 1 ? 3 : 11);
  r[14] = 16;
  return r;
}

// Reports a loss first, as a 4-byte count with kind 3, then data with kind 1, or kind 0 when
// nothing is queued. With 300 bytes queued and a max of 244, two calls return 244 and 56.
std::vector<uint8_t> RtkModule::poll(std::deque<uint8_t> &q, uint32_t &lost, uint16_t max, uint8_t *kind) {
  if (lost) {
    std::vector<uint8_t> d(4);
    le::store32(d.data(), lost);
    lost = 0;
    *kind = 3;
    return d;
  }
  if (q.empty()) {
    *kind = 0;
    return {};
  }
  const size_t n = std::min<size_t>(q.size(), max);
  std::vector<uint8_t> d(q.begin(), q.begin() + static_cast<long>(n));
  q.erase(q.begin(), q.begin() + static_cast<long>(n));
  *kind = 1;
  return d;
}

void RtkModule::advance_positioning() {
  // A transition completes by the next time the agent looks.
  if (pos_state_ == 1) pos_state_ = 2;
  else if (pos_state_ == 3) {
    pos_state_ = 4;
    pos_flags_ = static_cast<uint8_t>(pos_flags_ & ~(1u | 4u));
  }
}

// Mountpoints are limited to letters, digits and three marks; other texts to printable ASCII
// without spaces, and users also without a colon. Empty text passes. The unsigned char keeps
// values in the range isalnum accepts.
static bool text_ok(const std::string &s, bool mount, bool user) {
  for (unsigned char c : s) {
    if (mount) {
      if (!(isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
    } else if (c < 33 || c > 126 || (user && c == ':')) {
      return false;
    }
  }
  return true;
}

// Holds m_ throughout, so a request and its reply see one state. An empty result means silence, as
// opposed to a reply with an error status.
std::vector<uint8_t> RtkModule::handle(const std::vector<uint8_t> &frame) {
  bridge::Message m;
  std::lock_guard<std::mutex> g(m_);
  if (!answering_ || !bridge::decode(frame, &m)) return {};
  ++requests_;
  if (m.type == 1) {
    // Opening a session resets the sequence but keeps settings, positioning and queued output.
    if (m.sequence != 0 || m.payload != std::vector<uint8_t>{'B', 'R', 'C', '2'}) return {};
    session_ = m.session;
    last_seq_ = 0;
    return bridge::encode(129, session_, 0, {'B', 'R', 'C', '2', 1, 96, caps_, 0});
  }
  // The size check must come before the reads below, which take 8 header bytes and treat the rest
  // as data.
  if (m.type != 2 || m.session != session_ || m.payload.size() < 8 || m.payload[1] != 1) return {};
  const uint8_t op = m.payload[0];
  const uint16_t max = le::load16(m.payload.data() + 2);
  const std::vector<uint8_t> data(m.payload.begin() + 8, m.payload.end());
  last_seq_ = m.sequence;
  switch (op) {
    case 0:
    case 5: {
      if (op == 5 && !(caps_ & 8)) return reply(m.sequence, op, 1, 0, {});
      uint8_t kind = 0;
      auto d = op == 0 ? poll(out_, lost_, max, &kind) : poll(second_, second_lost_, max, &kind);
      return reply(m.sequence, op, 0, kind, d);
    }
    case 1:
      return reply(m.sequence, op, 0, 2, status_record());
    case 2: {
      // Echoes the generation being answered, even for a refusal; it stays zero if the request is
      // too short to hold one.
      std::vector<uint8_t> gen(4);
      if (data.size() < 16) return reply(m.sequence, op, 1, 4, gen);
      const size_t ml = data[12], ul = data[13], pl = data[14];
      RtkSettings s;
      s.held = true;
      s.enabled = data[1];
      s.port = le::load16(data.data() + 2);
      s.generation = le::load32(data.data() + 4);
      s.ipv4 = le::load32(data.data() + 8);
      le::store32(gen.data(), s.generation);
      // The three lengths must fill the request exactly: 4, 3 and 5 need 28 bytes, with the user
      // at 20 and the password at 23. Generation 0 is refused because the records use it for no
      // settings.
      if (data[0] != 1 || data.size() != 16 + ml + ul + pl || s.generation == 0)
        return reply(m.sequence, op, 1, 4, gen);
      s.mountpoint.assign(data.begin() + 16, data.begin() + 16 + static_cast<long>(ml));
      s.user.assign(data.begin() + 16 + static_cast<long>(ml), data.begin() + 16 + static_cast<long>(ml + ul));
      s.password.assign(data.begin() + 16 + static_cast<long>(ml + ul), data.end());
      // Settings change only while positioning is in state 0 or 4. Everything was read into a
      // local copy, so a refusal leaves the old settings whole.
      if (!text_ok(s.mountpoint, true, false) || !text_ok(s.user, false, true) || !text_ok(s.password, false, false) ||
          (pos_state_ != 0 && pos_state_ != 4))
        return reply(m.sequence, op, 1, 4, gen);
      settings_ = s;
      return reply(m.sequence, op, 0, 4, gen);
    }
    case 3:
      return reply(m.sequence, op, 0, 5, public_record());
    case 4: {
      if (!(caps_ & 4) || data.size() != 4) return reply(m.sequence, op, 2, 6, {});
      const uint32_t index = le::load32(data.data());
      if (index == 1 || index == 2) return reply(m.sequence, op, 0, 6, version_record(static_cast<int>(index)));
      if (index == 5) {
        // The record is taken before the state moves on, so after a switch-on the first read shows
        // state 1 and the second shows 2.
        auto rec = positioning_record();
        advance_positioning();
        return reply(m.sequence, op, 0, 6, rec);
      }
      return reply(m.sequence, op, 2, 6, {});
    }
    case 6: {
      if (!(caps_ & 16) || data.size() != 12 || data[0] != 1) return {};
      const uint8_t enable = data[1];
      const uint32_t seq = le::load32(data.data() + 4);
      const uint32_t gen = le::load32(data.data() + 8);
      const bool busy = pos_state_ == 1 || pos_state_ == 3;
      const uint32_t have = settings_.held ? settings_.generation : 0;
      // Switching on has to name the generation held, which catches a request made for other
      // settings; switching off accepts any. A refusal returns the unchanged record.
      if (busy || !ready_ || seq == 0 || (enable && gen != have)) return reply(m.sequence, op, 1, 7, positioning_record());
      pos_seq_ = seq;
      pos_state_ = enable ? 1 : 3;
      // Built afresh, so earlier bits do not linger: switching on gives 14, or 30 with data[2]
      // set, and switching off gives 10.
      pos_flags_ = static_cast<uint8_t>((ready_ ? 2 : 0) | 8 | (enable ? 4 : 0) | (enable && data[2] ? 16 : 0));
      return reply(m.sequence, op, 0, 7, positioning_record());
    }
    default:
      return {};
  }
}

}  // namespace orvex::sim
