// The worker query functions: questions and settings of the web server
// turned into SDK calls on an open client, answered as compact JSON text.
// Written once, over the client type, for the one-shot workers and the
// capture worker's CONFIG lines, so that the same question gets the same
// answer from either. Answers built as JSON values list their members in
// ascending name order; answers written as text keep the fixed order below.
#pragma once

#include <openssl/crypto.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/timesync.hpp"
#include "common/helpers.hpp"
#include "common/cors_action.hpp"

namespace orvex_web {

// A JSON string literal with its quotes: '"' and '\' escaped, bytes below
// 0x20 as \u00XX, every other byte unchanged.
inline std::string jsonQuote(const std::string &text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The loop variable must be unsigned: where plain char is signed, the bytes of a UTF-8 character
  // would be negative, pass the "below 0x20" test and index kHex outside its table.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

namespace detail {
// The result is a bare JSON literal, to be inserted without quotes; std::to_string on a bool would
// give 1 or 0 instead.
inline const char *boolText(bool value) { return value ? "true" : "false"; }
}  // namespace detail

// "MAJOR.MINOR.PATCH" (with " (diagnostic)") when linked and present, else null.
inline std::string versionJson(const orvex::RtkModuleVersion &version, bool linked) {
  // This null is the JSON literal, not a quoted string, so a reader can tell an absent version
  // from any text. The link state comes from the caller because it belongs to the whole module,
  // not to one version.
  if (!linked || !version.present) return "null";
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  // The suffix goes in before quoting, so version 1.4.2 of a diagnostic build becomes the single
  // string "1.4.2 (diagnostic)".
  if (version.diagnostic) text += " (diagnostic)";
  return jsonQuote(text);
}

// Catches its own failures so that deviceInformation can insert the result as it stands: a module
// that cannot be queried costs the page only this object, not the whole report.
template <class ClientT>
std::string rtkModuleVersions(ClientT &client) {
  try {
    const orvex::RtkModuleVersions v = client.timeSyncRtkVersions();
    // The explicit std::string starts the chain, since two character pointers cannot be added.
    return std::string("{\"available\":true,\"linked\":") + detail::boolText(v.linked) +
           ",\"age_ms\":" + std::to_string(v.age_ms) + ",\"application\":" +
           versionJson(v.application, v.linked) + ",\"bootloader\":" + versionJson(v.bootloader, v.linked) +
           "}";
  } catch (const std::exception &) {
    // The same members as in a successful answer except age_ms, which has no value to report here;
    // a reader must test "available" before using it.
    return "{\"available\":false,\"linked\":false,\"application\":null,\"bootloader\":null}";
  }
}

// Failures fall into two classes. The hello and device queries are required, and their exceptions
// go to the caller; the network and RTK version queries are optional and degrade to null or
// "available":false inside the report. The text is built by hand, so every piece appended below
// must keep the commas and brackets balanced.
template <class ClientT>
std::string deviceInformation(ClientT &client) {
  using detail::boolText;
  const orvex::HelloInfo hello = client.hello();
  const orvex::DeviceInfo info = client.deviceInfo();
  static const char *const kModels[] = {"Unknown", "V6N2", "R7I", "T3X9"};
  // The range test comes before the lookup, so a model number newer than this table cannot read
  // past its end: 2 gives "R7I", while 0 and 4 both give "Unknown".
  const char *model = info.device_model >= 1 && info.device_model <= 3 ? kModels[info.device_model] : "Unknown";
  std::string out = "{\"ok\":true,\"versions\":{\"agent\":" + jsonQuote(hello.agent_version) +
                    ",\"sensor_board\":" + jsonQuote(hello.sensor_board_version) +
                    ",\"sdk\":" + jsonQuote(ClientT::sdkVersion()) + "}";
  out += ",\"identity\":{\"serial\":" + jsonQuote(info.serial) + ",\"device_model\":" + jsonQuote(model) +
         ",\"app\":" + jsonQuote(hello.agent_name) + ",\"protocol\":" + std::to_string(hello.protocol_version) +
         ",\"info_version\":" + std::to_string(info.version) + ",\"agent_pid\":" + std::to_string(hello.agent_pid) +
         "}";
  out += std::string(",\"sensors\":{\"online\":") + boolText(info.sensor_board_online) +
         ",\"time_synced\":" + boolText(info.time_synced) +
         ",\"time_source\":" + std::to_string(static_cast<unsigned>(info.time_sync_source)) +
         ",\"error_code\":" + std::to_string(static_cast<unsigned>(info.sensor_board_error_code)) +
         ",\"error_flags\":" + std::to_string(info.sensor_board_error_flags) + ",\"error\":" +
         jsonQuote(info.error_text) + ",\"camera_count\":" + std::to_string(info.camera_count) +
         ",\"imu_count\":" + std::to_string(info.imu_count) + ",\"camera_fps\":" + std::to_string(info.camera_fps) +
         ",\"imu_hz\":" + std::to_string(info.imu_rate_hz) + ",\"cameras\":[";
  // Four entries are written whatever camera_count says, so an index always means the same camera.
  // Bit i of each mask belongs to camera i: a present mask of 5 (binary 0101) marks cameras 0 and
  // 2.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += ",";
    out += "{\"index\":" + std::to_string(i) + ",\"present\":" + boolText((info.camera_present_mask >> i) & 1) +
           ",\"streaming\":" + boolText((info.camera_streaming_mask >> i) & 1) + "}";
  }
  out += "],\"imus\":[";
  // The same scheme for two IMUs; the error reason is the one value taken from an array, indexed
  // like the mask bits.
  for (int i = 0; i < 2; ++i) {
    if (i > 0) out += ",";
    out += "{\"index\":" + std::to_string(i) + ",\"present\":" + boolText((info.imu_present_mask >> i) & 1) +
           ",\"receiving\":" + boolText((info.imu_receiving_mask >> i) & 1) +
           ",\"time_synced\":" + boolText((info.imu_time_synced_mask >> i) & 1) +
           ",\"init_error\":" + boolText((info.imu_init_error_mask >> i) & 1) +
           ",\"error_reason\":" + std::to_string(static_cast<unsigned>(info.imu_init_error_reason[i])) + "}";
  }
  // Closes the IMU list and the "sensors" object opened before the camera loop.
  out += "]}";
  out += ",\"usb\":{\"speed\":" + std::to_string(static_cast<unsigned>(info.usb_link_speed)) +
         ",\"usb3\":" + boolText(info.usb3) + "}";
  out += std::string(",\"wifi\":{\"present\":") + boolText(info.wifi_present) +
         ",\"enabled\":" + boolText(info.wifi_enabled) + ",\"ap_running\":" + boolText(info.wifi_ap_running) +
         ",\"dhcp_running\":" + boolText(info.wifi_dhcp_running) + ",\"persisted\":" + boolText(info.wifi_persisted) +
         ",\"error_code\":" + std::to_string(info.wifi_error_code) + ",\"interface\":" +
         jsonQuote(info.wifi_interface) + ",\"ssid\":" + jsonQuote(info.wifi_ssid) + ",\"address\":" +
         jsonQuote(info.wifi_address) + ",\"error\":" + jsonQuote(info.wifi_error) + "}";
  // These defaults are what is printed when the query fails. The text is assigned only after the
  // whole object has been built, so an exception part way leaves "null" and never half an object.
  std::string network = "null", networkError;
  try {
    const orvex::NetworkInfo n = client.networkInfo();
    network = "{\"hostname\":" + jsonQuote(n.hostname) + ",\"interface\":" + jsonQuote(n.interface) +
              ",\"ipv4\":" + jsonQuote(n.ipv4) + ",\"netmask\":" + jsonQuote(n.netmask) +
              ",\"gateway\":" + jsonQuote(n.gateway) + ",\"mac\":" + jsonQuote(n.mac) + ",\"dns\":" +
              jsonQuote(n.dns) + ",\"interface_count\":" + std::to_string(n.interface_count) + "}";
  } catch (const std::exception &e) {
    networkError = e.what();
  }
  // Both members are present in either case; after a successful query the error is an empty
  // string.
  out += ",\"network\":" + network + ",\"network_error\":" + jsonQuote(networkError);
  out += ",\"rtk_module_versions\":" + rtkModuleVersions(client) + "}";
  return out;
}

// Makes three separate queries, so the values are not one atomic snapshot. It catches nothing:
// runtimeCamera turns a failure into its error answer, and another caller would have to do the
// same.
template <class ClientT>
std::string cameraSettings(ClientT &client) {
  const orvex::DeviceConfiguration config = client.deviceConfiguration();
  const orvex::ExposureConfiguration exposure = client.cameraExposure();
  const orvex::ExposureLimits limits = client.cameraExposureLimits();
  std::string out = "{\"camera_fps\":" + std::to_string(config.camera_fps) +
                    ",\"mjpeg_quality\":" + std::to_string(config.mjpeg_quality) +
                    ",\"persisted\":" + detail::boolText(config.persisted) +
                    ",\"generation\":" + std::to_string(config.generation) +
                    ",\"target_brightness\":" + std::to_string(exposure.target_brightness) +
                    ",\"unified_automatic\":" + detail::boolText(exposure.unified_automatic) +
                    ",\"limits\":{\"min_exposure_us\":" + std::to_string(limits.min_exposure_us) +
                    ",\"max_exposure_us\":" + std::to_string(limits.max_exposure_us) +
                    ",\"effective_max_exposure_us\":" + std::to_string(limits.effective_max_exposure_us) +
                    ",\"min_gain_x1024\":" + std::to_string(limits.min_gain_x1024) +
                    ",\"max_gain_x1024\":" + std::to_string(limits.max_gain_x1024) + "},\"cameras\":[";
  // Four entries again, with bit i of the automatic mask and element i of both arrays describing
  // the same camera.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += ",";
    out += "{\"index\":" + std::to_string(i) +
           ",\"automatic\":" + detail::boolText((exposure.automatic_camera_mask >> i) & 1) +
           ",\"exposure_us\":" + std::to_string(exposure.exposure_us[i]) +
           ",\"gain_x1024\":" + std::to_string(exposure.gain_x1024[i]) + "}";
  }
  return out + "]}";
}

