// The simulated RTK GNSS module behind the Sensor Board's bridge. It speaks
// the bridge protocol (COBS-framed messages with a CRC-32): the handshake,
// the seven operations, the info records, positioning with its start/stop
// transitions, the correction-service settings, and a restart that forgets
// the session and the settings. The Sensor Board carries its messages as
// "BRC,"/"BRR," hex lines on the control line or raw on the GNSS line.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace orvex::sim {

// Bridge framing as the module firmware implements it.
namespace bridge {
std::vector<uint8_t> encode(uint8_t type, uint64_t session, uint32_t sequence, const std::vector<uint8_t> &payload);
struct Message {
  uint8_t type = 0;
  uint64_t session = 0;
  uint32_t sequence = 0;
  std::vector<uint8_t> payload;
};
// Decodes one delimited frame (trailing 0x00 included); false when invalid.
bool decode(const std::vector<uint8_t> &frame, Message *out);
std::string to_hex(const std::vector<uint8_t> &bytes);
bool from_hex(const std::string &hex, std::vector<uint8_t> *out);
}  // namespace bridge

struct RtkSettings {
  bool held = false;
  uint8_t enabled = 0;
  uint16_t port = 0;
  uint32_t generation = 0;
  uint32_t ipv4 = 0;
  std::string mountpoint, user, password;
};

class RtkModule {
 public:
  RtkModule();

  // One control-line line from the agent without its line feed ("BRC,..." or
  // "BRC,0"); returns the line(s) the Sensor Board sends back, each with its
  // line feed, or "" when nothing is answered.
  std::string control_line(const std::string &line);
  // One raw frame from the GNSS line (the delimited bridge message); returns
  // the reply frame to write back on the GNSS line, or nothing.
  std::vector<uint8_t> raw_frame(const std::vector<uint8_t> &frame);
  // One decoded request; returns the encoded reply frame or nothing.
  std::vector<uint8_t> handle(const std::vector<uint8_t> &frame);

  // Receiver output waiting to be polled (op 0) and the second output (op 5).
  void queue_output(const std::vector<uint8_t> &bytes);
  void queue_second_output(const std::vector<uint8_t> &bytes);
  void lose_output(uint32_t bytes);  // the next op-0 poll reports a gap

  // Power-cycles the module: session, settings, positioning and the status
  // counter start again.
  void restart();

  // Fault and capability knobs.
  void set_answering(bool answering);
  void set_capabilities(uint8_t caps);
  void set_receiver_ready(bool ready);
  // Answers under another session id (0 restores the real one).
  void set_reply_session(uint64_t session);

  RtkSettings settings() const;
  uint8_t positioning_state() const;
  uint64_t session() const;
  uint64_t requests() const;
  uint32_t last_sequence() const;

 private:
  std::vector<uint8_t> reply(uint32_t seq, uint8_t op, uint8_t status, uint8_t kind, const std::vector<uint8_t> &data);
  std::vector<uint8_t> positioning_record() const;
  std::vector<uint8_t> status_record();
  std::vector<uint8_t> public_record() const;
  std::vector<uint8_t> version_record(int index) const;
  std::vector<uint8_t> poll(std::deque<uint8_t> &q, uint32_t &lost, uint16_t max, uint8_t *kind);
  void advance_positioning();

  mutable std::mutex m_;
  bool answering_ = true;
  uint8_t caps_ = 0x1F;
  bool ready_ = true;
  uint64_t session_ = 0;
  uint64_t reply_session_ = 0;
  uint32_t last_seq_ = 0;
  uint64_t requests_ = 0;
  RtkSettings settings_;
  uint8_t pos_state_ = 0;
  uint8_t pos_flags_ = 0;
  uint32_t pos_seq_ = 0;
  uint32_t status_counter_ = 0;
  std::deque<uint8_t> out_, second_;
  uint32_t lost_ = 0, second_lost_ = 0;
};

}  // namespace orvex::sim
