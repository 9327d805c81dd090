// The simulated Sensor Board: one model of the board behind pseudo-terminal
// pairs standing in for its control, data and optional GNSS serial lines.
//
// The board sends heartbeats in any of the seven forms (with correct CRCs and
// settable columns), executes the acknowledged ASCII commands (counting them
// in the heartbeat's acknowledgement counter), streams IMU samples, IMU
// status and GNSS frames on the data line at configured rates, keeps a PPS /
// second-label time model, and injects faults (silence, bad CRCs, torn lines,
// heartbeat gaps, firmware changes, noise bytes on the control line).
//
// Extension points for further board features (camera descriptors, camera
// control replies, firmware transfer, RTK module, ...), each living in its
// own sim/*.cpp file and plugging in here:
//   add_line_handler    control-line command lines by prefix
//   set_frame_handler   '~'-framed binary frames on the control line
//   set_data_input_handler / set_gnss_input_handler   bytes the agent writes
//   set_gnss_line_writer  what the board sends on the dedicated GNSS line
//   add_tick_handler    periodic work on the board thread
// Handlers run on the board thread and may call every public method.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvex::sim {

// One end of a simulated serial line: the master side kept by the board and
// the slave path the agent opens.
struct PtyLine {
  int master = -1;
  int slave_hold = -1;  // keeps the line alive while the agent is away
  std::string path;
};

struct SensorBoardOptions {
  bool gnss_line = false;  // open the dedicated GNSS line
  bool autostart = true;   // start the board thread in the constructor
};

struct SensorBoardState {
  // Heartbeat.
  uint32_t heartbeat_period_ms = 100;
  int heartbeat_form = 119;  // 70, 73, 93, 105, 108, 111 or 119
  bool heartbeat_lowercase = false;
  uint32_t imu0_status_word = 0x40000000;  // present
  uint32_t imu1_status_word = 0x40000000;
  uint32_t firmware_version = 0x00050200;  // 5.2.0
  uint8_t camera_present_mask = 0x0F;
  uint32_t error_flags = 0;
  uint8_t product_code = 2;  // 1 V6N2, 2 R7I, 3 T3X9
  uint8_t timesync_port_mode = 0;
  uint8_t timesync_boot_status = 3;  // 3: the board keeps its port mode at boot

  // Acknowledged commands.
  uint32_t ack_counter = 0;
  uint32_t ack_increment = 1;  // what one accepted command adds (fault: not 1)
  bool acquisition_running = false;
  uint32_t camera_fps = 10;
  uint32_t imu_rate_hz = 200;
  // A faulty IMU: samples at this rate whatever the board was configured to
  // (0: at the configured rate). The board still reports its configuration.
  uint32_t imu_actual_rate_hz = 0;
  uint32_t gnss_baud = 115200;
  std::string last_exposure_line;

  // Data line.
  bool imu_requires_acquisition = true;  // IMU samples flow only while acquiring
  uint32_t imu_count = 1;                // IMUs sampled (indices 0..imu_count-1)
  uint32_t imu_status_period_ms = 1000;  // 0 = no IMU status frames
  uint32_t gnss_rate_hz = 0;             // GNSS chunks per second, 0 = off
  uint8_t gnss_flags = 0;                // flags of the GNSS chunks
  bool gnss_sky = false;                 // the receiver also reports its sky (GSA, GSV cycles)

  // Time model: board time is CLOCK_MONOTONIC since the board's boot on its
  // internal clock, and realtime plus an offset on host or GNSS time.
  uint32_t time_source = 2;  // 0 internal, 1 host (after a UTC command), 2 GNSS
  int64_t time_offset_ns = 0;  // board time minus realtime (sources 1 and 2)
  // The board holds a time (its "time valid" state). Without one it counts
  // on from its boot on its internal clock, labels no second (column 4 is 0,
  // so the time source reads internal), and its IMU samples go out without
  // flag bit 7, the mark of a sample stamped with valid time. A UTC command
  // gives it a time again.
  bool time_valid = true;
  // The board drives its PPS line into the board (the simulated /dev/pps0
  // of a sandbox that follows the board pulses at its whole seconds).
  bool pps_output = true;
  uint8_t nmea_fresh = 1;
  uint64_t nmea_age_us = 200000;
  uint8_t pps_flags = 3;  // bit 0 detected, bit 1 valid
  uint32_t pps_qualifier = 20000;
};

// The board's PPS edge of its current second.
struct PpsEdge {
  uint32_t sequence = 0;
  uint64_t label_ns = 0;          // board time of the edge (whole second)
  uint64_t host_realtime_ns = 0;  // host CLOCK_REALTIME at the edge
  uint64_t host_monotonic_ns = 0;
};

struct SensorBoardCounters {
  uint64_t heartbeats = 0;
  uint64_t imu_frames = 0;
  uint64_t imu_status_frames = 0;
  uint64_t gnss_frames = 0;
  uint64_t commands_acked = 0;
  uint64_t commands_rejected = 0;
  uint64_t unknown_lines = 0;
  uint64_t control_frames = 0;  // '~' frames received
  uint64_t tx_dropped_bytes = 0;
};

class SimBoard {
 public:
  using LineHandler = std::function<bool(SimBoard &, std::string_view line)>;
  using BytesHandler = std::function<void(SimBoard &, const uint8_t *data, size_t len)>;
  using TickHandler = std::function<void(SimBoard &, uint64_t monotonic_ns)>;

  explicit SimBoard(const SensorBoardOptions &options = {});
  ~SimBoard();
  SimBoard(const SimBoard &) = delete;
  SimBoard &operator=(const SimBoard &) = delete;

  void start();
  void stop();

