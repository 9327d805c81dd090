// The profile stream on the simulated carrier: R7I (four packed RAW12
// cameras) and T3X9 (RAW12 cameras 1 and 2 with 16-bit samples, RAW8
// cameras 0 and 3 through the ISP path on the simulated platform) frames go
// through the lanes and come out as OVG1 (GPU, on pocl), OVZ1 (zstd), OTN1
// and OVJ1 items that decode back to exactly what the carrier sent; strict
// delivery, quiesce, the rate limit, cancel, lane faults and the evidence
// files are checked at the cameras' real trigger rates.
#include "camera/profile_stream.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_profile_plan.h"
#include "camera/carrier_rgb888.h"
#include "camera/gpu_raw12.h"
#include "camera/profile_thumbnail.h"
#include "camera/raw12_pack.h"
#include "orvex/common/crc.hpp"
#include "orvex/common/le.hpp"
#include "orvex/common/raw12_rice.hpp"
#include "sensorboard/sensor_board_link.h"
#include "sim/carrier_device.hpp"
#include "support/agent_sanitizer_build.hpp"
#include "support/camera_link.hpp"
#include "support/camera_link_gpu.hpp"
#include "support/pocl_device.hpp"
#include "support/raw_isp_rig.hpp"
#include "support/sanitizer_slowdown.hpp"
#include "support/temp_dir.hpp"

// The thread-sanitizer build copies and checks every byte several times
// slower: it cannot read R7I's 40 carrier frames a second, so its simulated
// cameras trigger at an eighth of their rate (the other builds keep the
// real one).
#ifdef ORVEX_TEST_THREAD_SANITIZER
#define ORVEX_TEST_SLOW_BUILD 1
#endif
#ifdef ORVEX_TEST_SLOW_BUILD
constexpr uint32_t kR7iTriggerMfps = 250;
#else
constexpr uint32_t kR7iTriggerMfps = 0;  // the cameras' own 2 FPS
#endif

namespace {

using orvex::sim::SimCameraProfile;
using orvex::sim::SimCarrierConfig;
using orvex::sim::SimCarrierDevice;
namespace le = orvex::le;
using Clock = std::chrono::steady_clock;

const std::string kLibrary = ORVEX_BUILD_DIR "/sim/opencl/libMaliOpenCL.so.1";
const char kDevice[] = "/dev/video11";

using orvex::test::pocl_unusable;

// The lanes open the board's driver by its name; loading the simulated one
// by path first makes that name resolve to it.
void load_sim_opencl() {
  static void *handle = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(handle, nullptr) << dlerror();
}

#define REQUIRE_GPU()                                                                   \
  do {                                                                                  \
    const std::string why = pocl_unusable();                                            \
    ASSERT_NE(why, "no-loader") << "libOpenCL.so.1 missing: run scripts/install-deps";  \
    if (!why.empty()) GTEST_SKIP() << "pocl unusable, GPU lanes not tested: " << why;   \
    load_sim_opencl();                                                                  \
  } while (0)

class Knob {
 public:
  Knob(const char *name, const char *value) : name_(name) { setenv(name, value, 1); }
  ~Knob() { unsetenv(name_); }

 private:
  const char *name_;
};

camera_stream_plan make_plan(const std::array<SimCameraProfile, 4> &cams, uint32_t rate) {
  camera_stream_plan plan{};
  EXPECT_EQ(orvex::test::build_camera_plan(cams, rate, &plan), 0);
  return plan;
}

// The simulated carrier with the stream a case starts on it, stopped before
// the carrier goes.
struct Rig : orvex::test::CameraLink {
  using CameraLink::CameraLink;
  ~Rig() { orvex_profile_stream_stop(&stream); }
  orvex_profile_stream *stream = nullptr;
};

SimCarrierConfig r7i_config(bool v4) {
  SimCarrierConfig c;
  c.cameras = orvex::sim::sim_product_profiles("R7I");
  c.chunk_v4 = v4;
  c.trigger_mfps = kR7iTriggerMfps;
  return c;
}

struct Read {
  int rc = 0;
  profile_stream_item item{};
  uint32_t kind = 0;
  uint8_t *buffer = nullptr;
  size_t length = 0;
};

Read read_one(orvex_profile_stream *s) {
  Read r;
  r.rc = orvex_profile_stream_read(s, &r.item, &r.kind, &r.buffer, &r.length);
  return r;
}

// Reads until `done` says so (or a deadline passes); -EAGAIN is skipped.
template <class F>
bool read_until(orvex_profile_stream *s, std::chrono::seconds limit, F done) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    Read r = read_one(s);
    if (r.rc == -EAGAIN) continue;
    if (done(r)) return true;
  }
  return false;
}

