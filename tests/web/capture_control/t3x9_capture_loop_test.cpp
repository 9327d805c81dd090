// The T3X9 capture loop's reaction to what the whole agent on the simulated
// rig cannot be made to send: items whose transfer ids skip one, the
// start acknowledgement's every field, every device ERROR code, a stop that
// meets a failure, and the silence rule on a clock run ahead. A scripted
// peer speaks the wire; the items are real OVJ1 and OVG1 items that the
// decode threads check and the recording stores and verifies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture_control/native_controller.hpp"
#include "capture_control/preview_store.hpp"
#include "capture_control/t3x9_capture_loop.hpp"
#include "orvex/common/le.hpp"
#include "orvex/frame.hpp"
#include "orvex/records/video_frames.hpp"
#include "support/scripted_agent.hpp"
#include "support/temp_dir.hpp"
#include "web/recording/native_items.hpp"

namespace {

using orvex::FrameType;
using orvex::test::Bytes;
using orvex::test::ScriptedAgent;
using orvexk7m::Controller;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint8_t type(FrameType t) { return static_cast<uint8_t>(t); }

bool eventually(const std::function<bool()> &pred, int timeout_ms = 10000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A T3X9 item as the agent streams it: OVG1 on cameras 1 and 2 (timing
// association 2, as the agent's RAW12 lanes of this product send them),
// OVJ1 profile JPEGs on cameras 0 and 3.
struct Item {
  uint8_t camera;
  uint8_t kind;
  uint64_t timestamp;
  Bytes bytes;
};
Item item(uint8_t camera, uint32_t source) {
  const bool raw = camera == 1 || camera == 2;
  const uint64_t t = 1000000ull * source + camera;
  return {camera, static_cast<uint8_t>(raw ? 4 : 2), t,
          raw ? orvex::test::native::ovg1(camera, source, t, 2) : orvex::test::native::ovj1(camera, source, t)};
}

Bytes videoStatus(uint8_t active, uint8_t cameras, uint32_t mode) {
  Bytes b(20, 0);
  b[0] = active;
  b[1] = cameras;
  orvex::le::store32(b.data() + 16, mode);
  return b;
}

// The loop's clock: the steady clock run ahead by `ahead`; when `hold` is
// set, the loop's next reading of it waits until `hold` is cleared or the
// controller's stop was requested (so a frame already on the wire meets the
// stop).
struct TestClock {
  std::atomic<int64_t> ahead_ms{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};
  const Controller *controller = nullptr;

  orvexk7m::T3x9LoopClock clock() {
    return {[this] {
      if (hold.load()) {
        holding = true;
        while (hold.load() && !controller->stopRequested()) std::this_thread::sleep_for(1ms);
        hold = false;
        holding = false;
      }
      return Clock::now() + std::chrono::milliseconds(ahead_ms.load());
    }};
  }
};

class T3x9Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    agent.reply(type(FrameType::VIDEO_START), type(FrameType::VIDEO_STATUS), videoStatus(1, 4, 3));
    agent.reply(type(FrameType::VIDEO_STOP), type(FrameType::VIDEO_STATUS), videoStatus(0, 4, 3));
  }

  Controller &make() {
    controller = std::make_unique<Controller>(agent.path(), dir.path() / "recordings", 64ull << 20, UINT64_MAX, 3,
                                              &store, false);
    test_clock.controller = controller.get();
    controller->setCaptureLoop(orvexk7m::t3x9CaptureLoop(test_clock.clock()));
    return *controller;
  }

  nlohmann::json status() { return controller->status(); }
  std::string state() { return status()["capture"]; }

  void startCapturing() {
    make().start(1000, 0);
    ASSERT_TRUE(eventually([&] { return state() == "capturing"; })) << status().dump();
  }

  // One item in VIDEO_CHUNK frames of at most `chunk` bytes, under
  // transfer id `transfer`.
  void send(const Item &f, uint32_t transfer, uint32_t chunk = 245660) {
    const Bytes &item = f.bytes;
    for (uint32_t off = 0; off < item.size(); off += chunk) {
      const uint32_t n = std::min<uint32_t>(chunk, static_cast<uint32_t>(item.size()) - off);
      orvex::records::VideoChunkHeader h;
      h.camera = f.camera;
      h.kind = f.kind;
      h.flags = static_cast<uint16_t>(orvex::records::VideoChunkHeader::kProfile | (off == 0 ? 1 : 0) |
                                      (off + n == item.size() ? 2 : 0));
      h.width = h.kind == 4 ? 5120 : 1280;
      h.height = h.kind == 4 ? 3072 : 1024;
      h.frame_id = transfer;
      h.total_size = static_cast<uint32_t>(item.size());
      h.offset = off;
      h.length = n;
      h.capture_us = f.timestamp;
      Bytes payload(orvex::records::VideoChunkHeader::kSize);
      orvex::records::encode(h, payload.data());
      payload.insert(payload.end(), item.begin() + off, item.begin() + off + n);
      ASSERT_TRUE(agent.push(type(FrameType::VIDEO_CHUNK), payload));
    }
  }

  // One item of every camera, under consecutive transfer ids from `transfer`.
  void sendRound(uint32_t source, uint32_t &transfer) {
    for (uint8_t cam = 0; cam < 4; ++cam)
      send(item(cam, source), transfer++);
  }

  std::vector<uint32_t> acks() {
    std::vector<uint32_t> out;
    for (const auto &f : agent.received(type(FrameType::VIDEO_ACK)))
      out.push_back(orvex::le::load32(f.payload.data() + 4));
    return out;
  }

  void TearDown() override {
    if (controller) controller->stop();
  }

  orvex::test::TempDir dir;
  ScriptedAgent agent;
  orvex_web::web::PreviewStore store;
  TestClock test_clock;
  std::unique_ptr<Controller> controller;
};

TEST_F(T3x9Loop, StartsTheProfileSourceOnceAndFailsOnATransferFrameGap) {
  startCapturing();
  const auto starts = agent.received(type(FrameType::VIDEO_START));
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].payload, (Bytes{0x00, 0x05, 0, 0, 0x00, 0x04, 0, 0, 20, 0, 0, 0, 0, 0, 0x40, 0, 3, 0, 0, 0}));
  EXPECT_EQ(status()["error"], "");

  // Transfer ids 41, 42, 44 of any cameras: the first is free, 44 fails.
  send(item(0, 7), 41);
  send(item(3, 9), 42);
  ASSERT_TRUE(eventually([&] { return acks().size() == 2; }));
  send(item(0, 8), 44);
  ASSERT_TRUE(eventually([&] { return state() == "failed"; })) << status().dump();
  EXPECT_EQ(status()["error"], "Transport frame gap");
  EXPECT_EQ(acks(), (std::vector<uint32_t>{41, 42}));
  // Nothing is sent again.
  EXPECT_EQ(agent.count(type(FrameType::VIDEO_START)), 1u);
}

