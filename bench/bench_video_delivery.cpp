// Video delivery from the agent to a host SDK client over the local stream
// socket: the whole agent in its sandbox on the simulated Sensor Board and
// carrier (as the end-to-end tests run it), a host reading with the SDK.
//
//   V6N2: RAW8 frame sets (four MJPEG images and VIDEO_META per trigger),
//         assembled and acknowledged by the SDK's readFrameSet.
//   R7I:  thumbnail items (VIDEO_START mode 15) from the four GPU RAW12 lanes
//         on the simulated Mali driver (pocl), read from the raw queue,
//         reassembled and acknowledged per item; four items are one frame set.
//
// Each case reports frame sets/s and wire bytes/s delivered, and two ratios:
//   sets_ratio:  frame sets/s over the simulated trigger rate;
//   wire_ratio:  wire bytes/s over the rate the same socket carries frames of
//                the same size when nothing else is done (a plain writer
//                and reader measured in the same run: the wire's limit).
// The write_* counters come from the agent's own timing of its write steps
// (its ORVEX_TRACE_TIMING and ORVEX_TRACE_PROFILE_COST lines): what delivery
// carries while it writes, apart from how fast the pipeline produces.
// The V6N2 case also reports each set's trigger-to-host latency (from the
// trigger time in its metadata, on the simulated board's clock, to the
// SDK handing the whole set over: p50 and p99) and the agent's CPU time per
// frame set (its whole process tree over the measured span), with the share
// of the simulated ISP and JPEG encoder (their own ORVEX_SIM_TRACE_COST
// lines) shown apart: what the agent itself costs where the board's
// hardware does that work.
// The argument is the simulated carrier's trigger in milli-FPS
// (ORVEX_SIM_CARRIER_TRIGGER_MFPS; 0 = the cameras' own rate) so that the
// delivery ceiling can be looked for above the cameras' rates.
//
// Needs root (the private /run and /var/lib of the test harness) and a
// build of the agent and simulators; pocl for the R7I cases. The numbers
// depend on what else the machine runs: the simulated pipeline shares its
// cores.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvex/client.hpp"
#include "orvex/common/le.hpp"
#include "sim/sim_board_profiles.hpp"
#include "sim/sim_trigger_schedule.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/host_frames.hpp"
#include "support/pocl_device.hpp"
#include "support/private_run.hpp"
#include "support/sdk_names.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orvex::test::sdk_names;

constexpr size_t kHeader = 18;       // wire frame header
constexpr size_t kChunkHeader = 36;  // VIDEO_CHUNK header
constexpr size_t kRaw8Chunk = 65536;
constexpr size_t kProfileChunk = 245660;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// VIDEO_START {width, height, rate, byte budget, mode}.
Bytes video_start(uint32_t rate, uint32_t mode = 0) { return orvex::test::video_start_payload(rate, mode); }

std::string outcome(const Frame &f) { return orvex::test::frame_outcome(f); }

// Bytes/s that a unix stream socket carries from one writer thread to one
// reader thread, `frame` bytes per message and `per_write` messages per
// write call, for about `seconds`: the wire's limit on this machine for the
// agent's chunk frames.
double wire_limit(size_t frame, size_t per_write, double seconds) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(1 << 20);
    ssize_t n;
    while ((n = recv(sv[1], buffer.data(), buffer.size(), 0)) > 0) {
      received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
  });
  std::vector<uint8_t> out(frame * per_write, 0x5A);
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = send(sv[0], out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  shutdown(sv[0], SHUT_WR);
  reader.join();
  const double elapsed = seconds_since(start);
  close(sv[0]);
  close(sv[1]);
  return elapsed > 0 ? static_cast<double>(received.load()) / elapsed : 0;
}

