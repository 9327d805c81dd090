// The agent's RTK module worker and its RTK/CORS requests, end to end: the
// SDK against the whole agent as a process on the simulated Sensor Board,
// whose RTK module answers over the board's bridge. The correction-service
// password is checked never to appear in a reply or the agent's log.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "support/agent_payloads.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/private_run.hpp"
#include "support/sdk_names.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orvex::test::sdk_names;
using orvex::test::client_options;
using orvex::test::error_code_text;
using orvex::test::put16;
using orvex::test::put32;
using orvex::test::refusal_code;

constexpr const char *kPassword = "s3cret-Pass-7Qx";

// TIMESYNC_RTK_STATUS / TIMESYNC_CORS_STATUS flags.
constexpr uint32_t kConnected = 1, kStatusHeld = 2, kPositioning = 4, kSaved = 8, kApplied = 16;

// TIMESYNC_CORS_SET: 208 bytes; each text in its 64-byte field.
Bytes cors_set(const std::string &mount, const std::string &user, const std::string &password, uint8_t enabled = 1) {
  Bytes b(208, 0);
  put16(b, 0, 1);
  put16(b, 2, 208);
  put16(b, 8, 2101);
  b[10] = enabled;
  put32(b, 12, 0x0302010A);  // 10.1.2.3, first octet in the low byte
  std::memcpy(b.data() + 16, mount.data(), std::min<size_t>(mount.size(), 64));
  std::memcpy(b.data() + 80, user.data(), std::min<size_t>(user.size(), 64));
  std::memcpy(b.data() + 144, password.data(), std::min<size_t>(password.size(), 64));
  return b;
}

Bytes rtk_set(uint8_t enable, uint8_t allow, uint32_t generation) {
  Bytes b(16, 0);
  put16(b, 0, 1);
  put16(b, 2, 16);
  b[4] = enable;
  b[5] = allow;
  put32(b, 8, generation);
  return b;
}

Bytes port_set(uint32_t mode) {
  Bytes b(20, 0);
  put16(b, 0, 1);
  put16(b, 2, 20);
  put32(b, 4, mode);
  return b;
}

bool contains(const Bytes &bytes, const std::string &text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

class AgentRtkModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    orvex::test::set_product_files_env(env, dir.path());
    // The agent keeps its correction-service settings at a fixed path of
    // this test program's private /var/lib; every case starts without any.
    std::error_code ec;
    std::filesystem::remove_all("/var/lib/orvex-agent", ec);
    ASSERT_TRUE(rig.start_product(dir.path())) << rig.error();
    client = std::make_unique<Client>(Client::open(client_options(orvex::test::kStreamSocket, 8000)));
    client->hello();
  }

  // The agent ends cleanly on SIGTERM, and a sanitizer build of it reported
  // nothing (no race, leak or bad access) on the way.
  void TearDown() override {
    if (!orvex::test::private_run() || !rig.agent().running()) return;
    client.reset();
    rig.expect_clean_stop();
  }

  Frame send(FrameType type, const Bytes &payload = {}) { return client->command(type, payload, 8000); }

  // Polls TIMESYNC_RTK_GET until `done` holds (at most `ms`); the last reply.
  Frame rtk_until(const std::function<bool(const Frame &)> &done, int ms = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    Frame f = send(FrameType::TIMESYNC_RTK_GET);
    while (!done(f) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      f = send(FrameType::TIMESYNC_RTK_GET);
    }
    return f;
  }
  static uint32_t flags(const Frame &f) { return load32(f.payload.data() + 4); }

  void rtk_mode() {
    const Frame port = send(FrameType::TIMESYNC_PORT_SET, port_set(2));
    ASSERT_EQ(port.type, FrameType::TIMESYNC_PORT_STATUS);
    ASSERT_EQ(load32(port.payload.data() + 4), 2u);
    const Frame up = rtk_until([](const Frame &f) {
      return (flags(f) & (kConnected | kStatusHeld | kPositioning)) == (kConnected | kStatusHeld | kPositioning);
    });
    ASSERT_EQ(flags(up) & 7u, 7u) << "connected, status and positioning held";
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
  std::unique_ptr<Client> client;
};

