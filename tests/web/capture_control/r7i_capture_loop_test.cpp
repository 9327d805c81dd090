// The R7I capture loop's phases, deadlines and confirmations against a
// scripted agent that streams the R7I protocol exactly: 800 Hz IMU samples
// and OTN1 thumbnail items of four cameras at the exact 2 FPS preview and
// 1.5 FPS recording cadences (on a board clock that runs twice as fast as
// this machine's but for sanitizer builds, so the cases take seconds), originals on the first three
// frames and between the record boundaries, and the late answers of the
// recording and restore requests. The rig cases run the same loop against
// the whole agent at the real rate; these show every step on any machine.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "capture_control/native_controller.hpp"
#include "capture_control/r7i_capture_loop.hpp"
#include "capture_control/session_audit.hpp"
#include "orvex/client.hpp"
#include "orvex/common/wire.hpp"
#include "orvex/records/device_info.hpp"
#include "orvex/records/device_replies.hpp"
#include "recording/manifest.hpp"
#include "recording/verify.hpp"
#include "server/http_error.hpp"
#include "support/agent_payloads.hpp"
#include "support/camera_item_fixtures.hpp"
#include "support/private_run.hpp"
#include "support/program_run.hpp"
#include "support/scripted_agent.hpp"
#include "support/sd_card.hpp"
#include "support/temp_dir.hpp"
#include "support/web_r7i_capture_checks.hpp"

namespace {

using nlohmann::json;
using orvex::FrameType;
using orvex::test::Bytes;
using orvex::test::ScriptedAgent;
using orvexk7m::Controller;
using Clock = std::chrono::steady_clock;
namespace items = orvex::test::items;

constexpr uint8_t T(FrameType t) { return static_cast<uint8_t>(t); }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
// Board time per 10 ms of this machine's: twice as fast, but at the real
// rate under a sanitizer, which slows the loop's handling of each frame.
constexpr uint64_t kBoardCyclesPer10Ms = kSanitized ? 250000 : 500000;

struct SkewedClock {
  std::atomic<double> skew{0};
  double operator()() const {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count() + skew.load();
  }
};

// The scripted board: its clock in 25 MHz cycles, the trigger cadence, the
// originals and the late answers of the source requests.
class Board {
 public:
  // What the board does with the next source request.
  enum class Answer { Confirm, Refuse, Silent };
  // A fault the board commits once (ImuAfterStop: for good).
  enum class Fault { None, SkipTransfer, UnsyncedImu, BadThumbnailCrc, DeviceError, ImuAfterStop };

  explicit Board(ScriptedAgent &peer) : peer_(peer), originals_(originals()) {
    peer_.on(T(FrameType::DEVICE_INFO), [this](const ScriptedAgent::Frame &) { return deviceInfo(); });
    orvex::records::DeviceConfig config;
    config.camera_fps = 2;
    config.imu_rate_hz = 800;
    config.mjpeg_quality = 88;
    config.gnss_uart_baud = 460800;
    Bytes c(orvex::records::DeviceConfig::kSize);
    orvex::records::encode(config, c.data());
    peer_.reply(T(FrameType::CONFIG_GET), T(FrameType::CONFIG_RESPONSE), c);
    peer_.reply(T(FrameType::CAMERA_CONTROL_IDLE_GET), T(FrameType::CAMERA_CONTROL_IDLE_RESPONSE),
                orvex::test::encodeCameraControlIdleResponse({}));
    peer_.on(T(FrameType::VIDEO_START), [this](const ScriptedAgent::Frame &f) { return videoStart(f); });
    peer_.on(T(FrameType::VIDEO_STOP), [this](const ScriptedAgent::Frame &) {
      if (fault_ == Fault::ImuAfterStop) {
        imu_only_ = true;
      } else {
        running_ = false;
      }
      return ScriptedAgent::Action{{ScriptedAgent::Out{T(FrameType::VIDEO_STATUS), status(0, 0, 0), std::nullopt, 0, 0}}, false};
    });
    peer_.on(T(FrameType::LIDAR_START), [this](const ScriptedAgent::Frame &f) {
      orvex::test::LidarStatusWire w;
      w.model = f.payload.at(4);
      w.receiving = 1;
      lidar_on_ = true;
      return ScriptedAgent::Action{
          {ScriptedAgent::Out{T(FrameType::LIDAR_STATUS_RESPONSE), orvex::test::encodeLidarStatus(w), std::nullopt, 0, 0}},
          false};
    });
    peer_.on(T(FrameType::LIDAR_STOP), [this](const ScriptedAgent::Frame &) {
      lidar_on_ = false;
      orvex::test::LidarStatusWire w;
      w.running = w.connected = w.receiving = 0;
      w.model = 1;
      return ScriptedAgent::Action{
          {ScriptedAgent::Out{T(FrameType::LIDAR_STATUS_RESPONSE), orvex::test::encodeLidarStatus(w), std::nullopt, 0, 0}},
          false};
    });
    thread_ = std::thread([this] { loop(); });
  }

  ~Board() {
    quit_ = true;
    thread_.join();
  }

  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = a;
  }
  void fault(Fault f) { fault_ = f; }
  // From now on: no IMU samples / nothing of camera 2 (the rest goes on).
  void silenceImu() { imu_silent_ = true; }
  void silenceCamera2() { camera2_silent_ = true; }
  // Source requests answered before the switch trigger's items, not after.
  void answerFirst(bool on) { answer_first_ = on; }
  // The board reports another serial once its streams have stopped.
  void replacedAfterStop() { replaced_ = true; }
  // The board reports its cameras and IMU streaming although no source was
  // started (as one still streaming what a killed agent started does).
  void streamingUnowned(bool on) { streaming_unowned_ = on; }
  bool streaming() const { return running_; }
  // Source requests the board has received (preview start included).
  int requests() const { return requests_; }

