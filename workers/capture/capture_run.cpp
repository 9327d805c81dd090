/*
 * Runs one capture from device start to shutdown: a polling loop drains the client's IMU, frame
 * set and raw frame queues, lets a gate fix the common start time, and passes the data to the
 * preview and the active recording. Commands arrive as lines on stdin, while status and replies
 * leave as JSON lines on stdout. counts_ covers the whole run and the session's counts one
 * recording. Only a CONFIG query runs on a second thread, sharing the client with the loop. Errors
 * of a recording end that recording; others end the run through shutdown().
 */
#include "capture_run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "capture_control/preview.hpp"
#include "capture_control/startup_gate.hpp"
#include "counts.hpp"
#include "orvex/client.hpp"
#include "orvex/error.hpp"
#include "orvex/events.hpp"
#include "recording_session.hpp"
#include "worker/worker_queries.hpp"

namespace orvex::capture_worker {

namespace {

// Cleared by a signal or by the end of stdin and never set back, so it ends any later run in the
// same process too. Its type is one that a signal handler may write.
volatile std::sig_atomic_t running = 1;

extern "C" void interrupt(int) { running = 0; }

// Room demanded on top of the reserve before a recording starts, 67108864 bytes.
constexpr uint64_t k64MiB = 64ull << 20;
constexpr uint64_t kStallUs = 10000000;

using Clock = std::chrono::steady_clock;

// The digit check comes first because std::stoull accepts a sign and would turn "-1" into
// 18446744073709551615. Errors carry `what` as their text.
uint64_t parseUnsigned(const std::string &text, const char *what) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) throw std::invalid_argument(what);
  try {
    return std::stoull(text);
  } catch (const std::out_of_range &) {
    throw std::out_of_range(what);
  }
}

// std::stoi stops at the first character it cannot use, so "12x" gives 12 with 2 of 3 characters
// used and is refused. Signs are accepted; start() checks the ranges.
int parseInt(const std::string &text) {
  size_t used = 0;
  const int value = std::stoi(text, &used);
  if (used != text.size()) throw std::invalid_argument("stoi");
  return value;
}

// The gate's readiness mask for the current time: a sensor counts while its
// run is long enough and its last sample is no older than the host limit.
uint32_t readyMask(const StartupGate &gate, uint64_t elapsed_us) {
  uint32_t mask = 0;
  for (uint32_t i = 0; i < gate.imu_count && i < 2; ++i) {
    const auto &s = gate.sensors[i];
    // The order of the timestamps is tested before the subtraction, since an unsigned difference
    // would wrap to a huge span. The same holds for the freshness test.
    const bool long_enough = s.run_length >= StartupGate::kReadyRun && s.last_timestamp >= s.run_start &&
                             s.last_timestamp - s.run_start >= StartupGate::kReadySpanUs;
    const bool fresh = elapsed_us >= s.last_elapsed && elapsed_us - s.last_elapsed <= StartupGate::kMaxHostStepUs;
    // Bit i stands for sensor i: 3 means both are ready, 2 only the second.
    if (long_enough && fresh) mask |= 1u << i;
  }
  return mask;
}

// The start-up fields of the counts, from the gate at `elapsed_us`.
void publishStartup(const StartupGate &gate, uint64_t elapsed_us, Counts &counts) {
  counts.startup_ready = gate.synchronized;
  counts.startup_ready_mask = readyMask(gate, elapsed_us);
  counts.recording_start_us = gate.start_us;
  // Follows the clock until the gate synchronizes, then stays at the host time of that moment.
  counts.startup_elapsed_us = gate.synchronized ? gate.start_host_us : elapsed_us;
  counts.startup_imu0_backwards = gate.backwards[0];
  counts.startup_imu1_backwards = gate.backwards[1];
  counts.startup_imu0_resets = gate.resets[0];
  counts.startup_imu1_resets = gate.resets[1];
}