TEST_F(AgentRtkModule, StatusCorsSettingsAndPositioning) {
  // Outside RTK mode: nothing connected, nothing saved.
  Frame idle = send(FrameType::TIMESYNC_RTK_GET);
  ASSERT_EQ(idle.type, FrameType::TIMESYNC_RTK_STATUS);
  ASSERT_EQ(idle.payload.size(), 100u);
  EXPECT_EQ(load16(idle.payload.data()), 1);
  EXPECT_EQ(load16(idle.payload.data() + 2), 100);
  EXPECT_EQ(flags(idle), 0u);
  Frame cors = send(FrameType::TIMESYNC_CORS_GET);
  ASSERT_EQ(cors.type, FrameType::TIMESYNC_CORS_STATUS);
  ASSERT_EQ(cors.payload.size(), 152u);
  EXPECT_EQ(flags(cors), 0u);

  rtk_mode();

  // Versions: both records fetched once the session is healthy.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  Frame versions = send(FrameType::TIMESYNC_RTK_VERSIONS_GET);
  while (load32(versions.payload.data() + 4) != 7u && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    versions = send(FrameType::TIMESYNC_RTK_VERSIONS_GET);
  }
  ASSERT_EQ(versions.type, FrameType::TIMESYNC_RTK_VERSIONS);
  ASSERT_EQ(versions.payload.size(), 28u);
  EXPECT_EQ(load32(versions.payload.data() + 4), 7u);
  EXPECT_EQ(load16(versions.payload.data() + 12), 2);   // the simulated module's record 1: 2.7.3
  EXPECT_EQ(load16(versions.payload.data() + 14), 7);
  EXPECT_EQ(load16(versions.payload.data() + 16), 3);
  EXPECT_EQ(load16(versions.payload.data() + 20), 1);   // record 2: 1.7.11
  EXPECT_EQ(load16(versions.payload.data() + 24), 11);

  // New settings: saved at once (generation 1), applied by the worker.
  const Frame saved = send(FrameType::TIMESYNC_CORS_SET, cors_set("RTCM3_EU", "rover-1", kPassword));
  ASSERT_EQ(saved.type, FrameType::TIMESYNC_CORS_STATUS);
  EXPECT_EQ(flags(saved) & kSaved, kSaved);
  EXPECT_EQ(load32(saved.payload.data() + 8), 1u) << "saved generation";
  EXPECT_EQ(load16(saved.payload.data() + 16), 2101);
  EXPECT_EQ(saved.payload[18], 1) << "enabled";
  EXPECT_EQ(saved.payload[19], 1) << "password set";
  EXPECT_EQ(load32(saved.payload.data() + 20), 0x0302010Au);
  EXPECT_STREQ(reinterpret_cast<const char *>(saved.payload.data() + 24), "RTCM3_EU");
  EXPECT_STREQ(reinterpret_cast<const char *>(saved.payload.data() + 88), "rover-1");
  EXPECT_FALSE(contains(saved.payload, kPassword));

  const Frame applied = rtk_until([](const Frame &f) { return (flags(f) & kApplied) != 0; });
  ASSERT_EQ(flags(applied) & kApplied, kApplied) << "last error " << static_cast<int32_t>(load32(applied.payload.data() + 8));
  EXPECT_EQ(load32(applied.payload.data() + 20), 1u) << "saved generation";
  EXPECT_EQ(load32(applied.payload.data() + 24), 1u) << "applied generation";
  EXPECT_EQ(load32(applied.payload.data() + 72), 1u) << "the module's generation";
  EXPECT_EQ(applied.payload[32], 4) << "positioning stopped";
  const Frame cors_now = send(FrameType::TIMESYNC_CORS_GET);
  EXPECT_EQ(flags(cors_now) & kApplied, kApplied);
  EXPECT_EQ(load32(cors_now.payload.data() + 12), 1u);
  EXPECT_FALSE(contains(cors_now.payload, kPassword));

  // Positioning needs the generation the host consented to.
  EXPECT_EQ(refusal_code([&] { send(FrameType::TIMESYNC_RTK_SET, rtk_set(1, 1, 2)); }),
            error_code_text(61, "RTK consent/config generation mismatch"));
  EXPECT_EQ(refusal_code([&] { send(FrameType::TIMESYNC_RTK_SET, rtk_set(1, 0, 1)); }),
            error_code_text(61, "RTK consent/config generation mismatch")) << "enabled settings need the allow flag";
  const Frame started = send(FrameType::TIMESYNC_RTK_SET, rtk_set(1, 1, 1));
  ASSERT_EQ(started.type, FrameType::TIMESYNC_RTK_STATUS);
  const Frame running = rtk_until([](const Frame &f) { return (flags(f) & kPositioning) && f.payload[32] == 2; });
  EXPECT_EQ(running.payload[32], 2) << "positioning running";
  EXPECT_EQ(static_cast<int32_t>(load32(running.payload.data() + 8)), 0);
  const uint32_t sequence = load32(running.payload.data() + 28);
  EXPECT_GT(sequence, 0u);

  // And off again, confirmed by a later record with the next sequence.
  ASSERT_EQ(send(FrameType::TIMESYNC_RTK_SET, rtk_set(0, 0, 1)).type, FrameType::TIMESYNC_RTK_STATUS);
  const Frame stopped = rtk_until([](const Frame &f) { return (flags(f) & kPositioning) && f.payload[32] == 4; });
  EXPECT_EQ(stopped.payload[32], 4);
  EXPECT_EQ(load32(stopped.payload.data() + 28), sequence + 1);

  // The password went nowhere but the settings file.
  const std::string log = rig.agent().stderr_text();
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_FALSE(log.empty());
}