 private:
  static constexpr uint32_t kExposureUs = 6250;  // 100 rows
  static constexpr uint32_t kGain = 1088;

  // One OVG1 original per camera (a black frame, zero-width blocks), made
  // once: each frame patches its frame id and trigger time in.
  static const std::array<Bytes, 4> &originals() {
    static const std::array<Bytes, 4> made = [] {
      std::array<Bytes, 4> o;
      const std::vector<uint16_t> samples(items::kSamples, 0);
      const Bytes payload = items::payload(samples, [](size_t, const uint16_t *) { return -1; });
      for (unsigned c = 0; c < 4; ++c) {
        items::Ovg1Meta m;
        m.camera = static_cast<uint8_t>(c);
        m.source_index = static_cast<uint8_t>(c);
        m.exposure_us = kExposureUs;
        m.gain_x1024 = kGain;
        o[c] = items::container(samples, payload, m);
      }
      return o;
    }();
    return made;
  }

  static Bytes status(uint8_t active, uint16_t rate, uint32_t mode) {
    orvex::test::VideoStatusWire w;
    w.active = active;
    w.camera_count = active ? 4 : 0;
    w.rate = rate;
    w.mode = mode;
    if (!active) w.width = w.height = w.byte_budget = 0;
    return orvex::test::encodeVideoStatus(w);
  }

  ScriptedAgent::Action deviceInfo() {
    orvex::records::DeviceInfoRecord r;
    r.version = 5;
    r.flags = orvex::records::DeviceInfoRecord::kFlagBoardOnline | orvex::records::DeviceInfoRecord::kFlagBoardTimeSynced;
    r.imu_count = 1;
    r.camera_count = 4;
    r.imu_present_mask = 1;
    r.imu_receiving_mask = running_ || streaming_unowned_ ? 1 : 0;
    r.camera_present_mask = 0x0F;
    r.camera_streaming_mask = (running_ && !imu_only_) || streaming_unowned_ ? 0x0F : 0;
    r.imu_rate_hz = 800;
    r.camera_fps = 2;
    std::snprintf(r.serial.data(), r.serial.size(), "%s", replaced_ && !running_ ? "R7I-SCRIPTED-2" : "R7I-SCRIPTED-1");
    r.product = 2;
    Bytes p(orvex::records::DeviceInfoRecord::kSize);
    orvex::records::encode(r, p.data());
    return ScriptedAgent::Action{{ScriptedAgent::Out{T(FrameType::DEVICE_INFO_RESPONSE), p, std::nullopt, 0, 0}}, false};
  }

  ScriptedAgent::Action videoStart(const ScriptedAgent::Frame &f) {
    const uint32_t rate = items::get32(f.payload, 8);
    const uint32_t mode = items::get32(f.payload, 16);
    ++requests_;
    if (!running_) {
      // The preview start, answered at once; the stream begins.
      std::lock_guard lock(mutex_);
      period_ = kPreviewCycles;
      running_ = true;
      return ScriptedAgent::Action{{ScriptedAgent::Out{T(FrameType::VIDEO_STATUS), status(1, 2000, 47), std::nullopt, 0, 0}}, false};
    }
    std::lock_guard lock(mutex_);
    pending_ = Pending{f.sequence, static_cast<uint16_t>(rate), mode};
    return {};
  }

  static constexpr uint64_t kPreviewCycles = 12500000;
  static constexpr uint64_t kRecordingCycles = 16666667;

  struct Pending {
    uint32_t sequence;
    uint16_t rate;
    uint32_t mode;
  };

  void trigger() {
    ++source_;
    const uint64_t ts = base_us_ + cycles_ / 25;
    for (unsigned c = 0; c < 4; ++c) {
      if (c == 2 && camera2_silent_) continue;
      items::Ovg1Meta m;
      m.camera = static_cast<uint8_t>(c);
      m.source_index = static_cast<uint8_t>(c);
      m.frame_id = source_;
      m.exposure_us = kExposureUs;
      m.gain_x1024 = kGain;
      m.timing = 4;
      m.timestamp_us = ts;
      Bytes original;
      if (source_ <= 3 || originals_on_) {
        original = originals_[c];
        items::put32(original, 24, source_);
        items::put64(original, 40, ts);
      }
      Bytes item = items::envelope(Bytes(245760, 0), original, m);
      ++transfer_;
      if (c == 2 && take(Fault::SkipTransfer)) ++transfer_;
      if (c == 1 && take(Fault::BadThumbnailCrc)) item[64 + 1000] ^= 1;
      for (size_t off = 0; off < item.size(); off += 245660) {
        orvex::test::VideoChunkWire w;
        w.camera = static_cast<uint8_t>(c);
        w.kind = 5;
        const size_t n = std::min<size_t>(245660, item.size() - off);
        w.flags = static_cast<uint16_t>(4 | (off == 0 ? 1 : 0) | (off + n == item.size() ? 2 : 0));
        w.width = 640;
        w.height = 384;
        w.frame_id = transfer_;
        w.total_size = static_cast<uint32_t>(item.size());
        w.offset = static_cast<uint32_t>(off);
        w.capture_us = ts;
        w.data.assign(item.begin() + off, item.begin() + off + n);
        peer_.push(T(FrameType::VIDEO_CHUNK), orvex::test::encodeVideoChunk(w));
      }
    }
  }