// Flushed line by line, because stdout on a pipe is otherwise held back until its buffer fills.
void writeLine(const std::string &line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// State of one capture. Apart from the query thread's use of client_, everything here belongs to
// the thread that calls execute().
class Run {
 public:
  explicit Run(const std::vector<std::string> &args) : args_(args) {}
  int execute();

 private:
  // Microseconds on the steady clock since execute() set start_; the gate and the session are
  // given times on this base.
  uint64_t elapsed() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count());
  }
  // Besides the gate, one counted item of any selected stream is enough.
  bool captureReady() const {
    if (!gate_.synchronized) return false;
    return counts_.frame_sets != 0 || counts_.imu0 != 0 || (imu_count_ == 2 && counts_.imu1 != 0) ||
           (lidar_ != 0 && counts_.lidar_batches != 0);
  }
  void status(const std::string &state);
  void start();
  bool turn();
  void statusTick();
  void pollCommands();
  void handleLine(const std::string &line);
  void onRecord(const std::string &command, const std::string &name);
  void onConfig(uint64_t id, std::vector<std::string> arguments);
  void reportConfig(bool wait);
  void handleImu(const roziraz::ImuSample &sample);
  void handleFrameSet(roziraz::FrameSet &&set);
  void handleFrame(Frame &&frame);
  void handOver();
  void shutdown();

  std::vector<std::string> args_;
  roziraz::Client client_;
  Counts counts_;
  std::optional<Preview> preview_;
  std::optional<RecordingSession> session_;
  StartupGate gate_{};
  Clock::time_point start_;
  std::string error_;
  bool failed_ = false;
  int lidar_ = 0;
  uint32_t imu_count_ = 1;
  // Bytes to be left free on the recording file system.
  uint64_t reserve_ = 0;
  std::filesystem::path root_;
  // Holds an unfinished command line until a later read completes it.
  std::string line_buffer_;
  // CONFIG numbers its commands separately from START and STOP, so CONFIG 5 and START 5 are both
  // carried out.
  uint64_t last_config_id_ = 0;
  uint64_t last_record_id_ = 0;
  std::optional<std::future<std::string>> pending_;
  uint64_t pending_id_ = 0;
  // This flag and the next tell shutdown() what was started and must be stopped.
  bool capture_started_ = false;
  bool lidar_started_ = false;
  Clock::time_point next_status_{};
  Clock::time_point camera_timer_{};
  std::array<Clock::time_point, 2> imu_timer_{};
  Clock::time_point lidar_timer_{};
  // Timestamp of the last sample chosen for the preview, per sensor.
  std::array<std::optional<uint64_t>, 2> preview_imu_us_{};
};

// Also called when start() failed before creating the session; the line then says that nothing is
// being recorded.
void Run::status(const std::string &state) {
  const uint64_t now = elapsed();
  std::string line = "{\"state\":" + quote(state) + ",\"elapsed_s\":" + formatG6(static_cast<double>(now) / 1e6) +
                     ',' + counts_.json() + ',';
  line += session_ ? session_->json(now) : std::string("\"recording\":false");
  line += ",\"record_command_id\":" + std::to_string(last_record_id_) + ",\"error\":" + quote(error_) + '}';
  writeLine(line);
}

