// The agent and Sensor Board update engines over a scripted core: each
// request's status frame, the commit's progress frames for a scripted
// transfer, the session rules, and the system image's programs as scripts
// named through the host path table.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "orvex/common/le.hpp"
#include "services/agent_update.h"
#include "services/sensor_board_update.h"
#include "support/agent_upload_payloads.hpp"
#include "support/host_fixture.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using orvex::le::load16;
using orvex::le::load32;
using orvex::test::ScopedHostPaths;
using orvex::test::ScratchDir;

// One status frame as the engine sent it. Types 160 and 161 share the first 12 payload bytes; 161
// then adds a transferred count, which moves its message from byte 12 to byte 16.
struct Sent {
  int fd;
  uint8_t type;
  uint32_t sequence;
  uint16_t code, phase;
  uint32_t received, total, transferred;
  std::string message;
};

// The core as the engines see it: sessions by descriptor, a scripted flash.
struct Core {
  std::vector<Sent> sent;
  // Maps a descriptor to its session generation. Changing the number models a reconnect on the
  // same descriptor, and a descriptor not in the map has no session.
  std::map<int, uint64_t> sessions = {{5, 100}, {6, 200}};
  bool streams = false;
  int prepare_rc = 0;
  // The engine gets a pointer to this flag and sets and clears it itself; the tests only read it.
  std::atomic<uint8_t> busy{0};
  bool agent_active = false;
  int identity = 1;
  int not_ready = 0;
  int reconfirms = 0;
  int aborts = 0;
  std::vector<sensor_board_ota_progress> script;  // reported by flash
  int flash_rc = 0;
  std::string flashed_path;

  static Core *of(void *c) { return static_cast<Core *>(c); }
  // The lambdas capture nothing, so they convert to plain function pointers and reach this object
  // through the context argument. The object must outlive any engine made from the table, as must
  // the busy flag it points to.
  update_engine_env env() {
    update_engine_env e{};
    e.context = this;
    e.send = [](void *c, int fd, uint8_t type, uint32_t seq, const void *payload, uint32_t length) {
      const auto *p = static_cast<const uint8_t *>(payload);
      Sent s{fd, type, seq, load16(p), load16(p + 2), load32(p + 4), load32(p + 8), 0, {}};
      if (type == 161) {
        EXPECT_EQ(length, 76u);
        s.transferred = load32(p + 12);
        s.message = reinterpret_cast<const char *>(p + 16);
      } else if (type == 160) {
        EXPECT_EQ(length, 76u);
        s.message = reinterpret_cast<const char *>(p + 12);
      }
      // The payload is decoded and copied during the call, so nothing kept here points into the
      // engine's buffer.
      of(c)->sent.push_back(s);
      return 0;
    };
    e.session_generation = [](void *c, int fd, uint64_t *g) {
      auto it = of(c)->sessions.find(fd);
      // An unknown descriptor reports -ENOENT and leaves the output unwritten.
      if (it == of(c)->sessions.end()) return -ENOENT;
      *g = it->second;
      return 0;
    };
    e.streams_active = [](void *c) { return of(c)->streams; };
    e.prepare_update = [](void *c, const char *) { return of(c)->prepare_rc; };
    e.board_update_busy = &busy;
    e.agent_update_active = [](void *c) { return of(c)->agent_active; };
    e.board_link_ready = [](void *) { return true; };
    e.board_identity = [](void *c) { return of(c)->identity; };
    e.mark_not_ready = [](void *c) { ++of(c)->not_ready; };
    e.flash = [](void *c, const char *path, sensor_board_ota_progress_fn progress, void *user) {
      of(c)->flashed_path = path;
      // Replays the whole script inside the call, so the resulting frames are already in sent when
      // commit returns. The result is set separately, which lets a test pair a reported error with
      // any transport code.
      for (const auto &p : of(c)->script) progress(&p, user);
      return of(c)->flash_rc;
    };
    e.abort_flash = [](void *c) { ++of(c)->aborts; };
    e.reconfirm = [](void *c) {
      ++of(c)->reconfirms;
      return 0;
    };
    return e;
  }
};

using orvex::test::begin_payload;
using orvex::test::chunk_payload;

const Bytes kFlags0 = {0, 0, 0, 0};
// The commit flags are four bytes, least significant first. In the agent engine's test the value 1
// selects the full package path.
const Bytes kFlags1 = {1, 0, 0, 0};

