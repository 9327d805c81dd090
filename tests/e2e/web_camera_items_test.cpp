// The host's camera item decoders on the items the whole agent streams on
// the simulated rig (its camera pipeline on the simulated platform, GPU lanes
// on pocl): R7I thumbnails with their RAW12 originals, and a T3X9's OVG1
// items and OVJ1 profile JPEGs, each decoded to the simulated carrier's
// pixels (the profile JPEGs, lossy, to a whole 1280x1024 JPEG).
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "capture_control/camera_items.hpp"
#include "capture_control/profile_image_assembler.hpp"
#include "capture_control/thumbnails.hpp"
#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "orvex/events.hpp"
#include "sim/carrier_device.hpp"
#include "sim/sim_camera_exposure.hpp"
#include "sim/sim_board_profiles.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/camera_item_fixtures.hpp"
#include "support/host_frames.hpp"
#include "support/pocl_device.hpp"
#include "support/private_run.hpp"
#include "support/sanitizer_slowdown.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

using orvex::Frame;
using orvex::FrameType;
using orvex::roziraz::Client;
using orvex::roziraz::ClientOptions;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The cameras' samples of one source frame, from the carrier's packed12 or
// 16-bit little-endian form.
std::vector<uint16_t> samples(const Bytes &frame) {
  std::vector<uint16_t> s(size_t{5120} * 3072);
  if (frame.size() == s.size() * 2) {
    for (size_t i = 0; i < s.size(); ++i) s[i] = orvex::le::load16(frame.data() + 2 * i);
  } else {
    for (size_t i = 0, o = 0; i < s.size(); i += 2, o += 3) {
      s[i] = static_cast<uint16_t>(frame[o] << 4 | (frame[o + 2] & 15));
      s[i + 1] = static_cast<uint16_t>(frame[o + 1] << 4 | frame[o + 2] >> 4);
    }
  }
  return s;
}

// The carrier scales a frame's samples by the exposure the board published
// for it, which the item's header carries: the same scaling from the header.
// A header that names no board setting (an unpublished frame) is unscaled.
std::vector<uint16_t> exposed(std::vector<uint16_t> s, uint32_t exposure_us, uint32_t gain_x1024) {
  const orvex::sim::SimExposureSetting setting{static_cast<uint16_t>(2 * exposure_us / 125),
                                               static_cast<uint16_t>(gain_x1024 / 64)};
  if (orvex::sim::SimCameraExposure::exposure_us(setting.rows) != exposure_us || gain_x1024 % 64 != 0) return s;
  const std::vector<uint16_t> t = orvex::sim::SimCameraExposure::table(setting, {});
  if (!t.empty())
    for (auto &v : s) v = t[v & 0xFFF];
  return s;
}

bool wholeJpeg(const Bytes &jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  bool ok = tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &space) == 0 && w == 1280 && h == 1024;
  if (ok) {
    std::vector<uint8_t> px(size_t{1280} * 1024 * 3);
    ok = tjDecompress2(tj, jpeg.data(), jpeg.size(), px.data(), 1280, 0, 1024, TJPF_RGB, 0) == 0;
  }
  tjDestroy(tj);
  return ok;
}

class WebCameraItems : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    ORVEX_REQUIRE_POCL("GPU lanes not tested");
    orvex::test::set_agent_files_env(env, dir.path());
    std::ofstream(dir.path() / "product") << "auto\n";
    // A prefetch with an item's checks may take seconds on a loaded machine.
    env.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");
  }

  // Four pocl lanes cannot hold the cameras' real rates beside the rest of
  // the suite: the simulated trigger runs at a quarter frame per second.
  void start(const char *code, const std::string &product) {
    rig.with_camera_pipeline(product, 1, orvex::test::kGpuLaneTriggerMfps);
    ASSERT_TRUE(rig.start_product(dir.path(), code)) << rig.error();
    carrier_config.cameras = orvex::sim::sim_product_profiles(product);
  }

  Client open() {
    ClientOptions o = orvex::test::client_options(orvex::test::kStreamSocket, 15000);
    o.queue_stream_frames = true;  // profile chunks reach the host only raw
    o.raw_queue_bytes = 268435456;  // room for items with their 17 MB RAW12
    o.raw_queue_frames = 65536;
    Client client = Client::open(o);
    client.hello();
    return client;
  }

  void TearDown() override {
    if (!orvex::test::private_run() || !rig.agent().running()) return;
    EXPECT_EQ(rig.stop_agent(30000), 0) << rig.agent().stderr_text();
  }

  orvex::test::TempDir dir;
  orvex::test::ScopedEnv env;
  orvex::test::SimRig rig;
  orvex::sim::SimCarrierConfig carrier_config;
};

