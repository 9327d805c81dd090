// Video delivery end to end: the whole agent in its sandbox on the simulated
// Sensor Board, its camera pipeline on the simulated platform (carrier at the
// cameras' real trigger rate, software ISP, libjpeg-turbo encoder), and a host
// on the local stream socket: the SDK assembling frame sets, and a bare
// connection below the SDK that acknowledges only when told to.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "camera/profile_thumbnail.h"
#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "orvex/wire.h"
#include "sim/sim_board_profiles.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/pocl_device.hpp"
#include "support/private_run.hpp"
#include "support/sanitizer_slowdown.hpp"
#include "support/sdk_names.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orvex::test::sdk_names;

constexpr uint8_t kChunk = wire_type(FrameType::VIDEO_CHUNK);
constexpr uint8_t kMeta = wire_type(FrameType::VIDEO_META);

ClientOptions options() { return orvex::test::client_options(orvex::test::kStreamSocket, 15000); }

// VIDEO_START {width, height, rate, byte budget, mode}.
Bytes video_start(uint32_t rate, uint32_t mode = 0) { return orvex::test::video_start_payload(rate, mode); }

std::string outcome(const Frame &f) { return orvex::test::frame_outcome(f); }

uint64_t clock_us(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t monotonic_us() { return clock_us(CLOCK_MONOTONIC); }

// Width and height of a JPEG that decodes whole, or {0, 0}.
std::pair<int, int> jpeg_size(const uint8_t *data, uint32_t length) {
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return {0, 0};
  int w = 0, h = 0, sub = 0, space = 0;
  std::pair<int, int> out{0, 0};
  if (tjDecompressHeader3(tj, data, length, &w, &h, &sub, &space) == 0 && w > 0 && h > 0) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
    if (tjDecompress2(tj, data, length, px.data(), w, 0, h, TJPF_RGB, 0) == 0) out = {w, h};
  }
  tjDestroy(tj);
  return out;
}

class AgentVideoDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    orvex::test::set_agent_files_env(env, dir.path());
    std::ofstream(dir.path() / "product") << "auto\n";
  }

  void start(const char *code, const std::string &product, unsigned trigger_mfps = 0) {
    rig.with_camera_pipeline(product, 1, trigger_mfps);
    ASSERT_TRUE(rig.start_product(dir.path(), code)) << rig.error();
  }

  // The R7I on its GPU lanes at the suite's trigger, thumbnails made of
  // frames timed to the trigger (tagged chunks), with the simulated carrier's
  // `knobs` (variable, value) set first.
  void start_r7i_items(const std::vector<std::pair<const char *, const char *>> &knobs = {}) {
    // A prefetch with an item's checks may take seconds on a loaded machine.
    env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");
    env.set("ORVEX_SIM_CARRIER_CHUNK_V4", "1");
    for (const auto &[name, value] : knobs) env.set(name, value);
    start("2", "R7I", orvex::test::kGpuLaneTriggerMfps);
  }

  // A client for profile items, which reach the host only raw; with
  // `room_for_raw`, room for the first items, which carry their camera's
  // 17 MB original RAW.
  static Client open_items_client(bool room_for_raw) {
    ClientOptions o = options();
    o.queue_stream_frames = true;
    if (room_for_raw) {
      o.raw_queue_bytes = 268435456;
      o.raw_queue_frames = 65536;
    }
    Client client = Client::open(o);
    client.hello();
    return client;
  }

  void TearDown() override {
    if (!orvex::test::private_run() || !rig.agent().running()) return;
    rig.expect_clean_stop(30000);
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
};