TEST_F(T3x9Loop, ASourceStartThatIsNotTheAcknowledgementFailsWithoutRetry) {
  struct Case {
    const char *what;
    uint8_t reply;
    Bytes payload;
  } cases[] = {
      {"inactive", type(FrameType::VIDEO_STATUS), videoStatus(0, 4, 3)},
      {"three cameras", type(FrameType::VIDEO_STATUS), videoStatus(1, 3, 3)},
      {"another mode", type(FrameType::VIDEO_STATUS), videoStatus(1, 4, 15)},
      {"short", type(FrameType::VIDEO_STATUS), Bytes(16, 1)},
      {"refused", type(FrameType::ERROR), orvex::test::errorPayload(18, "capture options do not match")},
  };
  for (const auto &c : cases) {
    agent.clearReceived();
    agent.reply(type(FrameType::VIDEO_START), c.reply, c.payload);
    make().start(1000, 0);
    ASSERT_TRUE(eventually([&] { return state() == "failed"; })) << c.what << " " << status().dump();
    EXPECT_EQ(status()["error"], "T3X9 profile options not acknowledged") << c.what;
    EXPECT_EQ(agent.count(type(FrameType::VIDEO_START)), 1u) << c.what;
    controller.reset();
  }
}

// Camera failure codes mark their camera (code & 3) and the capture goes on;
// every other code, and an ERROR too short for one, ends it.
TEST_F(T3x9Loop, DeviceErrorsAreRoutedByTheirCode) {
  struct Case {
    Bytes payload;
    int camera;  // -1: the capture fails
    const char *error;
  } cases[] = {
      {orvex::test::errorPayload(0x7200, "Camera0 GPU unavailable"), 0, nullptr},
      {orvex::test::errorPayload(0x7212, "Camera2 GPU encode failed"), 2, nullptr},
      {orvex::test::errorPayload(0x7223, "Camera3 recording queue overflow"), 3, nullptr},
      {orvex::test::errorPayload(0x7204, "unknown"), -1, "Device reported a capture error"},
      {orvex::test::errorPayload(0x7224, "unknown"), -1, "Device reported a capture error"},
      {orvex::test::errorPayload(0x7231, "Camera1 encoded RAW CRC failed before USB"), -1,
       "Device reported a capture error"},
      {orvex::test::errorPayload(0x71FF, "unknown"), -1, "Device reported a capture error"},
      {Bytes{0x12}, -1, "Device error"},
  };
  for (const auto &c : cases) {
    startCapturing();
    ASSERT_TRUE(agent.push(type(FrameType::ERROR), c.payload));
    const std::string code = std::to_string(c.payload[0] | (c.payload.size() > 1 ? c.payload[1] << 8 : 0));
    if (c.camera < 0) {
      ASSERT_TRUE(eventually([&] { return state() == "failed"; })) << code << " " << status().dump();
      EXPECT_EQ(status()["error"], c.error) << code;
    } else {
      ASSERT_TRUE(eventually([&] { return status()["cameras"][c.camera]["error"] != ""; })) << code;
      const auto s = status();
      EXPECT_EQ(s["capture"], "capturing") << code;
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(s["cameras"][i]["error"], i == c.camera ? "Camera compression or queue failure" : "")
            << code << " camera " << i;
    }
    controller->stop();
    controller.reset();
    agent.clearReceived();
  }
}