std::vector<uint16_t> as_samples(const SimCarrierDevice &dev, unsigned camera, uint32_t source,
                                 uint8_t stored_bits) {
  const std::vector<uint8_t> f = dev.expected_frame(camera, source);
  std::vector<uint16_t> out(orvex::rice::kFrameSamples);
  if (stored_bits == 12) {
    EXPECT_EQ(orvex_raw12_unpack(f.data(), f.size(), out.data(), out.size() * 2), 0);
  } else {
    EXPECT_EQ(f.size(), out.size() * 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = le::load16(&f[2 * i]);
  }
  return out;
}

// The fields an OVG1 and an OVZ1 item share: magic, version, header size,
// 12 bits, 5120x3072, the packed frame's size, the source, the RAW12 kind
// and the camera.
void check_raw12_item_head(const uint8_t *p, const char *magic, unsigned version, size_t header,
                           const orvex_raw_chunk &d) {
  EXPECT_EQ(std::memcmp(p, magic, 4), 0);
  EXPECT_EQ(p[4], version);
  EXPECT_EQ(p[5], header);
  EXPECT_EQ(p[6], 12);
  EXPECT_EQ(le::load32(p + 8), 5120u);
  EXPECT_EQ(le::load32(p + 12), 3072u);
  EXPECT_EQ(le::load32(p + 16), 0x1680000u);
  EXPECT_EQ(le::load32(p + 24), d.source);
  EXPECT_EQ(p[36], 2);
  EXPECT_EQ(p[37], d.camera);
}

// An OVG1 item, checked field by field from its layout and decoded.
void check_ovg1(const SimCarrierDevice &dev, const uint8_t *p, size_t n, const orvex_raw_chunk &d,
                unsigned version, uint8_t stored_bits) {
  const size_t header = version == 2 ? 80 : 64;
  ASSERT_GT(n, header);
  check_raw12_item_head(p, "OVG1", version, header, d);
  EXPECT_EQ(le::load32(p + 28), d.exposure_us);
  EXPECT_EQ(le::load32(p + 32), d.analog_gain_x1024);
  EXPECT_EQ(le::load64(p + 40), d.trigger_value);
  EXPECT_EQ(le::load32(p + 48), orvex::crc32(p + header, n - header));
  EXPECT_EQ(le::load32(p + 52), 256u);
  EXPECT_EQ(le::load32(p + 56), n - header);
  if (version == 2) {
    EXPECT_EQ(le::load32(p + 64), d.trigger_tag);
    EXPECT_NE(d.trigger_tag, 0u);
    EXPECT_EQ(le::load32(p + 76), orvex::crc32(p, 76));
  }
  const std::vector<uint16_t> want = as_samples(dev, d.camera, d.source, stored_bits);
  EXPECT_EQ(le::load32(p + 20), orvex::crc32(want.data(), want.size() * 2));
  std::vector<uint16_t> got(want.size());
  ASSERT_EQ(orvex::rice::decode(p + header, n - header, got.data(), got.size()), 0);
  EXPECT_TRUE(got == want) << "camera " << unsigned{d.camera} << " source " << d.source;
}

// An OVZ1 item: golden header fields, a zstd frame with its checksum, and
// the packed frame the carrier sent.
void check_ovz1(const SimCarrierDevice &dev, const uint8_t *p, size_t n, const orvex_raw_chunk &d,
                unsigned version) {
  const size_t header = version == 2 ? 64 : 48;
  ASSERT_GT(n, header);
  check_raw12_item_head(p, "OVZ1", version, header, d);
  if (version == 2) {
    EXPECT_EQ(le::load32(p + 60), orvex::crc32(p, 60));
  }
  // One zstd frame (magic 28 B5 2F FD) whose descriptor announces the
  // content checksum (bit 2).
  EXPECT_EQ(le::load32(p + header), 0xFD2FB528u);
  EXPECT_NE(p[header + 4] & 0x04, 0);
  std::vector<uint8_t> packed(0x1680000);
  ASSERT_EQ(ZSTD_decompress(packed.data(), packed.size(), p + header, n - header), packed.size());
  EXPECT_EQ(le::load32(p + 20), orvex::crc32(packed.data(), packed.size()));
  const std::vector<uint16_t> want = as_samples(dev, d.camera, d.source, d.stored_bits);
  std::vector<uint16_t> got(want.size());
  ASSERT_EQ(orvex_raw12_unpack(packed.data(), packed.size(), got.data(), got.size() * 2), 0);
  EXPECT_TRUE(got == want) << "camera " << unsigned{d.camera} << " source " << d.source;
}

// The item's description is the assembled frame: its CRC is the frame's.
void check_description(const SimCarrierDevice &dev, const orvex_raw_chunk &d) {
  const std::vector<uint8_t> f = dev.expected_frame(d.camera, d.source);
  EXPECT_EQ(d.bytes, f.size());
  EXPECT_EQ(d.chunk_crc, orvex::crc32(f.data(), f.size()));
}

// A delivered item, copied so that it can be checked after the stream ends
// (a strict stream does not wait for a slow reader).
struct Copy {
  profile_stream_item item;
  uint32_t kind;
  std::vector<uint8_t> bytes;
};

// The plan of cameras that the simulated carrier triggers at `mfps` rather
// than at their own rate: a strict lane waits one such period for the reader.
camera_stream_plan slowed(camera_stream_plan plan, uint32_t mfps) {
  for (auto &c : plan.camera)
    if (c.kind != 0) {
      c.rate_mfps = mfps;
      c.period_us = 1000000000u / mfps;
    }
  return plan;
}

// Capture {3, 7, 9}'s record-bound stream on `rig`, at its carrier's
// trigger rate; the recording scope's guard answers what `scope` holds.
int start_record_bound(Rig &rig, std::atomic<int> &scope) {
  const camera_stream_plan plan = slowed(make_plan(rig.cameras, 2), rig.device.trigger_mfps());
  const record_delivery_binding binding{
      {3, 7, 9},
      [](void *c, const capture_token *) { return static_cast<std::atomic<int> *>(c)->load(); },
      &scope};
  return orvex_profile_stream_start_record_bound(&rig.stream, kDevice, &plan, &binding);
}

// Reads items until every camera in `mask` delivered `per_camera` of them
// and returns copies of those. Faults fail the test.
std::vector<Copy> read_items(orvex_profile_stream *s, uint8_t mask, int per_camera,
                             std::chrono::seconds limit) {
  std::vector<Copy> out;
  int seen[4] = {};
  auto complete = [&] {
    for (unsigned c = 0; c < 4; ++c)
      if ((mask >> c & 1) != 0 && seen[c] < per_camera) return false;
    return true;
  };
  const bool ok = read_until(s, limit, [&](const Read &r) {
    EXPECT_EQ(r.rc, 0) << "camera " << unsigned{r.item.frame.camera};
    if (r.rc != 0) return true;
    const unsigned c = r.item.frame.camera;
    EXPECT_NE(mask >> c & 1, 0) << c;
    if (seen[c] < per_camera)
      out.push_back({r.item, r.kind, std::vector<uint8_t>(r.buffer, r.buffer + r.length)});
    ++seen[c];
    return complete();
  });
  EXPECT_TRUE(ok && complete()) << seen[0] << " " << seen[1] << " " << seen[2] << " " << seen[3];
  return out;
}

using orvex::test::warm_gpu;

TEST(ProfileStream, R7iGpuLanesAtTwoFpsDeliverOvg1ItemsThatDecodeToTheFrames) {
  REQUIRE_GPU();
  Knob trace("ORVEX_TRACE_PRODUCER_CRC", "00");  // anything but "0" traces
  testing::internal::CaptureStderr();
  Rig rig(r7i_config(true));
  const camera_stream_plan plan = make_plan(rig.cameras, 2);
  ASSERT_EQ(plan.camera[0].rate_mfps, 2000u);
  ASSERT_EQ(orvex_profile_stream_start_mode(&rig.stream, kDevice, &plan, true, false), 0);
  const std::vector<Copy> items = read_items(rig.stream, 15, 2, std::chrono::seconds(30));
  for (unsigned c = 0; c < 4; ++c) {
    orvex_profile_lane_stats st{};
    ASSERT_EQ(orvex_profile_stream_lane_stats(rig.stream, c, &st), 0);
    EXPECT_EQ(st.fault, 0);
    EXPECT_EQ(st.errors, 0u);
  }
  orvex_profile_stream_stop(&rig.stream);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("profile PRODUCER_CRC camera=0 source="), std::string::npos);
  EXPECT_EQ(log.find("PRODUCER_CRC_FAILED"), std::string::npos);
  for (const Copy &k : items) {
    EXPECT_EQ(k.kind, ORVEX_PROFILE_ITEM_OVG1);
    check_description(rig.device, k.item.frame);
    check_ovg1(rig.device, k.bytes.data(), k.bytes.size(), k.item.frame, 2, 12);
  }
}