// The SDK assembles V6N2 frame sets: four JPEGs that decode at the cameras'
// geometry, and metadata from the simulated trigger (its frame counter, its
// time on the Sensor Board's clock at whole trigger periods, the cameras'
// exposure and gain). The simulated board runs on GNSS time, which is this
// machine's realtime clock; the images' capture times are the agent's
// monotonic dequeue times. The SDK acknowledges each set it assembles, so the
// stream keeps flowing.
TEST_F(AgentVideoDelivery, V6n2FrameSetsDecodeAndCarryTheTriggersMetadata) {
  start("1", "V6N2");
  Client client = Client::open(options());
  client.hello();
  const uint64_t started_us = clock_us(CLOCK_REALTIME);
  const uint64_t started_mono_us = monotonic_us();
  const Frame f = client.command(FrameType::VIDEO_START, video_start(10), 15000);
  ASSERT_EQ(f.type, FrameType::VIDEO_STATUS) << outcome(f) << "\n" << rig.agent().stderr_text();

  const uint64_t period_us = 1000000000ull / orvex::sim::sim_profile_raw8().rate_mfps;
  constexpr int kSets = 12;  // three acknowledgement windows
  uint32_t last_id = 0, last_carrier = 0;
  uint64_t last_trigger_us = 0;
  for (int n = 0; n < kSets; n++) {
    std::optional<orvex::roziraz::FrameSet> set = client.readFrameSet(10000);
    ASSERT_TRUE(set.has_value()) << "set " << n << " did not come\n" << rig.agent().stderr_text();
    const uint64_t received_us = clock_us(CLOCK_REALTIME);
    const uint64_t received_mono_us = monotonic_us();
    SCOPED_TRACE("set " + std::to_string(n) + " id " + std::to_string(set->frame_id));
    EXPECT_GT(set->frame_id, last_id);
    EXPECT_EQ(set->metadata_frame_id, set->frame_id);
    ASSERT_TRUE(set->metadata_valid);
    EXPECT_EQ(set->camera_count, 4);
    EXPECT_EQ(set->carrier_width, 3840u);
    EXPECT_EQ(set->carrier_height, 1024u);
    if (n > 0) {
      EXPECT_GT(set->carrier_frame, last_carrier);
    }
    const uint64_t trigger_us = set->trigger_time_ns / 1000;
    EXPECT_EQ(set->trigger_time_us, trigger_us);
    EXPECT_GE(trigger_us + 2000, started_us);
    EXPECT_LE(trigger_us, received_us);
    if (n > 0) {
      // Triggers fall at whole periods of the carrier's clock.
      const uint64_t expected = uint64_t{set->carrier_frame - last_carrier} * period_us;
      const uint64_t got = trigger_us - last_trigger_us;
      EXPECT_LE(got > expected ? got - expected : expected - got, 1000u) << got << " vs " << expected;
    }
    last_id = set->frame_id;
    last_carrier = set->carrier_frame;
    last_trigger_us = trigger_us;
    for (unsigned cam = 0; cam < 4; cam++) {
      EXPECT_EQ(set->exposure_us[cam], 5000 + 100 * cam) << cam;
      EXPECT_EQ(set->analog_gain[cam], 1024 + 64 * cam) << cam;
      const orvex::roziraz::FrameSetImage &img = set->images[cam];
      ASSERT_NE(img.data, nullptr) << "camera " << cam;
      EXPECT_EQ(img.camera, cam);
      EXPECT_EQ(img.kind, 2) << "JPEG";
      EXPECT_EQ(img.width, 1280u);
      EXPECT_EQ(img.height, 1024u);
      EXPECT_GE(img.timestamp, started_mono_us) << cam;
      EXPECT_LE(img.timestamp, received_mono_us) << cam;
      EXPECT_EQ(jpeg_size(img.data.get(), img.size), std::make_pair(1280, 1024)) << "camera " << cam;
    }
  }
  EXPECT_EQ(client.command(FrameType::VIDEO_STOP, {}, 15000).type, FrameType::VIDEO_STATUS);
}

