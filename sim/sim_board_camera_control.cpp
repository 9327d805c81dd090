/*
 * Answers the camera exposure and cadence requests that arrive on the simulated board's control
 * line. The board hands each matching line to handle_line, which logs it, settles which injected
 * faults apply, checks length and CRC, updates rows, gain or cadence, and queues a CRC-suffixed
 * reply. A separate thread takes replies from that queue in order and passes them to the sender
 * once they are due. mu_ guards the state both threads share, and is released while the sender or
 * the acquisition stop callback runs. sim_plug_camera_control connects all this to a SimBoard,
 * which must outlive the control object.
 */
#include "sim/sim_board_camera_control.hpp"

#include <algorithm>
#include <cstdio>

#include "orvex/common/crc.hpp"
#include "sim/sensor_board.hpp"

namespace orvex::sim {
namespace {

// A line shorter than the prefix is simply unequal, because substr clamps the length.
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Fixed-width upper-case hex field.
bool hex_field(std::string_view s, size_t at, size_t width, uint32_t *out) {
  // Callers pass fixed offsets without checking the length first, so a short line has to fail
  // here. On failure *out is left untouched.
  if (at + width > s.size()) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    char c = s[at + i];
    int h;
    if (c >= '0' && c <= '9') h = c - '0';
    else if (c >= 'A' && c <= 'F') h = c - 'A' + 10;
    else return false;
    v = v << 4 | static_cast<uint32_t>(h);
  }
  *out = v;
  return true;
}

// A request: exact length, its body's CRC in the suffix.
bool request_ok(std::string_view line, size_t len) {
  // The last nine characters are a comma and eight CRC digits, and the CRC covers what precedes
  // that comma. A 22-character request has its comma at index 13 and a CRC over the first 13
  // characters. The length is compared first, which keeps the index in range.
  if (line.size() != len || line[len - 9] != ',') return false;
  uint32_t crc;
  if (!hex_field(line, len - 8, 8, &crc)) return false;
  return crc == orvex::crc32(line.data(), len - 9);
}

// snprintf returns the length it wanted to write, so the formatted text must stay below 128
// characters. The longest bodies built here take 64 at their nominal field widths.
template <typename... Args>
std::string fmt(const char *f, Args... args) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, f, args...);
  return std::string(buf, n < 0 ? 0 : static_cast<size_t>(n));
}

bool rows_ok(uint32_t r) { return r >= 3 && r <= 4096; }
bool gain_ok(uint32_t g) { return g >= 16 && g <= 900; }

}  // namespace

SimCameraProfile sim_profile_raw12_live(uint8_t version, uint8_t variant) {
  SimCameraProfile p = sim_profile_raw12_fast(variant, true);
  p.version = version;
  p.flags = 0xD3;  // usable, bit 1, current board, 12-bit at 2000 mFPS, extended
  return p;
}

// The CRC excludes the comma that introduces it, the same layout request_ok checks on incoming
// lines.
std::string sim_crc_suffixed(std::string_view body) {
  return std::string(body) + fmt(",%08X", orvex::crc32(body.data(), body.size()));
}

// Masking to four bits keeps the mask field one digit wide, so the later fields stay at their
// fixed offsets.
std::string sim_live_context_line(uint32_t id, uint32_t generation, uint8_t mask,
                                  const std::array<uint16_t, 4> &rows) {
  return sim_crc_suffixed(fmt("CLR3,%08X,%08X,%X,%04X,%04X,%04X,%04X", id, generation, mask & 0xFu,
                              rows[0], rows[1], rows[2], rows[3]));
}

std::string sim_live_reply_line(uint32_t id, uint32_t generation, unsigned camera, unsigned status,
                                uint32_t rows, uint32_t mark_a, uint32_t mark_b, uint32_t mark_c) {
  return sim_crc_suffixed(fmt("CLS3,%08X,%08X,%X,%02X,%04X,%08X,%08X,%08X", id, generation, camera, status,
                              rows, mark_a, mark_b, mark_c));
}