// The agent's timing lines for the frame ids first..last: `format` is a
// sscanf format whose values are the id, the bytes and the microseconds the
// write took. Mean bytes and microseconds per step; false without a line.
struct StepCost {
  double bytes = 0;
  double write_us = 0;
  uint64_t steps = 0;
};
StepCost step_cost(const std::string &log, const char *marker, uint32_t first, uint32_t last,
                   bool (*parse)(const char *line, uint32_t *id, uint64_t *bytes,
                                 uint64_t *write_us)) {
  StepCost c;
  size_t at = 0;
  while ((at = log.find(marker, at)) != std::string::npos) {
    const size_t end = log.find('\n', at);
    const std::string line =
        log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? log.size() : end;
    uint32_t id = 0;
    uint64_t bytes = 0, us = 0;
    if (!parse(line.c_str(), &id, &bytes, &us) || id < first || id > last) continue;
    c.bytes += static_cast<double>(bytes);
    c.write_us += static_cast<double>(us);
    c.steps++;
  }
  if (c.steps != 0) {
    c.bytes /= static_cast<double>(c.steps);
    c.write_us /= static_cast<double>(c.steps);
  }
  return c;
}

// "orvex-agent: timing frame_set id=%u produce=..us meta_send=..us jpeg_send=..us total=..us
// bytes=%llu chunks=%u"
bool parse_raw8_timing(const char *line, uint32_t *id, uint64_t *bytes, uint64_t *write_us) {
  unsigned i = 0;
  long long produce = 0, meta = 0, jpeg = 0, total = 0;
  unsigned long long b = 0;
  unsigned chunks = 0;
  if (std::sscanf(
          line,
          "orvex-agent: timing frame_set id=%u produce=%lldus meta_send=%lldus jpeg_send=%lldus "
          "total=%lldus bytes=%llu chunks=%u",
          &i, &produce, &meta, &jpeg, &total, &b, &chunks) != 7) {
    return false;
  }
  *id = i;
  *bytes = b;
  *write_us = static_cast<uint64_t>(meta + jpeg);
  return true;
}

// "orvex-agent: profile OUTPUT camera=%u source=%u transfer=%u bytes=%u copy_us=.. write_us=..
// total_us=.."
bool parse_profile_output(const char *line, uint32_t *id, uint64_t *bytes, uint64_t *write_us) {
  unsigned camera = 0, source = 0, transfer = 0, b = 0;
  long long copy = 0, write = 0, total = 0;
  if (std::sscanf(
          line,
          "orvex-agent: profile OUTPUT camera=%u source=%u transfer=%u bytes=%u copy_us=%lld "
          "write_us=%lld total_us=%lld",
          &camera, &source, &transfer, &b, &copy, &write, &total) != 7) {
    return false;
  }
  *id = transfer;
  *bytes = b;
  *write_us = static_cast<uint64_t>(total);
  return true;
}

// CPU time (user + system, ns) of process `root` and its descendants.
uint64_t process_tree_cpu_ns(pid_t root) {
  struct Proc {
    pid_t ppid;
    uint64_t ticks;
  };
  std::map<pid_t, Proc> procs;
  DIR *d = opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent *e = readdir(d)) {
    char *end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state ppid ... utime (14th field) stime (15th).
    char state = 0;
    long ppid = 0;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(line.c_str() + close + 1,
                    " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state, &ppid, &utime,
                    &stime) != 4) {
      continue;
    }
    procs[static_cast<pid_t>(pid)] = Proc{static_cast<pid_t>(ppid), utime + stime};
  }
  closedir(d);
  uint64_t ticks = 0;
  for (const auto &[pid, p] : procs) {
    for (pid_t at = pid; at > 1;) {
      if (at == root) {
        ticks += p.ticks;
        break;
      }
      auto it = procs.find(at);
      if (it == procs.end()) break;
      at = it->second.ppid;
    }
  }
  const long hz = sysconf(_SC_CLK_TCK);
  return hz > 0 ? ticks * (1000000000ull / static_cast<uint64_t>(hz)) : 0;
}

// The cumulative CPU µs of the last "orvex-sim: cost <what> <count>=N
// cpu_us=T" line in log[0, end).
uint64_t standin_cpu_us(const std::string &log, size_t end, const char *what) {
  const std::string marker = std::string("orvex-sim: cost ") + what + " ";
  size_t at = log.rfind(marker, end == 0 ? 0 : end - 1);
  while (at != std::string::npos) {
    const size_t cpu = log.find("cpu_us=", at);
    const size_t eol = log.find('\n', at);
    if (cpu != std::string::npos && cpu < eol && eol <= end) {
      return std::strtoull(log.c_str() + cpu + 7, nullptr, 10);
    }
    if (at == 0) break;
    at = log.rfind(marker, at - 1);
  }
  return 0;
}