// A host that does not acknowledge: exactly the window's four sets go out
// (one VIDEO_META and four whole JPEGs each), then nothing for a second and a
// half (fifteen periods of the asked rate); one acknowledgement releases the
// next window.
TEST_F(AgentVideoDelivery, WithoutAcknowledgementsOnlyTheWindowGoesOut) {
  // A prefetch past its time-out is cancelled and the ISP path started
  // afresh; on a loaded machine or in a sanitizer build a frame set can take
  // seconds, and this case is not about that time-out.
  env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");
  start("1", "V6N2");
  const int fd = orvex::test::connect_unix(orvex::test::kStreamSocket, SOCK_STREAM);
  ASSERT_GE(fd, 0);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const Bytes hello = orvex::test::hello_request_payload("1.3.0");
  ASSERT_EQ(orvex_wire_send_frame(fd, wire_type(FrameType::HELLO), 1, hello.data(), 20), 0);
  const Bytes start = video_start(10);
  ASSERT_EQ(orvex_wire_send_frame(fd, wire_type(FrameType::VIDEO_START), 2, start.data(), 20), 0);

  // Frames of the stream: the metas, and each camera's last chunk; a phase
  // ends a second and a half (fifteen periods of the asked rate) after its
  // wanted sets came, or at a generous deadline.
  struct Seen {
    std::vector<uint32_t> metas;
    std::vector<uint32_t> complete_chunks;  // frame id of each camera's last chunk
    bool status = false;
  };
  const std::atomic<int> never{0};
  // The host keeps its session alive as a real one does: a slow phase (a
  // sanitizer build on a loaded machine) must not end in the agent's
  // keepalive time-out. A keepalive acknowledges nothing.
  uint32_t sequence = 10;
  auto keepalive_due = Clock::now();
  auto read_phase = [&](Seen &seen, size_t wanted_metas) {
    auto until = Clock::now() + std::chrono::seconds(30);
    bool settling = false;
    while (Clock::now() < until) {
      if (Clock::now() >= keepalive_due) {
        ASSERT_EQ(orvex_wire_send_frame(fd, wire_type(FrameType::KEEPALIVE), ++sequence, nullptr, 0), 0);
        keepalive_due = Clock::now() + std::chrono::seconds(1);
      }
      if (!settling && seen.metas.size() >= wanted_metas && seen.complete_chunks.size() >= 4 * wanted_metas) {
        settling = true;
        until = Clock::now() + std::chrono::milliseconds(1500);
      }
      orvex_wire_frame f{};
      if (orvex_wire_read_frame(fd, &never, &f) != 0) continue;  // a quiet second
      if (f.type == kMeta && f.length == 84) {
        seen.metas.push_back(load32(f.payload + 4));
        EXPECT_EQ(f.sequence, 0u);
      } else if (f.type == kChunk && f.length >= 36 && (load16(f.payload + 2) & 2) != 0) {
        seen.complete_chunks.push_back(load32(f.payload + 12));
      } else if (f.type == wire_type(FrameType::VIDEO_STATUS)) {
        seen.status = true;
      } else if (f.type == wire_type(FrameType::ERROR)) {
        ADD_FAILURE() << "ERROR " << load16(f.payload);
      }
      orvex_wire_frame_release(&f);
    }
  };

  Seen first;
  read_phase(first, 4);
  ASSERT_TRUE(first.status) << rig.agent().stderr_text();
  ASSERT_EQ(first.metas.size(), 4u) << rig.agent().stderr_text();
  ASSERT_EQ(first.complete_chunks.size(), 16u);
  for (size_t i = 0; i < 4; i++) {
    for (size_t cam = 0; cam < 4; cam++) EXPECT_EQ(first.complete_chunks[i * 4 + cam], first.metas[i]);
  }

  // One acknowledgement of the window's last set: the next window, and no
  // more.
  Bytes ack(8, 0);
  ack[0] = 1;
  orvex::le::store32(ack.data() + 4, first.metas.back());
  ASSERT_EQ(orvex_wire_send_frame(fd, wire_type(FrameType::VIDEO_ACK), 3, ack.data(), 8), 0);
  Seen second;
  read_phase(second, 4);
  ASSERT_EQ(second.metas.size(), 4u) << rig.agent().stderr_text();
  EXPECT_EQ(second.complete_chunks.size(), 16u);
  EXPECT_GT(second.metas.front(), first.metas.back());
  close(fd);
}