// One camera command of the browser, checked completely before anything is
// sent.
struct CameraRequest {
  std::string operation;
  uint32_t camera = 0;
  // The single number of "target" (1 to 255) or "unified" (0 or 1); other operations leave it 0.
  uint32_t value = 0;
  orvex::CameraExposureConfiguration exposure{orvex::CameraExposureMode::Automatic, 200, 1024};
  // A "limits" command replaces the four minimum and maximum members; effective_max_exposure_us
  // keeps its value from here and is sent along with them.
  orvex::ExposureLimits limits{50, 995000, 28333, 1024, 126976};

  static CameraRequest parse(const std::vector<std::string> &arguments);
};

// An unsigned decimal of digits only, in [minimum, maximum] and a multiple
// of `step`.
inline uint64_t decimalArgument(const std::string &text, uint64_t minimum, uint64_t maximum, uint64_t step) {
  // std::stoull alone would accept leading spaces and signs, and would wrap "-1" to the largest
  // 64-bit value, so anything but digits is refused first.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("expected unsigned integer");
  }
  // A number too long for 64 bits makes std::stoull throw std::out_of_range, which runtimeCamera
  // reports like any other error.
  const uint64_t value = std::stoull(text);
  // The step applies to the value itself, not to its distance from the minimum. With a step of 32,
  // 1056 (33 times 32) passes and 1040 does not. The step must not be 0.
  if (value < minimum || value > maximum || value % step != 0) {
    throw std::invalid_argument("value out of range or step");
  }
  return value;
}