class UpdateEngines : public ::testing::Test {
 protected:
  // make_paths fills the string members while paths_ is being constructed. This works because dir_
  // and the strings are declared before paths_ and so already exist; moving paths_ above them
  // would break it.
  UpdateEngines() : paths_(make_paths()) {}
  agent_host_paths make_paths() {
    update_dir_ = dir_.at("update");
    calls_ = dir_.at("calls");
    systemctl_ = dir_.script("bin/systemctl", "echo \"systemctl $@\" >> '" + calls_ + "'\n");
    // Logs its arguments, drops the time limit with shift and then runs the rest. One validation
    // therefore leaves two log lines, one from this script and one from python3.
    timeout_ = dir_.script("bin/timeout", "echo \"timeout $@\" >> '" + calls_ + "'\nshift\nexec \"$@\"\n");
    // The exit code is read from prepare.exit at each run, so a test can change the installer's
    // verdict by rewriting that file.
    python_ = dir_.script("bin/python3", "echo \"python3 $@\" >> '" + calls_ + "'\nexit $(cat '" +
                                             dir_.at("prepare.exit") + "')\n");
    dir_.write("prepare.exit", "0");
    agent_host_paths p = agent_host_paths_default();
    p.systemctl = systemctl_.c_str();
    p.update_dir = update_dir_.c_str();
    p.timeout = timeout_.c_str();
    p.python3 = python_.c_str();
    script_ = dir_.write("installer/full_update.py", "");
    units_ = dir_.at("units");
    p.full_update_script = script_.c_str();
    p.systemd_units = units_.c_str();
    return p;
  }
  // Needs at least one recorded frame, since back() on an empty vector is undefined.
  const Sent &last() { return core_.sent.back(); }

  ScratchDir dir_;
  std::string update_dir_, calls_, systemctl_, timeout_, python_, script_, units_;
  ScopedHostPaths paths_;
  Core core_;
};

TEST_F(UpdateEngines, AgentBeginChecks) {
  const update_engine_env env = core_.env();
  agent_update_engine *e = agent_update_create(&env);
  ASSERT_NE(e, nullptr);
  const Bytes image(100, 1);
  struct Case {
    Bytes payload;
    uint16_t code;
    const char *message;
  };
  Bytes big = begin_payload(image, 0, "1.0");
  // 67108865 is one byte more than 64 MiB. The size is the first field of the payload, so it can
  // be overwritten without building such an image.
  orvex::le::store32(big.data(), 67108865);
  // 1048577 is one byte more than 1 MiB.
  Bytes chunky = begin_payload(image, 1048577, "1.0");
  // The begin payload is 72 bytes, so 71 is one short. A version may not be empty, contain a slash
  // or reach 16 characters.
  std::vector<Case> cases = {{Bytes(71, 0), 3, "short begin payload"},
                             {big, 3, "bad total size"},
                             {chunky, 3, "bad chunk size"},
                             {begin_payload(image, 0, ""), 3, "bad version"},
                             {begin_payload(image, 0, "1.0/x"), 3, "bad version"},
                             {begin_payload(image, 0, "0123456789abcdef"), 3, "bad version"}};
  for (const Case &c : cases) {
    agent_update_begin(e, 5, 9, c.payload.data(), static_cast<uint32_t>(c.payload.size()));
    EXPECT_EQ(last().code, c.code) << c.message;
    EXPECT_EQ(last().message, c.message);
    // Each status frame echoes the sequence number of its request, for refusals too.
    EXPECT_EQ(last().sequence, 9u);
  }
  // Active streams are refused before the capture stop is tried. If that stop fails, its return
  // code appears in the message.
  core_.streams = true;
  Bytes ok = begin_payload(image, 0, "1.2.3+b_4");
  agent_update_begin(e, 5, 1, ok.data(), 72);
  EXPECT_EQ(last().message, "streams active");
  core_.streams = false;
  core_.prepare_rc = -16;
  agent_update_begin(e, 5, 1, ok.data(), 72);
  EXPECT_EQ(last().message, "capture stop confirmation failed (-16)");
  core_.prepare_rc = 0;
  agent_update_begin(e, 5, 1, ok.data(), 72);
  EXPECT_EQ(last().code, 0);
  EXPECT_EQ(last().message, "ready");
  EXPECT_TRUE(agent_update_active(e));
  // Another live session: refused; once its owner reconnects: dropped.
  agent_update_begin(e, 6, 2, ok.data(), 72);
  EXPECT_EQ(last().message, "another upgrade is active");
  const Bytes chunk = chunk_payload(image, 0, 100);
  agent_update_chunk(e, 6, 3, chunk.data(), static_cast<uint32_t>(chunk.size()));
  EXPECT_EQ(last().message, "no active upgrade");
  agent_update_abort(e, 6, 4, nullptr, 0);
  EXPECT_EQ(last().message, "upgrade belongs to installer or another session");
  // The owner commits without having sent a chunk. The commit is refused and the phase stays 1, so
  // the upload could go on.
  agent_update_commit(e, 5, 5, kFlags0.data(), 4);
  EXPECT_EQ(last().message, "incomplete image");
  EXPECT_EQ(last().phase, 1);
  // The upload belongs to descriptor 5 at generation 100. At 101 that session no longer exists, so
  // a begin from descriptor 6 takes over instead of being refused.
  core_.sessions[5] = 101;  // the owner reconnected
  agent_update_begin(e, 6, 6, ok.data(), 72);
  EXPECT_EQ(last().message, "ready");
  // The end of another session leaves the upload; its owner's end ends it.
  EXPECT_FALSE(agent_update_session_ended(e, 5));
  EXPECT_TRUE(agent_update_active(e));
  EXPECT_TRUE(agent_update_session_ended(e, 6));
  EXPECT_FALSE(agent_update_active(e));
  // The partial image is deleted together with its session.
  EXPECT_FALSE(std::filesystem::exists(update_dir_ + "/orvex-agent.part"));
  agent_update_destroy(e);
}