uint64_t monotonic_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The rig of one case: the board and the sandboxed agent with the camera
// pipeline of `product`, environment as the end-to-end tests set it.
class Rig {
 public:
  bool start(const char *code, const std::string &product, unsigned trigger_mfps,
             std::string *error) {
    orvex::test::set_agent_files_env(env_, dir_.path());
    // The benchmark measures delivery, not the prefetch time-out.
    env_.set("ORVEX_VIDEO_PREFETCH_TIMEOUT_MS", "30000");
    if (product == "R7I") {
      env_.set("ORVEX_SIM_CARRIER_CHUNK_V4", "1");
      // On the board the GPU is hardware of its own. Its stand-in here, pocl,
      // would spread each of the four lanes' kernels over every core and
      // starve the agent's carrier receiver, which then loses chunks (and
      // strict delivery ends that camera's lane): one compute unit per lane.
      if (std::getenv("POCL_CPU_MAX_CU_COUNT") == nullptr) env_.set("POCL_CPU_MAX_CU_COUNT", "1");
      // A stopped profile pipeline powers down at once, so that video can
      // start again after a lane fault.
      env_.set("ORVEX_ISP_IDLE_TIMEOUT_MS", "0");
    }
    // The agent's own timing of each write step (one log line per frame set
    // or item): how long delivery itself takes, apart from production.
    env_.set(product == "R7I" ? "ORVEX_TRACE_PROFILE_COST" : "ORVEX_TRACE_TIMING", "1");
    // The simulated ISP's and encoder's own CPU time.
    env_.set("ORVEX_SIM_TRACE_COST", "1");
    std::ofstream(dir_.path() / "product") << "auto\n";
    rig_.with_camera_pipeline(product, 1, trigger_mfps);
    if (!rig_.start_product(dir_.path(), code)) {
      *error = rig_.error();
      return false;
    }
    schedule_ = orvex::sim::SimTriggerSchedule::open(rig_.schedule_path());
    return true;
  }
  // This instant on the simulated board's clock, on which trigger times are
  // stamped; 0 while the board has published no clock.
  uint64_t board_now_ns() {
    uint64_t t = 0;
    if (!schedule_ || !schedule_->board_time(monotonic_ns(), &t)) return 0;
    return t;
  }
  ~Rig() {
    if (rig_.agent().running()) rig_.stop_agent(30000);
    // ORVEX_BENCH_AGENT_LOG=<file>: the agent's whole log of the last case.
    if (const char *path = std::getenv("ORVEX_BENCH_AGENT_LOG"); path != nullptr && *path != 0) {
      std::ofstream(path) << rig_.agent().stderr_text();
    }
  }
  std::string full_log() { return rig_.agent().stderr_text(); }
  // CPU time of the sandboxed agent's processes so far.
  uint64_t agent_cpu_ns() { return process_tree_cpu_ns(rig_.agent().pid()); }
  // The end of the agent's log, for a failed case's message.
  std::string log() {
    const std::string text = rig_.agent().stderr_text();
    return text.size() > 3000 ? "..." + text.substr(text.size() - 3000) : text;
  }

 private:
  orvex::test::TempDir dir_;
  orvex::test::ScopedEnv env_;
  orvex::test::SimRig rig_;
  std::shared_ptr<orvex::sim::SimTriggerSchedule> schedule_;
};

ClientOptions options() { return orvex::test::client_options(orvex::test::kStreamSocket, 15000); }

void skip(benchmark::State &state, const std::string &why) { state.SkipWithError(why.c_str()); }