TEST_F(AgentRtkModule, MalformedRequestsAreRefused) {
  const std::string invalid = error_code_text(61, "invalid RTK/CORS payload");
  struct Case {
    const char *name;
    FrameType type;
    Bytes payload;
  } cases[] = {
      {"password of 64 characters", FrameType::TIMESYNC_CORS_SET, cors_set("M", "u", std::string(64, 'p'))},
      {"mountpoint of 64 characters", FrameType::TIMESYNC_CORS_SET, cors_set(std::string(64, 'm'), "u", "p")},
      {"version 2", FrameType::TIMESYNC_CORS_SET,
       [] {
         Bytes b = cors_set("M", "u", "p");
         put16(b, 0, 2);
         return b;
       }()},
      {"reserved word", FrameType::TIMESYNC_CORS_SET,
       [] {
         Bytes b = cors_set("M", "u", "p");
         put32(b, 4, 1);
         return b;
       }()},
      {"enabled 2", FrameType::TIMESYNC_CORS_SET, cors_set("M", "u", "p", 2)},
      {"user with a colon", FrameType::TIMESYNC_CORS_SET, cors_set("M", "us:er", "p")},
      {"enabled without a password", FrameType::TIMESYNC_CORS_SET, cors_set("M", "u", "")},
      {"allow without enable", FrameType::TIMESYNC_RTK_SET, rtk_set(0, 1, 0)},
      {"enable 2", FrameType::TIMESYNC_RTK_SET, rtk_set(2, 0, 0)},
      {"reserved tail", FrameType::TIMESYNC_RTK_SET,
       [] {
         Bytes b = rtk_set(1, 1, 0);
         put32(b, 12, 5);
         return b;
       }()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_code([&] { send(c.type, c.payload); }), invalid);
  }
  // A 207-byte settings request does not reach the handler.
  EXPECT_EQ(refusal_code([&] { send(FrameType::TIMESYNC_CORS_SET, Bytes(207, 0)); }),
            error_code_text(43, "invalid request payload size"));
  // Nothing was saved by any of them.
  EXPECT_EQ(flags(send(FrameType::TIMESYNC_CORS_GET)) & kSaved, 0u);
  // Positioning outside RTK mode: no link.
  EXPECT_EQ(refusal_code([&] { send(FrameType::TIMESYNC_RTK_SET, rtk_set(1, 1, 0)); }),
            error_code_text(61, "RTK link unavailable; automatic reconnect pending in RTK mode"));
}