std::string sim_v4_context_line(uint32_t id, uint32_t generation, uint8_t mask,
                                const std::array<uint16_t, 4> &rows, const std::array<uint16_t, 4> &gain) {
  return sim_crc_suffixed(fmt("CLR4,%08X,%08X,%X,%04X,%04X,%04X,%04X,%04X,%04X,%04X,%04X", id, generation,
                              mask & 0xFu, rows[0], rows[1], rows[2], rows[3], gain[0], gain[1], gain[2],
                              gain[3]));
}

std::string sim_v4_live_reply_line(uint32_t id, uint32_t generation, unsigned camera, unsigned status,
                                   uint32_t rows, uint32_t gain, uint32_t mark_a, uint32_t mark_b,
                                   uint32_t mark_c) {
  return sim_crc_suffixed(fmt("CLS4,%08X,%08X,%X,%02X,%04X,%04X,%08X,%08X,%08X", id, generation, camera,
                              status, rows, gain, mark_a, mark_b, mark_c));
}

std::string sim_v4_idle_reply_line(uint32_t id, unsigned camera, unsigned status, uint32_t rows,
                                   uint32_t gain, uint32_t frame_length, uint32_t line_length) {
  return sim_crc_suffixed(fmt("CMS4,%08X,%X,%02X,%04X,%04X,%04X,%04X", id, camera, status, rows, gain,
                              frame_length, line_length));
}

std::string sim_cadence_reply_line(char kind, uint32_t id, uint32_t epoch, unsigned status, unsigned flag,
                                   uint32_t rate, uint32_t switch_mark, uint32_t period, unsigned state) {
  return sim_crc_suffixed(fmt("%s,%08X,%08X,%02X,%X,%04X,%08X,%08X,%02X", kind == 'A' ? "CAF1" : "CRF1", id,
                              epoch, status, flag, rate, switch_mark, period, state));
}

// Rate times period is constant at 25000000000, rounded for 1500: 1000 x 25000000 and 2000 x
// 12500000. A result of 0 marks an unsupported rate, which the CSF1 branch uses to reject a
// request.
uint32_t sim_cadence_period(uint32_t rate_mfps) {
  switch (rate_mfps) {
    case 1000: return 25000000u;
    case 1500: return 16666667u;
    case 2000: return 12500000u;
    default: return 0;
  }
}

// The loop may run before the constructor returns, so thread_ must be declared after every member
// that sender_loop uses.
SimCameraControl::SimCameraControl() : thread_([this] { sender_loop(); }) {}

SimCameraControl::~SimCameraControl() {
  {
    // Setting stop_ under the lock keeps the loop from missing it between its test and its wait.
    // The lock must be released before join, since the loop needs it to wake up and leave. Replies
    // still queued are discarded.
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// The loop copies the sender for each reply, so a send already in progress finishes with the old
// one.
void SimCameraControl::set_sender(Sender sender) {
  std::lock_guard<std::mutex> g(mu_);
  sender_ = std::move(sender);
}

void SimCameraControl::set_acquisition(Acquisition acq) {
  std::lock_guard<std::mutex> g(mu_);
  acq_ = std::move(acq);
}

void SimCameraControl::set_faults(const Faults &f) {
  std::lock_guard<std::mutex> g(mu_);
  faults_ = f;
}

// Counted faults are decremented in place, so this returns what is left of them, not what was set.
SimCameraControl::Faults SimCameraControl::faults() const {
  std::lock_guard<std::mutex> g(mu_);
  return faults_;
}

void SimCameraControl::set_exposure(std::shared_ptr<SimCameraExposure> exposure) {
  std::lock_guard<std::mutex> g(mu_);
  exposure_ = std::move(exposure);
  // A newly attached exposure model starts from the current rows and gain. A null pointer detaches
  // the model and skips the loop.
  for (unsigned c = 0; exposure_ && c < 4; ++c) exposure_->set_now(c, {rows_[c], gain_[c]});
}

// Takes effect at once and leaves generation_ alone. A client still expecting the old rows is
// refused with status 6 by the expected-value check. The value is not range-checked here.
void SimCameraControl::set_rows(unsigned camera, uint16_t rows) {
  std::lock_guard<std::mutex> g(mu_);
  if (camera >= 4) return;
  rows_[camera] = rows;
  if (exposure_) exposure_->set_now(camera, {rows_[camera], gain_[camera]});
}

void SimCameraControl::set_gain(unsigned camera, uint16_t gain) {
  std::lock_guard<std::mutex> g(mu_);
  if (camera >= 4) return;
  gain_[camera] = gain;
  if (exposure_) exposure_->set_now(camera, {rows_[camera], gain_[camera]});
}

uint16_t SimCameraControl::rows(unsigned camera) const {
  std::lock_guard<std::mutex> g(mu_);
  return camera < 4 ? rows_[camera] : 0;
}

uint16_t SimCameraControl::gain(unsigned camera) const {
  std::lock_guard<std::mutex> g(mu_);
  return camera < 4 ? gain_[camera] : 0;
}

uint32_t SimCameraControl::generation() const {
  std::lock_guard<std::mutex> g(mu_);
  return generation_;
}

uint32_t SimCameraControl::context_id() const {
  std::lock_guard<std::mutex> g(mu_);
  return context_id_;
}

void SimCameraControl::set_trigger_schedule(std::shared_ptr<SimTriggerSchedule> schedule) {
  std::lock_guard<std::mutex> g(mu_);
  schedule_ = std::move(schedule);
}

// Changes the rate without a new epoch and without touching the trigger schedule, unlike an
// accepted CSF1 request. An unsupported rate makes later replies carry a period of 0.
void SimCameraControl::set_cadence_rate(uint32_t rate_mfps) {
  std::lock_guard<std::mutex> g(mu_);
  cadence_rate_ = rate_mfps;
}

uint32_t SimCameraControl::cadence_rate() const {
  std::lock_guard<std::mutex> g(mu_);
  return cadence_rate_;
}

uint32_t SimCameraControl::cadence_epoch() const {
  std::lock_guard<std::mutex> g(mu_);
  return cadence_epoch_;
}

std::vector<std::string> SimCameraControl::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

size_t SimCameraControl::count_requests(std::string_view prefix) const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto &l : log_)
    if (starts(l, prefix)) ++n;
  return n;
}

