// orvex-sim-board: the simulated Sensor Board as a program. Prints the
// device paths the agent is given, one per line:
//   control=/dev/pts/N      (--sensor-board-control)
//   data=/dev/pts/M         (--sensor-board-data)
//   gnss=/dev/pts/K         (--sensor-board-gnss, with --gnss-line)
// then runs until SIGINT or SIGTERM. Lines on standard input steer the
// board while it runs (see usage()).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "sim/rtk_board.h"
#include "sim/rtk_module.h"
#include "sim/sensor_board.hpp"
#include "sim/sim_board_camera_control.hpp"
#include "sim/sim_board_commands.hpp"

namespace {

std::atomic<int> g_stop{0};

void on_signal(int) { g_stop.store(1); }

void usage() {
  std::fprintf(stderr,
               "usage: orvex-sim-board [--gnss-line] [--heartbeat-form N] [--heartbeat-ms N]\n"
               "                       [--imu-rate HZ] [--imu-actual-rate HZ]\n"
               "                       [--gnss-rate HZ] [--acquisition] [--product 1|2|3]\n"
               "                       [--firmware HEX] [--time-source 0|1|2] [--live-control 3|4] [--gnss-sky]\n"
               "                       [--gnss-receiver MS] [--gnss-receiver-fix 0..5]\n"
               "                       [--timesync-boot 0..3] [--no-cameras] [--trigger-schedule PATH]\n"
               "                       [--clock-file PATH]\n"
               "stdin commands: silence on|off, gap MS, firmware HEX, form N, acquisition 0|1,\n"
               "                badcrc heartbeat|data N, tear heartbeat|data, line TEXT, imu-burst N,\n"
               "                product V6N2|R7I|T3X9, restart-gap MS, next-firmware HEX, reject-firmware CODE,\n"
               "                noise HEX [PREFIX], rtk answering|ready on|off, rtk restart,\n"
               "                rtk output N, receiver MS, receiver-fix Q, gnss-rate HZ, imu-invalid N,\n"
               "                live-control 3|4, control-delay MS [PREFIX],\n"
               "                control-refuse STATUS [PREFIX], control-unadopted N [PREFIX],\n"
               "                pps on|off, time lost|valid, quit\n"
               "pps off: the board stops driving its PPS line (on: drives it again);\n"
               "time lost: the board loses its time and counts on from its boot, unlabelled,\n"
               "           its IMU samples without flag bit 7 (valid: it has GNSS time again)\n"
               "--no-cameras: every camera slot reports no camera\n"
               "--trigger-schedule: the trigger file shared with the simulated carrier; the board\n"
               "                    publishes its clock and PPS edges there too\n"
               "--clock-file: without a trigger, the file (a trigger schedule's layout) where the\n"
               "              board publishes its clock and PPS edges for orvex-sim-sandbox --pps-from\n");
}

bool parse_u32(const char *s, uint32_t *out, int base = 10) {
  char *end = nullptr;
  const unsigned long v = std::strtoul(s, &end, base);
  if (!s[0] || *end || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// One steering command; false to quit.
// The GNSS receiver of the RTK module: whole epochs (GGA, GSA, RMC, the GSV
// cycle, the navigation log, RTCM) on the board's GNSS input.
// The board thread may be sending an epoch of the current source while a
// steering line changes the fix, so a change makes a new source (kept: a
// deque never moves its elements) rather than editing the one in use.
struct Receiver {
  orvex::sim::RtkBoard *board = nullptr;
  std::deque<orvex::sim::GnssSource> sources = std::deque<orvex::sim::GnssSource>(1);
  uint32_t period_ms = 0;
  const orvex::sim::GnssSource *current() const { return &sources.back(); }
};

bool command(orvex::sim::SimBoard &board, orvex::sim::SimBoardCommands &ext, orvex::sim::RtkModule &rtk,
             orvex::sim::SimCameraControl &control, Receiver &receiver, const std::string &line) {
  std::istringstream in(line);
  std::string cmd, arg;
  in >> cmd >> arg;
  uint32_t v = 0;
  if (cmd == "quit") return false;
  if (cmd == "silence") board.set_silent(arg == "on");
  else if (cmd == "gap" && parse_u32(arg.c_str(), &v)) board.pause_heartbeats_for_ms(v);
  else if (cmd == "firmware" && parse_u32(arg.c_str(), &v, 16)) board.change_firmware(v);
  else if (cmd == "form" && parse_u32(arg.c_str(), &v)) board.modify([v](auto &s) { s.heartbeat_form = static_cast<int>(v); });
  else if (cmd == "acquisition") board.modify([&](auto &s) { s.acquisition_running = arg == "1"; });
  else if (cmd == "pps" && (arg == "on" || arg == "off")) board.modify([&](auto &s) { s.pps_output = arg == "on"; });
  else if (cmd == "time" && arg == "lost") board.modify([](auto &s) { s.time_valid = false; });
  else if (cmd == "time" && arg == "valid") {
    board.modify([](auto &s) {
      s.time_valid = true;
      s.time_source = 2;
      s.time_offset_ns = 0;
    });
  }
  else if (cmd == "badcrc") {
    std::string n;
    in >> n;
    if (parse_u32(n.c_str(), &v)) {
      if (arg == "heartbeat") board.corrupt_next_heartbeats(v);
      else if (arg == "data") board.corrupt_next_data_frames(v);
    }
  } else if (cmd == "tear") {
    if (arg == "heartbeat") board.tear_next_heartbeat();
    else if (arg == "data") board.tear_next_data_frame();
  } else if (cmd == "line") {
    board.send_control_line(line.size() > 5 ? line.substr(5) : std::string());
  } else if (cmd == "noise" && parse_u32(arg.c_str(), &v, 16) && v <= 0xFF) {
    // noise <byte> [prefix]: that byte just before the next control write beginning with prefix.
    std::string prefix;
    in >> prefix;
    board.noise_before_next_control_write(static_cast<uint8_t>(v), prefix);
  } else if (cmd == "gnss-rate" && parse_u32(arg.c_str(), &v)) {
    board.modify([v](auto &s) { s.gnss_rate_hz = v; });  // 0: the receiver falls silent
  } else if (cmd == "receiver" && parse_u32(arg.c_str(), &v)) {
    // receiver <period ms>: the receiver's epochs at that period (0: silent).
    receiver.period_ms = v;
    receiver.board->run_receiver(v ? receiver.current() : nullptr, v);
  } else if (cmd == "receiver-fix" && parse_u32(arg.c_str(), &v) && v <= 5) {
    // receiver-fix <quality>: GGA fix quality of the next epochs (4 RTK fixed).
    orvex::sim::GnssSource next = receiver.sources.back();
    next.fix.quality = static_cast<int>(v);
    receiver.sources.push_back(next);
    receiver.board->run_receiver(receiver.period_ms ? receiver.current() : nullptr, receiver.period_ms);
  } else if (cmd == "imu-burst" && parse_u32(arg.c_str(), &v)) {
    board.send_imu_burst(v);
  } else if (cmd == "imu-invalid" && parse_u32(arg.c_str(), &v)) {
    board.invalid_next_imu_samples(v);
  } else if (cmd == "product") {
    ext.set_product(arg, true);
  } else if (cmd == "live-control" && parse_u32(arg.c_str(), &v) && (v == 3 || v == 4)) {
    // live-control 3|4: the four cameras report that live-control descriptor.
    for (unsigned c = 0; c < 4; ++c)
      ext.set_profile(c, orvex::sim::sim_profile_raw12_live(static_cast<uint8_t>(v)), false);
    ext.announce_profiles();
  } else if (cmd == "control-delay" && parse_u32(arg.c_str(), &v)) {
    // control-delay <ms> [prefix]: camera-control replies (to requests with
    // that prefix) wait that long.
    orvex::sim::SimCameraControl::Faults f;
    f.reply_delay = std::chrono::milliseconds(v);
    in >> f.only_prefix;
    control.set_faults(f);
  } else if (cmd == "control-refuse" && parse_u32(arg.c_str(), &v) && v >= 1 && v <= 255) {
    // control-refuse <status> [prefix]: the next camera-control request (with
    // that prefix, such as CSF1 for a cadence switch) is not carried out and
    // is answered with that status.
    orvex::sim::SimCameraControl::Faults f;
    f.force_status = static_cast<uint8_t>(v);
    in >> f.only_prefix;
    control.set_faults(f);
  } else if (cmd == "control-unadopted" && parse_u32(arg.c_str(), &v) && v >= 1) {
    // control-unadopted <n> [prefix]: the next n accepted live exposure
    // changes (with that prefix, such as CLE3 for live rows) are answered as
    // accepted, but the cameras' frames never take them.
    orvex::sim::SimCameraControl::Faults f;
    f.unadopted_live = static_cast<int>(v);
    in >> f.only_prefix;
    control.set_faults(f);
  } else if (cmd == "next-firmware" && parse_u32(arg.c_str(), &v, 16)) {
    // next-firmware <hex>: the version the board runs after its next restart.
    ext.set_next_firmware_version(v);
  } else if (cmd == "restart-gap" && parse_u32(arg.c_str(), &v)) {
    ext.set_restart_gap(std::chrono::milliseconds(v));
  } else if (cmd == "reject-firmware" && parse_u32(arg.c_str(), &v) && v <= 6) {
    // reject-firmware <code>: the next transfers fail at commit with that code (0: accept).
    orvex::sim::SimBoardCommands::Faults f;
    f.reject_error = static_cast<uint16_t>(v);
    ext.set_faults(f);
  } else if (cmd == "rtk") {
    // rtk answering on|off, rtk ready on|off, rtk restart, rtk output N (N receiver bytes queued).
    std::string value;
    in >> value;
    if (arg == "answering") rtk.set_answering(value == "on");
    else if (arg == "ready") rtk.set_receiver_ready(value == "on");
    else if (arg == "restart") rtk.restart();
    else if (arg == "output" && parse_u32(value.c_str(), &v) && v <= 65536) rtk.queue_output(std::vector<uint8_t>(v, 0xD3));
  } else if (!cmd.empty()) {
    std::fprintf(stderr, "orvex-sim-board: unknown command %s\n", cmd.c_str());
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  orvex::sim::SensorBoardOptions options;
  options.autostart = false;
  orvex::sim::SensorBoardState state;
  uint32_t live_control = 0;  // descriptor version of live camera control, 0 = the product's
  bool no_cameras = false;    // a board whose camera slots report no camera (IMU-only acquisition)
  std::string trigger_schedule;  // the trigger file shared with the simulated carrier
  std::string clock_file;        // without a trigger: where the board's clock and PPS go
  uint32_t receiver_ms = 0;      // the RTK module's receiver epochs, 0 = silent
  int receiver_fix = 4;          // its fix quality (4: RTK fixed)
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    uint32_t v = 0;
    if (a == "--gnss-line") {
      options.gnss_line = true;
    } else if (next && a == "--gnss-receiver" && parse_u32(next, &v)) {
      receiver_ms = v, ++i;
    } else if (next && a == "--gnss-receiver-fix" && parse_u32(next, &v) && v <= 5) {
      receiver_fix = static_cast<int>(v), ++i;
    } else if (a == "--gnss-sky") {
      state.gnss_sky = true;
    } else if (a == "--no-cameras") {
      no_cameras = true;
    } else if (a == "--acquisition") {
      state.acquisition_running = true;
    } else if (next && a == "--heartbeat-form" && parse_u32(next, &v)) {
      state.heartbeat_form = static_cast<int>(v), ++i;
    } else if (next && a == "--heartbeat-ms" && parse_u32(next, &v) && v > 0) {
      state.heartbeat_period_ms = v, ++i;
    } else if (next && a == "--imu-rate" && parse_u32(next, &v)) {
      state.imu_rate_hz = v, ++i;
    } else if (next && a == "--imu-actual-rate" && parse_u32(next, &v)) {
      state.imu_actual_rate_hz = v, ++i;
    } else if (next && a == "--gnss-rate" && parse_u32(next, &v)) {
      state.gnss_rate_hz = v, ++i;
    } else if (next && a == "--product" && parse_u32(next, &v) && v >= 1 && v <= 3) {
      state.product_code = static_cast<uint8_t>(v), ++i;
    } else if (next && a == "--trigger-schedule") {
      trigger_schedule = next, ++i;
    } else if (next && a == "--clock-file") {
      clock_file = next, ++i;
    } else if (next && a == "--live-control" && parse_u32(next, &v) && (v == 3 || v == 4)) {
      live_control = v, ++i;
    } else if (next && a == "--firmware" && parse_u32(next, &v, 16)) {
      state.firmware_version = v, ++i;
    } else if (next && a == "--timesync-boot" && parse_u32(next, &v) && v <= 3) {
      state.timesync_boot_status = static_cast<uint8_t>(v), ++i;
    } else if (next && a == "--time-source" && parse_u32(next, &v) && v <= 2) {
      state.time_source = v, ++i;
      if (v != 2) state.nmea_fresh = 0;
    } else {
      usage();
      return 2;
    }
  }
  if (state.heartbeat_form != 70 && state.heartbeat_form != 73 && state.heartbeat_form != 93 &&
      state.heartbeat_form != 105 && state.heartbeat_form != 108 && state.heartbeat_form != 111 &&
      state.heartbeat_form != 119) {
    usage();
    return 2;
  }

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    orvex::sim::SimBoard board(options);
    board.modify([&](auto &s) { s = state; });
    static const char *const kProducts[] = {"", "V6N2", "R7I", "T3X9"};
    orvex::sim::SimBoardCommands ext(board, kProducts[state.product_code <= 3 ? state.product_code : 0]);
    auto camera_control = orvex::sim::sim_plug_camera_control(board);
    // One board: the manual rows it accepts are the rows its live control
    // reports.
    std::weak_ptr<orvex::sim::SimCameraControl> weak_control = camera_control;
    ext.set_manual_rows_sink([weak_control](unsigned camera, uint16_t rows) {
      if (auto c = weak_control.lock()) c->set_rows(camera, rows);
    });
    if (!trigger_schedule.empty()) {
      auto schedule = orvex::sim::SimTriggerSchedule::open(trigger_schedule);
      if (!schedule) throw std::runtime_error("cannot map the trigger schedule " + trigger_schedule);
      // The trigger timer runs while acquisition does; the cameras' exposure
      // follows the carrier's frames, and the frames report it.
      auto exposure = std::make_shared<orvex::sim::SimCameraExposure>();
      camera_control->set_exposure(exposure);
      board.add_tick_handler([schedule, exposure](orvex::sim::SimBoard &b, uint64_t) {
        schedule->set_running(b.state().acquisition_running);
        const uint32_t newest = schedule->newest();
        exposure->frame_started(newest);
        for (unsigned c = 0; c < 4; ++c)
          schedule->publish_exposure(c, exposure->at(c, newest), exposure->at(c, newest + 2), newest + 2);
      });
      camera_control->set_trigger_schedule(std::move(schedule));
    }
    // The board's clock, which stamps the triggers, and the PPS line it
    // drives, published with the trigger or on their own.
    const std::string &clock_path = !trigger_schedule.empty() ? trigger_schedule : clock_file;
    if (!clock_path.empty()) {
      auto clock = orvex::sim::SimTriggerSchedule::open(clock_path);
      if (!clock) throw std::runtime_error("cannot map the board clock file " + clock_path);
      board.add_tick_handler([clock](orvex::sim::SimBoard &b, uint64_t) {
        clock->publish_clock(b.board_minus_monotonic_ns());
        if (b.pps_driven()) {
          const orvex::sim::PpsEdge edge = b.last_pps_edge();
          if (edge.sequence != 0) clock->publish_pps(edge.sequence, edge.host_realtime_ns);
        }
      });
    }
    // The RTK module behind the board's bridge.
    orvex::sim::RtkModule rtk;
    orvex::sim::RtkBoard rtk_board(board, rtk);
    Receiver receiver;
    receiver.board = &rtk_board;
    receiver.sources.back().fix.quality = receiver_fix;
    if (receiver_ms) {
      receiver.period_ms = receiver_ms;
      rtk_board.run_receiver(receiver.current(), receiver_ms);
    }
    for (unsigned c = 0; live_control && c < 4; ++c)
      ext.set_profile(c, orvex::sim::sim_profile_raw12_live(static_cast<uint8_t>(live_control)), false);
    for (unsigned c = 0; no_cameras && c < 4; ++c) {
      orvex::sim::SimCameraProfile absent = orvex::sim::sim_profile_absent();
      absent.flags = 0x10;  // the slot answers, with no camera behind it
      ext.set_profile(c, absent, false);
    }
    board.start();
    std::printf("control=%s\ndata=%s\n", board.control_path().c_str(), board.data_path().c_str());
    if (options.gnss_line) std::printf("gnss=%s\n", board.gnss_path().c_str());
    std::fflush(stdout);

    std::string pending;
    bool stdin_open = true;
    while (!g_stop.load()) {
      struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
      const int pr = stdin_open ? ::poll(&pfd, 1, 100) : ::poll(nullptr, 0, 100);
      if (pr <= 0 || !stdin_open) continue;
      char buf[512];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        stdin_open = false;  // no more steering; run on until signalled
        continue;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t pos;
      while ((pos = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, pos);
        pending.erase(0, pos + 1);
        if (!command(board, ext, rtk, *camera_control, receiver, line)) g_stop.store(1);
      }
    }
    board.stop();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "orvex-sim-board: %s\n", e.what());
    return 1;
  }
  return 0;
}