// The agent's ISP children (proc mode): processes whose parent is the agent
// and whose command line names the worker option.
std::vector<pid_t> isp_children(pid_t agent) {
  std::vector<pid_t> out;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + paren + 1, " %c %ld", &state, &ppid) != 2 || ppid != agent) continue;
    std::ifstream cmd(entry.path() / "cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.find("--raw-isp-worker") != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A stall of the ISP (one of its children stopped for five seconds, or the
// whole agent for three) outlasts the prefetch time-out: the stalled read is
// cancelled, the path is started afresh and frame sets flow again in the
// same capture; a stop and a start at the same rate deliver too. (A child's
// first set after its start takes over a second on a loaded machine: the
// proc case keeps the default time-out.)
class AgentVideoStall : public AgentVideoDelivery {
 protected:
  void stall_and_recover(bool whole_agent) {
    env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", whole_agent ? "1000" : "3000");
    if (!whole_agent) env.set("ORVEX_RKISP_PROC", "1");
    start("1", "V6N2");
    Client client = Client::open(options());
    client.hello();
    auto sets = [&](int n, const char *phase) {
      for (int i = 0; i < n; i++) {
        std::optional<orvex::roziraz::FrameSet> set = client.readFrameSet(15000);
        ASSERT_TRUE(set.has_value()) << phase << ": set " << i << " did not come\n" << rig.agent().stderr_text();
        for (unsigned cam = 0; cam < 4; cam++) ASSERT_NE(set->images[cam].data, nullptr) << phase << " camera " << cam;
      }
    };
    Frame f = client.command(FrameType::VIDEO_START, video_start(10), 15000);
    ASSERT_EQ(f.type, FrameType::VIDEO_STATUS) << outcome(f) << "\n" << rig.agent().stderr_text();
    sets(2, "before the stall");

    const pid_t agent = rig.agent().pid();
    std::vector<pid_t> stopped{agent};
    if (!whole_agent) {
      const std::vector<pid_t> children = isp_children(agent);
      ASSERT_EQ(children.size(), 2u) << rig.agent().stderr_text();
      stopped = {children[1]};
    }
    for (pid_t pid : stopped) ASSERT_EQ(kill(pid, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::seconds(whole_agent ? 3 : 5));
    // A stopped child may have been ended (SIGKILL) by the restart already.
    for (pid_t pid : stopped) ASSERT_TRUE(kill(pid, SIGCONT) == 0 || errno == ESRCH);
    // Sets read before the stall may still be queued; then new ones come.
    while (client.readFrameSet(0).has_value()) {
    }
    sets(3, "after the stall");

    f = client.command(FrameType::VIDEO_STOP, {}, 15000);
    ASSERT_EQ(f.type, FrameType::VIDEO_STATUS) << outcome(f);
    while (client.readFrameSet(0).has_value()) {
    }
    // A stopped agent finds the board's heartbeat stale when it resumes and
    // confirms the camera inventory again; a start before that is refused
    // (18), which on a loaded machine can outlast the sets above.
    const auto confirm_by = Clock::now() + std::chrono::seconds(whole_agent ? 10 : 0);
    for (;;) {
      try {
        f = client.command(FrameType::VIDEO_START, video_start(10), 15000);
        break;
      } catch (const orvex::roziraz::Error &e) {
        const bool unconfirmed = std::string(e.what()).find("code=18 ") != std::string::npos;
        if (!unconfirmed || Clock::now() >= confirm_by) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ASSERT_EQ(f.type, FrameType::VIDEO_STATUS) << outcome(f) << "\n" << rig.agent().stderr_text();
    sets(3, "after a stop and a start at the same rate");
    EXPECT_EQ(client.command(FrameType::VIDEO_STOP, {}, 15000).type, FrameType::VIDEO_STATUS);
  }
};

TEST_F(AgentVideoStall, AStoppedIspChildIsReplacedAndFrameSetsFlowAgain) { stall_and_recover(false); }

TEST_F(AgentVideoStall, AStoppedAgentRecoversItsDefaultModeIspPath) { stall_and_recover(true); }

// A VIDEO_STOP while an ISP child hangs leaves a read in flight: the next
// VIDEO_START does not reuse that path, it starts the ISP afresh, answers
// VIDEO_STATUS and delivers.
TEST_F(AgentVideoStall, AStartAfterAStopDuringAStallStartsTheIspAfresh) {
  env.set("ORVEX_RKISP_PROC", "1");
  start("1", "V6N2");
  Client client = Client::open(options());
  client.hello();
  Frame f = client.command(FrameType::VIDEO_START, video_start(10), 15000);
  ASSERT_EQ(f.type, FrameType::VIDEO_STATUS) << outcome(f) << "\n" << rig.agent().stderr_text();
  ASSERT_TRUE(client.readFrameSet(15000).has_value()) << rig.agent().stderr_text();
  const std::vector<pid_t> children = isp_children(rig.agent().pid());
  ASSERT_EQ(children.size(), 2u) << rig.agent().stderr_text();
  ASSERT_EQ(kill(children[0], SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The stop cannot drain the frame in flight: it may answer ERROR 14 (the
  // carrier flush after the source idled timed out); the start matters here.
  try {
    (void)client.command(FrameType::VIDEO_STOP, {}, 15000);
  } catch (const orvex::roziraz::Error &) {
  }
  while (client.readFrameSet(0).has_value()) {
  }
  f = client.command(FrameType::VIDEO_START, video_start(10), 15000);
  const std::string log = rig.agent().stderr_text();
  (void)kill(children[0], SIGCONT);
  ASSERT_EQ(f.type, FrameType::VIDEO_STATUS) << outcome(f) << "\n" << log;
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(client.readFrameSet(15000).has_value()) << "set " << i << "\n" << rig.agent().stderr_text();
  }
  EXPECT_EQ(client.command(FrameType::VIDEO_STOP, {}, 15000).type, FrameType::VIDEO_STATUS);
}

// R7I thumbnails on the stream socket (mode 15): the host reassembles each
// item from its profile chunks, checks it whole (its header, its CRC-32s) and
// acknowledges it. Four pocl lanes cannot hold the cameras' 2 fps beside the
// rest of the suite, so the simulated trigger runs at a quarter frame per
// second, as in the other GPU cases.
TEST_F(AgentVideoDelivery, R7iThumbnailItemsArriveWholeAndCheck) {
  ORVEX_REQUIRE_POCL("GPU lanes not tested");
  start_r7i_items();
  Client client = open_items_client(true);
  const Frame f = client.command(FrameType::VIDEO_START, video_start(1, 15), 60000);
  ASSERT_EQ(f.type, FrameType::VIDEO_STATUS) << outcome(f) << "\n" << rig.agent().stderr_text();

  constexpr size_t kItems = 8;  // two of each camera
  std::map<uint32_t, Bytes> partial;
  std::vector<Bytes> items;
  bool overran = false;
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (items.size() < kItems && !overran && Clock::now() < until) {
    Frame e;
    try {
      e = client.readFrame(1000);
    } catch (const orvex::roziraz::Error &) {
      continue;  // a quiet second
    }
    if (e.type == FrameType::ERROR) {
      const uint16_t code = load16(e.payload.data());
      overran = code >= 29216 && code <= 29219;
      if (!overran) ADD_FAILURE() << outcome(e);
      continue;
    }
    if (e.type != FrameType::VIDEO_CHUNK) continue;
    ASSERT_GE(e.payload.size(), 36u);
    const uint8_t *p = e.payload.data();
    EXPECT_NE(load16(p + 2) & 4, 0) << "a profile item";
    EXPECT_EQ(p[1], 5);
    EXPECT_EQ(load32(p + 4), 640u);
    EXPECT_EQ(load32(p + 8), 384u);
    const uint32_t id = load32(p + 12);
    Bytes &it = partial[id];
    EXPECT_EQ(load32(p + 20), it.size()) << "item " << id;
    it.insert(it.end(), e.payload.begin() + 36, e.payload.end());
    if ((load16(p + 2) & 2) == 0) continue;
    EXPECT_EQ(load32(p + 16), it.size()) << "item " << id;
    items.push_back(std::move(it));
    partial.erase(id);
    client.sendVideoAck(id);
  }
  if (overran) {
    GTEST_SKIP() << "a strict lane overran: pocl could not keep even an eighth of the cameras' rate on this "
                    "machine (its camera ERROR reached the host as it should)";
  }
  ASSERT_EQ(items.size(), kItems) << rig.agent().stderr_text();
  EXPECT_EQ(client.droppedRawFrames(), 0u);
  uint32_t last_source[4] = {};
  for (size_t i = 0; i < items.size(); i++) {
    ASSERT_EQ(orvex_profile_thumbnail_validate(items[i].data(), items[i].size()), 0) << "item " << i;
    const uint8_t camera = items[i][37];
    ASSERT_LT(camera, 4);
    const uint32_t source = load32(items[i].data() + 24);
    if (last_source[camera] != 0) {
      EXPECT_EQ(source, last_source[camera] + 1) << "camera " << unsigned{camera};
    }
    last_source[camera] = source;
  }
  // A strict R7I stop drains the lanes to the host before the acquisition
  // stops.
  EXPECT_EQ(client.command(FrameType::VIDEO_STOP, {}, 30000).type, FrameType::VIDEO_STATUS);
  auto drained = [&] {
    return rig.agent().stderr_text().find("orvex-agent: profile STOP drain frames=") != std::string::npos;
  };
  const auto drain_until = Clock::now() + std::chrono::seconds(5);
  while (!drained() && Clock::now() < drain_until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(drained()) << rig.agent().stderr_text();
}

// A carrier stuck on POLLERR under a running R7I capture: the agent keeps
// retrying, but with back-off, and logs the failure once and then every
// hundredth time, instead of writing megabytes of log a second.
TEST_F(AgentVideoDelivery, AFailingCarrierDoesNotFloodTheLog) {
  ORVEX_REQUIRE_POCL("GPU lanes not tested");
  start_r7i_items({{"ORVEX_SIM_CARRIER_POLLERR", "3"}});
  Client client = open_items_client(false);
  const Frame f = client.command(FrameType::VIDEO_START, video_start(1, 15), 60000);
  ASSERT_EQ(f.type, FrameType::VIDEO_STATUS) << outcome(f) << "\n" << rig.agent().stderr_text();
  const std::string kLine = "carrier_rgb888: unexpected poll revents=0x8\n";
  const auto begun = Clock::now() + std::chrono::seconds(30);
  while (rig.agent().stderr_text().find(kLine) == std::string::npos && Clock::now() < begun) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(rig.agent().stderr_text().find(kLine), std::string::npos) << rig.agent().stderr_text();
  const size_t before = rig.agent().stderr_text().size();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string log = rig.agent().stderr_text();
  EXPECT_LT(log.size() - before, 16384u) << log.substr(before, 4000);
  size_t lines = 0;
  for (size_t at = log.find(kLine); at != std::string::npos; at = log.find(kLine, at + 1)) ++lines;
  EXPECT_LE(lines, 2u);
  EXPECT_EQ(client.command(FrameType::VIDEO_STOP, {}, 30000).type, FrameType::VIDEO_STATUS);
}

// A profile item corrupted in the simulated carrier after its chunk's CRC was
// written: the host gets the camera's ERROR (sequence 0) and the agent stops
// the streams; no corrupted item reaches the host.
TEST_F(AgentVideoDelivery, ACorruptedProfileItemIsTheCamerasErrorAndStopsTheStreams) {
  ORVEX_REQUIRE_POCL("GPU lanes not tested");
  start_r7i_items({{"ORVEX_SIM_CARRIER_CORRUPT", "1,2"}});
  Client client = open_items_client(true);
  const Frame f = client.command(FrameType::VIDEO_START, video_start(1, 15), 60000);
  ASSERT_EQ(f.type, FrameType::VIDEO_STATUS) << outcome(f) << "\n" << rig.agent().stderr_text();

  std::map<uint32_t, Bytes> partial;
  std::vector<Frame> errors;
  size_t items = 0;
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (errors.empty() && Clock::now() < until) {
    Frame e;
    try {
      e = client.readFrame(1000);
    } catch (const orvex::roziraz::Error &) {
      continue;
    }
    if (e.type == FrameType::ERROR) {
      errors.push_back(e);
      continue;
    }
    if (e.type != FrameType::VIDEO_CHUNK || e.payload.size() < 36) continue;
    const uint8_t *p = e.payload.data();
    const uint32_t id = load32(p + 12);
    Bytes &it = partial[id];
    it.insert(it.end(), e.payload.begin() + 36, e.payload.end());
    if ((load16(p + 2) & 2) == 0) continue;
    EXPECT_EQ(orvex_profile_thumbnail_validate(it.data(), it.size()), 0) << "item " << id;
    partial.erase(id);
    items++;
    client.sendVideoAck(id);
  }
  ASSERT_EQ(errors.size(), 1u) << rig.agent().stderr_text();
  EXPECT_EQ(errors[0].sequence, 0u);
  const uint16_t code = load16(errors[0].payload.data());
  if (code >= 29216 && code <= 29219) {
    GTEST_SKIP() << "a strict lane overran before the corrupted frame: pocl could not keep even an eighth of the "
                    "cameras' rate on this machine";
  }
  EXPECT_EQ(outcome(errors[0]), "29233 Camera1 encoded RAW producer CRC failed");
  EXPECT_GT(items, 0u) << "items before the corrupted one";
  auto stopped = [&] { return rig.agent().stderr_text().find("orvex-agent: host streams stopped reason=") != std::string::npos; };
  const auto wait_until = Clock::now() + std::chrono::seconds(20);
  while (!stopped() && Clock::now() < wait_until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(stopped()) << rig.agent().stderr_text();
}

}  // namespace