// V6N2 frame sets through the SDK's assembler, for `kSeconds` after a warm-up.
void BM_V6n2FrameSets(benchmark::State &state) {
  constexpr double kWarmup = 2.0, kSeconds = 8.0;
  const auto trigger_mfps = static_cast<unsigned>(state.range(0));
  const double trigger_fps =
      (trigger_mfps != 0 ? trigger_mfps : orvex::sim::sim_profile_raw8().rate_mfps) / 1000.0;
  Rig rig;
  std::string error;
  if (!rig.start("1", "V6N2", trigger_mfps, &error)) return skip(state, error);
  uint64_t sets = 0, image_bytes = 0, wire_bytes = 0, cameras = 0;
  uint32_t first_carrier = 0, last_carrier = 0;
  uint64_t first_trigger_ns = 0, last_trigger_ns = 0;
  uint32_t first_id = 0, last_id = 0;
  Clock::time_point first_at{}, last_at{};
  std::vector<double> latency_ms;  // trigger to host, each measured set
  uint64_t cpu_first_ns = 0, cpu_last_ns = 0;
  size_t log_first = 0, log_last = 0;
  try {
    Client client = Client::open(options());
    client.hello();
    const Frame f = client.command(FrameType::VIDEO_START, video_start(30, 0), 15000);
    if (f.type != FrameType::VIDEO_STATUS)
      return skip(state, "VIDEO_START: " + outcome(f) + "\n" + rig.log());
    const auto warm_until = Clock::now() + std::chrono::duration<double>(kWarmup);
    while (Clock::now() < warm_until) {
      if (!client.readFrameSet(10000)) return skip(state, "no frame set in warm-up\n" + rig.log());
    }
    for (auto _ : state) {
      const auto start = Clock::now();
      while (seconds_since(start) < kSeconds) {
        std::optional<orvex::roziraz::FrameSet> set = client.readFrameSet(10000);
        if (!set) break;
        const uint64_t arrival_ns = rig.board_now_ns();
        // The span runs from the first set's arrival to the last one's; the
        // first set's own bytes came before it and are not counted.
        last_at = Clock::now();
        last_carrier = set->carrier_frame;
        last_trigger_ns = set->trigger_time_ns;
        last_id = set->frame_id;
        if (sets++ == 0) {
          first_id = last_id + 1;
          first_at = last_at;
          first_carrier = last_carrier;
          first_trigger_ns = last_trigger_ns;
          cpu_first_ns = rig.agent_cpu_ns();
          log_first = rig.full_log().size();
          continue;
        }
        latency_ms.push_back((static_cast<double>(arrival_ns) -
                              static_cast<double>(set->trigger_time_ns)) /
                             1e6);
        wire_bytes += kHeader + 84;  // VIDEO_META
        for (const auto &img : set->images) {
          if (!img.data) continue;
          cameras++;
          image_bytes += img.size;
          const uint64_t chunks = (img.size + kRaw8Chunk - 1) / kRaw8Chunk;
          wire_bytes += img.size + chunks * (kHeader + kChunkHeader);
        }
      }
    }
    cpu_last_ns = rig.agent_cpu_ns();
    log_last = rig.full_log().size();
    client.command(FrameType::VIDEO_STOP, {}, 15000);
  } catch (const std::exception &e) {
    return skip(state, std::string("client: ") + e.what() + "\n" + rig.log());
  }
  // Rates are taken over the longer of the arrival span and the span of the
  // sets' trigger times, so that a backlog drained at the start (sets
  // arriving faster than they were triggered) is not counted as speed.
  const double trigger_span =
      last_trigger_ns > first_trigger_ns ? (last_trigger_ns - first_trigger_ns) / 1e9 : 0;
  const double elapsed =
      std::max(std::chrono::duration<double>(last_at - first_at).count(), trigger_span);
  if (sets < 2 || elapsed <= 0) return skip(state, "too few frame sets measured\n" + rig.log());
  const double limit = wire_limit(kHeader + kChunkHeader + kRaw8Chunk, 1, 1.0);
  const double sets_per_s = (sets - 1) / elapsed;
  const double bytes_per_s = wire_bytes / elapsed;
  state.counters["trigger_fps"] = trigger_fps;
  // The trigger as the sets' metadata shows it (carrier frames over trigger
  // time), in case the simulated carrier falls behind its nominal rate.
  state.counters["trigger_fps_seen"] =
      trigger_span > 0 ? (last_carrier - first_carrier) / trigger_span : 0;
  state.counters["sets_per_s"] = sets_per_s;
  state.counters["sets_ratio"] = sets_per_s / trigger_fps;
  // Sets delivered per carrier frame of the measured span (1: none skipped).
  state.counters["carrier_frames_delivered"] =
      last_carrier > first_carrier ? static_cast<double>(sets - 1) / (last_carrier - first_carrier)
                                   : 0;
  state.counters["images_per_set"] = static_cast<double>(cameras) / (sets - 1);
  // Trigger to host. The trigger times are this machine's monotonic clock
  // (the simulated carrier's); a clock of their own would show here as
  // latencies below zero or of minutes.
  state.counters["latency_p50_ms"] = percentile(latency_ms, 0.50);
  state.counters["latency_p99_ms"] = percentile(latency_ms, 0.99);
  state.counters["latency_max_ms"] = percentile(latency_ms, 1.0);
  // CPU per frame set: the agent's processes over the measured span (the
  // sets after the first), and the stand-ins' part of it.
  if (cpu_last_ns > cpu_first_ns) {
    const std::string log = rig.full_log();
    const double standin_us =
        static_cast<double>(standin_cpu_us(log, log_last, "soft_isp") -
                            standin_cpu_us(log, log_first, "soft_isp") +
                            standin_cpu_us(log, log_last, "mjpeg") -
                            standin_cpu_us(log, log_first, "mjpeg"));
    const double isp_us = static_cast<double>(standin_cpu_us(log, log_last, "soft_isp") -
                                              standin_cpu_us(log, log_first, "soft_isp"));
    const double agent_ms = (cpu_last_ns - cpu_first_ns) / 1e6 / static_cast<double>(sets - 1);
    const double standin_ms = standin_us / 1e3 / static_cast<double>(sets - 1);
    state.counters["agent_cpu_ms_per_set"] = agent_ms;
    state.counters["standin_cpu_ms_per_set"] = standin_ms;
    state.counters["standin_isp_cpu_ms_per_set"] = isp_us / 1e3 / static_cast<double>(sets - 1);
    state.counters["agent_own_cpu_ms_per_set"] = agent_ms - standin_ms;
    state.counters["standin_cpu_share"] = agent_ms > 0 ? standin_ms / agent_ms : 0;
  }
  state.counters["image_bytes_per_s"] = image_bytes / elapsed;
  state.counters["wire_bytes_per_s"] = bytes_per_s;
  state.counters["wire_limit_bytes_per_s"] = limit;
  state.counters["wire_ratio"] = limit > 0 ? bytes_per_s / limit : 0;
  // The write steps alone: what delivery could carry if the ISP path made
  // sets without limit.
  const StepCost cost = step_cost(rig.full_log(), "orvex-agent: timing frame_set ", first_id,
                                  last_id, parse_raw8_timing);
  if (cost.steps != 0 && cost.write_us > 0) {
    const double send_bytes_per_s = cost.bytes / (cost.write_us / 1e6);
    state.counters["write_us_per_set"] = cost.write_us;
    state.counters["write_capacity_sets_per_s"] = 1e6 / cost.write_us;
    state.counters["write_bytes_per_s"] = send_bytes_per_s;
    state.counters["write_wire_ratio"] = limit > 0 ? send_bytes_per_s / limit : 0;
  }
}