TEST(ProfileStream, ZstdLanesDeliverOvz1ForPackedAndSixteenBitFrames) {
  struct Case {
    const char *product;
    bool v4;
    uint32_t rate;
    uint8_t mask;
    unsigned version;
    bool interleave;
  };
  // R7I: packed frames in OVC4 chunks (version 2 headers); T3X9: cameras 1
  // and 2 deliver 16-bit samples in OVC3 chunks (version 1), its RAW8
  // cameras are left out of the plan and their frames ignored. The cameras'
  // chunks of one trigger may also come interleaved: each frame still
  // assembles whole.
  for (const Case k : {Case{"R7I", true, 2, 15, 2, false}, Case{"T3X9", false, 1, 6, 1, false},
                       Case{"R7I", true, 2, 15, 2, true}}) {
    SCOPED_TRACE(std::string(k.product) + (k.interleave ? " interleaved" : ""));
    SimCarrierConfig cfg;
    cfg.cameras = orvex::sim::sim_product_profiles(k.product);
    cfg.chunk_v4 = k.v4;
    cfg.interleave_chunks = k.interleave;
    Rig rig(cfg);
    camera_stream_plan plan = make_plan(rig.cameras, k.rate);
    for (unsigned c = 0; c < 4; ++c)
      if ((k.mask >> c & 1) == 0) plan.camera[c] = {};
    plan.camera_mask = k.mask;
    ASSERT_EQ(orvex_profile_stream_start_mode(&rig.stream, kDevice, &plan, false, false), 0);
    const std::vector<Copy> items = read_items(rig.stream, k.mask, 1, std::chrono::seconds(30));
    orvex_profile_stream_stop(&rig.stream);
    for (const Copy &c : items) {
      EXPECT_EQ(c.kind, ORVEX_PROFILE_ITEM_OVZ1);
      check_description(rig.device, c.item.frame);
      check_ovz1(rig.device, c.bytes.data(), c.bytes.size(), c.item.frame, k.version);
    }
  }
}

// A carrier stuck on an error answers every read at once (a poll with
// POLLERR, or a dequeue that fails while the poll reports input): the
// receiver backs off between retries rather than spinning a core, and the
// carrier logs the failure once and then every hundredth time.
TEST(ProfileStream, AFailingCarrierIsRetriedWithBackOffAndLoggedSparingly) {
  struct Case {
    const char *name;
    uint32_t pollerr_after;
    uint32_t dqbuf_fail_after;
    const char *line;
  };
  for (const Case k : {Case{"POLLERR", 3, 0, "carrier_rgb888: unexpected poll revents"},
                       Case{"read failure", 0, 3, "VIDIOC_DQBUF carrier: failed"}}) {
    SCOPED_TRACE(k.name);
    SimCarrierConfig cfg = r7i_config(true);
    cfg.pollerr_after = k.pollerr_after;
    cfg.dqbuf_fail_after = k.dqbuf_fail_after;
    Rig rig(cfg);
    const camera_stream_plan plan = make_plan(rig.cameras, 2);
    testing::internal::CaptureStderr();
    ASSERT_EQ(orvex_profile_stream_start_mode(&rig.stream, kDevice, &plan, false, false), 0);
    // The fault begins after three frames (at the cameras' trigger rate).
    const auto begun = Clock::now() + std::chrono::seconds(20);
    while (rig.device.dequeue_calls() < 3 && Clock::now() < begun) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t polls = rig.device.polls(), dequeues = rig.device.dequeue_calls();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t polls_in_a_second = rig.device.polls() - polls;
    const uint64_t dequeues_in_a_second = rig.device.dequeue_calls() - dequeues;
    orvex_profile_stream_stop(&rig.stream);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GE(polls_in_a_second, 5u) << "the receiver gave up";
    EXPECT_LE(polls_in_a_second, 30u);
    EXPECT_LE(dequeues_in_a_second, 30u);
    size_t lines = 0;
    for (size_t at = log.find(k.line); at != std::string::npos; at = log.find(k.line, at + 1)) ++lines;
    EXPECT_GE(lines, 1u);
    const uint64_t failures = k.pollerr_after != 0 ? rig.device.polls() : rig.device.dequeue_calls();
    EXPECT_LE(lines, 1 + failures / 100) << log.substr(0, 2000);
  }
}