  void loop() {
    uint64_t imu_cycles = 0;
    uint32_t imu_id = 0;
    while (!quit_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!running_) continue;
      std::lock_guard lock(mutex_);
      const uint64_t until = clock_ + kBoardCyclesPer10Ms;
      if (lidar_on_) {
        // A Mid-360 batch of a few points on the board's timeline.
        orvex::test::LidarPointsHeaderWire h;
        h.batch_sequence = ++lidar_batch_;
        h.timestamp = base_us_ + clock_ / 25;
        peer_.push(T(FrameType::LIDAR_POINTS),
                   orvex::test::encodeLivoxPoints(h, std::vector<orvex::test::LivoxPointWire>(8, {1000, 2000, 300, 50, 0, 1, 1})));
      }
      while (clock_ < until) {
        clock_ += 31250;  // 1250 us: 800 Hz
        orvex::test::ImuSampleWire s;
        s.sensor_id = 0;
        s.flags = take(Fault::UnsyncedImu) ? 0 : 0x80;
        s.sample_id = imu_id++ & 0xFFFF;
        s.timestamp_us = base_us_ + clock_ / 25;
        if (!imu_silent_) peer_.push(T(FrameType::IMU_SAMPLE), orvex::test::encodeImuSample(s));
        imu_cycles = clock_;
        if (imu_only_) continue;
        if (take(Fault::DeviceError)) peer_.push(T(FrameType::ERROR), orvex::test::errorPayload(29185, "Camera1 fault"));
        if (clock_ >= cycles_ + period_ || source_ == 0) {
          if (source_ != 0) cycles_ += period_;
          if (pending_) startSwitch();
          if (answer_due_ && answer_first_) finishSwitch();
          trigger();
          if (answer_due_) finishSwitch();
        }
      }
      (void)imu_cycles;
    }
  }

  // A pending request takes effect at this trigger.
  void startSwitch() {
    const Pending p = *pending_;
    if (answer_ == Answer::Silent) return;
    if (answer_ == Answer::Refuse) {
      peer_.send(T(FrameType::ERROR), p.sequence, orvex::test::errorPayload(19, "cadence switch refused"));
      pending_.reset();
      return;
    }
    if (p.mode == 63) {
      originals_on_ = true;
    } else if (p.rate == 1500) {
      originals_on_ = false;
    } else {
      // The restore: this trigger comes at the preview period already.
      cycles_ += kPreviewCycles - period_;
      period_ = kPreviewCycles;
    }
    if (p.mode == 63 && period_ != kRecordingCycles) {
      cycles_ += kRecordingCycles - period_;
      period_ = kRecordingCycles;
    }
    answer_due_ = true;
  }

  void finishSwitch() {
    const Pending p = *pending_;
    peer_.send(T(FrameType::VIDEO_STATUS), p.sequence, status(1, p.rate, p.mode));
    pending_.reset();
    answer_due_ = false;
  }

  bool take(Fault f) {
    Fault expected = f;
    return fault_.compare_exchange_strong(expected, Fault::None);
  }

  ScriptedAgent &peer_;
  const std::array<Bytes, 4> &originals_;
  std::atomic<Fault> fault_{Fault::None};
  std::atomic<bool> imu_only_{false};
  std::atomic<bool> answer_first_{false};
  std::atomic<bool> lidar_on_{false};
  std::atomic<bool> imu_silent_{false};
  std::atomic<bool> camera2_silent_{false};
  uint32_t lidar_batch_ = 0;
  std::atomic<bool> replaced_{false};
  std::atomic<bool> streaming_unowned_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> quit_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  Answer answer_ = Answer::Confirm;
  std::optional<Pending> pending_;
  bool answer_due_ = false;
  bool originals_on_ = false;
  uint64_t clock_ = 0;   // board time, cycles
  uint64_t cycles_ = 0;  // the current trigger's time
  uint64_t period_ = kPreviewCycles;
  uint64_t base_us_ = 5000000;
  uint32_t source_ = 0;
  uint32_t transfer_ = 0;
  std::thread thread_;
};