// R7I thumbnails (mode 15; the first items of each camera carry the frame's
// RAW12 original): each envelope checks, its thumbnail is the quad means of
// the carrier's frame, and its original decodes to that frame.
TEST_F(WebCameraItems, R7iThumbnailsAndTheirOriginalsDecodeToTheCarriersPixels) {
  env.set("ORVEX_SIM_CARRIER_CHUNK_V4", "1");  // thumbnails are of trigger-timed frames
  start("2", "R7I");
  Client client = open();
  const Frame f = client.command(FrameType::VIDEO_START, orvex::test::video_start_payload(1, 15), 60000);
  ASSERT_EQ(f.type, FrameType::VIDEO_STATUS) << orvex::test::frame_outcome(f) << "\n" << rig.agent().stderr_text();
  const orvex::sim::SimCarrierDevice carrier(carrier_config);

  // Items are taken off the stream and acknowledged as they come, and
  // checked once the wanted ones are in: the checks (a frame drawn, a full
  // decode) must not hold up the stream, whose lanes overrun when the host
  // falls behind (an instrumented build checks slowly).
  std::map<uint32_t, Bytes> partial;
  std::vector<std::pair<uint8_t, Bytes>> taken;  // camera, item
  size_t with_original = 0;
  bool overran = false;
  const auto until = Clock::now() + std::chrono::seconds(120);
  while ((taken.size() < 8 || with_original < 1) && !overran && Clock::now() < until) {
    Frame e;
    try {
      e = client.readFrame(1000);
    } catch (const orvex::roziraz::Error &) {
      continue;
    }
    if (e.type == FrameType::ERROR) {
      const uint16_t code = orvex::le::load16(e.payload.data());
      overran = code >= 29216 && code <= 29219;
      if (!overran) ADD_FAILURE() << orvex::test::frame_outcome(e);
      continue;
    }
    if (e.type != FrameType::VIDEO_CHUNK) continue;
    const orvex::VideoChunkView c = orvex::parseVideoChunkView(e);
    ASSERT_EQ(c.kind, 5);
    Bytes &it = partial[c.frame_id];
    ASSERT_EQ(c.offset, it.size());
    it.insert(it.end(), c.data, c.data + c.length);
    if ((c.flags & 2) == 0) continue;
    taken.emplace_back(c.camera, std::move(it));
    partial.erase(c.frame_id);
    client.sendVideoAck(c.frame_id);
    const Bytes &item = taken.back().second;
    if (orvex::thumbnail::parse(item.data(), item.size(), orvex::thumbnail::OriginalPermission::OriginalsAllowed)
            .original != nullptr)
      with_original++;
  }
  if (overran) {
    GTEST_SKIP() << "a strict lane overran: pocl could not keep even an eighth of the cameras' rate on this machine";
  }

  size_t items = 0, originals = 0;
  for (const auto &[camera, item] : taken) {
    const auto env = orvex::thumbnail::parse(item.data(), item.size(), orvex::thumbnail::OriginalPermission::OriginalsAllowed);
    EXPECT_EQ(env.camera, camera);
    EXPECT_EQ(env.timing_mode, 4);
    const std::vector<uint16_t> s =
        exposed(samples(carrier.expected_frame(env.camera, env.frame_id)), env.exposure_us, env.gain_x1024);
    for (size_t y = 0; y < 384; ++y)
      for (size_t x = 0; x < 640; ++x) {
        const size_t a = 8 * y * 5120 + 8 * x, b = a + 5120;
        const int expected = (s[a] + s[a + 1] + s[b] + s[b + 1]) >> 6;
        if (env.thumbnail[y * 640 + x] != expected) {  // the assertion only where it fails
          ASSERT_EQ(env.thumbnail[y * 640 + x], expected)
              << "camera " << unsigned{env.camera} << " frame " << env.frame_id << " at " << x << "," << y;
        }
      }
    if (env.original != nullptr) {
      const orvex::capture::Raw12Image raw = orvex::capture::decodeRaw12Rice(env.original, env.original_size);
      EXPECT_EQ(raw.pixels, orvex::test::items::pack(s))
          << "camera " << unsigned{env.camera} << " frame " << env.frame_id;
      EXPECT_EQ(raw.frame_id, env.frame_id);
      EXPECT_EQ(raw.timing_mode, 4);
      EXPECT_EQ(raw.timestamp_us, env.timestamp_us);
      EXPECT_EQ(orvexk7m::encodedRawMetadata(env.original, env.original_size).frame_id, env.frame_id);
      originals++;
    }
    items++;
  }
  EXPECT_GE(items, 8u) << rig.agent().stderr_text();
  EXPECT_GE(originals, 1u);
}