// Expects at least five arguments: socket, recording directory or "-", LiDAR model (0 for none),
// reserve in bytes and number of IMUs. The frame rate is read only when there are exactly six,
// else it is 10.
void Run::start() {
  const std::string &socket = args_[0];
  lidar_ = parseInt(args_[2]);
  reserve_ = parseUnsigned(args_[3], "stoull");
  const int imu = parseInt(args_[4]);
  const int fps = args_.size() == 6 ? parseInt(args_[5]) : 10;
  if (lidar_ < 0 || lidar_ > 3 || imu < 1 || imu > 2 || fps < 1 || fps > 30) {
    throw std::runtime_error("invalid capture configuration");
  }
  imu_count_ = static_cast<uint32_t>(imu);
  counts_.camera_fps = static_cast<uint32_t>(fps);
  session_.emplace();
  session_->gnss_socket = (std::filesystem::path(socket).parent_path() / "control.sock").string();
  session_->imu_sensor_count = imu_count_;
  session_->lidar = lidar_ != 0;
  session_->lidar_imu = lidar_ != 3;
  const char *root = std::getenv("ORVEX_WEB_RECORD_ROOT");
  root_ = root != nullptr ? root : "";
  // Without a root no commands are read and stdin stays as it is. With one, reads must not block,
  // or a quiet pipe would halt the capture loop.
  if (!root_.empty()) {
    const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    if (flags < 0 || ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) {
      throw std::runtime_error("cannot configure recording command pipe");
    }
  }
  if (args_[1] != "-") {
    const std::filesystem::path dir(args_[1]);
    // Space is measured on the parent, since the directory itself may not exist yet. A bare name
    // such as "run1" has an empty parent and uses the current directory.
    const std::filesystem::path parent = dir.parent_path().empty() ? std::filesystem::path(".") : dir.parent_path();
    if (freeBytes(parent.string()) < reserve_ + k64MiB) {
      throw std::runtime_error("insufficient recording space (reserve + 64 MiB required)");
    }
    // Started before the device is opened, so this recording also receives the samples of the
    // start-up phase.
    session_->start(dir, elapsed(), counts_);
  }
  status("starting");
  roziraz::ClientOptions options;
  options.socket_path = socket;
  options.command_timeout_ms = 10000;
  options.imu_queue_capacity = 16384;
  options.frame_set_queue_capacity = 16;
  options.raw_queue_frames = 2048;
  options.raw_queue_bytes = 33554432;
  options.queue_stream_frames = false;
  client_.openDevice(options);
  client_.setKeepaliveEnabled(true, 1000);
  // A signal that came while the device was being opened ends the run here, before capture starts.
  if (running == 0) throw std::runtime_error("start cancelled");
  roziraz::CaptureConfiguration configuration;
  configuration.camera_fps = counts_.camera_fps;
  configuration.imu_rate_hz = 800;
  configuration.imu_sensor_count = imu_count_;
  client_.startCapture(configuration);
  // Set only after startCapture() has returned, so shutdown() does not stop a capture that failed
  // to start.
  capture_started_ = true;
  gate_ = StartupGate{};
  gate_.imu_count = imu_count_;
  if (lidar_ != 0 && running != 0) {
    client_.startLidar(static_cast<LidarModel>(lidar_));
    lidar_started_ = true;
  }
  const auto now = Clock::now();
  // Stall times count from here rather than from the clock's epoch, which would raise warnings at
  // once. The first turn prints a status because it is already due.
  next_status_ = camera_timer_ = lidar_timer_ = now;
  imu_timer_ = {now, now};
}