// The log also holds requests that failed their checks, so an id can come from a line that got no
// reply.
std::vector<uint32_t> SimCameraControl::request_ids(std::string_view prefix) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<uint32_t> ids;
  for (const auto &l : log_) {
    uint32_t id;
    if (starts(l, prefix) && hex_field(l, 5, 8, &id)) ids.push_back(id);
  }
  return ids;
}

void SimCameraControl::clear_log() {
  std::lock_guard<std::mutex> g(mu_);
  log_.clear();
}

// Waits out reply delays too. sending_ is needed because a reply leaves the queue before it is
// written. Calling this from the sender callback would never return, as sending_ stays true there.
void SimCameraControl::flush() {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait(g, [this] { return pending_.empty() && !sending_; });
}

// Called with mu_ held, so the callback must not call back into this object. Without a callback
// the board counts as stopped.
bool SimCameraControl::running_locked() const { return acq_.running && acq_.running(); }

// Returns true for any line with one of these prefixes, even a malformed one that gets no reply.
// Lines must come in one at a time, because faulty_ is set under the first lock and read under the
// second.
bool SimCameraControl::handle_line(std::string_view line) {
  static constexpr std::string_view kPrefixes[] = {"CLQ3,", "CLE3,", "CLQ4,", "CLE4,", "CMQ4,",
                                                    "CME4,", "CQF1,", "CSF1,"};
  bool ours = false;
  for (auto p : kPrefixes) ours = ours || starts(line, p);
  if (!ours) return false;
  std::function<void(bool)> stop;
  {
    std::lock_guard<std::mutex> g(mu_);
    log_.emplace_back(line);
    // An empty only_prefix makes every request eligible for faults. The crlf, bad_marks,
    // context_mask and idle_frame_length settings are read without this flag, so only_prefix does
    // not limit them.
    faulty_ = faults_.only_prefix.empty() || starts(line, faults_.only_prefix);
    if (faulty_ && faults_.stop_acquisition > 0) {
      --faults_.stop_acquisition;
      // The stop happens before the request is handled, so this same request already finds the
      // board stopped: a valid CLE4 gets status 1 unless another status is forced.
      stop = acq_.set_running;
    }
  }
  // Outside our lock: the acquisition state belongs to the command side.
  if (stop) stop(false);
  std::lock_guard<std::mutex> g(mu_);
  handle_locked(line);
  return true;
}

