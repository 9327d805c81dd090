// Camera, manual-rows and firmware-transfer side of the simulated Sensor
// Board, plugged into `SimBoard` through its extension points:
//   - "CPQ1,<n>" is answered with camera n's CPS1 descriptor; the four
//     descriptors of the board's product are also announced at attach and
//     after every restart;
//   - "CMQ<p>,..." / "CME<p>,..." manual exposure-rows queries and sets are
//     answered with "CMS<p>,..." (busy while acquisition runs);
//   - '~'-framed firmware-transfer requests (begin, data, commit, abort) are
//     executed and answered; a commit makes the board go silent for the
//     restart gap, then it boots again: acknowledgement counter 0,
//     acquisition off, descriptors announced.
// The acknowledged ASCII commands themselves (RUN, CFG, ...) are the board
// model's; this file only adds a "skip the next acknowledgements" fault.
//
// The extension's state is shared with the handlers it registers, so the
// object may be destroyed while the board still runs (its handlers then keep
// the last settings).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/sensor_board.hpp"
#include "sim/sim_board_profiles.hpp"

namespace orvex::sim {

class SimBoardCommands {
 public:
  struct Faults {
    // The next N acknowledged commands are executed but not counted.
    int skip_acks = 0;
    // Non-zero: this error code (1..6) with `reject_detail` answers the
    // firmware request named by `reject_opcode` (1 begin, 2 data, 3 commit).
    uint16_t reject_error = 0;
    uint32_t reject_detail = 0;
    uint8_t reject_opcode = 3;
    // Firmware requests of these opcodes are never answered (bit n = opcode n).
    uint32_t silent_opcodes = 0;
    // The next N firmware replies are lost.
    int drop_ota_replies = 0;
    // The next firmware reply carries the previous request's sequence.
    bool stale_ota_reply = false;
    // After a commit the board never comes back.
    bool never_restart = false;
    // Status (1..8) of the next manual-rows reply; 0 normal.
    uint8_t manual_rows_status = 0;
    // Manual-rows requests go unanswered.
    bool ignore_manual_rows = false;
  };

  struct OtaRequest {
    uint8_t opcode = 0;
    uint16_t sequence = 0;
    std::vector<uint8_t> payload;
  };

  explicit SimBoardCommands(SimBoard &board, const std::string &product = "R7I");

  // Product of the board ("V6N2", "R7I", "T3X9"): its four profiles, the
  // heartbeat's model code and camera mask. `announce` sends the descriptors.
  void set_product(const std::string &product, bool announce = true);
  void set_profile(unsigned camera, const SimCameraProfile &p, bool announce = false);
  SimCameraProfile profile(unsigned camera) const;
  void announce_profiles();

  void set_faults(const Faults &f);
  // Silence between the commit reply and the restarted board's first heartbeat.
  void set_restart_gap(std::chrono::milliseconds gap);
  // Firmware version the board reports after the next restart (0: unchanged).
  void set_next_firmware_version(uint32_t version);

  // Observations.
  std::vector<OtaRequest> ota_requests() const;
  std::vector<uint8_t> installed_image() const;  // the last committed image
  int restarts() const;
  bool restarting() const;
  uint16_t manual_rows(unsigned camera) const;

  // Called with every accepted manual-rows set (outside the extension's
  // lock), so the board's live-control side reports the same rows.
  void set_manual_rows_sink(std::function<void(unsigned camera, uint16_t rows)> sink);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvex::sim