// The gate and the counters sort each sample into "startup", "recording" or "rejected". An active
// recording gets the sample with that tag, unless it is tagged "recording" and is older than the
// recording's start time.
void Run::handleImu(const roziraz::ImuSample &sample) {
  const uint64_t now = elapsed();
  const bool accepted = gate_.imu(sample.sensor_id, sample.timestamp_us, sample.sample_id, sample.flags, now);
  std::string tag;
  if (accepted) {
    try {
      counts_.sample(sample);
      tag = "recording";
      if (preview_ && preview_->active()) {
        auto &last = preview_imu_us_[sample.sensor_id];
        // Thins the preview to one sample per 20 ms and sensor. After 100000, a sample at 119999
        // is skipped and one at 120000 taken; one at 90000 is also taken, so a clock that jumps
        // back does not silence the preview.
        if (!last || sample.timestamp_us < *last || sample.timestamp_us >= *last + 20000) {
          last = sample.timestamp_us;
          // Keeps the list bounded between flushes; further samples are left out of the preview
          // but still recorded.
          if (preview_->imu.size() < 32) {
            ImuSample converted;
            converted.sensor_id = sample.sensor_id;
            converted.format = sample.format;
            converted.flags = sample.flags;
            converted.flag0 = (sample.flags & 0x01) != 0;
            converted.flag1 = (sample.flags & 0x02) != 0;
            converted.flag2 = (sample.flags & 0x04) != 0;
            converted.flag7 = (sample.flags & 0x80) != 0;
            converted.sample_id = sample.sample_id;
            converted.timestamp_us = sample.timestamp_us;
            converted.accel_mg = sample.accel_mg;
            converted.gyro_mdps = sample.gyro_mdps;
            converted.temperature_milli_c = sample.temperature_milli_c;
            preview_->imu.push_back(converted);
          }
        }
      }
    } catch (const std::runtime_error &) {
      ++counts_.rejected_imu_samples;
      tag = "rejected";
    }
  } else {
    ++(sample.sensor_id == 0 ? counts_.startup_imu0 : counts_.startup_imu1);
    tag = "startup";
  }
  // Rejected samples do not count as life, so a sensor that sends nothing else is reported as
  // stalled. The mask keeps the index within the two timers.
  if (tag != "rejected") imu_timer_[sample.sensor_id & 1] = Clock::now();
  // Start-up fields follow every sample.
  publishStartup(gate_, now, counts_);
  if (session_->active) {
    RecordingSession &s = *session_;
    if (!(tag == "recording" && sample.timestamp_us < s.counts.recording_start_us)) {
      try {
        // Counted before the hand-over, so the counts queued with the sample include it.
        if (tag == "recording") s.counts.sample(sample);
        else if (tag == "startup") ++(sample.sensor_id == 0 ? s.counts.startup_imu0 : s.counts.startup_imu1);
        else ++s.counts.rejected_imu_samples;
        s.recorder()->imu(sample, s.counts, now - s.start_elapsed_us, tag);
      } catch (const std::exception &e) {
        // A failed recording is noted in the session while capture continues.
        s.fail(now, e.what());
      }
    }
  }
  handOver();
}

void Run::handleFrameSet(roziraz::FrameSet &&set) {
  const uint64_t now = elapsed();
  // Less than one microsecond would become 0 after the division below; such a set is counted as
  // start-up and not used.
  if (set.trigger_time_ns < 1000) {
    ++counts_.startup_camera_frames;
    camera_timer_ = Clock::now();
    return;
  }
  const uint64_t t = set.trigger_time_ns / 1000;
  // When no other stream has opened the gate yet, this frame set does, and its trigger time
  // becomes the common start.
  if (!gate_.synchronized) {
    gate_.synchronized = true;
    gate_.start_us = t;
    gate_.start_host_us = now;
  } else if (!gate_.camera_started && t < gate_.start_us) {
    ++counts_.startup_camera_frames;
    camera_timer_ = Clock::now();
    return;
  }
  gate_.camera_started = true;
  try {
    counts_.camera(set);
  } catch (const std::runtime_error &e) {
    // A refused set reaches neither preview nor recording, and the camera timer is not renewed.
    counts_.warning = e.what();
    return;
  }
  camera_timer_ = Clock::now();
  // The preview must see the set before it is moved into the session.
  if (preview_) preview_->camera(set);
  try {
    session_->camera(std::move(set));
  } catch (const std::exception &e) {
    session_->fail(now, e.what());
  }
}