// R7I thumbnail items (mode 15) from the raw queue, reassembled from their
// profile chunks and acknowledged one by one, for `kSeconds` after the first
// four items.
void BM_R7iThumbnails(benchmark::State &state) {
  constexpr double kSeconds = 12.0;
  const std::string why = orvex::test::pocl_unusable();
  if (!why.empty()) return skip(state, "pocl unusable: " + why);
  const auto trigger_mfps = static_cast<unsigned>(state.range(0));
  const double trigger_fps =
      (trigger_mfps != 0 ? trigger_mfps : orvex::sim::sim_product_profiles("R7I")[0].rate_mfps) /
      1000.0;
  Rig rig;
  std::string error;
  if (!rig.start("2", "R7I", trigger_mfps, &error)) return skip(state, error);
  uint64_t items = 0, item_bytes = 0, wire_bytes = 0, overruns = 0, errors = 0;
  uint64_t refused_stops = 0;
  std::string refused_stop;
  uint32_t first_id = 0, last_id = 0;
  std::string first_error;
  uint64_t first_capture_us = 0, last_capture_us = 0, wire_bytes_at_last = 0;
  std::map<uint64_t, unsigned> per_trigger;  // capture time -> items of that trigger
  Clock::time_point start{}, last_at{};
  try {
    ClientOptions o = options();
    o.queue_stream_frames = true;   // profile chunks reach the host only raw
    o.raw_queue_bytes = 268435456;  // room for items carrying their original RAW
    o.raw_queue_frames = 65536;
    Client client = Client::open(o);
    client.hello();
    const Frame f = client.command(FrameType::VIDEO_START, video_start(1, 15), 60000);
    if (f.type != FrameType::VIDEO_STATUS)
      return skip(state, "VIDEO_START: " + outcome(f) + "\n" + rig.log());
    // A lane that lost carrier chunks while the machine was busy ends the
    // streams (strict delivery); before the measurement starts, video is
    // started again, at most twice.
    int restarts = 0;
    bool measuring = false;
    uint64_t warm_items = 0;
    const auto give_up = Clock::now() + std::chrono::seconds(120);
    std::map<uint32_t, size_t> partial;  // item id -> bytes so far
    for (auto _ : state) {
      while (Clock::now() < give_up) {
        if (measuring && seconds_since(start) >= kSeconds) break;
        Frame e;
        try {
          e = client.readFrame(1000);
        } catch (const orvex::roziraz::Error &) {
          continue;  // a quiet second
        }
        if (e.type == FrameType::ERROR) {
          const uint16_t code = e.payload.size() >= 2 ? load16(e.payload.data()) : 0;
          if (code >= 29216 && code <= 29219) {
            overruns++;
          } else {
            errors++;
          }
          if (first_error.empty()) first_error = outcome(e);
          if (code < 29232) continue;
          // The agent stops the streams.
          if (measuring || restarts == 2) break;
          restarts++;
          partial.clear();
          warm_items = 0;
          // After a lane fault the agent has stopped the streams itself and
          // may refuse the stop (ERROR 14, not streaming): reported, and the
          // restart goes on.
          try {
            client.command(FrameType::VIDEO_STOP, {}, 30000);
          } catch (const orvex::roziraz::Error &stop_error) {
            refused_stops++;
            if (refused_stop.empty()) refused_stop = stop_error.what();
          }
          // The profile path starts again once the stop has powered the
          // pipeline down (ORVEX_ISP_IDLE_TIMEOUT_MS 0 below).
          bool started = false;
          const auto until = Clock::now() + std::chrono::seconds(20);
          while (!started && Clock::now() < until) {
            try {
              started = client.command(FrameType::VIDEO_START, video_start(1, 15), 60000).type ==
                        FrameType::VIDEO_STATUS;
            } catch (const orvex::roziraz::Error &) {
              std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
          }
          if (!started) break;
          continue;
        }
        if (e.type != FrameType::VIDEO_CHUNK || e.payload.size() < kChunkHeader) continue;
        const uint8_t *p = e.payload.data();
        const uint32_t id = load32(p + 12);
        size_t &got = partial[id];
        got += e.payload.size() - kChunkHeader;
        if (measuring) wire_bytes += kHeader + e.payload.size();
        if ((load16(p + 2) & 2) == 0) continue;
        const size_t item_size = got;
        partial.erase(id);
        client.sendVideoAck(id);
        const uint64_t capture_us = orvex::le::load64(p + 28);
        if (!measuring) {
          if (++warm_items == 4) {
            measuring = true;
            start = Clock::now();
            first_capture_us = capture_us;
          }
          continue;
        }
        if (items++ == 0) first_id = id;
        last_id = id;
        last_at = Clock::now();
        last_capture_us = capture_us;
        per_trigger[capture_us]++;
        item_bytes += item_size;
        wire_bytes_at_last = wire_bytes;
      }
    }
    try {
      client.command(FrameType::VIDEO_STOP, {}, 30000);
    } catch (const orvex::roziraz::Error &stop_error) {
      refused_stops++;
      if (refused_stop.empty()) refused_stop = stop_error.what();
    }
    state.counters["restarts"] = restarts;
  } catch (const std::exception &e) {
    return skip(state, std::string("client: ") + e.what() + "\n" + rig.log());
  }
  // From the last warm-up item to the last measured one, over the longer of
  // the arrival span and the span of the items' capture times (a backlog
  // drained at the start is not speed).
  const double capture_span =
      last_capture_us > first_capture_us ? (last_capture_us - first_capture_us) / 1e6 : 0;
  const double elapsed =
      std::max(std::chrono::duration<double>(last_at - start).count(), capture_span);
  if (items == 0 || elapsed <= 0) {
    return skip(state, "no item measured (" + first_error + ")\n" + rig.log());
  }
  const double limit = wire_limit(kHeader + kChunkHeader + kProfileChunk, 4, 1.0);
  // Whole frame sets: triggers after the warm-up's whose four items all
  // came, over the capture span up to the last of them.
  uint64_t sets = 0, last_set_us = first_capture_us;
  for (const auto &[capture_us, count] : per_trigger) {
    if (capture_us <= first_capture_us || count < 4) continue;
    sets++;
    last_set_us = std::max(last_set_us, capture_us);
  }
  const double set_span = (last_set_us - first_capture_us) / 1e6;
  const double sets_per_s = set_span > 0 ? sets / set_span : 0;
  const double bytes_per_s = wire_bytes_at_last / elapsed;
  state.counters["trigger_fps"] = trigger_fps;
  state.counters["items_per_s"] = items / elapsed;
  state.counters["sets_per_s"] = sets_per_s;
  state.counters["sets_ratio"] = sets_per_s / trigger_fps;
  state.counters["item_bytes_per_s"] = item_bytes / elapsed;
  state.counters["wire_bytes_per_s"] = bytes_per_s;
  state.counters["wire_limit_bytes_per_s"] = limit;
  state.counters["wire_ratio"] = limit > 0 ? bytes_per_s / limit : 0;
  const StepCost cost = step_cost(rig.full_log(), "orvex-agent: profile OUTPUT ", first_id, last_id,
                                  parse_profile_output);
  if (cost.steps != 0 && cost.write_us > 0) {
    const double send_bytes_per_s = cost.bytes / (cost.write_us / 1e6);
    state.counters["write_us_per_item"] = cost.write_us;
    state.counters["write_capacity_sets_per_s"] = 1e6 / cost.write_us / 4;
    state.counters["write_bytes_per_s"] = send_bytes_per_s;
    state.counters["write_wire_ratio"] = limit > 0 ? send_bytes_per_s / limit : 0;
  }
  state.counters["lane_overruns"] = static_cast<double>(overruns);
  state.counters["other_errors"] = static_cast<double>(errors);
  state.counters["refused_stops"] = static_cast<double>(refused_stops);
  std::string label;
  if (!first_error.empty()) label = "first ERROR " + first_error;
  if (!refused_stop.empty()) label += (label.empty() ? "" : "; ") + ("VIDEO_STOP refused: " + refused_stop);
  if (!label.empty()) state.SetLabel(label);
}

// Each case is one run of a whole rig; the time is the measured span.
BENCHMARK(BM_V6n2FrameSets)
    ->ArgName("trigger_mfps")
    ->Arg(0)
    ->Arg(60000)
    ->Arg(120000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_R7iThumbnails)
    ->ArgName("trigger_mfps")
    ->Arg(500)
    ->Arg(1000)
    ->Arg(0)
    ->Arg(3000)
    ->Arg(4000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
  // The agent's sockets and state live under a private /run and /var/lib,
  // entered before any thread exists.
  if (!orvex::test::enter_private_run()) {
    std::fprintf(
        stderr,
        "bench_video_delivery: needs root and mount namespaces (a private /run and /var/lib)\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