  const std::string &control_path() const { return control_.path; }
  const std::string &data_path() const { return data_.path; }
  const std::string &gnss_path() const { return gnss_.path; }  // empty without a GNSS line

  // State.
  SensorBoardState state() const;
  void modify(const std::function<void(SensorBoardState &)> &fn);
  SensorBoardCounters counters() const;
  PpsEdge last_pps_edge() const;
  uint64_t board_time_ns() const;
  // Board time minus CLOCK_MONOTONIC now, in ns: what the carrier adds to a
  // trigger's monotonic instant to stamp it with the board's time.
  int64_t board_minus_monotonic_ns() const;
  // True while the board drives its PPS line: powered, not silent, output on.
  bool pps_driven() const;

  // Output.
  void send_control_line(std::string_view line);  // appends the line feed
  void send_control_bytes(const void *data, size_t len);
  void send_data_bytes(const void *data, size_t len);
  void send_gnss_bytes(const void *data, size_t len);
  void send_heartbeat_now();
  // Exactly n frames, back to back, waiting for the line to take them.
  void send_imu_burst(uint32_t n);
  void send_gnss_burst(uint32_t n);
  // The heartbeat line the board would send now (without line feed).
  std::string heartbeat_line() const;
  static std::string heartbeat_line_for(const SensorBoardState &s, uint64_t second_label_us, uint32_t ack);

  // Faults.
  void set_silent(bool silent);                 // nothing at all on any line
  void pause_heartbeats_for_ms(uint32_t ms);    // a heartbeat gap
  void corrupt_next_heartbeats(uint32_t n);     // 119 form: wrong CRC; others: broken column
  void corrupt_next_data_frames(uint32_t n);    // wrong CRC on the next n data frames
  void invalid_next_imu_samples(uint32_t n);    // gyro z = -32768 (the IMU's invalid marker) on the next n samples
  void tear_next_heartbeat();                   // half a line, then nothing for it
  void tear_next_data_frame();                  // half a frame, then the next frame
  void change_firmware(uint32_t version, bool reset_ack_counter = true);
  void hang_up_gnss_line();                     // the GNSS line goes away (end of file for the agent)
  // One noise byte on the control line just before the next control write
  // that begins with `prefix` (empty: the next control write of any kind).
  void noise_before_next_control_write(uint8_t byte, std::string prefix = {});

  // Extension points.
  void add_line_handler(std::string prefix, LineHandler handler);
  void set_frame_handler(BytesHandler handler);
  void set_data_input_handler(BytesHandler handler);
  void set_gnss_input_handler(BytesHandler handler);
  void set_gnss_line_writer(BytesHandler handler);
  void add_tick_handler(TickHandler handler);

  // Data-line frame of the given type around a 25-byte payload.
  static std::vector<uint8_t> data_frame(uint8_t type, const uint8_t payload[25]);
  // Lines received on the control line, oldest first (bounded history).
  std::vector<std::string> received_lines() const;

 private:
  void run();
  void tick(uint64_t now_ns);
  void handle_control_input(const uint8_t *data, size_t len);
  void handle_line(const std::string &line);
  bool execute_command(const std::string &line);
  void write_line(PtyLine &line, const void *data, size_t len, int wait_ms);
  std::vector<uint8_t> imu_frame_locked(uint64_t now_ns);
  std::vector<uint8_t> imu_status_frame_locked();
  std::vector<uint8_t> gnss_frame_locked(uint8_t *raw_out, size_t *raw_len);
  void apply_frame_fault_locked(std::vector<uint8_t> &frame);
  void update_pps_locked(uint64_t mono_ns, uint64_t real_ns);
  uint64_t board_time_locked(uint64_t mono_ns, uint64_t real_ns) const;
  uint64_t second_label_us_locked() const;

  SensorBoardOptions options_;
  PtyLine control_, data_, gnss_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::mutex tx_mutex_;  // one writer per line at a time

  mutable std::mutex mu_;
  SensorBoardState state_;
  SensorBoardCounters counters_;
  PpsEdge pps_;
  uint64_t boot_monotonic_ns_ = 0;
  bool silent_ = false;
  uint64_t heartbeat_pause_until_ns_ = 0;
  uint32_t corrupt_heartbeats_ = 0;
  uint32_t corrupt_frames_ = 0;
  uint32_t invalid_imu_samples_ = 0;
  bool tear_heartbeat_ = false;
  bool tear_frame_ = false;
  bool hung_up_gnss_ = false;
  bool noise_pending_ = false;
  uint8_t noise_byte_ = 0;
  std::string noise_prefix_;
  uint64_t next_heartbeat_ns_ = 0;
  uint64_t next_imu_status_ns_ = 0;
  uint64_t imu_due_ = 0;  // samples emitted since imu_epoch_ns_
  uint64_t imu_epoch_ns_ = 0;
  uint32_t imu_epoch_rate_ = 0;
  uint64_t gnss_due_ = 0;
  uint64_t gnss_epoch_ns_ = 0;
  uint32_t gnss_epoch_rate_ = 0;
  uint16_t imu_sequence_[8] = {};
  uint32_t imu_next_index_ = 0;
  uint16_t gnss_sequence_ = 0;
  size_t nmea_pos_ = 0;

  std::string control_rx_line_;
  bool in_frame_ = false;
  bool frame_escape_ = false;
  std::vector<uint8_t> frame_rx_;
  std::vector<std::string> history_;

  std::vector<std::pair<std::string, LineHandler>> line_handlers_;
  BytesHandler frame_handler_, data_input_handler_, gnss_input_handler_, gnss_line_writer_;
  std::vector<TickHandler> tick_handlers_;
};

}  // namespace orvex::sim