void Run::handleFrame(Frame &&frame) {
  const uint64_t now = elapsed();
  uint64_t batch_points = 0;
  bool counted_batch = false;
  if (frame.type == FrameType::ERROR) {
    // The frame is still counted and recorded as an event below.
    counts_.warning = "Agent reported a sensor/stream error; see Agent journal";
  } else if (frame.type == FrameType::LIDAR_POINTS) {
    // An exception from the parser is not caught here and ends the run.
    const LidarPointBatch batch = parseLidarPointBatch(frame);
    lidar_timer_ = Clock::now();
    // Only a synchronized batch with a nonzero timestamp may open the gate or be counted.
    if (batch.time_synchronized && batch.timestamp != 0) {
      bool count = true;
      if (!gate_.synchronized) {
        gate_.synchronized = true;
        gate_.start_us = batch.timestamp;
        gate_.start_host_us = now;
      } else if (batch.timestamp < gate_.start_us) {
        // An early batch is left out of the point counts and the preview, but its frame is still
        // recorded as an event.
        count = false;
      }
      if (count) {
        ++counts_.lidar_batches;
        counts_.lidar_points += batch.points.size();
        batch_points = batch.points.size();
        counted_batch = true;
        if (preview_) preview_->lidar(batch);
      }
    }
  }
  // Until the gate has a start time, raw frames are counted but not recorded.
  if (!gate_.synchronized) {
    ++counts_.startup_events;
    return;
  }
  ++counts_.events;
  if (session_->active) {
    RecordingSession &s = *session_;
    ++s.counts.events;
    if (counted_batch) {
      ++s.counts.lidar_batches;
      s.counts.lidar_points += batch_points;
    }
    try {
      // Comes after the counters, because the event takes a copy of them and the frame is moved
      // away.
      s.recorder()->event(std::move(frame), now - s.start_elapsed_us, s.counts);
    } catch (const std::exception &e) {
      s.fail(now, e.what());
    }
  }
}

// Copies run-wide values into the active recording's counts. The start-up fields are copied until
// the gate is ready and then stay fixed.
void Run::handOver() {
  RecordingSession &s = *session_;
  if (!s.active) return;
  // The client's drop count covers its whole life: 120 with a baseline of 100 gives this recording
  // 20. A count below the baseline gives 0 instead of wrapping.
  s.counts.raw_drops = counts_.raw_drops > s.raw_drops_baseline ? counts_.raw_drops - s.raw_drops_baseline : 0;
  if (s.startup_pending) {
    s.counts.recording_start_us = gate_.start_us;
    s.counts.startup_ready = counts_.startup_ready;
    s.counts.startup_ready_mask = counts_.startup_ready_mask;
    // Made relative to the recording's start; 0 when the gate was ready before the recording
    // began.
    s.counts.startup_elapsed_us =
        counts_.startup_elapsed_us > s.start_elapsed_us ? counts_.startup_elapsed_us - s.start_elapsed_us : 0;
    if (counts_.startup_ready) s.startup_pending = false;
  }
}

void Run::pollCommands() {
  if (root_.empty()) return;
  char buffer[1024];
  const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
  // The other end closed the pipe, which ends the run normally, as a signal does.
  if (got == 0) {
    running = 0;
    return;
  }
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    throw std::runtime_error("recording command pipe failed");
  }
  line_buffer_.append(buffer, static_cast<size_t>(got));
  // Limits what a sender can pile up without a newline; exceeding it ends the run.
  if (line_buffer_.size() > 4096) throw std::runtime_error("oversized recording command");
  size_t newline;
  while ((newline = line_buffer_.find('\n')) != std::string::npos) {
    const std::string line = line_buffer_.substr(0, newline);
    line_buffer_.erase(0, newline + 1);
    handleLine(line);
  }
}

// A malformed line throws and ends the run. A repeated or older id is ignored, so a command may be
// sent twice without running twice.
void Run::handleLine(const std::string &line) {
  std::istringstream words(line);
  std::string command, id_text;
  words >> command >> id_text;
  if (id_text.empty() || id_text.find_first_not_of("0123456789") != std::string::npos) {
    throw std::runtime_error("invalid recording command id");
  }
  const uint64_t id = parseUnsigned(id_text, "stoull");
  if (command == "CONFIG") {
    std::vector<std::string> arguments;
    for (std::string word; words >> word;) arguments.push_back(word);
    if (id == 0 || arguments.empty() || arguments.size() > 5) throw std::runtime_error("invalid camera command envelope");
    if (id <= last_config_id_) return;
    last_config_id_ = id;
    onConfig(id, std::move(arguments));
    return;
  }
  std::string name, extra;
  if (command == "START") words >> name;
  // The name has no slash or dot, so root_ / name is always a direct child of root_.
  static const std::regex kName("capture-[A-Za-z0-9_-]{1,120}");
  // For STOP no name was read, so a further word lands in extra and the command is refused.
  if ((command != "START" && command != "STOP") || (words >> extra) ||
      (command == "START" && !std::regex_match(name, kName))) {
    throw std::runtime_error("invalid recording command");
  }
  if (id <= last_record_id_) return;
  // Noted before the command runs, so a failed command is not repeated by a resend and the status
  // below already names it.
  last_record_id_ = id;
  try {
    onRecord(command, name);
  } catch (const std::exception &e) {
    session_->fail(elapsed(), e.what());
  }
  status(captureReady() ? "capturing" : "synchronizing");
}