inline CameraRequest CameraRequest::parse(const std::vector<std::string> &arguments) {
  if (arguments.empty()) throw std::invalid_argument("empty camera command");
  CameraRequest r;
  r.operation = arguments[0];
  const std::string &op = r.operation;
  // The number of words expected, operation included; 0 stands for an unknown operation. A new
  // operation needs an entry here, a branch below and one in runtimeCamera.
  const size_t count = op == "camera-get"                     ? 1
                       : op == "target" || op == "unified"    ? 2
                       : op == "camera" || op == "limits"     ? 5
                                                              : 0;
  if (count == 0 || arguments.size() != count) {
    throw std::invalid_argument("unsupported live camera operation or argument count");
  }
  // Narrowing to 32 bits loses nothing, because the range is checked first and the largest maximum
  // used below is 995000. The index is not checked here; the word count above has already made it
  // valid.
  auto number = [&](size_t index, uint64_t minimum, uint64_t maximum, uint64_t step) {
    return static_cast<uint32_t>(decimalArgument(arguments[index], minimum, maximum, step));
  };
  if (op == "target") {
    r.value = number(1, 1, 255, 1);
  } else if (op == "unified") {
    r.value = number(1, 0, 1, 1);
  } else if (op == "camera") {
    // For example, "camera 2 0 8000 2048" selects camera 2, manual mode, 8000 us and a gain of
    // 2048, which passes the step as 64 times 32. All four numbers are required in automatic mode
    // too.
    r.camera = number(1, 0, 3, 1);
    r.exposure.mode = number(2, 0, 1, 1) == 0 ? orvex::CameraExposureMode::Manual
                                               : orvex::CameraExposureMode::Automatic;
    r.exposure.exposure_us = number(3, 50, 995000, 1);
    r.exposure.gain_x1024 = number(4, 1024, 126976, 32);
  } else if (op == "limits") {
    r.limits.min_exposure_us = number(1, 50, 995000, 1);
    r.limits.max_exposure_us = number(2, 50, 995000, 1);
    r.limits.min_gain_x1024 = number(3, 1024, 126976, 32);
    r.limits.max_gain_x1024 = number(4, 1024, 126976, 32);
    // Each number may be valid alone while the pair is reversed, such as a minimum of 2000 with a
    // maximum of 1000. Equal values are allowed.
    if (r.limits.max_exposure_us < r.limits.min_exposure_us || r.limits.max_gain_x1024 < r.limits.min_gain_x1024) {
      throw std::invalid_argument("minimum exceeds maximum");
    }
  }
  return r;
}