TEST_F(UpdateEngines, FullPackageIsValidatedThenHandedToTheFullUpdater) {
  const update_engine_env env = core_.env();
  agent_update_engine *e = agent_update_create(&env);
  const Bytes image(3000, 7);
  const Bytes begin = begin_payload(image, 1000, "3.0.0");
  auto upload = [&] {
    agent_update_begin(e, 5, 1, begin.data(), 72);
    // Three chunks of the 1000 bytes declared in the begin complete the 3000-byte image, which
    // moves the session to phase 2.
    for (uint32_t at = 0; at < 3000; at += 1000) {
      const Bytes c = chunk_payload(image, at, 1000);
      agent_update_chunk(e, 5, 2, c.data(), static_cast<uint32_t>(c.size()));
    }
    EXPECT_EQ(last().phase, 2);
  };
  // The installer refuses the package: the session ends.
  dir_.write("prepare.exit", "3");
  upload();
  agent_update_commit(e, 5, 3, kFlags1.data(), 4);
  EXPECT_EQ(last().code, 3);
  EXPECT_EQ(last().phase, 4);
  EXPECT_EQ(last().message, "full package validation failed");
  EXPECT_FALSE(agent_update_active(e));
  // Accepted: the full updater is started and the session stays, so no
  // other begin is taken until the agent restarts.
  dir_.write("prepare.exit", "0");
  upload();
  agent_update_commit(e, 5, 4, kFlags1.data(), 4);
  EXPECT_EQ(last().code, 0);
  EXPECT_EQ(last().phase, 3);
  EXPECT_EQ(last().message, "full application installer starting");
  EXPECT_TRUE(agent_update_active(e));
  // Once the updater is started, even a live session with a valid begin is refused, because the
  // staged package is in use.
  agent_update_begin(e, 6, 5, begin.data(), 72);
  EXPECT_EQ(last().message, "another upgrade is active");
  // Its session's end does not end it either: the installer owns it now.
  EXPECT_FALSE(agent_update_session_ended(e, 5));
  EXPECT_TRUE(agent_update_active(e));
  const std::string part = update_dir_ + "/orvex-agent.part";
  // The log covers both commits. Each validation adds a timeout line and a python3 line, and only
  // the accepted one adds the systemctl start.
  EXPECT_EQ(dir_.read("calls"),
            "timeout 60 " + python_ + " -B " + script_ + " --prepare " + part + "\npython3 -B " + script_ +
                " --prepare " + part + "\n" + "timeout 60 " + python_ + " -B " + script_ + " --prepare " +
                part + "\npython3 -B " + script_ + " --prepare " + part +
                "\nsystemctl start --no-block orvex-full-updater.service\n");
  agent_update_destroy(e);
}