void Run::onRecord(const std::string &command, const std::string &name) {
  if (command == "STOP") {
    session_->stop(elapsed());
    return;
  }
  // Thrown to handleLine(), which records it as a failure of the session while capture goes on.
  if (!captureReady()) throw std::runtime_error("wait for all selected sensor streams before recording");
  if (session_->hasRecorder()) {
    // A second START must not end the recording that runs: refuse it here,
    // before the session would turn the refusal into that recording's failure.
    std::cerr << "orvex-web-capture: START refused: recording or saving already active\n";
    return;
  }
  if (freeBytes(root_.string()) < reserve_ + k64MiB) {
    throw std::runtime_error("insufficient recording space (reserve + 64 MiB required)");
  }
  session_->start(root_ / name, elapsed(), counts_);
}

// The query runs on its own thread so that the streams are still drained meanwhile. One query at a
// time is allowed; another gets an error reply at once under its own id.
void Run::onConfig(uint64_t id, std::vector<std::string> arguments) {
  if (captureReady() && !pending_) {
    pending_id_ = id;
    pending_ = std::async(std::launch::async, [this, arguments = std::move(arguments)] {
      return orvex_web::web::workerQuery(client_, arguments);
    });
    return;
  }
  writeLine("{\"kind\":\"camera-settings\",\"id\":" + std::to_string(id) +
            ",\"reply\":{\"error\":\"Capture not ready or camera command pending\",\"write_attempted\":false}}");
}

