// The offline verifier's reading of dataset.info: the rules in their order,
// each refusal with its text, and the expectations each accepted manifest
// gives.
#include "verify/manifest_expectations.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "server/http_error.hpp"

namespace {

using Manifest = std::map<std::string, std::string>;
using nlohmann::json;

std::string outcome(const Manifest &m) {
  try {
    return orvexk7m::verificationExpected(m).dump();
  } catch (const orvex_web::web::HttpError &e) {
    return std::string("400 ") + e.what();
  } catch (const std::exception &e) {
    return e.what();
  }
}

// One key set to one value, assigned as a whole string: an optimising GCC 12
// takes a literal copied into an existing string for an overlapping copy.
void put(Manifest &m, const std::string &key, const std::string &value) { m.insert_or_assign(key, value); }

Manifest withCameras(Manifest m, const char *name, const std::string &value) {
  for (int i = 0; i < 4; ++i) m["camera" + std::to_string(i) + "_" + name] = value;
  return m;
}

// A R7I dataset at its native cadence, camera only.
Manifest r7i() {
  Manifest m = {{"format", "orvex-raw12-dataset-v1"}, {"complete", "1"}, {"device_model", "R7I"},
                {"bytes", "4096"}, {"fps_per_camera", "2"}};
  return withCameras(m, "images", "10");
}

// The same with drop accounting.
Manifest r7iDrops() {
  Manifest m = r7i();
  put(m, "drop_accounting", "1");
  put(m, "has_drops", "0");
  put(m, "frames_complete", "1");
  for (const char *k : {"received", "dropped", "dropped_tail", "first_received_frame", "last_received_frame"}) {
    m = withCameras(m, k, "0");
  }
  return m;
}

// R7I sampled every `period` ms from its `source` fps.
Manifest r7iSampled(const std::string &period, const std::string &source, const std::string &stride,
                    const std::string &fps) {
  Manifest m = withCameras(r7iDrops(), "sampled_out", "1");
  put(m, "sampling", "frame_stride");
  put(m, "period_ms", period);
  put(m, "source_fps_per_camera", source);
  put(m, "frame_stride", stride);
  put(m, "fps_per_camera", fps);
  return m;
}

// R7I in the 1.5 FPS mode: every source frame, no period.
Manifest r7iSource() {
  Manifest m = withCameras(r7iDrops(), "sampled_out", "0");
  put(m, "sampling", "source_cadence");
  put(m, "frame_stride", "1");
  put(m, "source_fps_per_camera", "1.5");
  put(m, "fps_per_camera", "1.5");
  put(m, "source_milli_fps", "1500");
  put(m, "source_clock_hz", "25000000");
  put(m, "source_period_cycles", "16666667");
  return m;
}

// A T3X9 dataset at native per-camera cadence.
Manifest t3x9() {
  Manifest m = r7iDrops();
  put(m, "format", "orvex-mixed-dataset-v1");
  put(m, "device_model", "T3X9");
  m.erase("fps_per_camera");
  put(m, "sampling", "frame_stride");
  put(m, "period_ms", "1000");
  put(m, "frame_stride", "1");
  m = withCameras(m, "sampled_out", "0");
  for (int i = 0; i < 4; ++i) {
    const bool raw = i == 1 || i == 2;
    const std::string c = "camera" + std::to_string(i) + "_";
    put(m, c + "profile", raw ? "2" : "1");
    put(m, c + "width", raw ? "5120" : "1280");
    put(m, c + "height", raw ? "3072" : "1024");
    put(m, c + "source_bits", raw ? "12" : "8");
    put(m, c + "source_fps_per_camera", raw ? "1" : "20");
    put(m, c + "fps_per_camera", raw ? "1" : "20");
  }
  return m;
}

Manifest scoped(Manifest m, const std::string &scope, const std::string &imu, const std::string &lidar,
                const std::string &gnss) {
  put(m, "recording_scope", scope);
  put(m, "imu_recorded", imu);
  put(m, "lidar_recorded", lidar);
  put(m, "gnss_recorded", gnss);
  put(m, "imu_complete", "1");
  put(m, "imu_samples", "400");
  put(m, "lidar_complete", "1");
  put(m, "auxiliary_sha256", R"({"imu.csv":"ab"})");
  return m;
}

template <typename F>
Manifest with(Manifest m, F change) {
  change(m);
  return m;
}

TEST(ManifestExpectations, RulesInTheirOrder) {
  struct Case {
    const char *name;
    Manifest manifest;
    std::string expected;
  } cases[] = {
      {"v6n2", with(r7i(), [](Manifest &m) { m["device_model"] = "V6N2"; }),
       "400 Dataset is incomplete or has unsupported metadata"},
      {"incomplete", with(r7i(), [](Manifest &m) { m["complete"] = "0"; }),
       "400 Dataset is incomplete or has unsupported metadata"},
      {"r7i mixed format", with(r7i(), [](Manifest &m) { m["format"] = "orvex-mixed-dataset-v1"; }),
       "400 Dataset is incomplete or has unsupported metadata"},
      {"complete read only for the right format",
       with(r7i(), [](Manifest &m) { m.erase("complete"); m["format"] = "x"; }),
       "400 Dataset is incomplete or has unsupported metadata"},
      {"no complete", with(r7i(), [](Manifest &m) { m.erase("complete"); }),
       "400 Missing dataset manifest field: complete"},
      {"no model", with(r7i(), [](Manifest &m) { m.erase("device_model"); }),
       "400 Missing dataset manifest field: device_model"},
      {"no frame count", with(r7i(), [](Manifest &m) { m.erase("camera2_images"); }),
       "400 Missing dataset manifest field: camera2_images"},
      {"bytes malformed", with(r7i(), [](Manifest &m) { m["bytes"] = "-1"; }), "Invalid manifest number: bytes"},
      {"native r7i", r7i(), R"({"bytes":4096,"device_model":"R7I","frames":[10,10,10,10]})"},
      {"t3x9 unsampled", with(t3x9(), [](Manifest &m) { m.erase("sampling"); }),
       "400 Missing T3X9 sampling/layout metadata"},
      {"stray stride", with(r7i(), [](Manifest &m) { m["frame_stride"] = "1"; }), "400 Missing sampling metadata"},
      {"stray period", with(r7i(), [](Manifest &m) { m["period_ms"] = "500"; }), "400 Missing sampling metadata"},
      {"rate", with(r7i(), [](Manifest &m) { m["fps_per_camera"] = "0.5"; }), "400 Unsupported recording rate"},
      {"fast", r7iSampled("500", "2", "1", "2"), ""},
      {"quarter", r7iSampled("4000", "1", "4", "0.25"), ""},
      {"quarter from 2 fps", r7iSampled("4000", "2", "4", "0.25"), "400 Invalid sampling metadata"},
      {"stride wrong", r7iSampled("2000", "1", "1", "0.5"), "400 Invalid sampling metadata"},
      {"fps wrong", r7iSampled("1000", "1", "1", "2"), "400 Invalid sampling metadata"},
      {"period odd", r7iSampled("3000", "1", "3", "1"), "400 Invalid sampling metadata"},
      {"period huge", r7iSampled("4294967296000", "1", "4294967296", "1"), "400 Invalid sampling metadata"},
      {"other sampling", with(r7iSampled("1000", "1", "1", "1"), [](Manifest &m) { m["sampling"] = "x"; }),
       "400 Invalid sampling metadata"},
      {"source cadence", r7iSource(), ""},
      {"source cadence with a period", with(r7iSource(), [](Manifest &m) { m["period_ms"] = "500"; }),
       "400 Invalid sampling metadata"},
      {"source cadence at 1 fps", with(r7iSource(), [](Manifest &m) { m["fps_per_camera"] = "1"; }),
       "400 Invalid sampling metadata"},
      {"source cadence from 2 fps", with(r7iSource(), [](Manifest &m) { m["source_fps_per_camera"] = "2"; }),
       "400 Invalid sampling metadata"},
      {"source cadence strided", with(r7iSource(), [](Manifest &m) { m["frame_stride"] = "2"; }),
       "400 Invalid sampling metadata"},
      {"source cadence off its clock", with(r7iSource(), [](Manifest &m) { m["source_clock_hz"] = "24000000"; }),
       "400 Invalid sampling metadata"},
      {"source cadence without its period", with(r7iSource(), [](Manifest &m) { m.erase("source_period_cycles"); }),
       "400 Missing dataset manifest field: source_period_cycles"},
      {"source cadence without drops", with(r7iSource(), [](Manifest &m) { m.erase("drop_accounting"); }),
       "400 Invalid sampling metadata"},
      {"t3x9 source cadence",
       with(t3x9(), [](Manifest &m) { m["sampling"] = "source_cadence"; m.erase("period_ms"); }),
       "400 Invalid sampling metadata"},
      {"r7i sampled without source", with(r7iSampled("1000", "1", "1", "1"), [](Manifest &m) { m.erase("source_fps_per_camera"); }),
       "400 Missing dataset manifest field: source_fps_per_camera"},
      {"sampled without drops", with(r7iSampled("1000", "1", "1", "1"), [](Manifest &m) { m.erase("drop_accounting"); }),
       "400 Invalid sampling metadata"},
      {"t3x9", t3x9(), ""},
      {"t3x9 slow", with(t3x9(), [](Manifest &m) { m["period_ms"] = "2000"; m["frame_stride"] = "2"; }),
       "400 T3X9 requires native per-camera cadence"},
      {"t3x9 layout read in order",
       with(t3x9(), [](Manifest &m) { m["camera0_profile"] = "2"; m.erase("camera0_width"); }),
       "400 Invalid T3X9 camera layout"},
      {"t3x9 raw camera", with(t3x9(), [](Manifest &m) { m["camera2_source_bits"] = "8"; }),
       "400 Invalid T3X9 camera layout"},
      {"drops without version", with(r7i(), [](Manifest &m) { m["camera3_dropped_tail"] = "0"; }),
       "400 Missing drop accounting version"},
      {"flag without version", with(r7i(), [](Manifest &m) { m["frames_complete"] = "1"; }),
       "400 Missing drop accounting version"},
      {"drop version 2", with(r7iDrops(), [](Manifest &m) { m["drop_accounting"] = "2"; }),
       "400 Unsupported drop accounting"},
      {"flag 2", with(r7iDrops(), [](Manifest &m) { m["has_drops"] = "2"; }), "400 Invalid manifest flag"},
      {"flag text", with(r7iDrops(), [](Manifest &m) { m["has_drops"] = "true"; }),
       "Invalid manifest number: has_drops"},
      {"scope", scoped(r7iDrops(), "everything", "1", "0", "0"), "400 Invalid recording scope"},
      {"aux flag", scoped(r7iDrops(), "camera-imu", "1", "2", "0"), "400 Invalid auxiliary flag"},
      {"imu missing", scoped(r7iDrops(), "camera-imu", "0", "0", "0"), "400 IMU recording incomplete"},
      {"imu empty", with(scoped(r7iDrops(), "camera-imu", "1", "0", "0"), [](Manifest &m) { m["imu_samples"] = "0"; }),
       "400 IMU recording incomplete"},
      {"simple with lidar", scoped(r7iDrops(), "camera-imu", "1", "1", "0"), "400 Invalid simple recording scope"},
      {"full without gnss", scoped(r7iDrops(), "full-sensors", "1", "1", "0"),
       "400 Missing full recording GNSS status"},
      {"lidar incomplete",
       with(scoped(r7iDrops(), "full-sensors", "1", "1", "1"), [](Manifest &m) { m["lidar_complete"] = "0"; }),
       "400 LiDAR recording incomplete"},
      {"digests missing", with(scoped(r7iDrops(), "camera-imu", "1", "0", "0"), [](Manifest &m) { m.erase("auxiliary_sha256"); }),
       "400 Missing dataset manifest field: auxiliary_sha256"},
      {"camera only ignores the rest",
       with(scoped(r7i(), "camera-only", "x", "y", "z"), [](Manifest &m) { m["auxiliary_sha256"] = "{"; }),
       R"({"bytes":4096,"device_model":"R7I","frames":[10,10,10,10]})"},
  };
  for (const Case &c : cases) {
    const std::string got = outcome(c.manifest);
    if (c.expected.empty()) {
      EXPECT_EQ(got.front(), '{') << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(ManifestExpectations, WhatEachAcceptedManifestExpects) {
  const json fast = orvexk7m::verificationExpected(r7iSampled("500", "2", "1", "2"));
  EXPECT_EQ(fast["frame_stride"], 1);
  EXPECT_EQ(fast["sampled_out"], json({1, 1, 1, 1}));
  EXPECT_EQ(fast["drop_accounting"], 1);
  EXPECT_EQ(fast["has_drops"], false);
  EXPECT_EQ(fast["frames_complete"], true);
  EXPECT_EQ(fast["received"], json({0, 0, 0, 0}));
  EXPECT_FALSE(fast.contains("sampling"));
  EXPECT_FALSE(fast.contains("period_ms"));
  EXPECT_FALSE(fast.contains("dropped_frames_total"));

  // The 1.5 FPS mode carries its cadence, so the files are held to it.
  const json source = orvexk7m::verificationExpected(r7iSource());
  EXPECT_EQ(source["sampling"], "source_cadence");
  EXPECT_EQ(source["source_milli_fps"], 1500);
  EXPECT_EQ(source["source_clock_hz"], 25000000);
  EXPECT_EQ(source["source_period_cycles"], 16666667);
  EXPECT_EQ(source["frame_stride"], 1);
  EXPECT_EQ(source["sampled_out"], json({0, 0, 0, 0}));
  EXPECT_EQ(source["has_drops"], false);
  EXPECT_FALSE(source.contains("period_ms"));

  const json quarter = orvexk7m::verificationExpected(
      with(r7iSampled("4000", "1", "4", "0.25"), [](Manifest &m) { m["dropped_frames_total"] = "7"; }));
  EXPECT_EQ(quarter["frame_stride"], 4);
  EXPECT_EQ(quarter["dropped_frames_total"], 7);

  const json full = orvexk7m::verificationExpected(scoped(t3x9(), "full-sensors", "1", "1", "1"));
  EXPECT_EQ(full["device_model"], "T3X9");
  EXPECT_EQ(full["imu_recorded"], true);
  EXPECT_EQ(full["lidar_recorded"], true);
  EXPECT_EQ(full["gnss_recorded"], true);
  EXPECT_EQ(full["auxiliary_sha256"], json::parse(R"({"imu.csv":"ab"})"));

  // A digest map that is no JSON is the JSON library's own error.
  EXPECT_THROW(orvexk7m::verificationExpected(
                   with(scoped(r7iDrops(), "camera-imu", "1", "0", "0"), [](Manifest &m) { m["auxiliary_sha256"] = "{"; })),
               json::parse_error);
}

}  // namespace
