// Checks shared by the native R7I capture cases, against the scripted agent
// and against the whole agent on the simulated rig.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "capture_control/native_controller.hpp"
#include "recording/manifest.hpp"
#include "recording/verify.hpp"
#include "server/http_error.hpp"

namespace orvex::test {

// A capture status in which a recording may be admitted (four ready cameras,
// a ready IMU, the preview cadence, no recording under way), or in which the
// capture has failed: what a case waits for before it records.
inline bool recordable_or_failed(const nlohmann::json &s) {
  if (s["capture"] == "failed") return true;
  if (s["capture"] != "capturing" || !s["imu_ready"].get<bool>() || s["source_milli_fps"] != 2000 ||
      s["recording_delivery"] != "idle")
    return false;
  for (const auto &c : s["cameras"])
    if (!c["ready"].get<bool>()) return false;
  return true;
}

// `status` is the controller's status after the failed capture's STOP: its
// diagnostics name the identity re-check that could not confirm the device
// idle, and a new capture is refused with 409.
inline void expect_restart_locked_out(orvexk7m::Controller &controller, const nlohmann::json &status) {
  EXPECT_NE(status["diagnostics"].dump().find("Pre-START idle: "), std::string::npos) << status.dump();
  try {
    controller.start(500, 0);
    FAIL() << "a capture started on an unconfirmed device";
  } catch (const orvex_web::web::HttpError &e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_STREQ(e.what(), "Previous STOP/idle is unconfirmed; do not restart");
  }
}

// `status` is the controller's status after a clean STOP: idle, with no error
// or diagnostics, and every confirmation of the STOP held. `context` is added
// to the message of a capture that is not idle.
inline void expect_confirmed_stop(const nlohmann::json &status, const std::string &context = "") {
  EXPECT_EQ(status["capture"], "idle") << status.dump() << context;
  EXPECT_EQ(status["error"], "");
  EXPECT_EQ(status["diagnostics"], nlohmann::json::array());
  EXPECT_TRUE(status["stop_ack_confirmed"].get<bool>());
  EXPECT_TRUE(status["independent_idle_confirmed"].get<bool>());
  EXPECT_TRUE(status["cleanup_confirmed"].get<bool>());
}

// The dataset of the completed recording `recorded` (as the status showed
// it), below `root`: its manifest marks it complete on the source cadence,
// and the post-write verification from disk (`full`: decoding every item)
// passes against the recording's report and the auxiliary digests
// the manifest holds. Returns the dataset's directory.
inline std::filesystem::path expect_recorded_dataset(const std::filesystem::path &root, const nlohmann::json &recorded,
                                                     bool full) {
  const std::filesystem::path dataset = root / recorded["id"].get<std::string>();
  std::ifstream in(dataset / "dataset.info", std::ios::binary);
  const auto manifest = orvexk7m::parseManifest({std::istreambuf_iterator<char>(in), {}});
  EXPECT_EQ(manifest.at("complete"), "1");
  EXPECT_EQ(manifest.at("sampling"), "source_cadence");
  nlohmann::json expected = recorded;
  expected["auxiliary_sha256"] = nlohmann::json::parse(manifest.at("auxiliary_sha256"));
  EXPECT_NO_THROW(orvexk7m::verifyFiles(dataset, expected, full));
  return dataset;
}

}  // namespace orvex::test
