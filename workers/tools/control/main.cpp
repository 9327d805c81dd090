// orvex-web-control SOCKET OP [ARGS]: one device settings operation of the
// web server while no capture worker runs. Every argument is checked before
// the agent is contacted; a change waits (up to 3 s) until no capture or
// stream runs, is made once, and is answered with one JSON line. Failures
// print {"error": text, "write_attempted": bool} and exit 1: once a change
// was sent its outcome is unknown and the caller must read before retrying.
#include <arpa/inet.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/timesync.hpp"
#include "worker/worker_queries.hpp"

namespace orvex_web {

// The board's monotonic clock in microseconds.
uint64_t monotonicUs() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) throw std::runtime_error("Cannot read monotonic clock");
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t timeInteger(const std::string &text) {
  // The digit test comes first because std::stoull alone would accept leading blanks, a minus sign
  // and trailing text. A number too large for 64 bits still throws out_of_range, which main()
  // reports like other errors.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("expected unsigned time integer");
  }
  return std::stoull(text);
}

// The browser's confirmed time: its UTC and the board's monotonic time at
// the moment the user confirmed.
struct TimeRequest {
  uint64_t utc_ms = 0;
  uint64_t monotonic_us = 0;

  // The UTC now, in microseconds, from the confirmed pair; refuses absurd
  // or stale requests (a confirmation older than 20 s).
  uint64_t currentUtcUs(uint64_t now_us) const {
    if (utc_ms < 1577836800000ull || utc_ms > 4102444799999ull) {
      throw std::invalid_argument("Browser UTC must be within 2020..2099");
    }
    // The test for a time in the future must stand before the subtraction, which would otherwise
    // wrap to a huge unsigned age. A monotonic time of 0 counts as not given.
    if (monotonic_us == 0 || monotonic_us > now_us || now_us - monotonic_us > 20000000ull) {
      throw std::invalid_argument("Time request expired; refresh and confirm again");
    }
    // Adds the time passed since the confirmation: 1800000000000 ms confirmed at 5000000 and used
    // at 7500000 gives 1800000002500000 microseconds.
    return utc_ms * 1000 + (now_us - monotonic_us);
  }
};

// Sets the device clock from a confirmed browser time, unless an external GNSS source already
// keeps it. Client type and clock are parameters, so the function depends on no particular
// connection or time source.
template <class ClientT>
std::string setBrowserTime(ClientT &client, const TimeRequest &request, uint64_t (*clock)(),
                           bool &writeAttempted) {
  // Called only for its checks; an expired or absurd request is refused before the device is asked
  // anything.
  request.currentUtcUs(clock());
  if (client.gnssTimingStatus().external_synced) {
    throw std::runtime_error("External GNSS is synchronized; host time-setting is forbidden");
  }
  // The status query took time, so the UTC is worked out again from a fresh clock reading. This
  // also refuses a confirmation that expired in the meantime.
  const uint64_t utcUs = request.currentUtcUs(clock());
  // Set directly before the call, so the refusals above report no write, while an exception from
  // the call itself reports a possible one.
  writeAttempted = true;
  const orvex::DeviceTimeSetResult r = client.setDeviceTime(utcUs, 25000);
  // System time, PTP clock and verification must all succeed. hardware_clock_set is not required
  // and is only passed on in the answer.
  if (!r.system_time_set || !r.ptp_hardware_clock_set || !r.verified) {
    throw std::runtime_error("SDK did not verify Sensor Board/RK/PTP time alignment; refresh time status");
  }
  using detail::boolText;
  return std::string("{\"applied\":true,\"settings\":{\"system_time_set\":") + boolText(r.system_time_set) +
         ",\"ptp_hardware_clock_set\":" + boolText(r.ptp_hardware_clock_set) +
         ",\"hardware_clock_set\":" + boolText(r.hardware_clock_set) + ",\"verified\":" + boolText(r.verified) +
         ",\"applied_correction_us\":" + std::to_string(r.applied_correction_us) +
         ",\"offset_us\":" + std::to_string(r.verification.offset_us) +
         ",\"round_trip_us\":" + std::to_string(r.verification.delay_us) +
         ",\"device_time_us\":" + std::to_string(r.verification.device_time_us) + "}}";
}

}  // namespace orvex_web

