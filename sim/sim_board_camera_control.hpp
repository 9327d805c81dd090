// The simulated Sensor Board's camera-control side: live rows (v3), control
// v4 (rows and gain, live while acquiring and idle while stopped) and the
// source cadence. The board keeps per-camera rows and gain, a live-rows
// generation that every accepted v3 change advances, a v4 control context
// per acquisition, and the cadence rate
// with its epoch; it answers each request line on the control line.
//
// Fault injection (`Faults`) makes it misbehave on purpose: answer late, not
// at all, with a wrong transaction id, with CR LF line ends, with a forced
// status, or switch acquisition off as the request arrives.
//
// The reply encoders are public so that tests can build golden lines and
// change them one field at a time.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/sim_board_profiles.hpp"
#include "sim/sim_camera_exposure.hpp"
#include "sim/sim_trigger_schedule.hpp"

namespace orvex::sim {

class SimBoard;

// A RAW12 5120x3072 camera at 2000 mFPS with the live-control descriptor of
// the given version (3: live rows, 4: rows and gain).
SimCameraProfile sim_profile_raw12_live(uint8_t version, uint8_t variant = '1');

// Appends ",XXXXXXXX" (CRC-32 of `body`, upper-case hex) to the body.
std::string sim_crc_suffixed(std::string_view body);

// Reply lines without line end.
std::string sim_live_context_line(uint32_t id, uint32_t generation, uint8_t mask,
                                  const std::array<uint16_t, 4> &rows);
std::string sim_live_reply_line(uint32_t id, uint32_t generation, unsigned camera, unsigned status,
                                uint32_t rows, uint32_t mark_a, uint32_t mark_b, uint32_t mark_c);
std::string sim_v4_context_line(uint32_t id, uint32_t generation, uint8_t mask,
                                const std::array<uint16_t, 4> &rows, const std::array<uint16_t, 4> &gain);
std::string sim_v4_live_reply_line(uint32_t id, uint32_t generation, unsigned camera, unsigned status,
                                   uint32_t rows, uint32_t gain, uint32_t mark_a, uint32_t mark_b,
                                   uint32_t mark_c);
std::string sim_v4_idle_reply_line(uint32_t id, unsigned camera, unsigned status, uint32_t rows,
                                   uint32_t gain, uint32_t frame_length, uint32_t line_length);
// 'R' -> "CRF1,...", 'A' -> "CAF1,...".
std::string sim_cadence_reply_line(char kind, uint32_t id, uint32_t epoch, unsigned status, unsigned flag,
                                   uint32_t rate, uint32_t switch_mark, uint32_t period, unsigned state);
// Period in board cycles of a cadence rate (25,000,000 at 1000 mFPS).
uint32_t sim_cadence_period(uint32_t rate_mfps);

class SimCameraControl {
 public:
  using Clock = std::chrono::steady_clock;
  using Sender = std::function<void(std::string_view)>;

  struct Faults {
    // Every reply waits this long before it is sent.
    std::chrono::milliseconds reply_delay{0};
    // The next N requests are carried out but get no reply.
    int drop_replies = 0;
    // The next N replies carry the request's id plus one.
    int wrong_id = 0;
    // Replies end in carriage return and line feed.
    bool crlf = false;
    // Non-zero: the status of the next reply (the request is not carried out).
    uint8_t force_status = 0;
    // The next N requests switch acquisition off as they arrive (the request
    // itself is then refused as the board sees it).
    int stop_acquisition = 0;
    // Context replies report only these cameras (0xF: all four).
    uint8_t context_mask = 0xF;
    // Accepted live sets report mark_b = mark_a + 1 (a malformed reply).
    bool bad_marks = false;
    // Frame length of accepted idle replies (4128 is right).
    uint16_t idle_frame_length = 4128;
    // The next N accepted live changes (rows, or rows and gain) are answered
    // and kept as the board's setting, but the camera never takes them: its
    // frames go on at the exposure they had (a sensor write that was lost).
    int unadopted_live = 0;
    // Non-empty: the reply delay and the counted faults above apply only to
    // requests starting with this prefix (such as "CSF1").
    std::string only_prefix;
  };