// The silence rule on a clock run ahead: 4 s after their items no camera is
// stale, 6.5 s after them every one is; the capture goes on.
TEST_F(T3x9Loop, CamerasSilentForSixSecondsAreMarkedStale) {
  startCapturing();
  uint32_t transfer = 1;
  sendRound(1, transfer);
  ASSERT_TRUE(eventually([&] { return status()["cameras"][3]["source_frames"] == 1; }));
  test_clock.ahead_ms = 4000;
  std::this_thread::sleep_for(300ms);  // three watchdog passes
  for (int i = 0; i < 4; ++i) EXPECT_EQ(status()["cameras"][i]["error"], "") << i;
  test_clock.ahead_ms = 6500;
  ASSERT_TRUE(eventually([&] { return status()["cameras"][0]["error"] != ""; }));
  const auto s = status();
  EXPECT_EQ(s["capture"], "capturing");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s["cameras"][i]["error"], "Camera data is stale or missing") << i;
}

// A camera whose decode thread falls three items behind loses the next one:
// "Decode queue overflow" on that camera only, counted in preview_skipped,
// and the stream goes on.
TEST_F(T3x9Loop, ACameraThatFallsBehindLosesItemsNotTheStream) {
  startCapturing();
  uint32_t transfer = 1;
  for (uint32_t source = 1; source <= 60 && status()["cameras"][1]["preview_skipped"] == 0; ++source)
    send(item(1, source), transfer++);
  ASSERT_TRUE(eventually([&] { return status()["cameras"][1]["error"] != ""; })) << status().dump();
  const auto s = status();
  EXPECT_EQ(s["cameras"][1]["error"], "Decode queue overflow");
  EXPECT_GE(s["cameras"][1]["preview_skipped"], 1);
  EXPECT_EQ(s["capture"], "capturing");
  for (int i : {0, 2, 3}) EXPECT_EQ(s["cameras"][i]["error"], "") << i;
  // Every item was acknowledged, the lost ones too: the transfer went on.
  ASSERT_TRUE(eventually([&] { return acks().size() == transfer - 1; }));
}

