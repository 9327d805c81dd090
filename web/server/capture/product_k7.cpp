/*
 * Turns the native capture's status and exposure documents into the JSON the web side serves for
 * status, previews and camera settings. The conversions keep no state and take no lock: each reads
 * one document and builds a new one. Members read with at() must be present or the JSON library
 * throws, while those read with value() have a default. The controller's preview summary uses the
 * conversion for a native capture and the preview store for a worker.
 */
#include "server/capture/product_k7.hpp"

#include <string>

#include "server/controller.hpp"
#include "server/helpers.hpp"

namespace orvex_web::web {

namespace {

using nlohmann::json;

// `key` of `object` when present, else `fallback` (no type implied).
json defaulted(const json &object, const char *key, json fallback) {
  return object.contains(key) ? object.at(key) : std::move(fallback);
}

// A recording that is null or has no state reads as "idle", so callers need not test for it.
std::string recordingState(const json &recording) {
  if (recording.is_object() && recording.contains("state")) return recording.at("state").get<std::string>();
  return "idle";
}

json previewCamera(const json &e) {
  const json &age = e.at("age_ms");
  const json &gain = e.at("actual_gain_x1024");
  // The gain is in units of 1/1024, so 1536 becomes 1.5, and an age of 250 ms becomes 0.25 s.
  // Either one becomes null when it is not a number, for example before a value is known.
  return {{"camera", e.at("id")},
          {"frame_id", e.at("last_frame")},
          {"width", e.value("width", uint64_t{5120})},
          {"height", e.value("height", uint64_t{3072})},
          {"image_extension", e.value("image_extension", std::string("bmp"))},
          {"age_s", age.is_number() ? json(age.get<double>() / 1000.0) : json(nullptr)},
          {"ready", e.value("ready", false)},
          {"fps", e.at("fps")},
          {"error", e.at("error")},
          {"timestamp_us", e.value("timestamp_us", uint64_t{0})},
          {"timing_mode", e.value("timing_mode", uint64_t{0})},
          {"exposure_us", e.at("actual_exposure_us")},
          {"analog_gain", gain.is_number() ? json(gain.get<double>() / 1024.0) : json(nullptr)}};
}

}  // namespace

// Gives a native capture the field names of the worker's status document, so both kinds of capture
// can be read alike.
json productK7Status(const json &native) {
  const std::string capture = native.at("capture").get<std::string>();
  const json &recording = native.at("recording");
  const bool held = recording.is_object();
  const std::string state = recordingState(recording);

  // Ready means capturing with no camera unready; a camera without the flag counts as not ready.
  bool ready = capture == "capturing";
  for (const json &camera : native.at("cameras")) {
    if (!camera.value("ready", false)) ready = false;
  }
  // Only the R7I waits for its IMU. A missing product name counts as R7I, and a missing imu_ready
  // as not ready.
  if (native.value("product", std::string("R7I")) == "R7I" && !native.value("imu_ready", false)) ready = false;

  // Maps to the words the worker path uses: "finalizing" becomes "saving" and "failed" becomes
  // "error". Other states except "recording" read as "idle".
  std::string webState = "idle";
  if (state == "finalizing") webState = "saving";
  else if (state == "failed") webState = "error";
  else if (state == "recording") webState = "recording";

  json out;
  // Only "failed" is renamed; other capture states pass unchanged.
  out["state"] = capture == "failed" ? std::string("error") : capture;
  out["startup_ready"] = ready;
  out["recording"] = state == "recording";
  out["recording_state"] = webState;
  out["dataset"] = held ? recording.at("id") : json(nullptr);
  // The fallback is evaluated even when total_bytes exists, so a held recording must have "bytes"
  // in any case.
  out["bytes"] = held ? defaulted(recording, "total_bytes", recording.at("bytes")) : json(0);
  out["imu0"] = native.value("imu_samples", uint64_t{0});
  out["imu_gap_events"] = native.value("imu_gap_events", uint64_t{0});
  out["lidar_batches"] = native.value("lidar_batches", uint64_t{0});
  out["lidar_points"] = native.value("lidar_points", uint64_t{0});
  // Without a recording the value is null, on which value() would throw, hence the test of `held`
  // first.
  out["recording_error"] = held ? recording.value("error", std::string()) : std::string();
  // The type is tested because a null warning would make value() throw; it reads as empty text
  // here.
  out["recording_warning"] = held && recording.contains("warning") && recording.at("warning").is_string()
                                 ? recording.at("warning").get<std::string>()
                                 : std::string();
  out["error"] = native.at("error");
  out["options"] = {{"camera_fps", native.at("fps")},
                    {"period_ms", native.at("period_ms")},
                    {"lidar", native.value("lidar_model", uint64_t{0})},
                    {"imu_count", 1}};
  // The whole native document goes along under this key whatever the product is, for fields that
  // have no counterpart above.
  out["profileR7i"] = native;
  return out;
}

// Builds the preview summary. The run is preview_run where there is one, else the capture id, and
// both "active" and "connected" mean that the state is "capturing".
json productK7Preview(const json &native) {
  const std::string product = native.value("product", std::string("R7I"));
  const bool active = native.at("capture").get<std::string>() == "capturing";
  json cameras = json::array();
  for (const json &camera : native.at("cameras")) cameras.push_back(previewCamera(camera));
  return {{"run", native.contains("preview_run") ? native.at("preview_run") : native.at("capture_id")},
          {"active", active},
          {"connected", active},
          {"auxiliary_preview", product == "R7I"},
          {"product", product},
          {"image_extension", "bmp"},
          {"cameras", std::move(cameras)},
          {"timing", native.at("timing")}};
}

// Handles two kinds of exposure document. Without native_row_gain only the rows can be set, and
// the reply is built field by field; with it, the document itself becomes the settings.
json productK7Camera(const json &exposure) {
  // value() on anything but an object is the JSON library's type error.
  if (!exposure.value("native_row_gain", false)) {
    require(exposure.value("supported", false) && exposure.value("unit", std::string()) == "rows",
            "R7I integer-row capability unavailable", 409);
    json cameras = json::array();
    for (const json &c : exposure.at("cameras")) {
      // This kind has no gain control, so each camera reports 1024, which is a gain of 1.0.
      cameras.push_back({{"index", c.at("id")}, {"rows", c.at("rows")}, {"gain_x1024", 1024}});
    }
    const json settings = {{"product", "R7I"},
                           {"unit", "rows"},
                           {"camera_fps", 2},
                           {"mjpeg_quality", 0},
                           {"persisted", false},
                           {"generation", 0},
                           {"limits", exposure.at("limits")},
                           {"cameras", std::move(cameras)},
                           {"pending", exposure.at("pending")},
                           {"request_id", exposure.at("request_id")},
                           {"error", exposure.at("error")}};
    return {{"settings", settings}, {"applied", exposure.at("applied")}, {"pending", exposure.at("pending")}};
  }
  // The type is tested before the value is read, so a missing or non-integer protocol leads to the
  // 409 below and not to a JSON type error.
  const bool protocol4 = exposure.contains("control_protocol") && exposure.at("control_protocol").is_number_integer() &&
                         exposure.at("control_protocol").get<int64_t>() == 4;
  require(protocol4 && exposure.value("supported", false), "Native row/gain capability unavailable", 409);
  // Copied whole and then overwritten in two places, so these values win over any the document
  // carries.
  json settings = exposure;
  settings["product"] = "R7I";
  settings["persisted"] = false;
  const bool pending = exposure.value("pending", false);
  // While a change is pending, "accepted" is false even if the document says ready; afterwards it
  // follows "ready". "applied" stays false in this form.
  return {{"settings", std::move(settings)},
          {"accepted", pending ? false : exposure.value("ready", false)},
          {"pending", pending},
          {"applied", false}};
}

// The readiness check and the choice of source happen under one lock, so they refer to the same
// device state.
json Controller::previewSummary() {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  require(productReady(), "Capture is not ready or Agent changed; inspect Device Info and camera diagnostics", 409);
  if (native) return productK7Preview(native->status());
  return previews.summary();
}

}  // namespace orvex_web::web