  // Acquisition state lives in the board's command side; the camera control
  // reads and, for the fault above, changes it through these.
  struct Acquisition {
    std::function<bool()> running;
    std::function<void(bool)> set_running;
  };

  SimCameraControl();
  ~SimCameraControl();
  SimCameraControl(const SimCameraControl &) = delete;
  SimCameraControl &operator=(const SimCameraControl &) = delete;

  void set_sender(Sender sender);
  void set_acquisition(Acquisition acq);
  void set_faults(const Faults &f);
  Faults faults() const;

  // A control line the agent wrote (line feed and any carriage return
  // removed). True when it was one of the camera-control requests.
  bool handle_line(std::string_view line);

  // Drives the cameras' exposure: the board's rows and gain go into the
  // model now, accepted idle sets from the next frame, accepted live sets
  // (live rows and control v4 alike) from two frames after the newest one
  // (the reply's receipt frame counter is then the model's newest frame, and
  // its effective counter that plus two). Without a model the counters are
  // the board's own marks.
  void set_exposure(std::shared_ptr<SimCameraExposure> exposure);

  // Board state.
  void set_rows(unsigned camera, uint16_t rows);
  void set_gain(unsigned camera, uint16_t gain);
  uint16_t rows(unsigned camera) const;
  uint16_t gain(unsigned camera) const;
  // Live rows (v3): advanced by every accepted live change.
  uint32_t generation() const;
  // Control v4: the context of the current acquisition, the same for every
  // live change in it (a new one when acquisition starts again).
  uint32_t context_id() const;
  // The trigger shared with the simulated carrier: an accepted cadence
  // switch takes effect three triggers after the newest one the carrier
  // started, which the reply names as its switch mark and the carrier
  // honours. Without it the mark is a counter of the board's own.
  void set_trigger_schedule(std::shared_ptr<SimTriggerSchedule> schedule);
  void set_cadence_rate(uint32_t rate_mfps);
  uint32_t cadence_rate() const;
  uint32_t cadence_epoch() const;

  // Observations: every request line received, and how many started with a
  // prefix such as "CSF1".
  std::vector<std::string> requests() const;
  size_t count_requests(std::string_view prefix) const;
  std::vector<uint32_t> request_ids(std::string_view prefix) const;
  void clear_log();
  // Blocks until every delayed reply has been sent.
  void flush();

 private:
  void reply_locked(std::string line, uint32_t id);
  // An accepted live change of `camera` to the board's setting: the frame
  // counter its reply reports as received (the sensor takes it two frames
  // later), scheduled in the exposure model unless the change is lost.
  uint32_t schedule_live_locked(unsigned camera);
  void handle_locked(std::string_view line);
  bool running_locked() const;
  void sender_loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Sender sender_;
  Acquisition acq_;
  Faults faults_;
  std::array<uint16_t, 4> rows_{256, 256, 256, 256};
  std::array<uint16_t, 4> gain_{16, 16, 16, 16};
  uint32_t generation_ = 1;
  uint32_t context_id_ = 1;
  bool context_running_ = false;
  uint32_t mark_ = 1;
  uint32_t cadence_rate_ = 2000;
  uint32_t cadence_epoch_ = 1;
  std::shared_ptr<SimCameraExposure> exposure_;
  std::shared_ptr<SimTriggerSchedule> schedule_;
  std::vector<std::string> log_;
  bool faulty_ = false;  // the request being handled is subject to the faults

  struct Pending {
    Clock::time_point due;
    std::string bytes;
  };
  std::deque<Pending> pending_;
  bool sending_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Plugs a camera control into the board: its request lines by prefix, its
// replies on the board's control line, acquisition from the board's state.
// The board keeps only a weak reference: drop the returned pointer before
// the board goes away.
std::shared_ptr<SimCameraControl> sim_plug_camera_control(SimBoard &board);

}  // namespace orvex::sim