TEST_F(UpdateEngines, ResultFilesAndInstallerSupport) {
  char version[16];
  // No result file exists yet, which reads as status 0.
  EXPECT_EQ(agent_update_read_result(version), 0);
  // The two keys may come in either order and lines may end in CRLF. A missing, empty or
  // 16-character version, a status in the wrong case or a trailing space turns the whole result
  // into 0 with an empty version.
  struct Case {
    const char *text;
    int status;
    const char *version;
  } cases[] = {{"STATUS=success\nVERSION=2.0.1\n", 2, "2.0.1"},
               {"VERSION=2.0.1\nSTATUS=rollback\n", 3, "2.0.1"},
               {"STATUS=pending\r\nVERSION=a_b-c+d.e\r\n", 1, "a_b-c+d.e"},
               {"STATUS=failed\nVERSION=1\n", 4, "1"},
               {"STATUS=success\n", 0, ""},
               {"STATUS=success\nVERSION=\n", 0, ""},
               {"STATUS=success\nVERSION=0123456789abcdef\n", 0, ""},
               {"STATUS=Success\nVERSION=1.0\n", 0, ""},
               {"STATUS=success \nVERSION=1.0\n", 0, ""}};
  for (const Case &c : cases) {
    dir_.write("update/result.env", c.text);
    EXPECT_EQ(agent_update_read_result(version), c.status) << c.text;
    EXPECT_STREQ(version, c.version) << c.text;
  }

  // Room for 64 hexadecimal digits and the terminator.
  char sha[65];
  EXPECT_EQ(agent_full_update_state(sha), 0);
  const std::string good(64, 'b');
  // A missing file gives 0, but a malformed one gives 4: an unknown or missing state, a missing
  // digest or one in upper case. A broken record is thus not mistaken for no update at all.
  struct Full {
    std::string text;
    int state;
  } fulls[] = {{"STATE=1\nSHA256=" + good + "\n", 1},
               {"STATE=3\nSHA256=" + good + "\n", 3},
               {"STATE=5\nSHA256=" + good + "\n", 4},
               {"STATE=2\n", 4},
               {"STATE=2\nSHA256=" + std::string(64, 'B') + "\n", 4},
               {"STATE=x\nSHA256=" + good + "\n", 4},
               {"SHA256=" + good + "\n", 4}};
  for (const Full &f : fulls) {
    dir_.write("update/full/result.env", f.text);
    EXPECT_EQ(agent_full_update_state(sha), f.state) << f.text;
    // Only state 1 counts as busy, so a damaged result file does not block later updates this way.
    EXPECT_EQ(agent_full_update_busy(), f.state == 1);
  }
  // The frame carries its size at byte 2, the state at byte 4 and the digest without a terminator
  // in bytes 8 to 71. Byte 0 tells whether full updates are supported, which is 0 until the unit
  // files exist.
  dir_.write("update/full/result.env", "STATE=2\nSHA256=" + good + "\n");
  uint8_t status[72];
  agent_full_update_status_payload(status);
  EXPECT_EQ(status[0], 0) << "units missing";
  EXPECT_EQ(load16(status + 2), 72);
  EXPECT_EQ(status[4], 2);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(status + 8), 64), good);
  dir_.write("units/orvex-full-updater.service", "");
  dir_.write("units/orvex-agent.service.d/full-update-recovery.conf", "");
  // The installer must be root's and not writable by others.
  chmod(script_.c_str(), 0644);
  // The script belongs to whoever runs the test, so support is expected only when that is root.
  EXPECT_EQ(agent_full_update_supported(), geteuid() == 0);
  // Mode 0664 adds group write, which is refused even when root owns the file.
  chmod(script_.c_str(), 0664);
  EXPECT_FALSE(agent_full_update_supported());
}