namespace {

using orvex_web::jsonQuote;
using orvex_web::detail::boolText;

struct Operation {
  size_t arguments;  // ARGS after OP
  bool waits;        // needs an idle device first
};

// Each operation listed here also needs a branch in the answer chain of main(); without one it
// would print an empty line and exit 0. The LiDAR probe and the LiDAR power and speed reads wait
// for an idle device just as the changes do, unlike the other reads.
const std::map<std::string, Operation> &operations() {
  static const std::map<std::string, Operation> table = {
      {"camera-get", {0, false}},      {"camera-save", {2, true}},     {"target", {1, true}},
      {"unified", {1, true}},          {"camera", {4, true}},          {"limits", {4, true}},
      {"lidar-get", {0, false}},       {"lidar-probe", {0, true}},     {"lidar-save", {4, true}},
      {"lidar-power-get", {1, true}},  {"lidar-power-set", {2, true}}, {"lidar-speed-get", {1, true}},
      {"lidar-speed-set", {2, true}},  {"timesync-get", {0, false}},   {"timesync-set", {1, true}},
      {"time-set", {2, true}}};
  return table;
}

uint64_t number(const std::string &text, uint64_t minimum, uint64_t maximum, uint64_t step = 1) {
  return orvex_web::decimalArgument(text, minimum, maximum, step);
}

uint32_t address(const std::string &text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) throw std::invalid_argument("invalid IPv4 address");
  // Host byte order is needed for the mask and range arithmetic in checkSubnet().
  return ntohl(a.s_addr);
}

// Host and LiDAR: distinct usable addresses of one subnet of prefix 1..30.
void checkSubnet(uint32_t host, uint32_t mask, uint32_t lidar) {
  const uint32_t inverse = ~mask;
  const bool prefix = mask != 0 && (inverse & (inverse + 1)) == 0 && inverse > 2;
  const auto usable = [&](uint32_t a) {
    const uint32_t part = a & inverse;
    return part != 0 && part != inverse && a < 0xE0000000u;
  };
  const uint32_t first = host >> 24;
  if (!prefix || host == lidar || ((host ^ lidar) & mask) != 0 || !usable(host) || !usable(lidar) ||
      first == 0 || first == 127) {
    throw std::invalid_argument("host and LiDAR must be distinct usable addresses in one subnet");
  }
}

// Combines the network status from the caller with a LiDAR status queried here. If that query
// throws after a save or probe, the result becomes an error answer with write_attempted true. What
// counts as applied is decided by the caller.
std::string lidarAnswer(orvex::roziraz::Client &client, const orvex::LidarNetworkStatus &n, bool applied) {
  const orvex::LidarStatus l = client.lidarStatus();
  return std::string("{\"settings\":{\"enabled\":") + boolText(n.enabled) + ",\"host_ip\":" + jsonQuote(n.host_ip) +
         ",\"netmask\":" + jsonQuote(n.netmask) + ",\"lidar_ip\":" + jsonQuote(n.lidar_ip) +
         ",\"interface_name\":" + jsonQuote(n.interface_name) +
         ",\"interface_present\":" + boolText(n.interface_present) + ",\"link_up\":" + boolText(n.link_up) +
         ",\"address_applied\":" + boolText(n.address_applied) + ",\"same_subnet\":" + boolText(n.same_subnet) +
         ",\"target_reachable\":" + boolText(n.target_reachable) + ",\"persisted\":" + boolText(n.persisted) +
         ",\"generation\":" + std::to_string(n.generation) + ",\"error_code\":" + std::to_string(n.error_code) +
         ",\"error\":" + jsonQuote(n.error) + ",\"status\":{\"available\":" + boolText(l.available) +
         ",\"enabled\":" + boolText(l.enabled) + ",\"connected\":" + boolText(l.connected) +
         ",\"receiving\":" + boolText(l.receiving) + ",\"model\":" + std::to_string(l.model) +
         ",\"serial\":" + jsonQuote(l.serial) + ",\"lidar_ip\":" + jsonQuote(l.lidar_ip) +
         ",\"packets\":" + std::to_string(l.packets) + ",\"points\":" + std::to_string(l.points) +
         ",\"dropped_points\":" + std::to_string(l.dropped_points) + ",\"error\":" + jsonQuote(l.error) +
         "}},\"applied\":" + boolText(applied) + "}";
}