// Frames the raw queue had to drop while the loop was held up are data the
// capture lost: it fails, whatever the frames were.
TEST_F(T3x9Loop, ARawQueueThatDroppedFramesFailsTheCapture) {
  startCapturing();
  test_clock.hold = true;
  ASSERT_TRUE(eventually([&] { return test_clock.holding.load(); }));
  for (int i = 0; i < 1100; ++i) ASSERT_TRUE(agent.push(type(FrameType::HEARTBEAT), Bytes(8, 0)));
  // The client's receive thread takes them off the socket meanwhile (the
  // loop holds the client, so there is no round trip to wait on).
  std::this_thread::sleep_for(300ms);
  test_clock.hold = false;
  ASSERT_TRUE(eventually([&] { return state() == "failed"; })) << status().dump();
  EXPECT_EQ(status()["error"], "Local data queue overflow; recording is incomplete");
}

// A recording ends clean after a clean stop; a transfer gap that meets the
// stop still fails the capture and the recording, which lost that item.
TEST_F(T3x9Loop, AFailureThatMeetsTheStopKeepsItsErrorAndFailsTheRecording) {
  for (const bool gap : {false, true}) {
    SCOPED_TRACE(gap ? "gap at the stop" : "clean stop");
    startCapturing();
    uint32_t transfer = 100;
    sendRound(1, transfer);
    ASSERT_TRUE(eventually([&] {
      for (int i = 0; i < 4; ++i)
        if (status()["cameras"][i]["source_frames"] != 1) return false;
      return true;
    })) << status().dump();
    controller->record(true, false);
    sendRound(2, transfer);
    ASSERT_TRUE(eventually([&] { return status()["recording"]["received"] == nlohmann::json{1, 1, 1, 1}; }))
        << status().dump();

    test_clock.hold = true;
    ASSERT_TRUE(eventually([&] { return test_clock.holding.load(); }));
    if (gap) send(item(0, 3), transfer + 1);
    controller->stop();
    const auto s = status();
    EXPECT_EQ(s["capture"], gap ? "failed" : "idle");
    EXPECT_EQ(s["error"], gap ? "Transport frame gap" : "");
    if (!gap) {
      EXPECT_EQ(agent.count(type(FrameType::VIDEO_STOP)), 1u);
    }
    ASSERT_TRUE(eventually([&] {
      const std::string r = status()["recording"]["state"];
      return r != "recording" && r != "finalizing";
    }, 60000));
    const auto r = status()["recording"];
    EXPECT_EQ(r["state"], gap ? "failed" : "completed") << r.dump();
    EXPECT_EQ(r["error"], gap ? "Transport frame gap" : "") << r.dump();
    controller.reset();
    agent.clearReceived();
  }
}

TEST_F(T3x9Loop, AStopBeforeTheSocketAppearsCancelsQuietly) {
  Controller c((dir.path() / "no-agent.sock").string(), dir.path() / "recordings", 64ull << 20, UINT64_MAX, 3,
               nullptr, false);
  TestClock clock;
  clock.controller = &c;
  c.setCaptureLoop(orvexk7m::t3x9CaptureLoop(clock.clock()));
  c.start(1000, 0);
  c.stop();
  EXPECT_EQ(c.status()["capture"], "idle");
  EXPECT_EQ(c.status()["error"], "");

  // Without a stop, the socket's 30 s run out on the loop's clock.
  clock.ahead_ms = 0;
  Controller late((dir.path() / "no-agent.sock").string(), dir.path() / "recordings", 64ull << 20, UINT64_MAX, 3,
                  nullptr, false);
  TestClock fast;
  fast.controller = &late;
  late.setCaptureLoop(orvexk7m::t3x9CaptureLoop(fast.clock()));
  late.start(1000, 0);
  std::this_thread::sleep_for(150ms);
  fast.ahead_ms = 31000;
  ASSERT_TRUE(eventually([&] { return late.status()["capture"] == "failed"; }));
  EXPECT_EQ(late.status()["error"], "Device is not ready; retry after initialization");
}

}  // namespace