TEST_F(UpdateEngines, SensorBoardCommitProgressFrames) {
  const update_engine_env env = core_.env();
  sensor_board_update_engine *e = sensor_board_update_create(&env);
  ASSERT_NE(e, nullptr);
  const Bytes image(1 << 20, 0x5A);
  const Bytes begin = begin_payload(image, 0, "1.4.2");
  sensor_board_update_begin(e, 5, 1, begin.data(), 72);
  EXPECT_EQ(last().message, "RK staging ready");
  EXPECT_EQ(core_.busy.load(), 1);
  // Four chunks of 262144 bytes make up the 1 MiB image.
  for (uint32_t at = 0; at < image.size(); at += 262144) {
    const Bytes c = chunk_payload(image, at, 262144);
    sensor_board_update_chunk(e, 5, 2, c.data(), static_cast<uint32_t>(c.size()));
  }
  EXPECT_EQ(last().phase, 2);
  // A transfer of 1 MiB in 256-byte frames, then programming.
  core_.script.push_back({0, 1, 0, 1 << 20, 0});
  // A record holds the error, state, bytes done, total and detail. This loop adds 1048576 / 256 =
  // 4096 transfer records.
  for (uint32_t done = 256; done <= (1u << 20); done += 256) core_.script.push_back({0, 2, done, 1 << 20, 0});
  core_.script.push_back({0, 4, 1 << 20, 1 << 20, 0});
  // Drops the frames of the upload, so the indexes below count from the commit.
  core_.sent.clear();
  sensor_board_update_commit(e, 5, 77, kFlags0.data(), 4);
  // One start frame, 16 transfer frames, one for programming and the final result. The 4096
  // records shrink to one frame per 65536 bytes, and the first record, in state 1, adds no frame.
  ASSERT_EQ(core_.sent.size(), 1u + 16u + 1u + 1u);
  EXPECT_EQ(core_.sent[0].message, "starting sensor-board transfer");
  for (size_t i = 1; i <= 16; ++i) {
    EXPECT_EQ(core_.sent[i].phase, 5);
    EXPECT_EQ(core_.sent[i].transferred, 65536u * i);
    EXPECT_EQ(core_.sent[i].message, "UART transfer");
  }
  EXPECT_EQ(core_.sent[17].message, "QSPI programming");
  EXPECT_EQ(core_.sent[18].phase, 3);
  EXPECT_EQ(core_.sent[18].transferred, 1u << 20);
  // The progress frames carry the sequence number of the commit, so a client can match them to its
  // request.
  for (const Sent &s : core_.sent) EXPECT_EQ(s.sequence, 77u);
  // The board is marked not ready once, and its identity is confirmed again after the successful
  // flash. The busy flag is clear by the time commit returns.
  EXPECT_EQ(core_.not_ready, 1);
  EXPECT_EQ(core_.reconfirms, 1);
  EXPECT_EQ(core_.busy.load(), 0);
  EXPECT_EQ(core_.flashed_path, update_dir_ + "/sensor-board-boot.part");
  sensor_board_update_destroy(e);
}