// T3X9: the RAW12 cameras' OVG1 items decode to the carrier's frames (in
// full and as the sampled preview), the RAW8 cameras' OVJ1 items check and
// are whole JPEGs of the cameras' geometry.
TEST_F(WebCameraItems, T3x9Ovg1AndOvj1ItemsDecode) {
  start("3", "T3X9");
  carrier_config.camera_rates = true;
  Client client = open();
  const Frame f = client.command(FrameType::VIDEO_START, orvex::test::video_start_payload(1, 3), 60000);
  ASSERT_EQ(f.type, FrameType::VIDEO_STATUS) << orvex::test::frame_outcome(f) << "\n" << rig.agent().stderr_text();
  const orvex::sim::SimCarrierDevice carrier(carrier_config);

  orvex::capture::ProfileImageAssembler assembler;
  std::map<unsigned, size_t> decoded;
  const auto until = Clock::now() + std::chrono::seconds(120);
  while ((decoded[0] < 1 || decoded[1] < 1 || decoded[2] < 1 || decoded[3] < 1) && Clock::now() < until) {
    Frame e;
    try {
      e = client.readFrame(1000);
    } catch (const orvex::roziraz::Error &) {
      continue;
    }
    if (e.type == FrameType::ERROR) {
      const uint16_t code = orvex::le::load16(e.payload.data());
      if (code >= 29216 && code <= 29219) {
        GTEST_SKIP() << "a lane overran: pocl could not keep the cameras' quarter rate on this machine";
      }
      FAIL() << orvex::test::frame_outcome(e) << rig.agent().stderr_text();
    }
    if (e.type != FrameType::VIDEO_CHUNK) continue;
    const std::optional<orvex::capture::ProfileImage> item = assembler.ingest(orvex::parseVideoChunkView(e));
    if (!item) continue;
    client.sendVideoAck(item->frame_id);
    const unsigned camera = item->camera;
    ASSERT_EQ(orvexk7m::rawCamera(3, camera), item->kind == 4) << "camera " << camera << " kind " << unsigned{item->kind};
    if (item->kind == 4) {
      const orvex::capture::Raw12Image raw = orvex::capture::decodeRaw12Rice(item->bytes);
      ASSERT_EQ(raw.camera, camera);
      const std::vector<uint16_t> s =
          exposed(samples(carrier.expected_frame(camera, raw.frame_id)), raw.exposure_us, raw.gain_x1024);
      EXPECT_EQ(raw.pixels, orvex::test::items::pack(s))
          << "camera " << camera << " frame " << raw.frame_id;
      // The timing the carrier's chunks carry for these cameras, which the
      // sampled preview takes.
      EXPECT_EQ(raw.timing_mode, 2);
      const orvexk7m::RawPreview p = orvexk7m::decodePreview(item->bytes);
      for (size_t r = 0; r < 384; ++r)
        for (size_t c = 0; c < 640; ++c)
          ASSERT_EQ(p.bitmap[1078 + (383 - r) * 640 + c], s[8 * r * 5120 + 8 * c] >> 4) << r << "," << c;
    } else {
      const orvex::capture::Raw12Image m = orvexk7m::decodeProfileJpeg(item->bytes);
      EXPECT_EQ(m.camera, camera);
      EXPECT_TRUE(wholeJpeg(item->bytes)) << "camera " << camera;
    }
    decoded[camera]++;
  }
  for (unsigned c = 0; c < 4; ++c) EXPECT_GE(decoded[c], 1u) << "camera " << c << "\n" << rig.agent().stderr_text();
}

}  // namespace
