#include "support/system_faults.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/private_run.hpp"
#include "support/whole_system.hpp"
#include "web/server/web_server_process.hpp"

namespace orvex::test::system {

namespace fs = std::filesystem;
using nlohmann::json;

std::string FaultOutcome::failure_text() const {
  std::string out;
  for (const std::string &f : failures) out += "  - " + f + "\n";
  return out;
}

namespace {

constexpr int kCaptureMs = 90000;
constexpr int kFrameSets = 10;

std::string seconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
  return text;
}

uint64_t free_bytes(const fs::path &path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// One scenario's rig, worker and bookkeeping.
class Scenario {
 public:
  explicit Scenario(FaultOutcome &out) : out_(out) {}

  void fail(const std::string &text) { out_.failures.push_back(text); }

  bool start() {
    if (!private_run()) {
      out_.skipped = true;
      out_.skip_reason = "needs a private mount namespace for /run and /var/lib (root)";
      return false;
    }
    if (!sys.start()) {
      fail("the whole system did not start: " + sys.error());
      return false;
    }
    return true;
  }

  // A worker that captures; false (failure noted) when it does not.
  bool capture(CaptureWorker &worker, int lidar = 0, uint64_t reserve = 0) {
    if (!worker.start(sys.root(), lidar, reserve)) {
      fail("the capture worker did not start");
      return false;
    }
    if (worker.wait_capturing(kCaptureMs).is_null()) {
      fail("the capture worker did not capture: " + worker.transcript());
      return false;
    }
    return true;
  }

  // A complete recording that verifies: the one every fault must leave alone.
  bool baseline(CaptureWorker &worker, const std::string &name) {
    const json last = worker.record_for(name, kFrameSets);
    const DatasetVerdict v = check_v6n2_dataset(sys.root() / name);
    if (last.is_null() || !v.complete || !v.verified) {
      fail("the recording before the fault is not complete and verified: " + v.text() + "\n" + worker.transcript());
      return false;
    }
    baseline_name_ = name;
    baseline_print_ = dataset_fingerprint(sys.root() / name);
    return true;
  }

  // Starts `name` and waits until it holds some frame sets.
  bool recording(CaptureWorker &worker, const std::string &name, int frame_sets = kFrameSets) {
    const json started = worker.record(name);
    if (started.is_null() || started.value("recording_state", "") != "recording") {
      fail("the recording did not start: " + worker.transcript());
      return false;
    }
    const json running = worker.wait_for([frame_sets](const json &s) {
      return s.contains("recording_counts") && s["recording_counts"].value("frame_sets", 0) >= frame_sets;
    },
                                         30000);
    if (running.is_null()) {
      fail("the recording collected no frame sets: " + worker.transcript());
      return false;
    }
    return true;
  }

  // The checks every fault shares, on the interrupted dataset `name`; its
  // read-back for the fault's own checks.
  DatasetVerdict after(const std::string &name) {
    const DatasetVerdict v = check_v6n2_dataset(sys.root() / name);
    out_.verdict = v.text();
    if (v.complete && !v.verified) fail("a dataset marked complete fails its read-back: " + v.text());
    if (!v.complete && v.manifest && !v.consistent) fail("the interrupted dataset is inconsistent: " + v.text());
    // The writer puts data out before the index rows naming it, and a
    // failed write cuts the indexes back: no row may name missing bytes.
    if (v.torn_tail) fail("an index of the interrupted dataset names bytes not on disk: " + v.text());
    if (!baseline_name_.empty()) {
      if (dataset_fingerprint(sys.root() / baseline_name_) != baseline_print_) {
        fail("the recording made before the fault changed");
      }
      const DatasetVerdict b = check_v6n2_dataset(sys.root() / baseline_name_);
      if (!b.verified) fail("the recording made before the fault no longer verifies: " + b.text());
    }
    if (!sys.server_serves(10000)) {
      fail("the web server does not serve its status");
      return v;
    }
    const auto [status, body] = sys.get("/api/datasets");
    const json list = json::parse(body, nullptr, false);
    if (status != 200 || !list.is_array()) {
      fail("the web server's dataset list: " + std::to_string(status));
      return v;
    }
    bool listed = false;
    for (const json &entry : list) {
      if (entry.value("name", "") != name) continue;
      listed = true;
      const bool said = entry.contains("manifest") && entry["manifest"].value("complete", false);
      if (said && !v.verified) fail("the dataset list calls an unverified dataset complete");
    }
    if (v.exists && !listed) fail("the web server does not list " + name);
    return v;
  }

  // The next capture: a complete recording that verifies, with `worker`
  // (a running one, or started here when it is not running). The recovery
  // time runs from `since` until the worker captures again.
  void next_capture(CaptureWorker &worker, const std::string &name, Clock::time_point since, int lidar = 0) {
    if (!worker.process().running()) {
      if (!worker.start(sys.root(), lidar)) {
        fail("the next capture worker did not start");
        return;
      }
    }
    if (worker.wait_capturing(kCaptureMs).is_null()) {
      fail("the next capture does not run: " + worker.transcript());
      return;
    }
    if (out_.recovery_ms < 0) out_.recovery_ms = ms_since(since);
    const json last = worker.record_for(name, kFrameSets);
    const DatasetVerdict v = check_v6n2_dataset(sys.root() / name);
    if (last.is_null() || !v.complete || !v.verified) {
      fail("the next recording is not complete and verified: " + v.text() + "\n" + worker.transcript());
    }
  }

  // Through the server's routes: a capture, and a complete recording that
  // verifies (kept as the baseline when `keep`); its name, empty on failure.
  std::string http_complete(bool keep) {
    const std::string name = sys.http_record(kFrameSets);
    const json end = name.empty() ? json(nullptr) : sys.http_record_stop();
    const DatasetVerdict v = check_v6n2_dataset(sys.root() / name);
    if (name.empty() || end.is_null() || !v.complete || !v.verified) {
      fail(std::string(keep ? "the recording before the fault" : "the next recording") +
           " is not complete and verified: " + v.text() + " " + sys.error());
      return {};
    }
    if (keep) {
      baseline_name_ = name;
      baseline_print_ = dataset_fingerprint(sys.root() / name);
    }
    return name;
  }

  // After the agent's restart the running server follows the new agent by
  // itself (the one it was bound to is gone): it confirms the product again
  // and the next capture through it runs, without restarting the server.
  void http_after_agent_restart(Clock::time_point since) {
    const json ready =
        sys.wait_status([](const json &st) { return st.value("product_ready", false); }, 30000);
    if (ready.is_null()) {
      fail("the running server does not confirm the new agent's product: " + sys.status().dump());
      return;
    }
    out_.happened += "; the running server confirmed the new agent after " + seconds(ms_since(since));
    const size_t failures = out_.failures.size();
    http_next_capture(since);
    out_.happened += out_.failures.size() == failures ? "; POST /api/start to the running server: capturing"
                                                      : "; POST /api/start to the running server refused";
    out_.recovery_note = "agent restart to capturing, server not restarted";
  }

  // The next capture through the server, from `since`.
  void http_next_capture(Clock::time_point since) {
    if (!sys.http_capture()) {
      fail("the next capture does not run: " + sys.error());
      return;
    }
    if (out_.recovery_ms < 0) out_.recovery_ms = ms_since(since);
    http_complete(false);
  }

  WholeSystem sys;

 private:
  FaultOutcome &out_;
  std::string baseline_name_;
  std::map<std::string, std::pair<uint64_t, uint64_t>> baseline_print_;
};

// A worker killed a second or more into its recording: what it recorded
// until shortly before is on disk, readable (whole JPEGs, IMU rows).
void expect_written_prefix(Scenario &s, const DatasetVerdict &v) {
  if (v.images == 0 || v.imu_rows == 0) s.fail("the killed worker's recording left nothing readable: " + v.text());
}

std::string worker_end(CaptureWorker &worker) {
  const json last = worker.last();
  std::string out = "worker ";
  out += last.is_null() ? std::string("silent") : "state " + last.value("state", std::string("?"));
  if (!last.is_null() && !last.value("error", std::string()).empty()) out += " (\"" + last.value("error", "") + "\")";
  if (!last.is_null() && !last.value("recording_error", std::string()).empty()) {
    out += ", recording error \"" + last.value("recording_error", "") + "\"";
  }
  return out;
}

std::string server_state(const json &s) {
  if (s.is_null()) return "no status";
  std::string out = "server says state " + s.value("state", std::string("?"));
  if (!s.value("error", std::string()).empty()) out += " (\"" + s.value("error", "") + "\")";
  out += ", recording_state " + s.value("recording_state", std::string("?"));
  if (!s.value("recording_error", std::string()).empty()) out += " (\"" + s.value("recording_error", "") + "\")";
  return out;
}

bool process_gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// One fault's run: the outcome named `what`, a fresh rig (with the LiDAR
// `lidar` when given), and `body` on it once the whole system runs.
template <class Body>
FaultOutcome scenario(const std::string &what, Body body, const char *lidar = nullptr) {
  FaultOutcome out;
  out.fault = what;
  Scenario s(out);
  if (lidar != nullptr) s.sys.with_lidar(lidar);
  if (s.start()) body(s, out);
  return out;
}

// The process a kill fault ends with SIGKILL.
enum class Victim { worker, server, agent };

// One kill fault's run, for the steps its own table row adds.
struct Kill {
  Scenario &s;
  FaultOutcome &out;
  CaptureWorker worker;     // the capture worker beside the server
  pid_t server_worker = 0;  // the server's own capture worker (through HTTP)
  Clock::time_point fault;
};

// A kill -9 while recording: the capture runs either through the server's
// routes (its worker its child) or in a capture worker started beside it.
// The skeleton: the whole system, a kept recording, a second one running,
// the kill, the row's `notice` (what the survivors did), the server started
// again where it died (then the row's `back`), the shared checks on the
// interrupted dataset, the agent started again where it died, and the next
// capture.
struct KillFault {
  bool http;
  Victim victim;
  const char *what;
  const char *dataset;        // the interrupted dataset beside the server
  const char *recovery_note;  // null: the steps below set it
  void (*notice)(Kill &);
  void (*back)(Kill &);  // after the server's restart; null: nothing more
};

// The victims' own "what happened" and the checks on the survivors.
void notice_server_saw_worker_end(Kill &k) {
  const json seen = k.s.sys.wait_status([](const json &st) { return st.value("worker_running", true) == false; }, 20000);
  k.out.happened = server_state(seen) + " after " + seconds(ms_since(k.fault));
  if (seen.is_null()) k.s.fail("the server does not notice the dead worker");
}

void notice_orphan_ends(Kill &k) {
  // The orphaned worker learns of it from its command pipe's end.
  while (!process_gone(k.server_worker) && ms_since(k.fault) < 30000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool gone = process_gone(k.server_worker);
  k.out.happened = gone ? "orphaned worker ended by itself after " + seconds(ms_since(k.fault))
                        : std::string("orphaned worker STILL RUNNING after 30 s");
  if (!gone) {
    k.s.fail("the orphaned capture worker does not end");
    ::kill(k.server_worker, SIGKILL);
  }
}

void back_restarted_server_state(Kill &k) { k.out.happened += "; restarted server: " + server_state(k.s.sys.status()); }

void notice_server_worker_ends_without_agent(Kill &k) {
  const json seen = k.s.sys.wait_status([](const json &st) { return st.value("worker_running", true) == false; }, 30000);
  k.out.happened = server_state(seen) + " after " + seconds(ms_since(k.fault));
  if (seen.is_null()) k.s.fail("the server's worker does not end without its agent: " + k.s.sys.status().dump());
}

void notice_agent_survives_worker(Kill &k) {
  k.out.happened = "worker died; the agent kept running (" +
                   std::string(k.s.sys.rig().agent().running() ? "alive" : "DEAD") + ")";
  if (!k.s.sys.rig().agent().running()) k.s.fail("the agent died with the worker");
}

void notice_recording_goes_on(Kill &k) {
  // The recording goes on without the server.
  const json going = k.worker.wait_for([](const json &j) { return j.contains("recording_counts") &&
                                                                  j["recording_counts"].value("frame_sets", 0) >= 20; },
                                       30000);
  if (going.is_null()) k.s.fail("the recording stopped with the web server: " + k.worker.transcript());
}

void back_server_serves_recording_ends(Kill &k) {
  const double back = ms_since(k.fault);
  if (!k.s.sys.server_serves(10000)) k.s.fail("the restarted web server does not serve");
  k.out.recovery_ms = back;
  k.out.recovery_note = "server restart to first 200 /api/status";
  k.worker.stop_recording();
  k.out.happened = "recording went on; server restarted, new login; " + worker_end(k.worker);
}

void notice_worker_sees_agent_lost(Kill &k) {
  const json end = k.worker.wait_for([](const json &j) { return j["state"] == "error" || j["state"] == "idle"; }, 30000);
  const int code = k.worker.process().wait(15000);
  k.out.happened = worker_end(k.worker) + ", exit " + std::to_string(code);
  if (end.is_null()) k.s.fail("the worker did not notice the lost agent: " + k.worker.transcript());
}

const KillFault kHttpKillWorker{true, Victim::worker,
                                "kill -9 of the server's capture worker while recording (HTTP)", nullptr,
                                "POST /api/start to capturing", notice_server_saw_worker_end, nullptr};
const KillFault kHttpKillServer{true, Victim::server, "kill -9 of the web server while its worker records (HTTP)",
                                nullptr, "kill to capturing under the restarted server", notice_orphan_ends,
                                back_restarted_server_state};
const KillFault kHttpKillAgent{true, Victim::agent, "kill -9 of the agent while the server's worker records (HTTP)",
                               nullptr, nullptr, notice_server_worker_ends_without_agent, nullptr};
const KillFault kKillWorker{false, Victim::worker, "kill -9 capture worker while recording", "capture-killed",
                            "new worker to capturing", notice_agent_survives_worker, nullptr};
const KillFault kKillServer{false, Victim::server, "kill -9 web server while recording", "capture-server", nullptr,
                            notice_recording_goes_on, back_server_serves_recording_ends};
const KillFault kKillAgent{false, Victim::agent, "kill -9 agent while recording", "capture-agent",
                           "agent restart and new worker to capturing", notice_worker_sees_agent_lost, nullptr};

// Through the server's routes: a capture and a kept recording that verifies.
bool http_baseline(Scenario &s) {
  if (!s.sys.http_capture()) {
    s.fail(s.sys.error());
    return false;
  }
  return !s.http_complete(true).empty();
}

// Beside the server: a capture, a kept recording, and `name` recording.
bool worker_baseline(Scenario &s, CaptureWorker &worker, const std::string &name) {
  return s.capture(worker) && s.baseline(worker, "capture-before") && s.recording(worker, name);
}

FaultOutcome run_kill(const KillFault &f) {
  return scenario(f.what, [&f](Scenario &s, FaultOutcome &out) {
    Kill k{s, out, {}, 0, {}};
    std::string name;
    if (f.http) {
      if (!http_baseline(s)) return;
      name = s.sys.http_record(kFrameSets);
      if (f.victim == Victim::agent) {
        if (name.empty()) return s.fail("no recording: " + s.sys.error());
      } else {
        k.server_worker = s.sys.server_worker();
        if (name.empty() || k.server_worker == 0) return s.fail("no recording or no worker: " + s.sys.error());
      }
    } else {
      name = f.dataset;
      if (!worker_baseline(s, k.worker, name)) return;
    }
    switch (f.victim) {
      case Victim::worker:
        if (f.http) ::kill(k.server_worker, SIGKILL);
        else k.worker.process().stop(SIGKILL, 10000);
        break;
      case Victim::server: s.sys.server().process().stop(SIGKILL, 10000); break;
      case Victim::agent: s.sys.rig().agent().stop(SIGKILL, 10000); break;
    }
    k.fault = Clock::now();
    f.notice(k);
    if (f.victim == Victim::server) {
      if (!s.sys.restart_server()) return s.fail(s.sys.error());
      if (f.back != nullptr) f.back(k);
    }
    const DatasetVerdict v = s.after(name);
    if (f.victim == Victim::worker) expect_written_prefix(s, v);
    if (f.victim == Victim::agent) {
      if (!s.sys.restart_agent(SIGKILL)) return s.fail(s.sys.error());
      out.happened += "; agent started again";
    }
    if (f.http && f.victim == Victim::agent) {
      s.http_after_agent_restart(k.fault);
    } else if (f.http) {
      s.http_next_capture(k.fault);
    } else if (f.victim == Victim::server) {
      s.next_capture(k.worker, "capture-after", k.fault);
    } else {
      CaptureWorker next;
      s.next_capture(next, "capture-after", k.fault);
    }
    if (f.recovery_note != nullptr) out.recovery_note = f.recovery_note;
  });
}

FaultOutcome fault_disk_full(bool reserve) {
  return scenario(reserve ? "recordings file system reaches the worker's reserve" : "recordings file system full (ENOSPC)",
                  [reserve](Scenario &s, FaultOutcome &out) {
    // A tmpfs of 256 MiB on the recordings root, in this process's private
    // mount namespace (the server and the worker are its children and see it).
    const fs::path root = s.sys.root();
    if (::mount("orvex-soak", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=0755") != 0) {
      out.skipped = true;
      out.skip_reason = "cannot mount a size-limited tmpfs on the recordings root";
      return;
    }
    struct Unmount {
      fs::path path;
      ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{root};
    // The worker starts a recording with the reserve + 64 MiB free; with a
    // reserve of 40 MiB and 120 MiB left it stops itself after about 80 MiB.
    const uint64_t reserve_bytes = reserve ? (40ull << 20) : 0;
    CaptureWorker worker;
    if (!s.capture(worker, 0, reserve_bytes) || !s.baseline(worker, "capture-before")) return;
    // Fill the rest but what the recording under test gets.
    const uint64_t leave = (reserve ? 120ull : 70ull) << 20;
    const uint64_t have = free_bytes(root);
    if (have > leave) {
      const fs::path filler = root / "filler";
      FILE *f = std::fopen(filler.c_str(), "wb");
      std::vector<char> block(1 << 20, 0x5a);
      for (uint64_t n = 0; f != nullptr && n < (have - leave) >> 20; ++n) std::fwrite(block.data(), 1, block.size(), f);
      if (f != nullptr) std::fclose(f);
    }
    if (!s.recording(worker, "capture-full", 2)) return;
    const auto begun = Clock::now();
    const json end = worker.wait_for([](const json &j) {
      const std::string state = j.value("recording_state", "");
      return state == "idle" || state == "error";
    },
                                     120000);
    const auto fault = Clock::now();
    if (end.is_null()) {
      s.fail("the recording did not end as the file system filled: " + worker.transcript());
      worker.stop_recording();
    }
    out.happened = "recording ended after " + seconds(ms_since(begun) - ms_since(fault)) + " of filling; " +
                   worker_end(worker) + "; capture " + (worker.process().running() ? "goes on" : "ENDED");
    {
      char text[64];
      std::snprintf(text, sizeof text, "; %.1f MiB free", static_cast<double>(free_bytes(root)) / 1048576.0);
      out.happened += text;
    }
    const DatasetVerdict full = s.after("capture-full");
    // The dataset's last manifest is its end, not the one it was recording
    // under: it says the dataset is incomplete and why.
    if (!full.manifest || full.complete || full.message.empty() || full.message == "recording") {
      s.fail("the dataset that filled the disk keeps no final manifest: " + full.text());
    }
    if (full.images == 0 || full.imu_rows == 0) s.fail("the dataset that filled the disk holds nothing: " + full.text());
    // Space comes back: the filler goes (the recordings stay); the same worker
    // records again.
    std::error_code ec;
    fs::remove(root / "filler", ec);
    s.next_capture(worker, "capture-after", fault);
    out.recovery_note = "space freed to the same worker capturing";
  });
}

FaultOutcome fault_board_unplugged(int seconds_off) {
  return scenario("simulated board unplugged " + std::to_string(seconds_off) + " s during a recording",
                  [seconds_off](Scenario &s, FaultOutcome &out) {
    CaptureWorker worker;
    if (!worker_baseline(s, worker, "capture-unplugged")) return;
    s.sys.board_command("silence on");
    const json during = worker.drain(seconds_off * 1000);
    s.sys.board_command("silence off");
    const auto fault = Clock::now();
    // Back: the streams resume (or the worker gives up); the recording then
    // runs two seconds more before it is stopped, so that it spans the hole.
    const uint64_t sets = during.is_null() ? 0 : during.value("frame_sets", uint64_t{0});
    const uint64_t imu = during.is_null() ? 0 : during.value("imu0", uint64_t{0});
    const json resumed = worker.wait_for([sets, imu](const json &j) {
      return j["state"] == "error" || (j.value("frame_sets", uint64_t{0}) > sets + 5 && j.value("imu0", uint64_t{0}) > imu + 100);
    },
                                         30000);
    const double resume_ms = ms_since(fault);
    worker.drain(2000);
    if (worker.process().running()) worker.stop_recording();
    out.happened = "while unplugged: \"" +
                   (during.is_null() ? std::string("no status") : during.value("warning", std::string())) +
                   "\"; streams " + (resumed.is_null() ? std::string("did NOT resume") : "resumed after " + seconds(resume_ms)) +
                   "; after: " + worker_end(worker);
    s.after("capture-unplugged");
    s.next_capture(worker, "capture-after", fault);
    out.recovery_note = "board back to the next capture running";
  });
}

FaultOutcome fault_lidar_silent(int seconds_off) {
  return scenario("XT32 falls silent (end0 link down " + std::to_string(seconds_off) + " s) during a recording",
                  [seconds_off](Scenario &s, FaultOutcome &out) {
    CaptureWorker worker;
    if (!s.capture(worker, 3)) return;
    const json lidar = worker.wait_for([](const json &j) { return j.value("lidar_batches", 0) > 0; }, 60000);
    if (lidar.is_null()) return s.fail("the XT32's points never reached the worker: " + worker.transcript());
    if (!s.baseline(worker, "capture-before") || !s.recording(worker, "capture-lidar")) return;
    const std::string ns = "/proc/" + std::to_string(s.sys.rig().agent().pid()) + "/ns/net";
    const std::string down = "nsenter --net=" + ns + " ip link set end0 down";
    if (std::system(down.c_str()) != 0) s.fail("cannot take end0 down");
    const json during = worker.drain(seconds_off * 1000);
    const std::string up = "nsenter --net=" + ns + " ip link set end0 up";
    if (std::system(up.c_str()) != 0) s.fail("cannot bring end0 up");
    const auto fault = Clock::now();
    const uint64_t before = worker.last().value("lidar_batches", uint64_t{0});
    const json again = worker.wait_for([before](const json &j) { return j.value("lidar_batches", uint64_t{0}) > before; },
                                       30000);
    if (worker.process().running()) worker.stop_recording();
    out.happened = "while silent: \"" +
                   (during.is_null() ? std::string() : during.value("warning", std::string())) + "\"; points " +
                   (again.is_null() ? "did NOT come back" : "came back after " + seconds(ms_since(fault))) + "; " +
                   worker_end(worker);
    s.after("capture-lidar");
    s.next_capture(worker, "capture-after", fault, 3);
    out.recovery_note = "link up to the next capture running";
  }, "xt32");
}

FaultOutcome fault_agent_restart() {
  return scenario("agent restarted while the web server runs", [](Scenario &s, FaultOutcome &out) {
    if (!http_baseline(s)) return;
    s.sys.post("/api/stop");
    if (s.sys.wait_status([](const json &st) { return st.value("worker_running", true) == false; }, 40000).is_null()) {
      s.fail("the capture does not stop");
    }
    if (!s.sys.restart_agent(SIGTERM)) return s.fail(s.sys.error());
    const auto fault = Clock::now();
    // The server's own view of the device comes back without its restart:
    // its status, and a worker call to the new agent.
    double time_ms = -1;
    int time_status = 0;
    std::string time_reply;
    while (ms_since(fault) < 30000) {
      const auto [st, body] = s.sys.get("/api/time");
      time_status = st;
      time_reply = body;
      if (st == 200) {
        time_ms = ms_since(fault);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    out.happened = "server kept running; /api/time " + std::to_string(time_status) +
                   (time_ms >= 0 ? " after " + seconds(time_ms) : std::string());
    if (time_ms < 0) s.fail("the web server's time read fails after the agent's restart: " + time_reply);
    s.after("capture-none");
    out.verdict = "no recording ran across the restart; the one before still verifies";
    s.http_after_agent_restart(fault);
  });
}

// Every fault, in the order the soak runs them; the e2e cases pick theirs
// by key.
struct FaultEntry {
  const char *key;
  std::function<FaultOutcome()> run;
};

const std::vector<FaultEntry> &fault_table() {
  static const std::vector<FaultEntry> all = {
      {"http-worker", [] { return run_kill(kHttpKillWorker); }},
      {"http-server", [] { return run_kill(kHttpKillServer); }},
      {"http-agent", [] { return run_kill(kHttpKillAgent); }},
      {"worker", [] { return run_kill(kKillWorker); }},
      {"server", [] { return run_kill(kKillServer); }},
      {"agent", [] { return run_kill(kKillAgent); }},
      {"enospc", [] { return fault_disk_full(false); }},
      {"reserve", [] { return fault_disk_full(true); }},
      {"board", [] { return fault_board_unplugged(5); }},
      {"lidar", [] { return fault_lidar_silent(12); }},
      {"restart", [] { return fault_agent_restart(); }},
  };
  return all;
}

}  // namespace

std::vector<std::string> fault_keys() {
  std::vector<std::string> keys;
  for (const FaultEntry &e : fault_table()) keys.emplace_back(e.key);
  return keys;
}

FaultOutcome run_fault(const std::string &key) {
  for (const FaultEntry &e : fault_table()) {
    if (key == e.key) return e.run();
  }
  FaultOutcome out;
  out.fault = key;
  out.failures.push_back("no fault named \"" + key + "\"");
  return out;
}

}  // namespace orvex::test::system