// A module that stops answering: the status shows it within the reply age
// limit, reconnects back off 1000, 2000, 4000 ... ms at the real rates, and a
// healthy link brings the back-off down to 1000 ms again.
TEST_F(AgentRtkModule, ReconnectBackOffAtTheRealRates) {
  rtk_mode();
  ASSERT_TRUE(rig.board_command("rtk answering off"));
  const Frame lost = rtk_until([](const Frame &f) { return (flags(f) & kConnected) == 0; }, 5000);
  EXPECT_EQ(flags(lost) & (kConnected | kPositioning), 0u);

  // Reconnect lines, each with the back-off in force when it was logged, as
  // they appear on the agent's log.
  struct Line {
    uint32_t retry_ms;
    Clock::time_point seen;
  };
  std::vector<Line> lines;
  size_t scanned = rig.agent().stderr_text().size();
  auto collect = [&](size_t want, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (lines.size() < want && Clock::now() < deadline) {
      const std::string log = rig.agent().stderr_text();
      size_t at;
      while ((at = log.find("orvex-agent: RTK reconnect rc=", scanned)) != std::string::npos) {
        const size_t end = log.find('\n', at);
        if (end == std::string::npos) break;
        const std::string line = log.substr(at, end - at);
        const size_t r = line.find("retry_ms=");
        if (line.find("rc=0 ") == std::string::npos && r != std::string::npos) {
          lines.push_back({static_cast<uint32_t>(std::stoul(line.substr(r + 9))), Clock::now()});
        }
        scanned = end;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  collect(3, 10000);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].retry_ms, 1000u);
  EXPECT_EQ(lines[1].retry_ms, 2000u);
  EXPECT_EQ(lines[2].retry_ms, 4000u);
  for (size_t i = 1; i < 3; i++) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(lines[i].seen - lines[i - 1].seen).count();
    SCOPED_TRACE(i);
    EXPECT_GE(gap, static_cast<long>(lines[i - 1].retry_ms) - 100);
    EXPECT_LE(gap, static_cast<long>(lines[i - 1].retry_ms) + 1500);
  }

  // Answering again: reconnected within the back-off; after a healthy second
  // the next loss starts over at 1000 ms.
  ASSERT_TRUE(rig.board_command("rtk answering on"));
  const Frame back = rtk_until(
      [](const Frame &f) { return (flags(f) & (kConnected | kStatusHeld | kPositioning)) == 7u; }, 12000);
  ASSERT_EQ(flags(back) & 7u, 7u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(rig.board_command("rtk answering off"));
  lines.clear();
  scanned = rig.agent().stderr_text().size();
  collect(1, 5000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].retry_ms, 1000u);
}

// A module that restarts forgets its settings; the worker gives them back
// once it is stopped and ready.
TEST_F(AgentRtkModule, RestartedModuleGetsTheSavedSettingsAgain) {
  rtk_mode();
  ASSERT_EQ(send(FrameType::TIMESYNC_CORS_SET, cors_set("RTCM3_EU", "rover-1", kPassword)).type,
            FrameType::TIMESYNC_CORS_STATUS);
  ASSERT_EQ(flags(rtk_until([](const Frame &f) { return (flags(f) & kApplied) != 0; })) & kApplied, kApplied);
  ASSERT_TRUE(rig.board_command("rtk restart"));
  const Frame dropped = rtk_until([](const Frame &f) { return (flags(f) & kApplied) == 0; }, 5000);
  ASSERT_EQ(flags(dropped) & kApplied, 0u);
  const Frame again = rtk_until([](const Frame &f) { return (flags(f) & kApplied) != 0; }, 15000);
  ASSERT_EQ(flags(again) & kApplied, kApplied) << "last error " << static_cast<int32_t>(load32(again.payload.data() + 8));
  // Saved again above what the module had held, and confirmed on it.
  EXPECT_GE(load32(again.payload.data() + 20), 1u);
  EXPECT_EQ(load32(again.payload.data() + 24), load32(again.payload.data() + 20));
  EXPECT_EQ(rig.agent().stderr_text().find(kPassword), std::string::npos);
}