TEST(ProfileStream, ThumbnailDeliveryCarriesTheOriginalRawOnlyWhenAsked) {
  REQUIRE_GPU();
  warm_gpu();
  // Thumbnails need timed (OVC4) frames. Four lanes coding on pocl's CPU
  // device cannot keep the real 2 FPS in strict delivery on a shared
  // machine, so the triggers come at a quarter of it (slower still in the
  // sanitizer builds, whose copies and checks of every byte are slower).
  SimCarrierConfig cfg = r7i_config(true);
  cfg.trigger_mfps = 500 / orvex::test::kSanitizerSlowdown;
  Rig rig(cfg);
  const camera_stream_plan plan = slowed(make_plan(rig.cameras, 2), cfg.trigger_mfps);
  ASSERT_EQ(orvex_profile_stream_start_delivery(&rig.stream, kDevice, &plan, true, true, true,
                                                false),
            0);
  // The first three source frames always carry their RAW; later ones only
  // while recording.
  std::vector<Copy> items = read_items(rig.stream, 15, 4, std::chrono::seconds(30));
  ASSERT_EQ(orvex_profile_stream_set_recording(rig.stream, true), 0);
  std::vector<Copy> recorded = read_items(rig.stream, 15, 2, std::chrono::seconds(30));
  orvex_profile_stream_stop(&rig.stream);
  EXPECT_EQ(rig.device.frames_dropped(), 0u);
  int plain = 0;
  for (const Copy &k : items) {
    EXPECT_EQ(k.kind, ORVEX_PROFILE_ITEM_OTN1);
    EXPECT_EQ(orvex_profile_thumbnail_validate(k.bytes.data(), k.bytes.size()), 0);
    const bool raw = k.bytes[39] == 1;
    EXPECT_EQ(raw, k.item.frame.source <= 3) << k.item.frame.source;
    if (raw) {
      EXPECT_EQ(k.bytes.size() - 245824, le::load32(&k.bytes[48]));
      check_ovg1(rig.device, &k.bytes[245824], k.bytes.size() - 245824, k.item.frame, 1, 12);
    } else {
      EXPECT_EQ(k.bytes.size(), 245824u);
      ++plain;
    }
  }
  EXPECT_GT(plain, 0);
  // After the switch only the item in flight may still come without RAW.
  int with_raw = 0;
  for (const Copy &k : recorded) {
    EXPECT_EQ(orvex_profile_thumbnail_validate(k.bytes.data(), k.bytes.size()), 0);
    with_raw += k.bytes[39] == 1 ? 1 : 0;
  }
  EXPECT_GE(with_raw, 4);
}

TEST(ProfileStream, StrictOverrunFailsOnlyTheLateCameraOnce) {
#ifdef ORVEX_TEST_SLOW_BUILD
  GTEST_SKIP() << "needs the cameras' real rates, which the thread-sanitizer build cannot keep";
#endif
  // Camera 2 runs eight times faster than the plan says while the reader
  // pauses: its next frames pile up behind the unread item and its lane
  // fails with -2003; the others keep delivering.
  SimCarrierConfig cfg = r7i_config(false);
  cfg.trigger_mfps = 0;  // each camera's own clock
  cfg.camera_rates = true;
  for (auto &p : cfg.cameras) p.rate_mfps = 1000;
  cfg.cameras[2].rate_mfps = 8000;
  Rig rig(cfg);
  camera_stream_plan plan = make_plan(orvex::sim::sim_product_profiles("R7I"), 1);
  ASSERT_EQ(plan.camera[2].rate_mfps, 1000u);
  ASSERT_EQ(orvex_profile_stream_start_mode(&rig.stream, kDevice, &plan, false, true), 0);
  orvex_profile_lane_stats st{};
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    ASSERT_EQ(orvex_profile_stream_lane_stats(rig.stream, 2, &st), 0);
    if (st.fault != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (st.fault != ORVEX_PROFILE_FAULT_OVERRUN && rig.device.frames_dropped() != 0)
    GTEST_SKIP() << "the carrier dropped frames before the overrun (lost chunks fail a strict "
                    "lane with -2004): this build cannot read 45 carrier frames a second";
  ASSERT_EQ(st.fault, ORVEX_PROFILE_FAULT_OVERRUN);
  int overruns = 0;
  std::set<unsigned> after;
  ASSERT_TRUE(read_until(rig.stream, std::chrono::seconds(30), [&](const Read &r) {
    if (r.rc == ORVEX_PROFILE_FAULT_OVERRUN) {
      EXPECT_EQ(r.item.frame.camera, 2);
      EXPECT_EQ(r.buffer, nullptr);
      EXPECT_EQ(r.length, 0u);
      ++overruns;
      return false;
    }
    EXPECT_EQ(r.rc, 0);
    if (r.rc != 0) return true;
    if (overruns == 1) after.insert(r.item.frame.camera);
    return after.size() == 3 && r.item.frame.source > 3;
  }));
  EXPECT_EQ(overruns, 1);
  EXPECT_EQ(after, (std::set<unsigned>{0, 1, 3}));
}

TEST(ProfileStream, QuiesceDrainsThenReportsNoData) {
  Rig rig(r7i_config(true));
  const camera_stream_plan plan = slowed(make_plan(rig.cameras, 2), rig.device.trigger_mfps());
  ASSERT_EQ(orvex_profile_stream_start(&rig.stream, kDevice, &plan, false), 0);
  EXPECT_EQ(orvex_profile_stream_quiesce(rig.stream), -EINVAL);  // not strict
  orvex_profile_stream_stop(&rig.stream);
  EXPECT_EQ(rig.stream, nullptr);
  ASSERT_EQ(orvex_profile_stream_start_mode(&rig.stream, kDevice, &plan, false, true), 0);
  uint64_t delivered[4] = {};
  ASSERT_TRUE(read_until(rig.stream, std::chrono::seconds(30), [&](const Read &r) {
    EXPECT_EQ(r.rc, 0);
    if (r.rc != 0) return true;
    ++delivered[r.item.frame.camera];
    for (uint64_t d : delivered)
      if (d == 0) return false;
    return true;
  }));
  ASSERT_EQ(orvex_profile_stream_quiesce(rig.stream), 0);
  int last = 0;
  ASSERT_TRUE(read_until(rig.stream, std::chrono::seconds(30), [&](const Read &r) {
    last = r.rc;
    EXPECT_TRUE(r.rc == 0 || r.rc == -ENODATA) << r.rc;
    if (r.rc == 0) ++delivered[r.item.frame.camera];
    return r.rc != 0;
  }));
  EXPECT_EQ(last, -ENODATA);
  EXPECT_EQ(read_one(rig.stream).rc, -ENODATA);
  EXPECT_FALSE(rig.device.streaming());
  // Every frame a lane took in came out, the last ones included.
  for (unsigned c = 0; c < 4; ++c) {
    orvex_profile_lane_stats st{};
    ASSERT_EQ(orvex_profile_stream_lane_stats(rig.stream, c, &st), 0);
    EXPECT_EQ(st.received, st.encoded) << c;
    EXPECT_EQ(delivered[c], st.encoded) << c;
    EXPECT_EQ(st.output_replaced, 0u) << c;
  }
}

TEST(ProfileStream, CancelWakesEveryWaiter) {
  // A trigger every 20 s: nothing arrives, so the readers and the encoders
  // all wait; cancel must end every wait at once.
  SimCarrierConfig cfg = r7i_config(false);
  cfg.trigger_mfps = 50;
  Rig rig(cfg);
  const camera_stream_plan plan = make_plan(rig.cameras, 2);
  ASSERT_EQ(orvex_profile_stream_start_mode(&rig.stream, kDevice, &plan, false, true), 0);
  std::atomic<int> entered{0};
  std::vector<int> results(3, 1);
  std::vector<Clock::time_point> returned(3);
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&, i] {
      for (;;) {
        entered.fetch_add(1);
        Read r = read_one(rig.stream);
        if (r.rc == -EAGAIN) continue;
        results[static_cast<size_t>(i)] = r.rc;
        returned[static_cast<size_t>(i)] = Clock::now();
        return;
      }
    });
  while (entered.load() < 3) std::this_thread::yield();
  const auto cancelled = Clock::now();
  orvex_profile_stream_cancel(rig.stream);
  for (auto &t : readers) t.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(results[static_cast<size_t>(i)], -ECANCELED);
    EXPECT_LT(returned[static_cast<size_t>(i)] - cancelled, std::chrono::milliseconds(700));
  }
  EXPECT_EQ(read_one(rig.stream).rc, -ECANCELED);
  const auto before_stop = Clock::now();
  orvex_profile_stream_stop(&rig.stream);
  EXPECT_LT(Clock::now() - before_stop, std::chrono::seconds(30));  // no lost wake-up
}

