// Every payload decoder and status parser of the SDK that a reply or event
// frame from the agent reaches, and the control-socket reply parsers.
//
// Input: byte 0 picks the parser, byte 1 is the frame type, the rest the
// payload. Invariants: a parser either returns a record or throws an
// exception derived from std::exception (nothing else escapes, nothing
// crashes); views point inside the payload they were made from; record
// counts are bounded by the payload's size.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "orvex/camera_control.hpp"
#include "orvex/control_socket.hpp"
#include "orvex/device_info.hpp"
#include "orvex/events.hpp"
#include "orvex/exposure.hpp"
#include "orvex/sensor_board_maintenance.hpp"
#include "orvex/status.hpp"

namespace {

using orvex::Frame;

bool inside(const uint8_t *p, uint64_t n, const Frame &f) {
  if (n == 0) return true;
  const uint8_t *begin = f.payload.data();
  const uint8_t *end = begin + f.payload.size();
  return p >= begin && p <= end && n <= static_cast<uint64_t>(end - p);
}

const std::vector<std::function<void(const Frame &)>> &parsers() {
  static const std::vector<std::function<void(const Frame &)>> table = {
      [](const Frame &f) { orvex::parseCameraControlStatus(f); },
      [](const Frame &f) { orvex::parseCameraControlIdleStatus(f); },
      [](const Frame &f) {
        const auto obs = orvex::parseGnssObservations(f);
        FUZZ_CHECK(obs.observations.size() * 24 <= f.payload.size());
        for (const auto &o : obs.observations) FUZZ_CHECK(!o.data.empty() && o.data.size() < 1024);
      },
      [](const Frame &f) {
        const auto raw = orvex::parseGnssRaw(f);
        FUZZ_CHECK(raw.records.size() * 32 <= f.payload.size());
        for (const auto &r : raw.records) FUZZ_CHECK(r.source <= 2 && r.flags <= 7);
      },
      [](const Frame &f) { orvex::parseDeviceInfo(f); },
      [](const Frame &f) { orvex::parseHeartbeat(f); },
      [](const Frame &f) {
        const auto v = orvex::parseVideoChunkView(f);
        FUZZ_CHECK(v.data_size == v.length && inside(v.data, v.data_size, f));
      },
      [](const Frame &f) {
        const auto c = orvex::parseVideoChunk(f);
        FUZZ_CHECK(c.data.size() == c.length && c.length <= f.payload.size());
      },
      [](const Frame &f) { orvex::parseVideoMeta(f); },
      [](const Frame &f) { orvex::parseImuSample(f); },
      [](const Frame &f) { orvex::parseLidarImuSample(f); },
      [](const Frame &f) {
        const auto b = orvex::parseLidarPointBatch(f);
        FUZZ_CHECK(b.points.size() <= f.payload.size());
      },
      [](const Frame &f) {
        const auto v = orvex::parseRoverRtcmChunkView(f);
        FUZZ_CHECK(inside(v.data, v.size, f));
      },
      [](const Frame &f) { orvex::parseExposureConfiguration(f); },
      [](const Frame &f) { orvex::parseExposureLimits(f); },
      [](const Frame &f) { orvex::parseSensorBoardUpdateJob(f); },
      [](const Frame &f) { orvex::parseLidarStatus(f); },
      [](const Frame &f) { orvex::parseLidarNetworkStatus(f); },
      [](const Frame &f) { orvex::parseRoverRtcmStatus(f); },
      [](const Frame &f) { orvex::parseUpgradeStatus(f); },
      [](const Frame &f) { orvex::parseSensorBoardUpgradeStatus(f); },
      [](const Frame &f) { orvex::parseGnssTimingStatus(f); },
      [](const Frame &f) {
        const std::string line(f.payload.begin(), f.payload.end());
        orvex::roziraz::detail::parseExposureCapabilities(line);
      },
  };
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  const auto &table = parsers();
  Frame frame;
  frame.type = static_cast<orvex::FrameType>(data[1]);
  frame.sequence = 1;
  frame.payload.assign(data + 2, data + size);
  try {
    table[data[0] % table.size()](frame);
  } catch (const std::exception &) {
    // A refusal is the expected outcome for most inputs.
  }
  return 0;
}