void SimCameraControl::reply_locked(std::string line, uint32_t id) {
  // Only the reply is lost; the request has already taken effect. A client repeating a CLE4 that
  // changed the rows, with its old expected values, then gets status 6. Drops are used up before
  // wrong ids.
  if (faulty_ && faults_.drop_replies > 0) {
    --faults_.drop_replies;
    return;
  }
  if (faulty_ && faults_.wrong_id > 0) {
    --faults_.wrong_id;
    // Same reply, another transaction's id.
    std::string body = line.substr(0, line.size() - 9);
    // The id sits at offset 5 in every reply. The CRC is computed again, so the line stays well
    // formed and only its id is off: 0000000A becomes 0000000B.
    body.replace(5, 8, fmt("%08X", id + 1));
    line = sim_crc_suffixed(body);
  }
  line += faults_.crlf ? "\r\n" : "\n";
  // The queue is not sorted by due time, so a reply without delay still waits behind a delayed one
  // ahead of it.
  pending_.push_back({Clock::now() + (faulty_ ? faults_.reply_delay : std::chrono::milliseconds(0)), std::move(line)});
  // flush waits on the same condition variable, so waking just one waiter could miss the sender
  // thread.
  cv_.notify_all();
}

// Returns the first mark of a live change. The caller must already have stored the new rows and
// gain, since they are read from rows_ and gain_ here.
uint32_t SimCameraControl::schedule_live_locked(unsigned camera) {
  // Starting again at 1 leaves room for a + 2 without overflow and keeps 0 out of the marks.
  if (mark_ > 0xFFFFFFF0u) mark_ = 1;
  uint32_t a = mark_;
  mark_ += 3;
  if (!exposure_) return a;
  // Received while the newest frame is exposing; the sensor takes it two
  // frames later.
  a = std::max<uint32_t>(exposure_->current_frame(), 1);  // a reply's marks start at 1
  // The reply still reports success and rows_ and gain_ keep the new values, but the exposure
  // model never receives them.
  if (faulty_ && faults_.unadopted_live > 0) {
    --faults_.unadopted_live;
    return a;
  }
  // With current frame 40 the change is scheduled for frame 42, and the reply carries marks 40, 42
  // and 42.
  exposure_->schedule(camera, {rows_[camera], gain_[camera]}, a + 2);
  return a;
}