std::string timesyncAnswer(orvex::roziraz::Client &client, const orvex::TimeSyncPortStatus &p) {
  std::string rtk;
  // A failed RTK query is reduced to an error object inside the answer, so the port settings are
  // still reported.
  try {
    const orvex::TimeSyncRtkStatus r = client.timeSyncRtkStatus();
    rtk = std::string("{\"linked\":") + boolText(r.linked) + ",\"device_status_fresh\":" +
          boolText(r.device_status_fresh) + ",\"control_status_fresh\":" + boolText(r.control_status_fresh) +
          ",\"control_state\":" + std::to_string(r.control_state) +
          ",\"control_error\":" + std::to_string(r.control_error) + ",\"error_code\":" + std::to_string(r.error) +
          "}";
  } catch (const std::exception &e) {
    rtk = "{\"error\":" + jsonQuote(e.what()) + "}";
  }
  return "{\"settings\":{\"mode\":" + std::to_string(static_cast<uint32_t>(p.mode)) +
         ",\"persisted\":" + boolText(p.persisted) + ",\"applied\":" + boolText(p.applied) +
         ",\"sensor_board_online\":" + boolText(p.sensor_board_online) +
         ",\"generation\":" + std::to_string(p.generation) + ",\"error_code\":" + std::to_string(p.error) +
         ",\"rtk\":" + rtk + ",\"rtk_module_versions\":" + orvex_web::rtkModuleVersions(client) +
         "},\"applied\":" + boolText(p.error == 0 && p.applied) + "}";
}

// Polls until no IMU is received, no camera streams and the LiDAR is disabled; a LiDAR that is
// enabled but sends nothing still counts as busy. The state is read before the deadline is tested,
// so at least one full check takes place.
void waitForIdle(orvex::roziraz::Client &client) {
  const uint64_t deadline = orvex_web::monotonicUs() + 3000000u;
  for (;;) {
    const orvex::DeviceInfo info = client.deviceInfo();
    const orvex::LidarStatus lidar = client.lidarStatus();
    if (info.imu_receiving_mask == 0 && info.camera_streaming_mask == 0 && !lidar.enabled) return;
    if (orvex_web::monotonicUs() >= deadline) {
      throw std::runtime_error("Stop capture in Web / Viewer / ROS before changing settings or probing LiDAR");
    }
    timespec pause{0, 100000000L};
    // nanosleep() stores the remaining time in pause when a signal interrupts it, so the loop
    // finishes the same 100 ms instead of starting them anew.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
}

}  // namespace