// A receiver that is not ready: saved settings wait for it (the status says
// why), positioning is refused, and both go through once it is ready.
TEST_F(AgentRtkModule, SettingsWaitForAReadyReceiver) {
  rtk_mode();
  ASSERT_TRUE(rig.board_command("rtk ready off"));
  const Frame not_ready = rtk_until([](const Frame &f) {
    return (flags(f) & kPositioning) && static_cast<int32_t>(load32(f.payload.data() + 8)) == -EAGAIN;
  });
  ASSERT_EQ(static_cast<int32_t>(load32(not_ready.payload.data() + 8)), -EAGAIN);
  ASSERT_EQ(send(FrameType::TIMESYNC_CORS_SET, cors_set("RTCM3_EU", "rover-1", kPassword)).type,
            FrameType::TIMESYNC_CORS_STATUS);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // an auto-apply round or more
  const Frame waiting = send(FrameType::TIMESYNC_RTK_GET);
  EXPECT_EQ(flags(waiting) & kApplied, 0u);
  EXPECT_EQ(static_cast<int32_t>(load32(waiting.payload.data() + 8)), -EAGAIN);
  EXPECT_EQ(refusal_code([&] { send(FrameType::TIMESYNC_RTK_SET, rtk_set(1, 1, 0)); }),
            error_code_text(61, "RTK receiver not ready; saved configuration applies automatically when idle and ready"));

  ASSERT_TRUE(rig.board_command("rtk ready on"));
  const Frame applied = rtk_until([](const Frame &f) { return (flags(f) & kApplied) != 0; });
  EXPECT_EQ(flags(applied) & kApplied, kApplied);
  EXPECT_EQ(static_cast<int32_t>(load32(applied.payload.data() + 8)), 0);
}

// While connected the worker polls without pause (every reply is fresh), the
// correction-service status once a second, and the receiver's output reaches
// the byte counters.
TEST_F(AgentRtkModule, PollsAtTheRealRates) {
  rtk_mode();
  uint32_t max_reply_age = 0, max_status_age = 0, min_status_age = 0xFFFFFFFFu;
  const auto until = Clock::now() + std::chrono::milliseconds(3000);
  while (Clock::now() < until) {
    const Frame f = send(FrameType::TIMESYNC_RTK_GET);
    ASSERT_EQ(flags(f) & 7u, 7u);
    max_reply_age = std::max(max_reply_age, load32(f.payload.data() + 12));
    const uint32_t status_age = load32(f.payload.data() + 16);
    max_status_age = std::max(max_status_age, status_age);
    min_status_age = std::min(min_status_age, status_age);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(max_reply_age, 1000u);
  EXPECT_LE(max_status_age, 2000u) << "once a second";
  EXPECT_GE(max_status_age, 700u) << "not more often";
  EXPECT_LE(min_status_age, 100u);

  const uint64_t before = load64(send(FrameType::TIMESYNC_RTK_GET).payload.data() + 76);
  ASSERT_TRUE(rig.board_command("rtk output 1000"));
  const Frame after = rtk_until([&](const Frame &f) { return load64(f.payload.data() + 76) >= before + 1000; });
  EXPECT_EQ(load64(after.payload.data() + 76), before + 1000);
  EXPECT_EQ(load64(after.payload.data() + 92), 0u) << "nothing lost";
}

}  // namespace