void SimCameraControl::handle_locked(std::string_view line) {
  // Sampled once, so the whole request is judged against one acquisition state.
  const bool running = running_locked();
  // Each acquisition the board starts is a new control context.
  if (running && !context_running_) ++context_id_;
  context_running_ = running;
  uint8_t forced = 0;
  if (faulty_) {
    // A forced status serves one eligible request and is cleared even if that request turns out
    // malformed or, like CLQ3 and CLQ4, does not use it.
    forced = faults_.force_status;
    faults_.force_status = 0;
  }
  uint32_t id = 0, gen = 0, cam = 0, er = 0, r = 0, eg = 0, gn = 0, epoch = 0, rate = 0;

  if (starts(line, "CLQ3,") || starts(line, "CLQ4,")) {
    // A malformed request or an id of 0 gets no reply at all, so the client sees a timeout rather
    // than a status.
    if (!request_ok(line, 22) || !hex_field(line, 5, 8, &id) || id == 0) return;
    // A board that is not acquiring reports no camera.
    uint8_t mask = running ? faults_.context_mask & 0xF : 0;
    // CLQ3 reports generation_, which moves with each accepted CLE3. CLQ4 reports the
    // acquisition's context id, or 0 when no camera is in the mask.
    if (line[3] == '3')
      reply_locked(sim_live_context_line(id, generation_, mask, rows_), id);
    else
      reply_locked(sim_v4_context_line(id, mask ? context_id_ : 0, mask, rows_, gain_), id);
    return;
  }

  if (starts(line, "CLE3,")) {
    if (!request_ok(line, 43) || !hex_field(line, 5, 8, &id) || !hex_field(line, 14, 8, &gen) ||
        !hex_field(line, 23, 1, &cam) || !hex_field(line, 25, 4, &er) || !hex_field(line, 30, 4, &r) ||
        id == 0 || cam > 3 || !rows_ok(r))
      return;
    // The first status that applies wins: forced, then 1 for a stopped board, then 6 for stale
    // expectations. A refusal changes nothing and returns zeros for rows and marks.
    unsigned status = forced;
    if (!status && !running) status = 1;
    if (!status && (gen != generation_ || er != rows_[cam])) status = 6;
    if (status) {
      reply_locked(sim_live_reply_line(id, gen, cam, status, 0, 0, 0, 0), id);
      return;
    }
    rows_[cam] = static_cast<uint16_t>(r);
    // Makes the client's generation stale: after a success with generation 5, the next CLE3 must
    // carry 6.
    ++generation_;
    const uint32_t a = schedule_live_locked(cam);
    // A good reply puts the second and third marks two after the first, matching the frame
    // scheduled above. bad_marks shortens that distance to one.
    const uint32_t b = faults_.bad_marks ? a + 1 : a + 2;
    reply_locked(sim_live_reply_line(id, gen, cam, 0, r, a, b, b), id);
    return;
  }

  if (starts(line, "CLE4,")) {
    if (!request_ok(line, 53) || !hex_field(line, 5, 8, &id) || !hex_field(line, 14, 8, &gen) ||
        !hex_field(line, 23, 1, &cam) || !hex_field(line, 25, 4, &er) || !hex_field(line, 30, 4, &r) ||
        !hex_field(line, 35, 4, &eg) || !hex_field(line, 40, 4, &gn) || id == 0 || cam > 3 || !rows_ok(r) ||
        !gain_ok(gn))
      return;
    unsigned status = forced;
    if (!status && !running) status = 1;
    // The context id does not change on success, so several CLE4 requests can follow each other in
    // one acquisition. The expected rows and gain are what catch a concurrent change.
    if (!status && (gen != context_id_ || er != rows_[cam] || eg != gain_[cam])) status = 6;
    if (status) {
      reply_locked(sim_v4_live_reply_line(id, gen, cam, status, 0, 0, 0, 0, 0), id);
      return;
    }
    rows_[cam] = static_cast<uint16_t>(r);
    gain_[cam] = static_cast<uint16_t>(gn);
    const uint32_t a = schedule_live_locked(cam);
    const uint32_t b = faults_.bad_marks ? a + 1 : a + 2;
    reply_locked(sim_v4_live_reply_line(id, gen, cam, 0, r, gn, a, b, b), id);
    return;
  }

  // Both requests have the same layout. CMQ4 must also carry valid hex in the rows and gain
  // fields, although their values are ignored.
  if (starts(line, "CMQ4,") || starts(line, "CME4,")) {
    if (!request_ok(line, 34) || !hex_field(line, 5, 8, &id) || !hex_field(line, 14, 1, &cam) ||
        !hex_field(line, 16, 4, &r) || !hex_field(line, 21, 4, &gn) || id == 0 || cam > 3)
      return;
    const bool set = line[2] == 'E';
    unsigned status = forced;
    if (!status && running) status = 1;  // idle staging only while stopped
    // Out-of-range values are answered with status 3 here, while the live requests drop them
    // without a reply.
    if (!status && set && (!rows_ok(r) || !gain_ok(gn))) status = 3;
    if (status) {
      reply_locked(sim_v4_idle_reply_line(id, cam, status, 0, 0, 0, 0), id);
      return;
    }
    if (set) {
      rows_[cam] = static_cast<uint16_t>(r);
      gain_[cam] = static_cast<uint16_t>(gn);
      // The board is stopped, so the values apply at once instead of being scheduled for a later
      // frame.
      if (exposure_) exposure_->set_now(cam, {rows_[cam], gain_[cam]});
    }
    reply_locked(sim_v4_idle_reply_line(id, cam, 0, rows_[cam], gain_[cam], faults_.idle_frame_length, 7800), id);
    return;
  }

  if (starts(line, "CQF1,")) {
    if (!request_ok(line, 22) || !hex_field(line, 5, 8, &id) || id == 0) return;
    uint32_t period = sim_cadence_period(cadence_rate_);
    // Any forced status is reported as 4, the same answer a stopped board gives.
    if (forced || !running)
      reply_locked(sim_cadence_reply_line('R', id, cadence_epoch_, 4, 0, cadence_rate_, 0, period, 0), id);
    else
      reply_locked(sim_cadence_reply_line('R', id, cadence_epoch_, 0, 0, cadence_rate_, 0, period, 7), id);
    return;
  }

  if (starts(line, "CSF1,")) {
    if (!request_ok(line, 36) || !hex_field(line, 5, 8, &id) || !hex_field(line, 14, 8, &epoch) ||
        !hex_field(line, 23, 4, &rate) || id == 0 || sim_cadence_period(rate) == 0)
      return;
    // Comes before the forced status, so a stopped board answers 4 whatever was forced.
    if (!running) {
      reply_locked(sim_cadence_reply_line('A', id, cadence_epoch_, 4, 0, cadence_rate_, 0,
                                          sim_cadence_period(cadence_rate_), 0),
                   id);
      return;
    }
    unsigned status = forced;
    // The reply carries the current epoch and rate, so a refused client can try again with the
    // right epoch.
    if (!status && epoch != cadence_epoch_) status = 1;  // compare failed
    if (status) {
      reply_locked(sim_cadence_reply_line('A', id, cadence_epoch_, status, 0, cadence_rate_, 0,
                                          sim_cadence_period(cadence_rate_), 7),
                   id);
      return;
    }
    cadence_rate_ = rate;
    // Skips 0 and 0xFFFFFFFF: after 0xFFFFFFFE the epoch returns to 1. Setting the rate already in
    // use still advances it.
    if (++cadence_epoch_ >= 0xFFFFFFFFu) cadence_epoch_ = 1;
    if (mark_ > 0xFFFFFFF0u) mark_ = 1;
    uint32_t m = mark_++;
    if (schedule_) {
      // With a schedule the switch mark is a real trigger number three past the newest: 103 when
      // the newest is 100. It replaces the counter's mark.
      m = schedule_->newest() + 3;
      schedule_->schedule(m, rate);
    }
    reply_locked(sim_cadence_reply_line('A', id, cadence_epoch_, 0, 1, cadence_rate_, m,
                                        sim_cadence_period(cadence_rate_), 7),
                 id);
    return;
  }
}