// With wait false it returns at once while the query is running; shutdown() passes true to block
// until the query ends.
void Run::reportConfig(bool wait) {
  if (!pending_) return;
  if (!wait && pending_->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  auto task = std::move(*pending_);
  // Cleared before get(), which may rethrow the query's exception; shutdown() then finds nothing
  // pending.
  pending_.reset();
  const std::string reply = task.get();
  // The reply is inserted unquoted, so the query must return JSON text.
  writeLine("{\"kind\":\"camera-settings\",\"id\":" + std::to_string(pending_id_) + ",\"reply\":" + reply + '}');
}

void Run::statusTick() {
  const uint64_t now = elapsed();
  publishStartup(gate_, now, counts_);
  session_->tick(now, reserve_, true);
  const auto clock = Clock::now();
  auto stale = [&clock](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(clock - t).count() > static_cast<int64_t>(kStallUs);
  };
  // The first match wins, so a stalled camera hides a stalled IMU. Each tick sets or clears the
  // warning anew, which also replaces those set while handling frames.
  if (stale(camera_timer_)) counts_.warning = "Camera stream has no data for 10 seconds";
  else if (stale(imu_timer_[0])) counts_.warning = "IMU0 stream has no data for 10 seconds";
  else if (imu_count_ == 2 && stale(imu_timer_[1])) counts_.warning = "IMU1 stream has no data for 10 seconds";
  else if (lidar_ == 3 && stale(lidar_timer_))
    counts_.warning = "XT32 has no valid points for 10 seconds; check target IP, UDP port and Ethernet link";
  else if ((lidar_ == 1 || lidar_ == 2) && stale(lidar_timer_))
    counts_.warning = "LiDAR stream has no data for 10 seconds; check target IP and Ethernet link";
  else if (counts_.camera_mask == 15) counts_.warning.clear();
  else
    counts_.warning = "Missing camera slots (present mask=" + std::to_string(counts_.camera_mask) +
                      "); other streams continue";
  status(captureReady() ? "capturing" : "synchronizing");
}

// One round over commands and queues. Each queue is read without waiting and up to a limit, so a
// busy stream cannot keep the others, the commands or the status from their turn. The result tells
// execute() whether it may sleep.
bool Run::turn() {
  reportConfig(false);
  session_->tick(elapsed(), reserve_, false);
  pollCommands();
  bool took = false;
  for (int n = 0; n < 512; ++n) {
    auto sample = client_.readImu(0);
    if (!sample) break;
    took = true;
    handleImu(*sample);
  }
  for (int n = 0; n < 8; ++n) {
    auto set = client_.readFrameSet(0);
    if (!set) break;
    took = true;
    handleFrameSet(std::move(*set));
  }
  for (int n = 0; n < 256; ++n) {
    Frame frame;
    try {
      frame = client_.readFrame(0);
    } catch (const roziraz::Error &e) {
      // An empty queue shows up here as a timeout error rather than an empty result; other errors
      // end the run.
      if (e.code() == roziraz::ErrorCode::timeout) break;
      throw;
    }
    took = true;
    handleFrame(std::move(frame));
  }
  // Read after the queues are drained and before handOver(), which derives the recording's own
  // drops from it.
  counts_.raw_drops = client_.droppedRawFrames();
  handOver();
  if (preview_) preview_->flush();
  if (Clock::now() >= next_status_) {
    statusTick();
    // Counted from the end of the tick, so a delay is not followed by a burst of status lines.
    next_status_ = Clock::now() + std::chrono::milliseconds(500);
  }
  return took;
}

// Runs after success and failure alike, even when start() gave up early. Each stop has its own
// catch, so a failing one does not keep the later steps from running.
void Run::shutdown() {
  try {
    // Must come before the client is stopped and closed, because the query thread uses it.
    reportConfig(true);
  } catch (const std::exception &e) {
    // An earlier error of the run is kept rather than replaced by the query's.
    if (!failed_) error_ = e.what();
    failed_ = true;
  }
  status("stopping");
  if (lidar_started_) {
    try {
      client_.stopLidar();
    } catch (const std::exception &e) {
      error_ += std::string("; LiDAR stop: ") + e.what();
      failed_ = true;
    }
  }
  if (capture_started_) {
    try {
      client_.stopCapture();
    } catch (const std::exception &e) {
      error_ += std::string("; capture stop: ") + e.what();
      failed_ = true;
    }
  }
  client_.close();
  // The session is closed after the client, when no more data can arrive, and receives the
  // collected error text.
  if (session_) session_->shutdown(elapsed(), error_);
  status(failed_ ? "error" : "idle");
}

int Run::execute() {
  struct sigaction action {};
  action.sa_handler = interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  // A write to a closed pipe or socket then fails with an error instead of killing the process
  // before shutdown().
  std::signal(SIGPIPE, SIG_IGN);
  preview_.emplace(-1);
  start_ = Clock::now();
  try {
    start();
    while (running != 0) {
      // Sleeps 1 ms only when no queue had data; if a signal interrupts the sleep, the remaining
      // time is slept before running is tested again.
      if (!turn()) {
        struct timespec pause {0, 1000000};
        while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
      }
    }
  } catch (const std::exception &e) {
    error_ = e.what();
    failed_ = true;
  }
  shutdown();
  preview_.reset();
  return failed_ ? 1 : 0;
}

}  // namespace

// Returns 0 after a normal end, including one by signal or closed stdin during the loop, and 1
// after an error.
int captureRun(const std::vector<std::string> &arguments) {
  Run run(arguments);
  return run.execute();
}

}  // namespace orvex::capture_worker