class R7iCaptureLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    orvex::test::HelloReply hello;
    hello.version = orvex::roziraz::Client::sdkVersion();
    peer = std::make_unique<ScriptedAgent>((dir.path() / "stream.sock").string());
    peer->setHello(hello);
    board = std::make_unique<Board>(*peer);
    presentRootAsLargeSdCard();
    controller = std::make_unique<Controller>(peer->path(), root(), 0, UINT64_MAX, 2, nullptr, true);
    setLoop();
  }

  // The R7I capture loop on the fixture's clock, `exposure` its exposure
  // control (none: the agent's own exposure left alone).
  void setLoop(decltype(orvexk7m::R7iLoopOptions::exposure) exposure = {}) {
    orvexk7m::R7iLoopOptions options;
    options.clock = [this] { return clock(); };
    options.exposure = std::move(exposure);
    controller->setCaptureLoop(orvexk7m::r7iCaptureLoop(options));
  }

  void TearDown() override {
    controller.reset();
    board.reset();
    peer.reset();
    sd_card.release();
  }

  std::filesystem::path root() const { return dir.path() / "recordings"; }

  // A R7I recording needs its root on an SD card above 240 GB: this test's
  // own mount namespace gets a /sys/dev/block whose entry for the root's
  // device leads to a 512 GB SD card's sysfs directory (made here).
  void presentRootAsLargeSdCard() { ASSERT_EQ(sd_card.present(root(), dir.path()), ""); }


  bool await(const std::function<bool(const json &)> &done, int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      last = controller->status();
      if (done(last)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool awaitRecordable() {
    return await(orvex::test::recordable_or_failed, 30);
  }

  void recordOnce();

  // Starts the preview and, once a recording may start, requests one, which
  // the board answers as `answer` says.
  void requestRecordingAnswered(Board::Answer answer) {
    controller->start(500, 0);
    ASSERT_TRUE(awaitRecordable()) << last.dump();
    board->answer(answer);
    controller->record(true, true);
  }

  bool ended() {
    return await([](const json &s) { return s["capture"] == "failed" || s["capture"] == "idle"; }, 30);
  }

  orvex::test::TempDir dir;
  std::unique_ptr<ScriptedAgent> peer;
  std::unique_ptr<Board> board;
  SkewedClock clock;
  std::unique_ptr<Controller> controller;
  json last;
  orvex::test::LargeSdCard sd_card;
};

// One recording from its start boundary to its stop boundary, finalised at
// the recording cadence, the preview restored, and a confirmed STOP; the
// dataset verifies from disk.
void R7iCaptureLoop::recordOnce() {
  controller->start(500, 0);
  ASSERT_TRUE(awaitRecordable()) << last.dump();
  ASSERT_EQ(last["capture"], "capturing") << last.dump();
  EXPECT_FALSE(last["cleanup_confirmed"].get<bool>());

  controller->record(true, true);
  ASSERT_TRUE(await(
      [](const json &s) {
        if (s["capture"] != "capturing") return true;
        if (s["recording_delivery"] != "recording") return false;
        for (const auto &n : s["recording"]["received"])
          if (n < 3) return false;
        return true;
      },
      30))
      << last.dump();
  ASSERT_EQ(last["capture"], "capturing") << last.dump();
  EXPECT_EQ(last["source_milli_fps"], 1500);
  // A second recording is refused while this one runs or finalizes.
  EXPECT_THROW(controller->record(true, true), orvex_web::web::HttpError);

  controller->record(false, true);
  std::vector<std::string> phases;
  ASSERT_TRUE(await(
      [&](const json &s) {
        const std::string d = s["recording_delivery"];
        if (phases.empty() || phases.back() != d) phases.push_back(d);
        // The source stays at the recording cadence while the recording
        // finalises, and returns only once its encoded bytes are checked.
        if (d == "finalizing" && s["source_milli_fps"] != 1500 && s["source_milli_fps"] != 0)
          ADD_FAILURE() << "finalizing at " << s["source_milli_fps"];
        if (d == "restoring" && !(s["recording"]["state"] == "completed" &&
                                  s["recording"]["encoded_bytes_checked"].get<bool>()))
          ADD_FAILURE() << "restoring before the recording was checked: " << s["recording"].dump();
        return s["capture"] != "capturing" || (d == "idle" && s["source_milli_fps"] == 2000);
      },
      60))
      << last.dump();
  ASSERT_EQ(last["capture"], "capturing") << last.dump();
  // Stopping at the source, finalizing at the recording cadence, then the
  // restore, then idle at the preview cadence.
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases.back(), "idle");
  EXPECT_NE(std::find(phases.begin(), phases.end(), "restoring"), phases.end()) << json(phases).dump();
  const json recorded = last["recording"];
  EXPECT_EQ(recorded["state"], "completed") << recorded.dump();
  EXPECT_TRUE(recorded["encoded_bytes_checked"].get<bool>());
  EXPECT_EQ(board->requests(), 4);  // preview, record, close, restore

  controller->stop();
  last = controller->status();
  orvex::test::expect_confirmed_stop(last);
  EXPECT_EQ(last["source_milli_fps"], 0);
  EXPECT_FALSE(controller->busy());

  // The post-write verification from disk; then the offline verifier, from
  // the manifest alone, on the source cadence.
  const std::filesystem::path dataset = orvex::test::expect_recorded_dataset(root(), recorded, false);
  const auto offline =
      orvex::test::run_program(ORVEX_BUILD_DIR "/tools/verify/orvex-web-verify-raw12", {dataset.string()});
  EXPECT_EQ(offline.exit, 0) << offline.err;
  if (offline.exit == 0) {
    EXPECT_EQ(json::parse(offline.out)["result"], "PASS") << offline.out;
  }
  // The start-up originals went to the preparation evidence, not the dataset.
  size_t evidence = 0;
  for (const auto &e : std::filesystem::directory_iterator(last["preparation_path"].get<std::string>()))
    evidence += e.path().filename().string().rfind("preparation-cam", 0) == 0;
  EXPECT_EQ(evidence, 12u);
}

TEST_F(R7iCaptureLoop, RecordingBoundariesFinalisationRestoreAndConfirmedStop) { recordOnce(); }

// The same with every source request answered before the cameras cross its
// boundary: the phase moves on only once all four have.
TEST_F(R7iCaptureLoop, BoundaryAnsweredBeforeTheCamerasCrossIt) {
  board->answerFirst(true);
  recordOnce();
}