TEST_F(UpdateEngines, SensorBoardErrorsAndOwnership) {
  const update_engine_env env = core_.env();
  sensor_board_update_engine *e = sensor_board_update_create(&env);
  const Bytes image(1000, 3);
  // An empty version is accepted here, although the agent engine refuses one.
  const Bytes begin = begin_payload(image, 0, "");
  const Bytes chunk = chunk_payload(image, 0, 1000);
  // Error 6 picks its text by the detail: 5 means booted from SD, while 2 is reported as the
  // current mode. A code without its own text, such as 9, gets the general form with the detail as
  // eight hex digits, so 0xAB prints as 000000AB.
  struct Case {
    uint16_t error;
    uint32_t detail;
    const char *text;
  } cases[] = {{1, 0xAB, "sensor-board OTA protocol error detail=000000AB"},
               {2, 1, "sensor-board OTA state error detail=00000001"},
               {3, 0xDEADBEEF, "sensor-board OTA CRC error detail=DEADBEEF"},
               {4, 2, "invalid sensor-board BOOT.BIN detail=00000002"},
               {5, 3, "QSPI flash operation failed detail=00000003"},
               {6, 5, "QSPI OTA unsupported: booted from SD (mode=5)"},
               {6, 2, "QSPI OTA requires QSPI boot; current mode=2"},
               {9, 4, "sensor-board OTA error code=9 detail=00000004"}};
  for (const Case &c : cases) {
    // Each pass begins a new upload on the same engine, so a failed commit must have released the
    // previous one.
    sensor_board_update_begin(e, 5, 1, begin.data(), 72);
    sensor_board_update_chunk(e, 5, 2, chunk.data(), static_cast<uint32_t>(chunk.size()));
    core_.script = {{0, 2, 1000, 1000, 0}, {c.error, 3, 1000, 1000, c.detail}};
    core_.flash_rc = -121;
    core_.sent.clear();
    sensor_board_update_commit(e, 5, 3, kFlags0.data(), 4);
    // The start, the transfer, the reported error and the final result. The final frame repeats
    // the board's own text, which says more than the -121 returned by the flash.
    ASSERT_EQ(core_.sent.size(), 4u);
    EXPECT_EQ(core_.sent[2].code, c.error);
    EXPECT_EQ(core_.sent[2].message, c.text);
    EXPECT_EQ(last().code, 1);
    EXPECT_EQ(last().phase, 4);
    EXPECT_EQ(last().message, c.text);
  }
  // A failure without a reported error names the transport result; the
  // image is kept for a later attempt.
  sensor_board_update_begin(e, 5, 1, begin.data(), 72);
  sensor_board_update_chunk(e, 5, 2, chunk.data(), static_cast<uint32_t>(chunk.size()));
  core_.script.clear();
  core_.flash_rc = -110;
  sensor_board_update_commit(e, 5, 3, kFlags0.data(), 4);
  EXPECT_EQ(last().message, "sensor-board OTA transport failed (-110)");
  EXPECT_TRUE(dir_.exists("update/sensor-board-boot.part"));
  // None of the failed flashes asked for the identity to be confirmed again; that follows success
  // only.
  EXPECT_EQ(core_.reconfirms, 0);

  // Ownership: another live session can neither chunk, commit nor abort.
  sensor_board_update_begin(e, 5, 1, begin.data(), 72);
  sensor_board_update_chunk(e, 6, 2, chunk.data(), static_cast<uint32_t>(chunk.size()));
  EXPECT_EQ(last().message, "no active sensor-board upgrade");
  sensor_board_update_commit(e, 6, 2, kFlags0.data(), 4);
  EXPECT_EQ(last().message, "no active sensor-board upgrade");
  sensor_board_update_abort(e, 6, 2, nullptr, 0);
  EXPECT_EQ(last().message, "upgrade belongs to another session");
  EXPECT_EQ(core_.busy.load(), 1);
  // The refused abort did not reach the board either, so another client cannot disturb a running
  // upload.
  EXPECT_EQ(core_.aborts, 0);
  // Other update paths are refused meanwhile.
  sensor_board_update_begin(e, 6, 1, begin.data(), 72);
  EXPECT_EQ(last().message, "stop streams/agent upgrade first");
  // Another session's end leaves the upload; its owner's end ends it.
  EXPECT_FALSE(sensor_board_update_session_ended(e, 6));
  EXPECT_EQ(core_.busy.load(), 1);
  EXPECT_TRUE(sensor_board_update_session_ended(e, 5));
  EXPECT_EQ(core_.busy.load(), 0);
  // The end of the owner's session deletes the image, whereas the transport failure above kept it.
  EXPECT_FALSE(dir_.exists("update/sensor-board-boot.part"));
  sensor_board_update_begin(e, 5, 1, begin.data(), 72);
  EXPECT_EQ(last().message, "RK staging ready");
  sensor_board_update_abort(e, 5, 2, nullptr, 0);
  EXPECT_EQ(last().message, "aborted");
  // Only the owner's abort is passed on to the board, and it also clears the busy flag.
  EXPECT_EQ(core_.aborts, 1);
  EXPECT_EQ(core_.busy.load(), 0);
  // A digest that does not match: removed, busy cleared.
  Bytes wrong = begin;
  // Byte 8 is the first byte of the digest. The mismatch shows at commit, which then deletes the
  // image instead of keeping it.
  wrong[8] ^= 1;
  sensor_board_update_begin(e, 5, 1, wrong.data(), 72);
  sensor_board_update_chunk(e, 5, 2, chunk.data(), static_cast<uint32_t>(chunk.size()));
  sensor_board_update_commit(e, 5, 3, kFlags0.data(), 4);
  EXPECT_EQ(last().code, 5);
  EXPECT_EQ(last().message, "SHA-256 mismatch");
  EXPECT_FALSE(dir_.exists("update/sensor-board-boot.part"));
  EXPECT_EQ(core_.busy.load(), 0);
  // Identity and size limits.
  Bytes slot = begin_payload(Bytes(0x7F0000, 0), 0, "");
  sensor_board_update_begin(e, 5, 1, slot.data(), 72);
  EXPECT_EQ(last().message, "RK staging ready");
  sensor_board_update_abort(e, 5, 2, nullptr, 0);
  // Without a confirmed board identity the begin is refused, before any image data is taken.
  core_.identity = 0;
  sensor_board_update_begin(e, 5, 1, begin.data(), 72);
  EXPECT_EQ(last().message, "sensor-board identity unavailable or conflicting");
  sensor_board_update_destroy(e);
}

}  // namespace