// Parses the command, performs at most one write, then reads the settings back. Every
// std::exception on that path becomes an error answer, so a caller tells success from failure by
// the text, not by catching.
template <class ClientT>
std::string runtimeCamera(ClientT &client, const std::vector<std::string> &arguments) {
  // Declared outside the try block so that the handler can still read it.
  bool writeAttempted = false;
  try {
    const CameraRequest r = CameraRequest::parse(arguments);
    // Set after parsing and before the SDK call. A rejected command therefore reports false, while
    // true means only that a write was begun: it may have taken effect even though an error is
    // returned.
    writeAttempted = r.operation != "camera-get";
    if (r.operation == "unified") {
      // The current configuration is not read first; only unified_automatic is changed from the
      // defaults.
      orvex::ExposureConfiguration fixed;  // mask 15, target 35, 200 us, gain 1024
      fixed.unified_automatic = r.value != 0;
      client.setExposureConfiguration(fixed, orvex::kExposureUnified);
    } else if (r.operation == "target") {
      client.setAutoExposureTargetBrightness(r.value);
    } else if (r.operation == "camera") {
      client.setCameraExposure(r.camera, r.exposure);
    } else if (r.operation == "limits") {
      client.setCameraExposureLimits(r.limits, 15);
    }
    // Reading back after the write shows the values the client now reports, not an echo of the
    // request. If this read fails, the answer is an error with write_attempted true, although the
    // setter had returned.
    return "{\"settings\":" + cameraSettings(client) + ",\"applied\":true}";
  } catch (const std::exception &e) {
    return "{\"error\":" + jsonQuote(e.what()) + ",\"write_attempted\":" + detail::boolText(writeAttempted) + "}";
  }
}