TEST(ProfileStream, CorruptChunkFailsItsLaneAndSavesEvidenceOnce) {
  orvex::test::TempDir dir("orvex-evidence");
  // An existing file of that name, here a link, is never followed or replaced.
  const std::string victim = dir.str() + "/victim";
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(symlink(victim.c_str(), (dir.str() + "/carrier-held.bin").c_str()), 0);
  Knob knob("ORVEX_PROFILE_BAD_CARRIER_DIR", dir.str().c_str());
  SimCarrierConfig cfg = r7i_config(false);
  std::atomic<int> corrupted{0};
  cfg.on_frame = [&](uint8_t *frame, size_t, const orvex::sim::SimCarrierFrameInfo &info) {
    if (info.camera == 1 && info.source == 3 && info.offset != 0 && corrupted.fetch_add(1) == 0)
      frame[100] ^= 0x40;  // after the chunk CRC was written
  };
  Rig rig(cfg);
  const camera_stream_plan plan = make_plan(rig.cameras, 2);
  // A chunk CRC failure fails its lane in any delivery mode.
  ASSERT_EQ(orvex_profile_stream_start_mode(&rig.stream, kDevice, &plan, false, false), 0);
  int faults = 0;
  std::set<unsigned> later;
  ASSERT_TRUE(read_until(rig.stream, std::chrono::seconds(30), [&](const Read &r) {
    if (r.rc == ORVEX_PROFILE_FAULT_BAD_FRAME) {
      EXPECT_EQ(r.item.frame.camera, 1);
      ++faults;
      return false;
    }
    EXPECT_EQ(r.rc, 0);
    if (r.rc != 0) return true;
    EXPECT_FALSE(faults == 1 && r.item.frame.camera == 1);
    if (faults == 1 && r.item.frame.source > 4) later.insert(r.item.frame.camera);
    return later.size() == 3;
  }));
  EXPECT_EQ(faults, 1);
  struct stat st {};
  ASSERT_EQ(lstat((dir.str() + "/carrier-copy.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<size_t>(st.st_size), VYRE_CARRIER_FRAME_BYTES);
  ASSERT_EQ(lstat((dir.str() + "/carrier-held.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::ifstream in(victim);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

TEST(ProfileStream, RelativeEvidenceDirectoryIsIgnored) {
  orvex::test::TempDir dir("orvex-evidence");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Knob knob("ORVEX_PROFILE_BAD_CARRIER_DIR", ".");
  SimCarrierConfig cfg = r7i_config(false);
  cfg.on_frame = [](uint8_t *frame, size_t, const orvex::sim::SimCarrierFrameInfo &info) {
    if (info.camera == 0 && info.source == 2 && info.offset != 0) frame[8] ^= 1;
  };
  Rig rig(cfg);
  const camera_stream_plan plan = make_plan(rig.cameras, 2);
  ASSERT_EQ(orvex_profile_stream_start_mode(&rig.stream, kDevice, &plan, false, false), 0);
  EXPECT_TRUE(read_until(rig.stream, std::chrono::seconds(30), [](const Read &r) {
    return r.rc == ORVEX_PROFILE_FAULT_BAD_FRAME;
  }));
  orvex_profile_stream_stop(&rig.stream);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  std::filesystem::current_path(cwd);
}

TEST(ProfileStream, LaneWithoutGpuReportsOnceAndTheOthersRun) {
  REQUIRE_GPU();
  // The fourth context creation fails: exactly one lane has no GPU.
  Knob knob("ORVEX_SIM_OPENCL_FAIL", "clCreateContext:3");
  Knob trace("ORVEX_TRACE_PRODUCER_CRC", "0");
  testing::internal::CaptureStderr();
  Rig rig(r7i_config(false));
  const camera_stream_plan plan = make_plan(rig.cameras, 2);
  ASSERT_EQ(orvex_profile_stream_start_mode(&rig.stream, kDevice, &plan, true, false), 0);
  int unavailable = 0;
  unsigned failed = 4;
  std::set<unsigned> delivering;
  ASSERT_TRUE(read_until(rig.stream, std::chrono::seconds(30), [&](const Read &r) {
    if (r.rc == ORVEX_PROFILE_FAULT_GPU_UNAVAILABLE) {
      ++unavailable;
      failed = r.item.frame.camera;
      return false;
    }
    EXPECT_EQ(r.rc, 0);
    if (r.rc != 0) return true;
    EXPECT_EQ(r.kind, ORVEX_PROFILE_ITEM_OVG1);
    delivering.insert(r.item.frame.camera);
    return delivering.size() == 3 && unavailable == 1;
  }));
  EXPECT_EQ(unavailable, 1);
  EXPECT_EQ(delivering.count(failed), 0u);
  orvex_profile_stream_stop(&rig.stream);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("PRODUCER_CRC"), std::string::npos);
  EXPECT_NE(log.find("encoder fault=-2001; latched=-2001; lane stopped, no CPU fallback"),
            std::string::npos);
}

TEST(ProfileStream, RecordGuardFailureFailsEveryLaneAndIsLoggedAtStop) {
  REQUIRE_GPU();
  warm_gpu();
  // Slow triggers: the carrier streams while the GPU lanes set up, and a
  // strict stream fails a lane whose frame lost its first chunks then.
  SimCarrierConfig cfg = r7i_config(true);
  cfg.trigger_mfps = 250;
  Rig rig(cfg);
  std::atomic<int> scope{0};
  ASSERT_EQ(start_record_bound(rig, scope), 0);
  const std::vector<Copy> items = read_items(rig.stream, 15, 1, std::chrono::seconds(30));
  for (const Copy &k : items) EXPECT_EQ(k.kind, ORVEX_PROFILE_ITEM_OTN1);
  const capture_token token{3, 7, 9}, stale{3, 7, 10};
  orvex_record_boundary b{};
  EXPECT_EQ(orvex_profile_stream_record_status(rig.stream, &token, &b), 0);
  EXPECT_EQ(b.phase, ORVEX_RECORD_IDLE);
  EXPECT_EQ(orvex_profile_stream_record_status(rig.stream, &stale, &b), -ESTALE);
  EXPECT_EQ(orvex_profile_stream_record_fail(rig.stream, &stale, -EIO), -ESTALE);
  EXPECT_EQ(orvex_profile_stream_set_recording(rig.stream, true), -EOPNOTSUPP);
  // The recording scope goes away: every lane fails with -2004, each
  // reported once, and the boundary keeps the guard's error.
  scope.store(-ECANCELED);
  std::set<unsigned> failed;
  ASSERT_TRUE(read_until(rig.stream, std::chrono::seconds(10), [&](const Read &r) {
    if (r.rc == 0) return false;
    EXPECT_EQ(r.rc, ORVEX_PROFILE_FAULT_BAD_FRAME);
    EXPECT_TRUE(failed.insert(r.item.frame.camera).second);
    return failed.size() == 4;
  }));
  EXPECT_EQ(read_one(rig.stream).rc, -EAGAIN);  // nothing more, ever
  testing::internal::CaptureStderr();
  orvex_profile_stream_stop(&rig.stream);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("record-boundary-v1 fd=3 session=7 capture=9 phase=6 error=-125 "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("record-boundary-lane-v1 fd=3 session=7 capture=9 camera=3 "),
            std::string::npos);
  EXPECT_NE(log.find("profile-stream camera=2 received="), std::string::npos);
}

// A record-bound stream quiesced at a stop: the carrier frame that arrives
// while the lanes drain (its read was already waiting) is not admitted, and
// is no fault: the reader ends with -ENODATA, the boundary unfailed.
TEST(ProfileStream, RecordBoundQuiesceIgnoresTheFrameInFlight) {
  REQUIRE_GPU();
  warm_gpu();
  SimCarrierConfig cfg = r7i_config(true);
  cfg.trigger_mfps = 500;
  Rig rig(cfg);
  std::atomic<int> scope{0};
  ASSERT_EQ(start_record_bound(rig, scope), 0);
  (void)read_items(rig.stream, 15, 1, std::chrono::seconds(30));
  ASSERT_EQ(orvex_profile_stream_quiesce(rig.stream), 0);
  // Over a trigger period: the next carrier frame arrives meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  int last = 0;
  ASSERT_TRUE(read_until(rig.stream, std::chrono::seconds(30), [&](const Read &r) {
    last = r.rc;
    EXPECT_TRUE(r.rc == 0 || r.rc == -ENODATA) << r.rc << " camera " << unsigned{r.item.frame.camera};
    return r.rc != 0;
  }));
  EXPECT_EQ(last, -ENODATA);
  const capture_token token{3, 7, 9};
  orvex_record_boundary b{};
  EXPECT_EQ(orvex_profile_stream_record_status(rig.stream, &token, &b), -ECANCELED);  // quiesced
  testing::internal::CaptureStderr();
  orvex_profile_stream_stop(&rig.stream);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("record-boundary-v1 fd=3 session=7 capture=9 phase=0 error=0 "), std::string::npos) << log;
}

TEST(ProfileStream, NativeTwoFpsLanesOfferTheNewestExposureFeedback) {
  SimCarrierConfig cfg = r7i_config(true);
  for (auto &p : cfg.cameras) {
    p = orvex::sim::sim_profile_raw12_fast('1', true);  // flags 0xD3
    p.version = 4;
  }
  Rig rig(cfg);
  const camera_stream_plan plan = make_plan(rig.cameras, 2);
  ASSERT_TRUE(plan.native_two_fps);
  ASSERT_EQ(orvex_profile_stream_start_mode(&rig.stream, kDevice, &plan, false, false), 0);
  orvexk7_feedback_sample sample{};
  EXPECT_EQ(orvex_profile_stream_control_feedback(rig.stream, 0, &sample), -EAGAIN);
  read_items(rig.stream, 15, 1, std::chrono::seconds(30));
  for (unsigned c = 0; c < 4; ++c) {
    ASSERT_EQ(orvex_profile_stream_control_feedback(rig.stream, c, &sample), 0);
    EXPECT_EQ(sample.camera, c);
    EXPECT_EQ(sample.count, 49152u);
    ASSERT_GT(sample.frame_counter, 0u);
    // The sample of the frame it names, as the carrier sent it.
    const std::vector<uint8_t> f = rig.device.expected_frame(c, sample.frame_counter);
    EXPECT_EQ(sample.frame_crc, orvex::crc32(f.data(), f.size()));
    orvex_raw_chunk d{};
    d.source = sample.frame_counter;
    d.kind = 2;
    d.camera = static_cast<uint8_t>(c);
    d.width = 5120;
    d.height = 3072;
    d.source_bits = 12;
    d.stored_bits = 12;
    d.bytes = d.total = static_cast<uint32_t>(f.size());
    d.exposure_us = 5000 + 100 * c;
    d.analog_gain_x1024 = 1024 + 64 * c;
    orvexk7_feedback_sample want{};
    ASSERT_EQ(orvexk7_feedback_from_verified_raw(&d, f.data(), f.size(), sample.frame_time_us,
                                                 &want),
              0);
    EXPECT_EQ(sample.sum, want.sum);
    EXPECT_EQ(sample.minimum, want.minimum);
    EXPECT_EQ(sample.maximum, want.maximum);
    EXPECT_EQ(sample.valid, want.valid);
    EXPECT_EQ(sample.rows, want.rows);
  }
  // 5000 µs is exactly 80 rows; camera 1's 5100 µs is not a whole row count.
  ASSERT_EQ(orvex_profile_stream_control_feedback(rig.stream, 0, &sample), 0);
  EXPECT_EQ(sample.valid, 1);
  EXPECT_EQ(sample.rows, 80);
  EXPECT_EQ(sample.gain, 16);
  ASSERT_EQ(orvex_profile_stream_control_feedback(rig.stream, 1, &sample), 0);
  EXPECT_EQ(sample.valid, 0);
  orvex_profile_stream_cancel(rig.stream);
  EXPECT_EQ(orvex_profile_stream_control_feedback(rig.stream, 0, &sample), -ECANCELED);
}

// The ISP path's platform for RAW8 lanes: the software ISP and the
// libjpeg-turbo encoder of the simulated board.
struct IspPlatform {
  IspPlatform() : isp(std::make_unique<orvex::sim::SimSoftIsp>(orvex::sim::SimSoftIspConfig{})) {
    platform = raw_isp_platform{isp->aiq_ops(), isp->rawstream_ops(), encoder.ops()};
    raw_isp_platform_set(&platform);
  }
  ~IspPlatform() { raw_isp_platform_set(nullptr); }
  orvex::sim::SimMjpegEncoder encoder;
  std::unique_ptr<orvex::sim::SimSoftIsp> isp;
  raw_isp_platform platform{};
};

// T3X9 at the cameras' own rates: RAW8 cameras 0 and 3 at 20 FPS, RAW12
// cameras 1 and 2 (16-bit samples) at 1 FPS.
SimCarrierConfig t3x9_config() {
  SimCarrierConfig c;
  c.cameras = orvex::sim::sim_product_profiles("T3X9");
  c.cameras[0].rate_mfps = c.cameras[3].rate_mfps = 20000;
  c.camera_rates = true;
  return c;
}

// An OVJ1 item: the segment after FF D8, its header, and the JPEG it names.
void check_ovj1(const SimCarrierDevice &dev, const std::vector<uint8_t> &item,
                const orvex_raw_chunk &d) {
  ASSERT_GT(item.size(), 72u);
  EXPECT_EQ(item[0], 0xFF);
  EXPECT_EQ(item[1], 0xD8);
  EXPECT_EQ(item[2], 0xFF);
  EXPECT_EQ(item[3], 0xEF);
  EXPECT_EQ(item[4], 0x00);
  EXPECT_EQ(item[5], 66);
  const uint8_t *h = &item[6];
  EXPECT_EQ(std::memcmp(h, "OVJ1", 4), 0);
  EXPECT_EQ(le::load32(h + 8), 1280u);
  EXPECT_EQ(le::load32(h + 12), 1024u);
  EXPECT_EQ(le::load32(h + 16), d.source);
  EXPECT_EQ(le::load32(h + 20), d.exposure_us);
  EXPECT_EQ(h[28], d.camera);
  EXPECT_EQ(h[29], 1);
  EXPECT_EQ(h[30], 1);
  EXPECT_EQ(le::load32(h + 48), orvex::crc32(h, 48));
  std::vector<uint8_t> jpeg = {0xFF, 0xD8};
  jpeg.insert(jpeg.end(), item.begin() + 70, item.end());
  EXPECT_EQ(le::load32(h + 44), jpeg.size());
  EXPECT_EQ(le::load32(h + 40), orvex::crc32(jpeg.data(), jpeg.size()));
  const orvex::test::DecodedJpeg pic =
      orvex::test::decode_jpeg(jpeg.data(), static_cast<uint32_t>(jpeg.size()), true);
  EXPECT_EQ(pic.width, 1280);
  EXPECT_EQ(pic.height, 1024);
  // The frame the lane coded is the one the carrier sent for that source.
  const std::vector<uint8_t> f = dev.expected_frame(d.camera, d.source);
  EXPECT_EQ(d.chunk_crc, orvex::crc32(f.data(), f.size()));
}

TEST(ProfileStream, T3x9MixedStreamDeliversOvj1AndOvg1ItemsAtTheCamerasRates) {
  REQUIRE_GPU();
  IspPlatform isp;
  Rig rig(t3x9_config());
  const camera_stream_plan plan = make_plan(rig.cameras, 1);
  ASSERT_EQ(plan.camera[0].rate_mfps, 20000u);
  ASSERT_EQ(plan.camera[1].rate_mfps, 1000u);
  ASSERT_EQ(orvex_profile_stream_start(&rig.stream, kDevice, &plan, true), 0);
  const std::vector<Copy> items = read_items(rig.stream, 15, 2, std::chrono::seconds(40));
  orvex_profile_stream_stop(&rig.stream);
  for (const Copy &k : items) {
    if (k.item.frame.kind == 1) {
      EXPECT_EQ(k.kind, ORVEX_PROFILE_ITEM_OVJ1);
      check_ovj1(rig.device, k.bytes, k.item.frame);
    } else {
      EXPECT_EQ(k.kind, ORVEX_PROFILE_ITEM_OVG1);
      check_description(rig.device, k.item.frame);
      check_ovg1(rig.device, k.bytes.data(), k.bytes.size(), k.item.frame, 1, 16);
    }
  }
}

TEST(ProfileStream, TenFpsCapHalvesTheTwentyFpsLanes) {
#ifdef ORVEX_TEST_SLOW_BUILD
  GTEST_SKIP() << "needs the cameras' real rates, which the thread-sanitizer build cannot keep";
#endif
  // A T3X9 stream on a socket capped at 10 FPS: the RAW8 lanes (20 FPS)
  // admit one frame per tenth of a second, the 1 FPS RAW12 lanes all.
  IspPlatform isp;
  Rig rig(t3x9_config());
  camera_stream_plan plan = make_plan(rig.cameras, 1);
  plan.rate_limit_fps = 10;
  ASSERT_EQ(orvex_profile_stream_start(&rig.stream, kDevice, &plan, false), 0);
  int raw12 = 0;
  ASSERT_TRUE(read_until(rig.stream, std::chrono::seconds(30), [&](const Read &r) {
    EXPECT_EQ(r.rc, 0);
    if (r.rc != 0) return true;
    if (r.item.frame.kind == 2) ++raw12;
    return raw12 >= 10;  // five seconds of frames
  }));
  orvex_profile_lane_stats st[4] = {};
  for (unsigned c = 0; c < 4; ++c) ASSERT_EQ(orvex_profile_stream_lane_stats(rig.stream, c, &st[c]), 0);
  for (unsigned c : {0u, 3u}) {
    SCOPED_TRACE(c);
    const double seen = static_cast<double>(st[c].received + st[c].rate_limited);
    EXPECT_GE(seen, 70.0);
    // Frames arrive with some jitter around the 100 ms ticks, so a tick now
    // and then admits one late frame and the next none.
    EXPECT_NEAR(static_cast<double>(st[c].rate_limited) / seen, 0.5, 0.1);
  }
  for (unsigned c : {1u, 2u}) EXPECT_EQ(st[c].rate_limited, 0u) << c;
}

TEST(ProfileStream, StartRefusesInconsistentRequests) {
  Rig rig(r7i_config(false));
  const camera_stream_plan r7i = make_plan(rig.cameras, 2);
  const camera_stream_plan t3x9 = make_plan(orvex::sim::sim_product_profiles("T3X9"), 1);
  // Without the ISP platform a RAW8 lane cannot start: nothing is left.
  raw_isp_platform_set(nullptr);
  record_delivery_binding binding{{3, 1, 1}, [](void *, const capture_token *) { return 0; },
                                  nullptr};
  record_delivery_binding refused = binding;
  refused.guard = [](void *, const capture_token *) { return -ESTALE; };
  record_delivery_binding no_session = binding;
  no_session.token.session_generation = 0;
  EXPECT_EQ(orvex_profile_stream_start(nullptr, kDevice, &r7i, false), -EINVAL);
  EXPECT_EQ(orvex_profile_stream_start(&rig.stream, kDevice, nullptr, false), -EINVAL);
  EXPECT_EQ(orvex_profile_stream_start_delivery(&rig.stream, kDevice, &r7i, true, true, false,
                                                true),
            -EINVAL);  // RAW without thumbnails
  EXPECT_EQ(orvex_profile_stream_start_delivery(&rig.stream, kDevice, &r7i, false, true, true,
                                                false),
            -EINVAL);  // thumbnails without the GPU
  EXPECT_EQ(orvex_profile_stream_start_delivery(&rig.stream, kDevice, &t3x9, true, true, true,
                                                false),
            -EINVAL);  // thumbnails of a mixed board
  EXPECT_EQ(orvex_profile_stream_start_record_bound(&rig.stream, kDevice, &r7i, nullptr), -EINVAL);
  EXPECT_EQ(orvex_profile_stream_start_record_bound(&rig.stream, kDevice, &r7i, &no_session),
            -EINVAL);
  EXPECT_EQ(orvex_profile_stream_start_record_bound(&rig.stream, kDevice, &r7i, &refused),
            -ECANCELED);
  camera_stream_plan capped = r7i;
  capped.rate_limit_fps = 1;
  EXPECT_EQ(orvex_profile_stream_start_record_bound(&rig.stream, kDevice, &capped, &binding),
            -EINVAL);
  EXPECT_EQ(rig.stream, nullptr);
  EXPECT_EQ(orvex_profile_stream_start(&rig.stream, "/dev/video99", &r7i, false), -EIO);
  EXPECT_EQ(rig.stream, nullptr);
  EXPECT_EQ(orvex_profile_stream_start(&rig.stream, kDevice, &t3x9, false), -EIO);
  EXPECT_EQ(rig.stream, nullptr);
  ASSERT_EQ(orvex_profile_stream_start(&rig.stream, kDevice, &r7i, false), 0);
  orvex_profile_stream *other = rig.stream;
  EXPECT_EQ(orvex_profile_stream_start(&other, kDevice, &r7i, false), -EBUSY);
  // Not record-bound, not in thumbnail delivery.
  capture_token token{3, 1, 1};
  orvex_record_boundary b{};
  EXPECT_EQ(orvex_profile_stream_record_status(rig.stream, &token, &b), -EOPNOTSUPP);
  EXPECT_EQ(orvex_profile_stream_set_recording(rig.stream, true), -EINVAL);
  orvexk7_feedback_sample sample{};
  EXPECT_EQ(orvex_profile_stream_control_feedback(rig.stream, 0, &sample), -EOPNOTSUPP);
  EXPECT_EQ(orvex_profile_stream_control_feedback(rig.stream, 4, &sample), -EINVAL);
}

}  // namespace
