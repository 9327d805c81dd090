/*
 * Turns a dataset's key/value manifest into the JSON object that the dataset's files are then
 * checked against, or throws at the first rule the manifest breaks. Small helpers look up, parse
 * and gather values, so that an absent required key is refused under its own name.
 * verificationExpected walks its sections in order: product, sampling mode, drop figures,
 * auxiliary recordings. The model and the sampling mode decide which later keys are demanded. The
 * object is filled along the way and handed back only when no rule has failed.
 */
#include "verify/manifest_expectations.hpp"

#include <array>
#include <cstdint>

#include "capture_control/camera_items.hpp"
#include "recording/manifest.hpp"
#include "server/http_error.hpp"

namespace orvexk7m {

namespace {

using Manifest = std::map<std::string, std::string>;

[[noreturn]] void refuse(const std::string &text) { throw orvex_web::web::HttpError(text, 400); }

// A key the rules need: its absence is named, not left to the map's own
// exception text.
const std::string &text(const Manifest &m, const std::string &key) {
  const auto it = m.find(key);
  if (it == m.end()) refuse("Missing dataset manifest field: " + key);
  return it->second;
}

uint64_t number(const Manifest &m, const std::string &key) {
  // Called only for its refusal, the result being dropped: an absent key ends here with its name,
  // before the parser sees it.
  text(m, key);
  return manifestNumber(m, key);
}

std::string cameraKey(unsigned camera, const char *name) {
  return "camera" + std::to_string(camera) + "_" + name;
}

// Gathers one figure of all four cameras, the array index being the camera number: "images" reads
// camera0_images to camera3_images. One absent key refuses the whole dataset.
nlohmann::json cameraNumbers(const Manifest &m, const char *name) {
  nlohmann::json out = nlohmann::json::array();
  for (unsigned i = 0; i < 4; ++i) out.push_back(number(m, cameraKey(i, name)));
  return out;
}

// A 0/1 number as a boolean; any other number is `text`.
bool flag(const Manifest &m, const std::string &key, const char *text) {
  // In here `text` is the refusal message and hides the lookup function of that name, so the value
  // is fetched through number().
  const uint64_t v = number(m, key);
  if (v > 1) refuse(text);
  return v == 1;
}

// The 1.5 FPS source: its rate, the clock its triggers count and one period
// in that clock's cycles.
constexpr uint64_t kSourceMilliFps = 1500;
constexpr uint64_t kSourceClockHz = 25000000;
// 25000000 cycles a second / 1.5 triggers a second = 16666666.67, rounded up. The manifest must
// state exactly this number.
constexpr uint64_t kSourcePeriodCycles = 16666667;

// Each name serves twice: as the suffix of the per-camera manifest keys and as the name of the
// array in the expectations.
constexpr std::array<const char *, 5> kDropArrays = {"received", "dropped", "dropped_tail",
                                                      "first_received_frame", "last_received_frame"};

}  // namespace

nlohmann::json verificationExpected(const Manifest &m) {
  // 1. Product and completeness; `complete` is read only once the format fits.
  const std::string &model = text(m, "device_model");
  const bool t3 = model == "T3X9";
  const std::string &format = text(m, "format");
  // An unknown model is held to the RAW12 format here and refused only by the last test below, so
  // its missing `complete` would be named first.
  const bool format_ok = format == (t3 ? "orvex-mixed-dataset-v1" : "orvex-raw12-dataset-v1");
  if (!format_ok || text(m, "complete") != "1" || (!t3 && model != "R7I")) {
    refuse("Dataset is incomplete or has unsupported metadata");
  }

  // 2. What every dataset states.
  nlohmann::json expected = nlohmann::json::object();
  expected["device_model"] = model;
  expected["bytes"] = number(m, "bytes");
  expected["frames"] = cameraNumbers(m, "images");

  if (!m.contains("sampling")) {
    // 3. Native cadence: only R7I, at one or two images a second.
    if (t3) refuse("Missing T3X9 sampling/layout metadata");
    // Either key points to a sampled recording; without `sampling` it must not pass as native
    // cadence.
    if (m.contains("frame_stride") || m.contains("period_ms")) refuse("Missing sampling metadata");
    const std::string &fps = text(m, "fps_per_camera");
    if (fps != "1" && fps != "2") refuse("Unsupported recording rate");
  } else if (text(m, "sampling") == "source_cadence") {
    // 4a. The 1.5 FPS mode: every source frame is recorded on the source's
    // own trigger grid, and the manifest has no period. The recorder checked
    // the dataset against that grid before it published it; so is it here.
    const auto valid = [&] {
      // A wrong value returns false and gives the general message below, while an absent key
      // throws out of the lambda with its own name.
      if (t3 || m.contains("period_ms")) return false;
      if (text(m, "source_fps_per_camera") != "1.5" || text(m, "fps_per_camera") != "1.5") return false;
      if (number(m, "frame_stride") != 1) return false;
      if (number(m, "source_milli_fps") != kSourceMilliFps) return false;
      if (number(m, "source_clock_hz") != kSourceClockHz) return false;
      if (number(m, "source_period_cycles") != kSourcePeriodCycles) return false;
      return m.contains("drop_accounting");
    };
    if (!valid()) refuse("Invalid sampling metadata");
    expected["sampling"] = "source_cadence";
    expected["source_milli_fps"] = kSourceMilliFps;
    expected["source_clock_hz"] = kSourceClockHz;
    expected["source_period_cycles"] = kSourcePeriodCycles;
    expected["frame_stride"] = 1;
    expected["sampled_out"] = cameraNumbers(m, "sampled_out");
  } else {
    // 4. Frame-stride sampling.
    const uint64_t period = number(m, "period_ms");
    // The fast case is a 2 FPS source kept whole, one image every 500 ms. T3X9 states its source
    // rates per camera, so the common key is not asked of it.
    bool fast = false;
    if (!t3) fast = text(m, "source_fps_per_camera") == "2" && period == 500;
    // 500 / 1000 would be 0 in whole numbers, so that period gets stride 1 by hand; 1000, 2000 and
    // 4000 give 1, 2 and 4.
    const uint64_t stride = period == 500 ? 1 : period / 1000;
    const auto valid = [&] {
      // Any sampling name other than the two known ones also lands in this branch and is refused
      // here.
      if (text(m, "sampling") != "frame_stride") return false;
      if (!t3 && !fast && text(m, "source_fps_per_camera") != "1") return false;
      if (period > 4294967295ULL) return false;
      if (!fast && period != 1000 && period != 2000 && period != 4000) return false;
      if (number(m, "frame_stride") != stride) return false;
      if (!t3) {
        // The rate is 1000 / period, compared as text, so "1.0" does not pass for "1". The last
        // case can only be 4000, since the other periods were refused above.
        const char *fps = fast ? "2" : period == 1000 ? "1" : period == 2000 ? "0.5" : "0.25";
        if (text(m, "fps_per_camera") != fps) return false;
      }
      return m.contains("drop_accounting");
    };
    if (!valid()) refuse("Invalid sampling metadata");
    if (t3) {
      // Periods of 2000 and 4000 pass the common rules, which R7I shares, and are turned away
      // here.
      if (period != 1000) refuse("T3X9 requires native per-camera cadence");
      struct Rule {
        const char *key;
        uint64_t raw, jpeg;
      };
      constexpr Rule kLayout[] = {{"profile", 2, 1},           {"width", 5120, 1280},
                                  {"height", 3072, 1024},      {"source_bits", 12, 8},
                                  {"source_fps_per_camera", 1, 20}, {"fps_per_camera", 1, 20}};
      for (unsigned i = 0; i < 4; ++i) {
        // Product kind 3 has RAW cameras 1 and 2 and JPEG cameras 0 and 3: camera 1 must state
        // width 5120, camera 0 width 1280.
        const bool raw = rawCamera(3, i);
        for (const Rule &rule : kLayout) {
          if (number(m, cameraKey(i, rule.key)) != (raw ? rule.raw : rule.jpeg)) {
            refuse("Invalid T3X9 camera layout");
          }
        }
      }
    }
    expected["frame_stride"] = stride;
    expected["sampled_out"] = cameraNumbers(m, "sampled_out");
  }

  // Both sampling modes above insist on drop accounting, so only a native cadence dataset can
  // arrive here without it.
  if (!m.contains("drop_accounting")) {
    // 5. Drop figures without the version that defines them are refused.
    bool stray = m.contains("has_drops") || m.contains("frames_complete");
    for (unsigned i = 0; i < 4 && !stray; ++i) {
      for (const char *name : kDropArrays) stray = stray || m.contains(cameraKey(i, name));
    }
    if (stray) refuse("Missing drop accounting version");
  } else {
    // 6. Drop accounting version 1.
    if (m.contains("dropped_frames_total")) {
      // The total is optional: it becomes an expectation only where the manifest states it.
      expected["dropped_frames_total"] = number(m, "dropped_frames_total");
    }
    // The version is settled before the per-camera figures are read, as their meaning depends on
    // it.
    if (number(m, "drop_accounting") != 1) refuse("Unsupported drop accounting");
    expected["drop_accounting"] = 1;
    for (const char *name : kDropArrays) expected[name] = cameraNumbers(m, name);
    expected["has_drops"] = flag(m, "has_drops", "Invalid manifest flag");
    expected["frames_complete"] = flag(m, "frames_complete", "Invalid manifest flag");
  }

  // 7. Auxiliary recordings, unless the dataset holds cameras only.
  const auto scope_it = m.find("recording_scope");
  // An absent scope counts as camera-only; the auxiliary keys are then neither read nor expected.
  if (scope_it == m.end() || scope_it->second == "camera-only") return expected;
  const std::string &scope = scope_it->second;
  if (scope != "camera-imu" && scope != "full-sensors") refuse("Invalid recording scope");
  const bool imu = flag(m, "imu_recorded", "Invalid auxiliary flag");
  const bool lidar = flag(m, "lidar_recorded", "Invalid auxiliary flag");
  const bool gnss = flag(m, "gnss_recorded", "Invalid auxiliary flag");
  expected["imu_recorded"] = imu;
  expected["lidar_recorded"] = lidar;
  expected["gnss_recorded"] = gnss;
  // Both remaining scopes need the IMU, with at least one sample. Its other two keys are demanded
  // only once the flag is 1.
  if (!imu || text(m, "imu_complete") != "1" || number(m, "imu_samples") == 0) {
    refuse("IMU recording incomplete");
  }
  if (scope == "camera-imu" && (lidar || gnss)) refuse("Invalid simple recording scope");
  // GNSS is compulsory in the full scope, whereas LiDAR may be absent; if recorded, it must be
  // complete.
  if (scope == "full-sensors" && !gnss) refuse("Missing full recording GNSS status");
  if (lidar && text(m, "lidar_complete") != "1") refuse("LiDAR recording incomplete");
  const std::string &digests = text(m, "auxiliary_sha256");
  // The manifest value is itself JSON text. It is passed on parsed, with only its syntax tested
  // here.
  expected["auxiliary_sha256"] = nlohmann::json::parse(digests);
  return expected;
}

}  // namespace orvexk7m