// Works in two phases: it checks and converts the arguments, then opens the client and carries out
// the operation. writeAttempted and answer live outside the try block because the handler needs
// both.
int main(int argc, char **argv) {
  bool writeAttempted = false;
  std::string answer;
  try {
    if (argc < 3) throw std::invalid_argument("usage: orvex-web-control SOCKET OP [ARGS]");
    const std::string op = argv[2];
    const auto found = operations().find(op);
    if (found == operations().end()) throw std::invalid_argument("unknown operation");
    const std::vector<std::string> args(argv + 3, argv + argc);
    // Maps the number of arguments to the full argc, with program, socket and operation included,
    // so 4 arguments mean 7. No operation takes 3, and its entry of 0 can never match. Adding a
    // larger count needs a longer array. This check is also what makes the args[] accesses below
    // valid.
    static const size_t kTotal[] = {3, 4, 5, 0, 7};
    if (static_cast<size_t>(argc) != kTotal[found->second.arguments]) {
      throw std::invalid_argument("invalid argument count");
    }

    // Every check before the agent is contacted.
    orvex_web::CameraRequest camera;
    orvex::DeviceConfiguration configuration;
    orvex::LidarNetworkConfiguration network;
    orvex::LidarModel model = orvex::LidarModel::Mid360;
    uint8_t action = 0;
    uint32_t portMode = 0;
    orvex_web::TimeRequest time;
    if (op == "camera-get" || op == "target" || op == "unified" || op == "camera" || op == "limits") {
      std::vector<std::string> words = {op};
      words.insert(words.end(), args.begin(), args.end());
      camera = orvex_web::CameraRequest::parse(words);
    } else if (op == "camera-save") {
      // Rates up to 30 can be saved here, although RecordingSession::start() only accepts a
      // capture running at 1 to 10 FPS.
      configuration.camera_fps = static_cast<uint32_t>(number(args[0], 1, 30));
      configuration.mjpeg_quality = static_cast<uint32_t>(number(args[1], 1, 99));
    } else if (op == "lidar-save") {
      network.enabled = number(args[0], 0, 1) == 1;
      // The addresses are checked even when the network is being disabled, so all four arguments
      // must be valid in either case. The original texts are stored afterwards; the numbers serve
      // the check alone.
      const uint32_t host = address(args[1]), mask = address(args[2]), lidar = address(args[3]);
      checkSubnet(host, mask, lidar);
      network.host_ip = args[1];
      network.netmask = args[2];
      network.lidar_ip = args[3];
    } else if (op == "lidar-power-get" || op == "lidar-power-set") {
      model = static_cast<orvex::LidarModel>(number(args[0], 1, 3));
      // Action 0 is kept for reading, so the switch values are shifted: an argument of 0 becomes
      // action 1 and an argument of 1 becomes action 2.
      if (op == "lidar-power-set") action = number(args[1], 0, 1) == 1 ? 2 : 1;
    } else if (op == "lidar-speed-get" || op == "lidar-speed-set") {
      // Minimum and maximum are equal, so model 2 is the only one accepted for motor speed.
      model = static_cast<orvex::LidarModel>(number(args[0], 2, 2));
      if (op == "lidar-speed-set") {
        const std::string &mode = args[1];
        if (mode.empty() || mode.find_first_not_of("0123456789") != std::string::npos) {
          throw std::invalid_argument("expected unsigned integer");
        }
        // The value is used directly as the action, 1 for Normal and 2 for Low. 0 must be refused
        // because it would turn the change into a read.
        const uint64_t value = std::stoull(mode);
        if (value < 1 || value > 2) throw std::invalid_argument("select Normal or Low motor speed");
        action = static_cast<uint8_t>(value);
      }
    } else if (op == "timesync-set") {
      portMode = static_cast<uint32_t>(number(args[0], 0, 2));
    } else if (op == "time-set") {
      time.utc_ms = orvex_web::timeInteger(args[0]);
      time.monotonic_us = orvex_web::timeInteger(args[1]);
      // The result is dropped; the call rejects an expired request early. setBrowserTime() checks
      // again, since waiting for an idle device can use up part of the 20 seconds.
      time.currentUtcUs(orvex_web::monotonicUs());
    }

    orvex::roziraz::ClientOptions options;
    options.socket_path = argv[1];
    options.command_timeout_ms = 2500;
    orvex::roziraz::Client client = orvex::roziraz::Client::open(options);
    if (found->second.waits) waitForIdle(client);

    if (op == "camera-get" || op == "target" || op == "unified" || op == "camera" || op == "limits") {
      if (op == "unified") {
        orvex::ExposureConfiguration fixed;
        fixed.unified_automatic = camera.value != 0;
        // In every branch the flag has to be raised before the client call. If it came after, a
        // command that was sent but then threw would be reported as never attempted.
        writeAttempted = true;
        client.setExposureConfiguration(fixed, orvex::kExposureUnified);
      } else if (op == "target") {
        writeAttempted = true;
        client.setAutoExposureTargetBrightness(camera.value);
      } else if (op == "camera") {
        writeAttempted = true;
        client.setCameraExposure(camera.camera, camera.exposure);
      } else if (op == "limits") {
        writeAttempted = true;
        client.setCameraExposureLimits(camera.limits, 15);
      }
      // The settings are read back from the device after the change, not echoed from the request.
      // If this read fails, the caller gets an error with write_attempted true even though the
      // change may be in force.
      answer = "{\"settings\":" + orvex_web::cameraSettings(client) + ",\"applied\":true}";
    } else if (op == "camera-save") {
      writeAttempted = true;
      const orvex::DeviceConfiguration saved =
          client.saveDeviceConfiguration(configuration, orvex::kConfigCameraFps | orvex::kConfigMjpegQuality);
      // An unconfirmed camera save is an error with exit code 1. An unconfirmed LiDAR save is
      // instead answered normally, with applied false and the status that explains it.
      if (!saved.persisted) throw std::runtime_error("Agent did not confirm configuration persistence");
      answer = "{\"settings\":" + orvex_web::cameraSettings(client) + ",\"applied\":true}";
    } else if (op == "lidar-get") {
      answer = lidarAnswer(client, client.lidarNetworkStatus(), true);
    } else if (op == "lidar-probe") {
      writeAttempted = true;
      // Only an answer from the LiDAR is a successful probe; the status read
      // back says why it failed otherwise.
      const orvex::LidarNetworkStatus s = client.probeLidarNetwork();
      answer = lidarAnswer(client, s, s.target_reachable && s.error_code == 0);
    } else if (op == "lidar-save") {
      writeAttempted = true;
      const orvex::LidarNetworkStatus s = client.saveLidarNetworkConfiguration(network);
      answer = lidarAnswer(client, s, s.persisted && s.error_code == 0);
    } else if (op == "lidar-power-get" || op == "lidar-power-set") {
      // Only a nonzero action changes anything, so a plain read that fails still reports no write
      // attempt.
      if (action != 0) writeAttempted = true;
      const orvex::LidarPowerStatus s =
          orvex::detail::lidarPowerCommand(client, model, action, action != 0 ? 15000 : 3000);
      answer = "{\"settings\":{\"power\":{\"model\":" + std::to_string(static_cast<unsigned>(model)) +
               ",\"state\":" + std::to_string(s.state) + ",\"vendor_state\":" + std::to_string(s.vendor_state) +
               "}},\"applied\":true}";
    } else if (op == "lidar-speed-get" || op == "lidar-speed-set") {
      if (action != 0) writeAttempted = true;
      const orvex::LidarSpeedStatus s =
          orvex::detail::lidarSpeedCommand(client, model, action, action != 0 ? 5000 : 3000);
      answer = "{\"settings\":{\"speed\":{\"model\":" + std::to_string(static_cast<unsigned>(model)) +
               ",\"mode\":" + std::to_string(s.mode) + ",\"device_type\":" + std::to_string(s.device_type) +
               "}},\"applied\":true}";
    } else if (op == "timesync-get") {
      answer = timesyncAnswer(client, client.timeSyncPortStatus());
    } else if (op == "timesync-set") {
      writeAttempted = true;
      client.setTimeSyncPortMode(static_cast<orvex::TimeSyncPortMode>(portMode));
      // The mode is read back after being set, and this status alone decides whether the answer
      // says applied.
      answer = timesyncAnswer(client, client.timeSyncPortStatus());
    } else if (op == "time-set") {
      // The flag is passed by reference because setBrowserTime() can still refuse before it sends
      // anything, and only it knows when that point has passed.
      answer = orvex_web::setBrowserTime(client, time, &orvex_web::monotonicUs, writeAttempted);
    }
    client.close();
  } catch (const std::exception &e) {
    // Replaces any answer already built, for instance when close() throws, so stdout carries
    // exactly one JSON line in either outcome.
    answer = "{\"error\":" + jsonQuote(e.what()) + ",\"write_attempted\":" + boolText(writeAttempted) + "}";
    answer += "\n";
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);
    return 1;
  }
  answer += "\n";
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fflush(stdout);
  return 0;
}