// A selected LiDAR is started at bring-up, its batches counted and shown,
// and stopped after the STOP, before the idle tail.
TEST_F(R7iCaptureLoop, SelectedLidarIsStartedCountedAndStopped) {
  controller->start(500, 1);
  ASSERT_TRUE(awaitRecordable()) << last.dump();
  ASSERT_EQ(last["capture"], "capturing") << last.dump();
  ASSERT_TRUE(await([](const json &s) { return s["lidar_batches"] >= 10 && s["lidar_ready"].get<bool>(); }, 10))
      << last.dump();
  EXPECT_EQ(last["lidar_points"].get<uint64_t>(), 8 * last["lidar_batches"].get<uint64_t>());
  controller->stop();
  last = controller->status();
  EXPECT_EQ(last["error"], "") << last.dump();
  EXPECT_TRUE(last["cleanup_confirmed"].get<bool>());
  const auto frames = peer->received();
  int video_stop = -1, lidar_stop = -1;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].type == T(FrameType::VIDEO_STOP) && video_stop < 0) video_stop = static_cast<int>(i);
    if (frames[i].type == T(FrameType::LIDAR_STOP) && lidar_stop < 0) lidar_stop = static_cast<int>(i);
  }
  EXPECT_GE(video_stop, 0);
  EXPECT_GT(lidar_stop, video_stop);
}

// An exposure control that records the loop's calls and can hold the
// exposure side busy.
struct RecordingExposure : orvexk7m::R7iExposureControl {
  struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::atomic<bool> busy{false};
    std::atomic<bool> may_start_seen{false};
    void add(const std::string &c) {
      std::lock_guard lock(mutex);
      if (calls.empty() || calls.back() != c) calls.push_back(c);
    }
  };
  explicit RecordingExposure(std::shared_ptr<Log> l) : log(std::move(l)) {}
  uint64_t reserve() override {
    log->add("reserve");
    return 7;
  }
  void attach(orvex::roziraz::Client &, livek7m::SessionAudit &audit, const std::array<uint16_t, 4> *rows) override {
    log->add(rows == nullptr && audit.native_metadata ? "attach row/gain" : "attach rows");
  }
  bool response(const orvex::Frame &, double) override { return false; }
  void tick(double, bool may_start) override {
    if (may_start) log->may_start_seen = true;
    log->add("tick");
  }
  void stopTick(double) override { log->add("stopTick"); }
  bool busy() const override { return log->busy; }
  void disable() override { log->add("disable"); }
  void closeRowGain() override { log->add("closeRowGain"); }
  void closeLiveRows() override { log->add("closeLiveRows"); }
  void release(uint64_t token) override { log->add("release " + std::to_string(token)); }
  std::shared_ptr<Log> log;
};