namespace web {

inline unsigned moduleFlagBits(bool linked, bool device, bool control, bool saved, bool applied) {
  // One bit for each condition, so they can be combined: linked, saved and applied alone give 1 +
  // 8 + 16 = 25. Both status objects use this function and so share one bit layout.
  return (linked ? 1u : 0u) | (device ? 2u : 0u) | (control ? 4u : 0u) | (saved ? 8u : 0u) | (applied ? 16u : 0u);
}

// No password is listed; credentials_present tells the reader whether credentials exist.
inline nlohmann::json corsConfiguration(const orvex::TimeSyncCorsStatus &s) {
  return {{"flags", moduleFlagBits(s.linked, s.device_status_fresh, s.control_status_fresh, s.saved, s.applied)},
          {"saved_generation", s.saved_generation},
          {"applied_generation", s.applied_generation},
          {"enabled", s.enabled},
          {"credentials_present", s.credentials_present},
          {"ip", s.ip},
          {"port", s.port},
          {"mountpoint", s.mountpoint},
          {"username", s.username}};
}

inline nlohmann::json moduleStatus(const orvex::TimeSyncRtkStatus &s) {
  static const char *const kStates[] = {"unknown", "starting", "running", "stopping", "stopped", "error"};
  // A control_state above 5 is named "unknown" rather than read past the table, and the raw number
  // is sent beside the name, so an unfamiliar state can still be identified.
  return {{"flags", moduleFlagBits(s.linked, s.device_status_fresh, s.control_status_fresh, s.saved, s.applied)},
          {"error", s.error},
          {"saved_generation", s.saved_generation},
          {"applied_generation", s.applied_generation},
          {"control_generation", s.control_generation},
          {"control", s.control_state <= 5 ? kStates[s.control_state] : "unknown"},
          {"control_state", s.control_state},
          {"control_error", s.control_error},
          {"device_flags", s.device_flags},
          {"sim", s.sim},
          {"registration", s.registration},
          {"fix", s.fix},
          {"satellites", s.satellites},
          {"gnss_age_ms", s.gnss_age_ms},
          {"rtcm_age_ms", s.rtcm_age_ms},
          {"network_bytes", s.network_bytes},
          {"transmitted_bytes", s.transmitted_bytes},
          {"rtcm_frames", s.rtcm_frames},
          {"rtcm_errors", s.rtcm_errors},
          {"uptime_ms", s.uptime_ms},
          {"upstream_drops", s.upstream_drops}};
}

inline const char *kCorsNotConfirmed =
    "CORS operation not confirmed. Read status before retrying; check RTK mode and saved/applied configuration.";

// Read, save, start or stop of the correction service. The answer never
// holds the password; the copy made for the save is wiped as soon as the
// SDK call returns (the caller wipes the request's own).
template <class ClientT>
nlohmann::json corsControl(ClientT &client, const nlohmann::json &request) {
  // Outside the try block on purpose: an error raised by the request check keeps its own text, and
  // only failures after it become the general "not confirmed" error.
  const std::string action = corsAction(request);
  try {
    orvex::TimeSyncCorsStatus cors;
    orvex::TimeSyncRtkStatus rtk;
    if (action == "read") {
      cors = client.timeSyncCorsConfiguration();
      rtk = client.timeSyncRtkStatus();
    } else if (action == "save") {
      orvex::TimeSyncCorsConfiguration configuration;
      // Saving also enables the service; the request has no say in it.
      configuration.enabled = true;
      configuration.ip = request.at("ip").get<std::string>();
      configuration.port = request.at("port").get<uint16_t>();
      configuration.mountpoint = request.at("mountpoint").get<std::string>();
      configuration.username = request.at("username").get<std::string>();
      // Assigning from a reference copies straight into the configuration. Fetching by value would
      // create a temporary string holding the password that nothing here could wipe.
      configuration.password = request.at("password").get_ref<const std::string &>();
      // Covers the exit by exception, when the save throws and the explicit wipe below is skipped.
      // It is declared after the configuration and so is destroyed before it, while the string's
      // memory is still valid.
      struct Wipe {
        std::string &text;
        // OPENSSL_cleanse is used because a plain memset on memory about to be released may be
        // optimised away.
        ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
      } wipe{configuration.password};
      cors = client.saveTimeSyncCorsConfiguration(configuration);
      // Wiped here already, so the password does not stay in memory during the status query that
      // follows. The guard later overwrites the same bytes again, which does no harm.
      OPENSSL_cleanse(configuration.password.data(), configuration.password.size());
      // The save has returned by now, so a failed status query must not turn it into "not
      // confirmed". The answer then carries an otherwise default status whose error is -107.
      try {
        rtk = client.timeSyncRtkStatus();
      } catch (const std::exception &) {
        rtk = orvex::TimeSyncRtkStatus{};
        rtk.error = -107;
      }
    } else if (action == "start") {
      orvex::RtkStartOptions options;
      // The generation is the one named in the request, not one read afresh here.
      options.expected_cors_generation = request.at("saved_generation").get<uint32_t>();
      options.allow_gga = true;
      options.timeout_ms = 20000;
      rtk = client.startRtk(options);
      // Read after the start, so that the configuration in the answer reflects its effect. If this
      // read fails the caller gets the 409 error even though the start went through, which is why
      // that text asks for a status read before a retry.
      cors = client.timeSyncCorsConfiguration();
    } else {
      // This branch takes every action not named above, so a new action accepted by corsAction
      // needs its own branch or it would stop the service.
      rtk = client.stopRtk(20000);
      cors = client.timeSyncCorsConfiguration();
    }
    // "confirmed" is true for save, start and stop because this point is reached only after their
    // SDK call returned without an exception.
    return {{"action", action},
            {"applied", cors.applied},
            {"config", corsConfiguration(cors)},
            {"confirmed", action != "read"},
            {"executor", "rtk-module-4g"},
            {"saved", cors.saved},
            {"status", moduleStatus(rtk)}};
  } catch (const std::exception &) {
    // The SDK's own error text is dropped, and every failure gives the same message and status
    // 409.
    throw HttpError(kCorsNotConfirmed, 409);
  }
}

// The Sensor Board's time status, read-only.
template <class ClientT>
nlohmann::json timing(ClientT &client) {
  const orvex::GnssTimingStatus t = client.gnssTimingStatus();
  const orvex::GnssReceptionStatus r = client.gnssReceptionStatus();
  require(t.sensor_board_online, "Sensor Board time status unavailable", 409);
  timespec now{};
  // This is the clock of the machine the worker runs on, reported as rk_utc beside the board's
  // values.
  clock_gettime(CLOCK_REALTIME, &now);
  const char *kFormat = "%Y-%m-%d %H:%M:%S UTC";
  // Times that do not exist are null rather than a misleading zero: the last pulse when its value
  // is 0, the NMEA age when no sentence was seen. The pulse time is cut to whole seconds by
  // integer division, so 1999999 us counts as second 1.
  return {{"ok", true},
          {"source", t.external_synced ? "gps" : "sensor-board-internal"},
          {"external_synced", t.external_synced},
          {"pps_detected", t.pps_detected},
          {"pps_valid", t.pps_valid},
          {"last_pps_utc", t.last_pps_utc_us == 0
                               ? nlohmann::json(nullptr)
                               : nlohmann::json(utc(static_cast<double>(t.last_pps_utc_us / 1000000), kFormat))},
          {"nmea_fresh", r.nmea_fresh},
          {"nmea_age_ms", r.nmea_seen ? nlohmann::json(r.nmea_age_ms) : nlohmann::json(nullptr)},
          {"rk_utc", utc(static_cast<double>(now.tv_sec), kFormat)},
          {"time_basis", "Sensor Board"},
          {"read_only", true}};
}

// The capture worker's CONFIG arguments: three one-word queries, everything
// else a camera command.
template <class ClientT>
std::string workerQuery(ClientT &client, const std::vector<std::string> &arguments) {
  const bool single = arguments.size() == 1;
  // The names match only when they stand alone. "time-get" with a further word falls through to
  // the camera parser and is refused there as an unsupported operation.
  if (single && (arguments[0] == "cors-get" || arguments[0] == "time-get" || arguments[0] == "device-info-get")) {
    try {
      nlohmann::json settings;
      if (arguments[0] == "cors-get") {
        // The query carries no arguments, so a JSON null is passed as the request and corsAction
        // derives the action from it.
        settings = corsControl(client, nullptr);
      } else if (arguments[0] == "time-get") {
        settings = timing(client);
      } else {
        // The report is text already; parsing it nests it as an object instead of an escaped
        // string. Its members then come out in name order, unlike the fixed order of the text.
        settings = nlohmann::json::parse(deviceInformation(client));
      }
      // The indent of -1 keeps the answer on one line, and the replace handler substitutes invalid
      // UTF-8 instead of throwing.
      return nlohmann::json{{"applied", true}, {"settings", settings}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception &e) {
      // The replace handler matters even more here: an exception text with invalid UTF-8 would
      // otherwise make dump throw out of the handler.
      return nlohmann::json{{"error", e.what()}, {"write_attempted", false}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return runtimeCamera(client, arguments);
}

}  // namespace web
}  // namespace orvex_web
