// Plugs the simulated RTK module and GNSS receiver into the simulated Sensor
// Board: "BRC," lines on the control line reach the module and its answers
// go back as "BRR,"/"BRD" lines; on the dedicated GNSS line the board frames
// receiver bytes as bridge GNSS-data messages (type 131, session 1) and
// passes raw bridge requests to the module, writing its replies back there.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/gnss_source.h"
#include "sim/rtk_module.h"
#include "sim/sensor_board.hpp"

namespace orvex::sim {

// The board's handlers refer to this object: it must outlive the board's
// thread (stop the board before destroying it).
class RtkBoard {
 public:
  RtkBoard(SimBoard &board, RtkModule &module);

  // Receiver bytes from the board: framed on the GNSS line when the board
  // has one, else as type-3 chunks on the data line.
  void send_gnss(const std::vector<uint8_t> &bytes, uint8_t flags = 0);
  void send_epoch(const GnssSource &source, uint32_t utc_ms_of_day);
  // Lets the receiver run: one epoch of `source` every `period_ms` on the
  // board thread (0 stops it), stamped with the board's UTC time of day.
  void run_receiver(const GnssSource *source, uint32_t period_ms);

  // GNSS-line faults: repeat the next frame, skip a sequence number, or send
  // a corrupted frame before the next one.
  void duplicate_next_frame();
  void skip_next_sequence();
  void corrupt_next_frame();

  uint64_t raw_requests() const;
  uint32_t gnss_frames_sent() const;

 private:
  void send_gnss_line(const uint8_t *data, size_t len, uint8_t flags);
  void gnss_input(const uint8_t *data, size_t len);

  SimBoard &board_;
  RtkModule &module_;
  mutable std::mutex m_;
  std::vector<uint8_t> rx_;
  uint32_t sequence_ = 0;
  uint16_t data_sequence_ = 0;
  bool duplicate_ = false, skip_ = false, corrupt_ = false;
  uint64_t raw_requests_ = 0;
  const GnssSource *receiver_ = nullptr;
  uint32_t receiver_period_ms_ = 0;
  uint64_t next_epoch_ns_ = 0;
  uint32_t frames_ = 0;
};

}  // namespace orvex::sim
