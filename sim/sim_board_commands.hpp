// The simulated Sensor Board's command side: everything the agent writes on
// the control line (acknowledged ASCII commands, profile and manual-rows
// queries, firmware-transfer frames) is executed here. Accepted commands
// advance the acknowledgement counter that the board's heartbeat carries;
// queries are answered on the control line at once. The heartbeat itself is
// the board model's; it reads `heartbeat_view()` for its command columns and
// stays silent while the board restarts after a firmware commit.
//
// Test controls (the `Faults` record) make the board misbehave on purpose:
// skip or double an acknowledgement, reject or ignore a firmware transfer,
// never come back after a restart.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sim_board_profiles.hpp"

namespace orvex::sim {

class SimBoardCommands {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes bytes on the board's control-line output.
  using Sender = std::function<void(std::string_view)>;

  struct Faults {
    // The next N accepted commands do not advance the counter.
    int skip_acks = 0;
    // The next N accepted commands advance it by two.
    int double_acks = 0;
    // Non-zero: this error code (1..6) is reported with `reject_detail` in
    // the reply to the firmware-transfer request named by `reject_opcode`
    // (1 begin, 2 data, 3 commit).
    uint16_t reject_error = 0;
    uint32_t reject_detail = 0;
    uint8_t reject_opcode = 3;
    // Firmware-transfer requests of these opcodes go unanswered (bit n for
    // opcode n); `drop_ota_replies` drops just the next N replies.
    uint32_t silent_opcodes = 0;
    int drop_ota_replies = 0;
    // After a commit the board never comes back.
    bool never_restart = false;
    // Status of the next manual-rows reply (0 normal).
    uint8_t manual_rows_status = 0;
  };

  // What the heartbeat needs from the command side.
  struct HeartbeatView {
    uint32_t ack_counter = 0;
    bool acquisition_running = false;
    uint8_t timesync_port_mode = 0;
    uint8_t product_code = 0;
    uint32_t camera_present_mask = 0;
    bool silent = false;  // restarting: no heartbeats
    uint64_t boot_generation = 0;  // advances with every restart
  };

  // Received firmware-transfer request, decoded.
  struct OtaRequest {
    uint8_t opcode = 0;
    uint16_t sequence = 0;
    std::vector<uint8_t> payload;
  };

  explicit SimBoardCommands(std::string product = "R7I");

  void set_sender(Sender sender);
  void set_faults(const Faults &f);
  Faults faults() const;
  // Silence between a commit reply and the restarted board's first heartbeat.
  void set_restart_gap(std::chrono::milliseconds gap);
  // Changes the product; the new descriptors are sent when `announce`.
  void set_product(std::string product, bool announce = false);
  // Replaces one camera's profile (the next query or announcement reports it).
  void set_profile(unsigned camera, const SimCameraProfile &p);
  void set_acquisition_running(bool running);

  // Bytes the agent wrote on the control line.
  void feed(const uint8_t *data, size_t len);
  void feed(std::string_view s) { feed(reinterpret_cast<const uint8_t *>(s.data()), s.size()); }

  // Sends all four CPS1 descriptors (what the board does after booting).
  void announce_profiles();

  HeartbeatView heartbeat_view();

  // Observations for tests.
  std::vector<std::string> lines() const;  // every ASCII line, with its line feed
  std::vector<OtaRequest> ota_requests() const;
  size_t count_lines(std::string_view line) const;
  uint32_t camera_fps() const;
  uint32_t imu_hz() const;
  uint32_t gnss_baud() const;
  uint64_t last_utc_target_us() const;
  uint32_t last_utc_delay_us() const;
  std::string last_exposure_line() const;
  uint16_t manual_rows(unsigned camera) const;
  std::vector<uint8_t> installed_image() const;  // last committed firmware image
  int restarts() const;
  void clear_log();

 private:
  void handle_line_locked(const std::string &line);
  void handle_frame_locked(const std::vector<uint8_t> &frame);
  void accept_locked();
  void send_locked(std::string s);
  void send_ota_reply_locked(uint16_t sequence, uint16_t error, uint16_t stage, uint32_t done,
                             uint32_t total, uint32_t detail);
  std::string profile_line_locked(unsigned camera) const;
  void update_restart_locked();

  mutable std::mutex mu_;
  Sender sender_;
  Faults faults_;
  std::string product_;
  std::array<SimCameraProfile, 4> profiles_;

  // Command state.
  uint32_t ack_counter_ = 0;
  bool running_ = false;
  uint8_t tsm_mode_ = 0;
  uint32_t fps_ = 30, imu_hz_ = 200, gnss_baud_ = 115200;
  uint64_t utc_target_ = 0;
  uint32_t utc_delay_ = 0;
  std::string exposure_line_;
  std::array<uint16_t, 4> rows_{256, 256, 256, 256};

  // Control-line input assembly.
  std::string line_;
  std::vector<uint8_t> frame_;
  bool in_frame_ = false, escape_ = false;

  // Firmware transfer.
  enum class Ota { Idle, Receiving, Restarting } ota_ = Ota::Idle;
  uint32_t ota_size_ = 0, ota_crc_ = 0;
  std::vector<uint8_t> ota_image_;
  std::vector<uint8_t> installed_;
  Clock::time_point restart_until_{};
  std::chrono::milliseconds restart_gap_{200};
  bool dead_ = false;
  uint64_t boot_generation_ = 0;
  int restarts_ = 0;

  std::vector<std::string> lines_;
  std::vector<OtaRequest> ota_log_;
};

}  // namespace orvex::sim