void SimCameraControl::sender_loop() {
  std::unique_lock<std::mutex> g(mu_);
  // Each wait returns to the top, so stop_, the front reply and its due time are checked again
  // after every wake-up.
  while (!stop_) {
    if (pending_.empty()) {
      cv_.wait(g);
      continue;
    }
    auto due = pending_.front().due;
    if (Clock::now() < due) {
      cv_.wait_until(g, due);
      continue;
    }
    std::string bytes = std::move(pending_.front().bytes);
    pending_.pop_front();
    Sender s = sender_;
    // Set before unlocking, so flush cannot see an empty queue while this reply is still
    // unwritten. The lock is released because the sender may block on the line, and requests must
    // still be accepted meanwhile.
    sending_ = true;
    g.unlock();
    if (s) s(bytes);
    g.lock();
    sending_ = false;
    cv_.notify_all();
  }
}

std::shared_ptr<SimCameraControl> sim_plug_camera_control(SimBoard &board) {
  auto control = std::make_shared<SimCameraControl>();
  control->set_sender([&board](std::string_view bytes) { board.send_control_bytes(bytes.data(), bytes.size()); });
  SimCameraControl::Acquisition acq;
  acq.running = [&board] { return board.state().acquisition_running; };
  acq.set_running = [&board](bool on) { board.modify([on](SensorBoardState &s) { s.acquisition_running = on; }); };
  control->set_acquisition(std::move(acq));
  // The handlers hold a weak pointer so the board does not keep the control object alive. Once it
  // is gone they return false.
  std::weak_ptr<SimCameraControl> weak = control;
  // This list has to match kPrefixes in handle_line: a prefix added only here is turned away
  // there, and one added only there gets no handler on the board.
  for (const char *prefix : {"CLQ3,", "CLE3,", "CLQ4,", "CLE4,", "CMQ4,", "CME4,", "CQF1,", "CSF1,"}) {
    board.add_line_handler(prefix, [weak](SimBoard &, std::string_view line) {
      auto c = weak.lock();
      return c && c->handle_line(line);
    });
  }
  return control;
}

}  // namespace orvex::sim
