#include "capture_control/native_controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "capture_control/thumbnails.hpp"
#include "server/http_error.hpp"
#include "support/camera_item_fixtures.hpp"
#include "support/sanitizer_slowdown.hpp"

namespace {

namespace items = orvex::test::items;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using orvex_web::web::HttpError;
using orvexk7m::Controller;
using Item = std::shared_ptr<const orvex::capture::ProfileImage>;

struct Fixture {
  std::vector<uint16_t> samples = items::scene(9);
  Bytes container = items::container(samples, items::payload(samples, [](size_t, const uint16_t *) { return -1; }));
  Bytes jpeg = items::jpeg1280(4);
};

const Fixture &fixture() {
  static const Fixture f;
  return f;
}

// One T3X9 camera item as the capture loop hands it over: RAW12 (OVG1) for
// cameras 1 and 2, the profile JPEG (OVJ1) for 0 and 3. `transfer` is the
// stream's frame id over all cameras, `source` the camera's own.
std::shared_ptr<orvex::capture::ProfileImage> t3x9Item(unsigned camera, uint32_t source, uint32_t transfer) {
  auto item = std::make_shared<orvex::capture::ProfileImage>();
  item->camera = static_cast<uint8_t>(camera);
  item->frame_id = transfer;
  item->timestamp_us = 1'000'000 + uint64_t{source} * 1'000'000;
  if (camera == 1 || camera == 2) {
    item->kind = 4;
    item->width = 5120;
    item->height = 3072;
    item->bytes = fixture().container;
    items::put32(item->bytes, 24, source);
    item->bytes[37] = static_cast<uint8_t>(camera);
    item->bytes[38] = 3;
    items::put64(item->bytes, 40, item->timestamp_us);
  } else {
    item->kind = 2;
    item->width = 1280;
    item->height = 1024;
    item->bytes = items::ovj1(fixture().jpeg, source, static_cast<uint8_t>(camera), item->timestamp_us);
  }
  return item;
}

int statusOf(const std::function<void()> &f, std::string *message = nullptr) {
  try {
    f();
  } catch (const HttpError &e) {
    if (message) *message = e.what();
    return e.status();
  }
  return 0;
}

struct TempRoot {
  fs::path path = fs::temp_directory_path() / ("orvex-ctl-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(std::random_device{}()));
  TempRoot() { fs::create_directories(path); }
  ~TempRoot() { fs::remove_all(path); }
};

// Waits (bounded) until `done` holds. Each RAW12 item is a whole 5120x3072
// decode: an instrumented build on a loaded machine takes seconds for one.
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit * orvex::test::kSanitizerSlowdown;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A capture loop that hands over one round of items every 20 ms until the
// stop; `round` queues round `n` (counted from 1).
Controller::CaptureLoop everyRound(std::function<void(Controller &, uint32_t n)> round) {
  return [round = std::move(round)](Controller &ctl) {
    ctl.markCapturing();
    uint32_t n = 0;
    while (!ctl.stopRequested()) {
      round(ctl, ++n);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
}

// Waits (bounded) until every camera has decoded `frames` source frames.
bool everyCameraHas(const Controller &c, uint64_t frames) {
  return eventually([&] {
    const auto s = c.status();
    for (const auto &cam : s["cameras"])
      if (cam["source_frames"].get<uint64_t>() < frames) return false;
    return true;
  });
}

TEST(NativeController, ConstructionAndStartArgumentsTable) {
  TempRoot root;
  std::string message;
  EXPECT_EQ(statusOf([&] { Controller c("/nonexistent/stream.sock", root.path, 0, UINT64_MAX, 1, nullptr, false); },
                     &message),
            400);
  EXPECT_EQ(message, "Unsupported profile product");
  EXPECT_EQ(Controller("s", root.path, 1ull << 30, UINT64_MAX, 2, nullptr, true).reserve(), 8ull << 30);
  EXPECT_EQ(Controller("s", root.path, 10ull << 30, UINT64_MAX, 2, nullptr, true).reserve(), 10ull << 30);
  EXPECT_EQ(Controller("s", root.path, 1ull << 30, UINT64_MAX, 3, nullptr, true).reserve(), 1ull << 30);
  EXPECT_FALSE(Controller("s", root.path, 0, UINT64_MAX, 3, nullptr, true).strict());

  struct Case {
    int kind;
    uint32_t period, lidar;
    int status;
    const char *message;
  } cases[] = {
      {3, 500, 0, 400, "R7I requires continuous 2 FPS"},
      {3, 2000, 0, 400, "T3X9 uses native per-camera cadence"},
      {3, 4000, 0, 400, "T3X9 uses native per-camera cadence"},
      {3, 1000, 1, 400, "Invalid product LiDAR selection"},
      {2, 1000, 0, 400, "R7I requires continuous 2 FPS"},
      {2, 500, 4, 400, "Invalid product LiDAR selection"},
      // Valid arguments for a controller without its product's capture
      // loop: the start is refused with that, never answered as a capture.
      {2, 500, 1, 503, "R7I capture loop is not available in this build"},
      {3, 1000, 0, 503, "T3X9 capture loop is not available in this build"},
  };
  for (const auto &c : cases) {
    Controller controller("s", root.path, 0, UINT64_MAX, c.kind, nullptr, c.kind == 2);
    if (c.status == 503) controller.setCaptureLoop({});
    std::string text;
    EXPECT_EQ(statusOf([&] { controller.start(c.period, c.lidar); }, &text), c.status) << c.message;
    EXPECT_EQ(text, c.message);
    EXPECT_EQ(controller.status()["capture"], "idle");
    EXPECT_FALSE(controller.busy());
  }
}

TEST(NativeController, StatusBeforeAnyCaptureNamesEveryKey) {
  TempRoot root;
  for (int kind : {2, 3}) {
    Controller c("s", root.path, 0, UINT64_MAX, kind, nullptr, kind == 2);
    c.stop();  // no capture: returns at once, nothing changes
    const auto s = c.status();
    const std::vector<std::string> keys = {
        "bits", "cameras", "capture", "capture_id", "cleanup_confirmed", "diagnostics", "error", "fps",
        "height", "imu_gap_events", "imu_ready", "imu_samples", "independent_idle_confirmed", "lidar_batches",
        "lidar_model", "lidar_points", "lidar_ready", "model", "period_ms", "preparation_path",
        "preview_delivery", "preview_full_raw_decoded", "preview_run", "product", "rate_policy", "recording",
        "recording_delivery", "sampling", "source_fps", "source_milli_fps", "stop_ack_confirmed", "timing",
        "width"};
    std::vector<std::string> got;
    for (auto it = s.begin(); it != s.end(); ++it) got.push_back(it.key());
    EXPECT_EQ(got, keys);  // every key, in ascending order
    EXPECT_EQ(s["capture"], "idle");
    EXPECT_TRUE(s["recording"].is_null());
    EXPECT_EQ(s["lidar_ready"], true);
    ASSERT_EQ(s["cameras"].size(), 4u);
    for (const auto &cam : s["cameras"]) {
      EXPECT_TRUE(cam["age_ms"].is_null());
      EXPECT_EQ(cam["ready"], false);
      EXPECT_EQ(cam.size(), 23u);
    }
    EXPECT_EQ(s["rate_policy"]["raw12_max_fps"], 2);
    if (kind == 3) {
      EXPECT_EQ(s["model"], "Orvex-T3X9");
      EXPECT_TRUE(s["fps"].is_number_float());
      EXPECT_EQ(s["fps"], 1.0);
      EXPECT_EQ(s["period_ms"], 1000);
      EXPECT_EQ(s["source_fps"], 1);
      EXPECT_EQ(s["sampling"], "frame_stride");
      EXPECT_TRUE(s["width"].is_null());
      EXPECT_TRUE(s["preview_full_raw_decoded"].is_null());
      EXPECT_EQ(s["timing"], "independent-camera-timestamps-not-a-synchronized-set");
      EXPECT_EQ(s["cameras"][1]["image_extension"], "bmp");
      EXPECT_EQ(s["cameras"][0]["image_extension"], "jpg");
      EXPECT_EQ(s["cameras"][0]["source_fps_nominal"], 20);
    } else {
      EXPECT_EQ(s["product"], "R7I");
      EXPECT_TRUE(s["fps"].is_null());  // source cadence not known yet
      EXPECT_TRUE(s["source_fps"].is_null());
      EXPECT_TRUE(s["period_ms"].is_null());
      EXPECT_EQ(s["width"], 5120);
      EXPECT_EQ(s["preview_delivery"], "agent-thumbnail");
      EXPECT_EQ(s["rate_policy"]["qualified_capture_fps"], 2);
    }
    EXPECT_EQ(statusOf([&] { c.record(true, false); }), 409);
    EXPECT_NO_THROW(c.record(false, false));  // stopping without a recording never fails
  }
}

// A stand-in producer on the run thread: hands each camera's items to the
// decode threads as the capture loop does, transfer ids counting over all
// cameras and source ids per camera, until stopped.
struct FeedingLoop {
  std::atomic<uint32_t> rounds{0};
  uint32_t skip_camera = 4, skip_at = 0;  // a source gap: camera skips source id skip_at
  std::atomic<bool> wrong_kind{false};     // camera 0 sends RAW items (a decode fault)
  Controller::CaptureLoop loop() {
    return [this](Controller &c) {
      c.markCapturing();
      uint32_t transfer = 0;
      std::array<uint32_t, 4> source{};
      while (!c.stopRequested()) {
        for (unsigned cam = 0; cam < 4; ++cam) {
          ++source[cam];
          if (cam == skip_camera && source[cam] == skip_at) ++source[cam];
          auto item = t3x9Item(cam, source[cam], ++transfer);
          if (cam == 0 && wrong_kind) item->kind = 4;
          c.queueItem(cam, item, 2);
        }
        ++rounds;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
  }
};

TEST(NativeController, DecodeThreadsPreviewsAndGaps) {
  TempRoot root;
  Controller c("s", root.path, 0, UINT64_MAX, 3, nullptr, false);
  FeedingLoop feeder;
  feeder.skip_camera = 2;
  feeder.skip_at = 3;  // camera 2: 1, 2, 4, ...
  c.setCaptureLoop(feeder.loop());
  c.start(1000, 0);
  EXPECT_EQ(statusOf([&] { c.start(1000, 0); }), 409);
  ASSERT_TRUE(everyCameraHas(c, 5));
  EXPECT_TRUE(c.busy());
  const auto s = c.status();
  EXPECT_EQ(s["capture"], "capturing");
  for (unsigned i = 0; i < 4; ++i) {
    const auto &cam = s["cameras"][i];
    // The transfer ids are consecutive over all cameras, never per camera:
    // only camera 2's skipped source id is a gap.
    EXPECT_EQ(cam["gaps"], i == 2 ? 1 : 0) << i;
    EXPECT_EQ(cam["error"], i == 2 ? "Camera source frame gap" : "") << i;
    // With the 1000 ms period every decoded item is published.
    EXPECT_EQ(cam["frames"], cam["source_frames"]) << i;
    EXPECT_EQ(cam["ready"], i != 2) << i;
  }
  // Previews: a JPEG camera's own item bytes, a RAW12 camera's bitmap; a
  // camera with an error has no fresh image; the token is ignored on T3X9.
  const auto jpeg = c.preview(0, "stale:1");
  ASSERT_GE(jpeg.size(), 2u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(c.preview(1, "").size(), orvexk7m::kPreviewBitmapBytes);
  std::string message;
  EXPECT_EQ(statusOf([&] { c.preview(2, ""); }, &message), 503);
  EXPECT_EQ(message, "No fresh image");
  EXPECT_EQ(statusOf([&] { c.preview(4, ""); }, &message), 404);
  EXPECT_EQ(message, "Invalid camera");

  c.stop();
  ASSERT_TRUE(eventually([&] { return !c.busy(); }));
  EXPECT_EQ(c.status()["capture"], "idle");
  EXPECT_EQ(statusOf([&] { c.preview(0, ""); }), 503);
  // A new capture starts with cleared cameras.
  feeder.skip_camera = 4;
  c.start(1000, 0);
  ASSERT_TRUE(eventually([&] { return c.status()["cameras"][2]["source_frames"].get<uint64_t>() >= 2; }));
  EXPECT_EQ(c.status()["cameras"][2]["error"], "");
  c.stop();
}

TEST(NativeController, ADecodeFaultMarksTheCameraAndTheCaptureGoesOn) {
  TempRoot root;
  Controller c("s", root.path, 0, UINT64_MAX, 3, nullptr, false);
  c.setCaptureLoop(everyRound([](Controller &ctl, uint32_t n) {
    auto wrong = t3x9Item(0, n, n);
    wrong->kind = 4;  // a RAW item on a JPEG camera
    ctl.queueItem(0, wrong, 2);
    ctl.queueItem(3, t3x9Item(3, n, n), 2);
  }));
  c.start(1000, 0);
  ASSERT_TRUE(eventually([&] { return c.status()["cameras"][3]["source_frames"].get<uint64_t>() >= 3; }));
  const auto s = c.status();
  EXPECT_EQ(s["capture"], "capturing");
  EXPECT_EQ(s["cameras"][0]["error"], "Image decode or validation failed");
  EXPECT_EQ(s["cameras"][0]["source_frames"], 0);
  EXPECT_EQ(s["cameras"][3]["error"], "");
  c.stop();
}

TEST(NativeController, AFailedLoopLeavesFailedAndAllowsANewStart) {
  TempRoot root;
  Controller c("s", root.path, 0, UINT64_MAX, 3, nullptr, false);
  std::atomic<int> runs{0};
  c.setCaptureLoop([&](Controller &) {
    ++runs;
    throw std::runtime_error("device stream ERROR");
  });
  c.start(1000, 0);
  ASSERT_TRUE(eventually([&] { return !c.busy(); }));
  auto s = c.status();
  EXPECT_EQ(s["capture"], "failed");
  EXPECT_EQ(s["error"], "device stream ERROR");
  EXPECT_EQ(s["diagnostics"], nlohmann::json::array({"device stream ERROR"}));
  c.start(1000, 0);  // after a failed capture: accepted
  ASSERT_TRUE(eventually([&] { return runs == 2 && !c.busy(); }));
}

TEST(NativeController, RecordingAdmissionDuringACapture) {
  TempRoot root;
  Controller c("s", root.path, orvexk7m::Recording::kMinReserve, UINT64_MAX, 3, nullptr, false);
  FeedingLoop feeder;
  c.setCaptureLoop(feeder.loop());
  std::string message;
  EXPECT_EQ(statusOf([&] { c.record(true, false); }, &message), 409);
  EXPECT_EQ(message, "Start capture before recording");
  c.start(1000, 0);
  ASSERT_TRUE(everyCameraHas(c, 1));
  const int first = statusOf([&] { c.record(true, false); }, &message);
  ASSERT_EQ(first, 0) << message;
  EXPECT_EQ(statusOf([&] { c.record(true, false); }, &message), 409);
  EXPECT_EQ(message, "Recording is already active");
  ASSERT_TRUE(eventually([&] {
    const auto r = c.status()["recording"];
    return r.is_object() && r["frames"].is_array() && r["frames"][0].get<uint64_t>() >= 2;
  }));
  c.record(false, false);
  EXPECT_EQ(c.status()["recording"]["state"].get<std::string>().substr(0, 5), "final");
  c.stop();
  ASSERT_TRUE(eventually([&] { return !c.busy(); }, std::chrono::seconds(60)));
  const auto r = c.status()["recording"];
  EXPECT_EQ(r["state"], "completed") << r.dump();
}

TEST(NativeController, ACameraFaultEndsTheRecordingWithItsText) {
  TempRoot root;
  Controller c("s", root.path, orvexk7m::Recording::kMinReserve, UINT64_MAX, 3, nullptr, false);
  FeedingLoop feeder;
  c.setCaptureLoop(feeder.loop());
  c.start(1000, 0);
  ASSERT_TRUE(everyCameraHas(c, 1));
  c.record(true, false);
  feeder.wrong_kind = true;
  ASSERT_TRUE(eventually([&] { return c.status()["cameras"][0]["error"] != ""; }));
  const auto s = c.status();
  EXPECT_EQ(s["capture"], "capturing");  // a camera fault does not end the capture
  EXPECT_EQ(s["cameras"][0]["error"], "Image decode or validation failed");
  EXPECT_EQ(s["recording"]["error"], "Image decode or validation failed");
  EXPECT_NE(s["recording"]["state"], "recording");
  c.stop();
  ASSERT_TRUE(eventually([&] { return !c.busy(); }, std::chrono::seconds(60)));
  EXPECT_EQ(c.status()["recording"]["state"], "failed");
}

// Start, status, record, preview, busy and stop from many threads at once:
// run under ThreadSanitizer this finds races; the lock levels abort on any
// out-of-order lock.
TEST(NativeController, EveryOperationFromManyThreadsAtOnce) {
  TempRoot root;
  Controller c("s", root.path, orvexk7m::Recording::kMinReserve, UINT64_MAX, 3, nullptr, false);
  FeedingLoop feeder;
  c.setCaptureLoop(feeder.loop());
  std::atomic<uint64_t> starts{0}, records{0}, stopped_at{0};
  std::vector<std::thread> threads;
  // Every thread rotates through the calls until captures and recordings
  // have come and gone a few times.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int call = 0; (starts < 3 || records < 2) && std::chrono::steady_clock::now() < deadline; ++call) {
        try {
          switch ((t * 3 + call) % 20) {
            case 0: c.start(1000, 0); ++starts; break;
            case 1: case 2: case 3: (void)c.status(); break;
            case 4: case 5: case 6: c.record(true, false); ++records; break;
            case 7: case 8: case 9: (void)c.preview(t % 5, ""); break;
            case 10:
              // A stop once the running capture has recorded, so that every
              // capture lives long enough to record (decoding is slow under
              // the sanitizer); status, previews and busy go on meanwhile.
              if (records > stopped_at) {
                stopped_at = records.load();
                c.stop();
              }
              break;
            case 11: case 12: (void)c.busy(); break;
            case 13: c.record(false, false); break;
            default: (void)c.preview(call % 4, ""); break;
          }
        } catch (const HttpError &) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  for (auto &t : threads) t.join();
  c.stop();
  EXPECT_GE(starts.load(), 3u);
  EXPECT_GE(records.load(), 2u);
  ASSERT_TRUE(eventually([&] { return !c.busy(); }, std::chrono::seconds(60)));
}

}  // namespace

namespace {

TEST(NativeController, R7IPreviewTokenNamesTheRunAndFrame) {
  TempRoot root;
  Controller c("s", root.path, 0, UINT64_MAX, 2, nullptr, true);
  c.setCaptureLoop(everyRound([](Controller &ctl, uint32_t n) {
    for (unsigned cam = 0; cam < 4; ++cam) {
      // Every R7I camera is RAW12: the OVG1 item of camera 1 relabelled.
      auto item = t3x9Item(1, n, 4 * n + cam);
      item->camera = static_cast<uint8_t>(cam);
      item->bytes[37] = static_cast<uint8_t>(cam);
      ctl.queueItem(cam, item, 2);
    }
  }));
  c.start(500, 0);
  ASSERT_TRUE(eventually([&] { return c.status()["cameras"][0]["frames"].get<uint64_t>() >= 2; }));
  const auto s = c.status();
  const std::string run = s["preview_run"];
  EXPECT_EQ(run, s["capture_id"]);  // no preview store: the capture id
  std::string message;
  EXPECT_EQ(statusOf([&] { c.preview(0, run + ":0"); }, &message), 409);
  EXPECT_EQ(message, "Preview frame advanced; refresh metadata");
  // The current frame's token is accepted (retried: the camera may advance
  // between the status and the request).
  EXPECT_TRUE(eventually([&] {
    const uint64_t frame = c.status()["cameras"][0]["last_frame"];
    return statusOf([&] { c.preview(0, run + ":" + std::to_string(frame)); }) == 0;
  }));
  EXPECT_EQ(c.preview(0, "").size(), orvexk7m::kPreviewBitmapBytes);
  c.stop();
}

TEST(LockLevels, AnOutOfOrderLockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        orvexk7m::LevelMutex controller(orvexk7m::LockLevel::Controller);
        orvexk7m::LevelMutex lifecycle(orvexk7m::LockLevel::Lifecycle);
        std::lock_guard a(controller);
        std::lock_guard b(lifecycle);
      },
      "lock order violated");
  EXPECT_DEATH(
      {
        orvexk7m::LevelMutex lifecycle(orvexk7m::LockLevel::Lifecycle);
        orvexk7m::LevelMutex control(orvexk7m::LockLevel::Control);
        std::lock_guard a(lifecycle);
        std::lock_guard b(control);
      },
      "lock order violated");
  orvexk7m::LevelMutex lifecycle(orvexk7m::LockLevel::Lifecycle);
  orvexk7m::LevelMutex controller(orvexk7m::LockLevel::Controller);
  {
    std::lock_guard a(lifecycle);
    std::lock_guard b(controller);
    EXPECT_EQ(orvexk7m::LevelMutex::heldLevel(), 2);
  }
  EXPECT_EQ(orvexk7m::LevelMutex::heldLevel(), 0);
}

}  // namespace