// A recording asked for and withdrawn while the exposure side is busy: the
// loop never switches the source for it and finishes it as cancelled. The
// exposure control is driven at the loop's fixed points, its idle
// connection given back once the device was confirmed idle.
TEST_F(R7iCaptureLoop, RecordingWithdrawnBeforeItsRequestIsCancelled) {
  auto log = std::make_shared<RecordingExposure::Log>();
  setLoop([log](Controller &, bool row_gain) -> std::unique_ptr<orvexk7m::R7iExposureControl> {
    EXPECT_TRUE(row_gain);
    return std::make_unique<RecordingExposure>(log);
  });
  controller->start(500, 0);
  ASSERT_TRUE(awaitRecordable()) << last.dump();
  ASSERT_EQ(last["capture"], "capturing") << last.dump();
  EXPECT_TRUE(log->may_start_seen.load());
  log->busy = true;
  controller->record(true, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  last = controller->status();
  EXPECT_EQ(last["recording_delivery"], "starting");  // created, not yet requested
  EXPECT_EQ(last["source_milli_fps"], 2000);
  controller->record(false, true);
  ASSERT_TRUE(await([](const json &s) { return s["recording"].is_object() && s["recording"]["error"] != ""; }, 10))
      << last.dump();
  EXPECT_EQ(last["recording"]["error"], "Recording cancelled before original delivery");
  EXPECT_EQ(last["recording_delivery"], "idle");
  EXPECT_EQ(board->requests(), 1);  // the preview start only
  log->busy = false;
  controller->stop();
  last = controller->status();
  EXPECT_EQ(last["error"], "") << last.dump();
  EXPECT_TRUE(last["cleanup_confirmed"].get<bool>());
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(json(log->calls).dump(),
            json({"reserve", "attach row/gain", "tick", "disable", "stopTick", "closeRowGain", "closeLiveRows",
                  "release 7"})
                .dump());
}

// A finished recording whose restore the exposure side holds back: the
// source stays at the recording cadence, and once the finalisation deadline
// has passed on the loop's clock the capture fails with it.
TEST_F(R7iCaptureLoop, FinalisationDeadlineOnTheLoopsClock) {
  auto log = std::make_shared<RecordingExposure::Log>();
  setLoop([log](Controller &, bool) -> std::unique_ptr<orvexk7m::R7iExposureControl> {
    return std::make_unique<RecordingExposure>(log);
  });
  controller->start(500, 0);
  ASSERT_TRUE(awaitRecordable()) << last.dump();
  controller->record(true, true);
  ASSERT_TRUE(await([](const json &s) { return s["capture"] != "capturing" || s["recording_delivery"] == "recording"; }, 30))
      << last.dump();
  controller->record(false, true);
  ASSERT_TRUE(await([](const json &s) { return s["capture"] != "capturing" || s["recording_delivery"] == "stopping"; }, 30))
      << last.dump();
  log->busy = true;  // from here the loop starts no restore
  ASSERT_TRUE(await(
      [](const json &s) {
        return s["capture"] != "capturing" ||
               (s["recording_delivery"] == "finalizing" && s["recording"]["state"] == "completed");
      },
      30))
      << last.dump();
  ASSERT_EQ(last["capture"], "capturing") << last.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  last = controller->status();
  EXPECT_EQ(last["recording_delivery"], "finalizing");
  EXPECT_EQ(last["source_milli_fps"], 1500);
  EXPECT_EQ(board->requests(), 3);  // preview, record, close: no restore
  clock.skew = 121;
  ASSERT_TRUE(ended()) << last.dump();
  controller->stop();
  last = controller->status();
  EXPECT_EQ(last["error"], "Recording finalization deadline expired") << last.dump();
  EXPECT_EQ(last["recording"]["state"], "completed");  // the dataset itself is whole
  EXPECT_EQ(board->requests(), 3);
}

// Streams that fall silent, on a loop clock run eleven times faster than
// this machine's (past the 8 s start-up grace in well under a second, the
// other streams still well inside their limits): a silent IMU stalls after
// 2 s, a silent camera after 5 s.
TEST_F(R7iCaptureLoop, SilentStreamsStallOnTheLoopsClock) {
  for (const bool imu : {true, false}) {
    SCOPED_TRACE(imu ? "IMU" : "camera 2");
    TearDown();
    SetUp();
    controller->start(500, 0);
    ASSERT_TRUE(awaitRecordable()) << last.dump();
    std::atomic<bool> fast{true};
    std::thread forward([&] {
      while (fast) {
        clock.skew = clock.skew + 0.1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    // Past the grace with every stream alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    last = controller->status();
    const bool alive = last["capture"] == "capturing";
    if (imu)
      board->silenceImu();
    else
      board->silenceCamera2();
    const bool stalled = ended();
    fast = false;
    forward.join();
    ASSERT_TRUE(alive) << last.dump();
    ASSERT_TRUE(stalled) << last.dump();
    controller->stop();
    EXPECT_EQ(controller->status()["error"], imu ? "IMU stream stalled" : "Camera stream stalled");
  }
}

// A board that is another device after the STOP: the identity re-check
// fails and the device stays unconfirmed.
TEST_F(R7iCaptureLoop, IdentityChangedAtStopIsNotConfirmed) {
  controller->start(500, 0);
  ASSERT_TRUE(awaitRecordable()) << last.dump();
  ASSERT_EQ(last["capture"], "capturing") << last.dump();
  board->replacedAfterStop();
  controller->stop();
  last = controller->status();
  EXPECT_EQ(last["error"], "Independent idle: Device identity changed during capture") << last.dump();
  EXPECT_TRUE(last["stop_ack_confirmed"].get<bool>());
  EXPECT_FALSE(last["independent_idle_confirmed"].get<bool>());
  EXPECT_FALSE(last["cleanup_confirmed"].get<bool>());
}

// No failure ever sends a STOP or retries: a refused recording request ends
// the capture with the SDK's text, and the strict identity check then sees
// the preview still streaming, so the device stays unconfirmed and the
// controller takes no further capture.
TEST_F(R7iCaptureLoop, RefusedRecordingRequestLocksTheControllerOut) {
  ASSERT_NO_FATAL_FAILURE(requestRecordingAnswered(Board::Answer::Refuse));
  ASSERT_TRUE(ended()) << last.dump();
  controller->stop();
  last = controller->status();
  EXPECT_EQ(last["capture"], "failed");
  EXPECT_EQ(last["error"], "recording intent unconfirmed; stop capture, no retry");
  EXPECT_EQ(last["recording"]["error"], "recording intent unconfirmed; stop capture, no retry");
  EXPECT_EQ(last["recording_delivery"], "failed");
  EXPECT_FALSE(last["stop_ack_confirmed"].get<bool>());
  EXPECT_FALSE(last["independent_idle_confirmed"].get<bool>());
  EXPECT_FALSE(last["cleanup_confirmed"].get<bool>());
  EXPECT_EQ(board->requests(), 2);
  // The client, its request unresolved, refuses the identity re-check.
  orvex::test::expect_restart_locked_out(*controller, last);
}

// The agent that owned an unconfirmed STOP is replaced. While it serves, the
// lock-out stands; once a new agent serves the socket it ends with the old
// one, the last capture's outcome stays shown, and the next capture runs to
// a confirmed STOP.
TEST_F(R7iCaptureLoop, ReplacedAgentEndsItsUnconfirmedStop) {
  controller->start(500, 0);
  ASSERT_TRUE(awaitRecordable()) << last.dump();
  board->fault(Board::Fault::DeviceError);
  ASSERT_TRUE(ended()) << last.dump();
  controller->stop();
  last = controller->status();
  ASSERT_FALSE(last["cleanup_confirmed"].get<bool>()) << last.dump();
  try {
    controller->start(500, 0);
    FAIL() << "a capture started on an unconfirmed device of the same agent";
  } catch (const orvex_web::web::HttpError &e) {
    EXPECT_STREQ(e.what(), "Previous STOP/idle is unconfirmed; do not restart");
  }

  board.reset();
  peer.reset();
  orvex::test::HelloReply hello;
  hello.version = orvex::roziraz::Client::sdkVersion();
  peer = std::make_unique<ScriptedAgent>((dir.path() / "stream.sock").string());
  peer->setHello(hello);
  board = std::make_unique<Board>(*peer);
  controller->agentReplaced();
  last = controller->status();
  EXPECT_TRUE(last["cleanup_confirmed"].get<bool>()) << last.dump();
  EXPECT_EQ(last["capture"], "failed");
  EXPECT_EQ(last["error"], "device stream ERROR");
  recordOnce();
}

// An agent replaced while a capture still runs: the capture keeps its claim
// through its own cleanup, the next start forgets it, and that start still
// checks the device (here it still streams, so the capture fails and the
// lock-out stands again, now the current agent's).
TEST_F(R7iCaptureLoop, AgentReplacedDuringCaptureIsForgottenByTheNextStart) {
  controller->start(500, 0);
  ASSERT_TRUE(awaitRecordable()) << last.dump();
  ASSERT_EQ(last["capture"], "capturing") << last.dump();
  controller->agentReplaced();
  last = controller->status();
  EXPECT_FALSE(last["cleanup_confirmed"].get<bool>());
  board->fault(Board::Fault::DeviceError);
  ASSERT_TRUE(ended()) << last.dump();
  controller->stop();
  ASSERT_FALSE(controller->status()["cleanup_confirmed"].get<bool>());

  controller->start(500, 0);
  ASSERT_TRUE(ended()) << last.dump();
  controller->stop();
  last = controller->status();
  EXPECT_EQ(last["capture"], "failed");
  EXPECT_NE(last["error"], "device stream ERROR") << "the second capture's own failure";
  EXPECT_FALSE(last["cleanup_confirmed"].get<bool>());
  EXPECT_THROW(controller->start(500, 0), orvex_web::web::HttpError);
}

// A start refused before anything that can change the device was sent: the
// agent's stream socket refuses the connection, or the device check refuses
// the board. Nothing is left unconfirmed and the idle row/gain connection is
// given back, so the next start, against a healthy agent, runs to a
// confirmed STOP without any agent restart in between.
TEST_F(R7iCaptureLoop, StartRefusedBeforeTheDeviceIsTouchedLeavesItConfirmed) {
  for (const bool refused_connection : {true, false}) {
    SCOPED_TRACE(refused_connection ? "connection refused" : "identity refused");
    TearDown();
    SetUp();
    auto log = std::make_shared<RecordingExposure::Log>();
    setLoop([log](Controller &, bool) -> std::unique_ptr<orvexk7m::R7iExposureControl> {
      return std::make_unique<RecordingExposure>(log);
    });

    // A socket that is bound but not listening: every connect is refused.
    int refusing = -1;
    if (refused_connection) {
      board.reset();
      peer.reset();
      refusing = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(refusing, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = (dir.path() / "stream.sock").string();
      ASSERT_LT(path.size(), sizeof address.sun_path);
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(::bind(refusing, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0)
          << std::strerror(errno);
    } else {
      board->streamingUnowned(true);
    }
    controller->start(500, 0);
    ASSERT_TRUE(ended()) << last.dump();
    controller->stop();
    last = controller->status();
    EXPECT_EQ(last["capture"], "failed");
    if (refused_connection)
      EXPECT_NE(last["error"], "") << last.dump();
    else
      EXPECT_EQ(last["error"], "R7I requires current DeviceInfo v5 and four healthy cameras; no legacy fallback")
          << last.dump();
    EXPECT_TRUE(last["cleanup_confirmed"].get<bool>()) << last.dump();
    {
      std::lock_guard lock(log->mutex);
      ASSERT_FALSE(log->calls.empty());
      EXPECT_EQ(log->calls.front(), "reserve");
      EXPECT_EQ(log->calls.back(), "release 7") << json(log->calls).dump();
    }

    if (refused_connection) {
      ::close(refusing);
      ::unlink((dir.path() / "stream.sock").c_str());
      orvex::test::HelloReply hello;
      hello.version = orvex::roziraz::Client::sdkVersion();
      peer = std::make_unique<ScriptedAgent>((dir.path() / "stream.sock").string());
      peer->setHello(hello);
      board = std::make_unique<Board>(*peer);
    } else {
      EXPECT_EQ(board->requests(), 0);
      board->streamingUnowned(false);
    }
    controller->start(500, 0);
    ASSERT_TRUE(awaitRecordable()) << last.dump();
    ASSERT_EQ(last["capture"], "capturing") << last.dump();
    EXPECT_FALSE(last["cleanup_confirmed"].get<bool>());
    controller->stop();
    last = controller->status();
    EXPECT_EQ(last["capture"], "idle") << last.dump();
    EXPECT_EQ(last["error"], "") << last.dump();
    EXPECT_TRUE(last["independent_idle_confirmed"].get<bool>());
    EXPECT_TRUE(last["cleanup_confirmed"].get<bool>());
  }
}

// A recording request the source never answers: once the loop's clock is
// 12 s past the request, the boundary has timed out; nothing is resent.
TEST_F(R7iCaptureLoop, UnansweredBoundaryTimesOutOnTheLoopsClock) {
  ASSERT_NO_FATAL_FAILURE(requestRecordingAnswered(Board::Answer::Silent));
  ASSERT_TRUE(await([](const json &s) { return s["recording_delivery"] == "starting" && s["source_milli_fps"] == 0; }, 10))
      << last.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(controller->status()["capture"], "capturing");  // 12 s have not passed
  clock.skew = 13;
  ASSERT_TRUE(ended()) << last.dump();
  controller->stop();
  last = controller->status();
  EXPECT_EQ(last["error"], "Recording source boundary timed out; no retry") << last.dump();
  EXPECT_EQ(last["recording"]["error"], "Recording source boundary timed out; no retry");
  EXPECT_EQ(board->requests(), 2);
}

// Faults of the stream while the preview runs, each with its exact text. No
// STOP follows a failure, so the identity re-check sees the cameras still
// streaming and the controller stays locked out.
TEST_F(R7iCaptureLoop, StreamFaultsFailWithTheirTextAndLockOut) {
  struct Case {
    Board::Fault fault;
    const char *error;
  } cases[] = {
      {Board::Fault::SkipTransfer, "Thumbnail transfer gap or duplicate"},
      {Board::Fault::UnsyncedImu, "IMU synchronization lost"},
      {Board::Fault::BadThumbnailCrc, "Thumbnail CRC mismatch"},
      {Board::Fault::DeviceError, "device stream ERROR"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    TearDown();
    SetUp();
    controller->start(500, 0);
    ASSERT_TRUE(awaitRecordable()) << last.dump();
    ASSERT_EQ(last["capture"], "capturing");
    board->fault(c.fault);
    ASSERT_TRUE(ended()) << last.dump();
    controller->stop();
    last = controller->status();
    EXPECT_EQ(last["capture"], "failed");
    EXPECT_EQ(last["error"], c.error) << last.dump();
    EXPECT_EQ(last["diagnostics"][1], "Pre-START idle: R7I requires current DeviceInfo v5 and four healthy cameras; no "
                                      "legacy fallback")
        << last.dump();
    EXPECT_FALSE(last["cleanup_confirmed"].get<bool>());
    EXPECT_THROW(controller->start(500, 0), orvex_web::web::HttpError);
  }
}

// IMU samples that go on after the STOP: the tail is not quiet within 12 s
// of the loop's clock, the identity re-check still runs (and sees the IMU
// receiving), and the device stays unconfirmed.
TEST_F(R7iCaptureLoop, StopTailThatNeverQuietsIsReported) {
  controller->start(500, 0);
  ASSERT_TRUE(awaitRecordable()) << last.dump();
  ASSERT_EQ(last["capture"], "capturing") << last.dump();
  board->fault(Board::Fault::ImuAfterStop);
  std::thread stopper([this] { controller->stop(); });
  const bool acknowledged = await([](const json &s) { return s["stop_ack_confirmed"].get<bool>(); }, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  clock.skew = 13;
  stopper.join();
  ASSERT_TRUE(acknowledged) << last.dump();
  last = controller->status();
  EXPECT_EQ(last["error"], "Capture cleanup: STOP data tail not quiet") << last.dump();
  EXPECT_EQ(last["diagnostics"][1],
            "Independent idle: R7I requires current DeviceInfo v5 and four healthy cameras; no legacy fallback")
      << last.dump();
  EXPECT_TRUE(last["stop_ack_confirmed"].get<bool>());
  EXPECT_FALSE(last["independent_idle_confirmed"].get<bool>());
  EXPECT_FALSE(last["cleanup_confirmed"].get<bool>());
}

// The finalisation deadline a stopped recording gets from its snapshot.
TEST(R7iFinalizationBudget, ScalesWithTheBytesAboveAFloorAndBelowACeiling) {
  const uint64_t gib = 1ull << 30, mib = 1ull << 20;
  EXPECT_EQ(orvexk7m::r7iFinalizationSeconds({{"bytes", gib}, {"queued_bytes", 0}}), 134);
  EXPECT_EQ(orvexk7m::r7iFinalizationSeconds({{"bytes", gib - 24 * mib}, {"queued_bytes", 24 * mib}}), 134);
  EXPECT_EQ(orvexk7m::r7iFinalizationSeconds({{"bytes", 100 * mib}, {"queued_bytes", 0}}), 120);
  // 10,800 s is the most a recording may take.
  const uint64_t at_ceiling = (10800 - 90) * 25165824ull - 33554432;
  EXPECT_EQ(orvexk7m::r7iFinalizationSeconds({{"bytes", at_ceiling + 25165823}, {"queued_bytes", 0}}), 10800);
  try {
    orvexk7m::r7iFinalizationSeconds({{"bytes", at_ceiling + 25165824}, {"queued_bytes", 0}});
    FAIL() << "a budget above three hours was accepted";
  } catch (const orvex_web::web::HttpError &e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_STREQ(e.what(), "Recording exceeds bounded finalization budget");
  }
}

// Stop while the agent's socket is still missing: no failure is recorded.
// A socket that never appears fails after 30 s on the loop's clock.
TEST_F(R7iCaptureLoop, MissingSocketCancelsOrTimesOut) {
  controller = std::make_unique<Controller>((dir.path() / "absent.sock").string(), root(), 0, UINT64_MAX, 2, nullptr,
                                            true);
  setLoop();
  controller->start(500, 0);
  controller->stop();
  last = controller->status();
  EXPECT_EQ(last["capture"], "idle");
  EXPECT_EQ(last["error"], "");
  EXPECT_TRUE(last["cleanup_confirmed"].get<bool>());

  controller->start(500, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  clock.skew = 31;
  ASSERT_TRUE(ended()) << last.dump();
  EXPECT_EQ(last["error"], "Agent stream socket unavailable");
  EXPECT_TRUE(last["cleanup_confirmed"].get<bool>());  // nothing was claimed
}

}  // namespace
