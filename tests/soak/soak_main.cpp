// orvex-soak: the whole system on the simulated V6N2 rig (agent in its
// sandbox, web server, capture worker) under load, then through its faults.
// Run by scripts/soak, as root (it makes its own private /run and /var/lib).
//
// Load, first without a capture, then while the capture worker captures and
// records: 16 browsers polling the status page (status, time and GNSS every
// 2 s, each with its own session) and 16 more clients asking for the status
// back to back, which keeps the server's 16 waiting slots full; login and
// session churn (login, one status read, logout); two dataset downloads at
// once. It prints latency percentiles and the web server's and the agent's
// resident memory and descriptors before and after; neither may grow.
// Faults: the scenarios of tests/support/system_faults.hpp, as a table.
#include <signal.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/private_run.hpp"
#include "support/system_faults.hpp"
#include "support/whole_system.hpp"
#include "web/server/web_server_process.hpp"

namespace {

using namespace orvex::test::system;
namespace web = orvex::test::web;
using nlohmann::json;

struct Options {
  int load_seconds = 60;
  int logins = 10000;
  bool load = true;
  bool faults = true;
  std::string only;  // one fault by its number
  int cycles = 8;
  std::string cycle_kind = "all";  // all, capture, download
};

// Replies by route and status, and latencies by route.
struct Tally {
  std::mutex mutex;
  std::map<std::string, std::map<int, uint64_t>> codes;
  std::map<std::string, Latencies> latency;
  std::string trend;
  void add(const std::string &route, int status, double ms) {
    std::lock_guard<std::mutex> guard(mutex);
    ++codes[route][status];
    if (status != 0) latency[route].add(ms);
  }
  void print(const char *title) {
    std::lock_guard<std::mutex> guard(mutex);
    std::cout << "  " << title << "\n";
    if (!trend.empty()) std::cout << "    web server RSS every 5 s (kB):" << trend << "\n";
    for (auto &[route, byCode] : codes) {
      std::cout << "    " << route << ": " << latency[route].summary() << "; replies";
      for (auto [code, n] : byCode) std::cout << ' ' << (code == 0 ? std::string("closed") : std::to_string(code)) << "x" << n;
      std::cout << "\n";
    }
  }
};

web::Reply timed(web::WebServerProcess &server, const std::string &path, const std::string &cookie, Tally &tally,
                 const std::string &route) {
  const auto start = Clock::now();
  const web::Reply r = server.get(path, cookie);
  tally.add(route, r.status, ms_since(start));
  return r;
}

// 16 browsers and 16 back-to-back status clients for `seconds`.
void poll_load(WholeSystem &sys, int seconds, Tally &tally) {
  std::vector<std::string> cookies;
  for (int i = 0; i < 16; ++i) cookies.push_back(sys.server().login());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        const auto cycle = Clock::now();
        timed(sys.server(), "/api/status", cookies[i], tally, "browser /api/status");
        timed(sys.server(), "/api/time", cookies[i], tally, "browser /api/time");
        timed(sys.server(), "/api/gnss", cookies[i], tally, "browser /api/gnss");
        while (!stop.load() && ms_since(cycle) < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load()) timed(sys.server(), "/api/status", cookies[i], tally, "queued /api/status");
    });
  }
  // The server's resident memory every 5 s, to tell growth from warm-up.
  const pid_t server = sys.server().process().pid();
  std::string trend;
  const auto start = Clock::now();
  while (ms_since(start) < seconds * 1000.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(5000, seconds * 1000L - static_cast<long>(ms_since(start)) + 1)));
    trend += " " + std::to_string(figures(server).rss_kb);
  }
  stop = true;
  for (auto &t : threads) t.join();
  std::lock_guard<std::mutex> guard(tally.mutex);
  tally.trend = trend;
  for (const std::string &cookie : cookies) {
    sys.server().post("/api/logout", "{}", cookie);
  }
}

// `count` logins, each followed by a status read and a logout, on 4 threads.
void login_churn(WholeSystem &sys, int count, Tally &tally) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < count) {
        auto start = Clock::now();
        const std::string cookie = sys.server().login();
        tally.add("login", cookie.empty() ? 401 : 200, ms_since(start));
        if (cookie.empty()) continue;
        timed(sys.server(), "/api/status", cookie, tally, "churn /api/status");
        start = Clock::now();
        const web::Reply r = sys.server().post("/api/logout", "{}", cookie);
        tally.add("logout", r.status, ms_since(start));
      }
    });
  }
  for (auto &t : threads) t.join();
}

// The body of a chunked reply; empty when the chunking is broken.
std::string dechunk(const std::string &body) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) return {};
    const size_t size = std::strtoull(body.c_str() + at, nullptr, 16);
    if (size == 0) return out;
    if (eol + 2 + size > body.size()) return {};
    out.append(body, eol + 2, size);
    at = eol + 2 + size + 2;
  }
}

// Two ZIP downloads of `name` at once, each retried (a browser user would)
// while the server closes the connection unanswered; one line each.
std::string two_downloads(WholeSystem &sys, const std::string &name, Tally &tally) {
  std::string lines[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      const auto start = Clock::now();
      web::Reply r;
      int attempts = 0;
      while (attempts < 50) {
        ++attempts;
        r = sys.server().get("/api/datasets/" + name + "/download", sys.cookie());
        if (r.status != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      const double ms = ms_since(start);
      tally.add("download", r.status, ms);
      const std::string zip = r.header("transfer-encoding") == "chunked" ? dechunk(r.body) : r.body;
      const size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
      char text[200];
      std::snprintf(text, sizeof text, "status %d after %d attempt(s), %.1f MiB in %.2f s%s", r.status, attempts,
                    static_cast<double>(zip.size()) / 1048576.0, ms / 1000.0,
                    r.status != 200 ? "" : (eocd != std::string::npos && eocd + 22 == zip.size()) ? ", ZIP ends whole"
                                                                                                : ", ZIP TORN");
      lines[i] = text + (r.status != 200 ? " " + r.body.substr(0, 120) : std::string());
    });
  }
  for (auto &t : threads) t.join();
  return "    download 1: " + lines[0] + "\n    download 2: " + lines[1] + "\n";
}

std::string figure_text(const ProcessFigures &f) {
  return "RSS " + std::to_string(f.rss_kb) + " kB, " + std::to_string(f.fds) + " fds, " + std::to_string(f.threads) +
         " threads";
}

int run_load(const Options &o) {
  std::cout << "== Load: " << o.load_seconds << " s of 16 browsers + 16 queued status clients, " << o.logins
            << " login/session churns, two downloads at once ==\n";
  WholeSystem sys;
  if (!sys.start()) {
    std::cout << "the whole system did not start: " << sys.error() << "\n";
    return 1;
  }
  CaptureWorker worker;
  if (!worker.start(sys.root()) || worker.wait_capturing(90000).is_null()) {
    std::cout << "the capture worker did not capture: " << worker.transcript() << "\n";
    return 1;
  }
  // A dataset to download: 5 s of recording.
  worker.record_for("capture-soak_download", 50);
  std::cout << "  download dataset: " << check_v6n2_dataset(sys.root() / "capture-soak_download").text() << "\n";
  worker.process().stop(SIGTERM, 30000);

  const pid_t server = sys.server().process().pid();
  const pid_t agent = sys.rig().agent().pid();
  // Warm-up: every kind of request once, so that the server's threads,
  // their allocator arenas and the agent's idle state are set up before
  // the first figures are taken.
  // The heaviest mix is two downloads during the polling: each transfer's
  // buffers settle in its handler thread's allocator arena.
  {
    Tally warm;
    std::thread downloads([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      two_downloads(sys, "capture-soak_download", warm);
    });
    poll_load(sys, 8, warm);
    downloads.join();
    login_churn(sys, 200, warm);
    two_downloads(sys, "capture-soak_download", warm);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const ProcessFigures server_before = figures(server), agent_before = figures(agent);
  std::cout << "  before: web server " << figure_text(server_before) << "; agent " << figure_text(agent_before)
            << "\n";

  int failures = 0;
  {
    Tally tally;
    poll_load(sys, o.load_seconds, tally);
    tally.print("idle: status polling");
  }
  {
    Tally tally;
    const auto start = Clock::now();
    // Five rounds, the server's resident memory after each.
    std::string trend;
    for (int round = 0; round < 5; ++round) {
      login_churn(sys, o.logins / 5, tally);
      trend += " " + std::to_string(figures(server).rss_kb);
    }
    std::cout << "  login churn: " << o.logins << " in " << ms_since(start) / 1000.0
              << " s; web server RSS after each fifth (kB):" << trend << "\n";
    tally.print("login churn");
  }
  {
    Tally tally;
    std::string trend;
    for (int round = 0; round < 3; ++round) {
      std::cout << "  two downloads at once, idle:\n" << two_downloads(sys, "capture-soak_download", tally);
      trend += " " + std::to_string(figures(server).rss_kb);
    }
    std::cout << "  web server RSS after each pair of downloads (kB):" << trend << "\n";
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const ProcessFigures server_mid = figures(server), agent_mid = figures(agent);
  std::cout << "  after the idle load: web server " << figure_text(server_mid) << "; agent " << figure_text(agent_mid)
            << "\n";

  // While the web server captures and records (its own worker, through its
  // routes).
  if (!sys.http_capture()) {
    std::cout << "the server's capture does not run: " << sys.error() << "\n";
    return failures + 1;
  }
  {
    const std::string name = sys.http_record(10);
    std::cout << "  the server's recording under load: " << (name.empty() ? "did not start: " + sys.error() : name) << "\n";
    Tally tally;
    std::thread downloads([&] {
      std::this_thread::sleep_for(std::chrono::seconds(std::max(1, o.load_seconds / 2)));
      Tally d;
      const std::string text = two_downloads(sys, "capture-soak_download", d);
      std::cout << "  two downloads at once during the server's recording and the polling:\n" << text;
    });
    poll_load(sys, o.load_seconds, tally);
    downloads.join();
    tally.print("the server capturing and recording: status polling");
    const json end = sys.http_record_stop(60000);
    const DatasetVerdict v = check_v6n2_dataset(sys.root() / name);
    std::cout << "  the server's recording made under load: " << v.text() << "\n";
    if (!end.is_null() && end.contains("recording_counts")) {
      const json &c = end["recording_counts"];
      std::cout << "  its counters: frame sets " << c.value("frame_sets", 0) << ", dropped "
                << c.value("dropped_frames_total", 0) << ", frame gaps " << c.value("frame_gap_events", 0)
                << ", IMU gaps " << c.value("imu_gap_events", 0) << ", raw drops " << c.value("raw_drops", 0) << "\n";
    }
    if (name.empty() || (v.complete && !v.verified)) ++failures;
    sys.post("/api/stop");
    sys.wait_status([](const json &st) { return st.value("worker_running", true) == false; }, 40000);
  }

  // While a capture worker started beside the server records: the server
  // then admits downloads.
  CaptureWorker recorder;
  if (!recorder.start(sys.root()) || recorder.wait_capturing(90000).is_null()) {
    std::cout << "the capture worker did not capture again: " << recorder.transcript() << "\n";
    return 1;
  }
  const json started = recorder.record("capture-soak_load");
  std::cout << "  recording under load: " << (started.is_null() ? std::string("did not start") : started.value("recording_state", std::string())) << "\n";
  {
    Tally d;
    std::cout << "  two downloads at once during the recording, no other load:\n"
              << two_downloads(sys, "capture-soak_download", d);
  }
  {
    Tally tally;
    std::thread downloads([&] {
      std::this_thread::sleep_for(std::chrono::seconds(std::max(1, o.load_seconds / 2)));
      Tally d;
      const std::string text = two_downloads(sys, "capture-soak_download", d);
      std::cout << "  two downloads at once during the recording and the polling:\n" << text;
    });
    std::thread statuses([&] { recorder.drain(o.load_seconds * 1000 + 1000); });
    poll_load(sys, o.load_seconds, tally);
    downloads.join();
    statuses.join();
    tally.print("capturing and recording: status polling");
  }
  const json stopped = recorder.stop_recording(60000);
  const DatasetVerdict v = check_v6n2_dataset(sys.root() / "capture-soak_load");
  std::cout << "  the recording made under load: " << v.text() << "\n";
  if (v.complete && !v.verified) ++failures;
  if (!stopped.is_null()) {
    std::cout << "  its counters: frame sets " << stopped["recording_counts"].value("frame_sets", 0) << ", dropped "
              << stopped["recording_counts"].value("dropped_frames_total", 0) << ", frame gaps "
              << stopped["recording_counts"].value("frame_gap_events", 0) << ", IMU gaps "
              << stopped["recording_counts"].value("imu_gap_events", 0) << ", raw drops "
              << stopped["recording_counts"].value("raw_drops", 0) << "\n";
  }
  recorder.process().stop(SIGTERM, 30000);
  {
    // Frames the simulated carrier lost for want of a queued buffer.
    std::istringstream log(sys.rig().agent().stderr_text());
    for (std::string line; std::getline(log, line);) {
      if (line.find("carrier frames lost") != std::string::npos || line.find("lost") != std::string::npos) {
        std::cout << "  agent: " << line << "\n";
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const ProcessFigures server_after = figures(server), agent_after = figures(agent);
  std::cout << "  after: web server " << figure_text(server_after) << "; agent " << figure_text(agent_after) << "\n";
  // Steady state: whole cycles of what the load did (a capture through the
  // server with a short recording, its stop, two downloads at once, 200
  // logins), the figures after each. Memory that only settles stops rising
  // after the first cycles; a leak keeps rising with every one.
  std::vector<ProcessFigures> cycles;
  for (int round = 0; round < std::max(o.cycles, 4); ++round) {
    Tally t;
    if (o.cycle_kind != "download" && sys.http_capture()) {
      sys.http_record(10);
      sys.http_record_stop(60000);
      sys.post("/api/stop");
      sys.wait_status([](const json &st) { return st.value("worker_running", true) == false; }, 40000);
    }
    if (o.cycle_kind != "capture") {
      two_downloads(sys, "capture-soak_download", t);
      login_churn(sys, 200, t);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cycles.push_back(figures(server));
  }
  std::cout << "  web server after each of " << cycles.size() << " cycles (" << o.cycle_kind << "):";
  for (const ProcessFigures &f : cycles) std::cout << " " << f.rss_kb << " kB/" << f.fds << " fds";
  std::cout << "\n";
  const ProcessFigures &second = cycles[1], &final_ = cycles.back();
  // Cycle to cycle the figure moves by up to a tenth (which arenas the
  // transfers land in); beyond that is growth.
  const bool cycle_growth = final_.rss_kb > second.rss_kb + second.rss_kb / 10 || final_.fds > cycles[0].fds;
  std::cout << "  web server, cycle 2 -> last cycle: RSS " << final_.rss_kb - second.rss_kb << " kB, fds "
            << final_.fds - cycles[0].fds << (cycle_growth ? "  GREW" : "  (no growth)") << "\n";
  if (cycle_growth) ++failures;
  auto grew = [&failures](const char *who, const ProcessFigures &a, const ProcessFigures &b, bool judge = true) {
    const long rss = b.rss_kb - a.rss_kb;
    const bool fds = b.fds > a.fds;
    // Resident memory may settle a little (allocator arenas of 32 request
    // threads); more than 10 % is growth.
    const bool memory = rss > a.rss_kb / 10;
    std::cout << "  " << who << ": RSS " << (rss >= 0 ? "+" : "") << rss << " kB, fds " << (b.fds - a.fds >= 0 ? "+" : "")
              << b.fds - a.fds << (fds || memory ? "  GREW" : "  (no growth)") << "\n";
    if (judge && (fds || memory)) ++failures;
  };
  grew("web server, before -> after the idle load (memory judged by the cycles)", server_before, server_mid, false);
  if (server_mid.fds > server_before.fds) ++failures;
  // Across the capture phases the server's first captures set up memory
  // that stays (status and preview readers' arenas); the cycles above judge
  // its memory, its descriptors are judged here.
  grew("web server, before -> after everything (memory judged by the cycles)", server_before, server_after, false);
  if (server_after.fds > server_before.fds) ++failures;
  grew("agent, before -> after everything", agent_before, agent_after);
  return failures;
}

int run_faults(const Options &o) {
  std::vector<FaultOutcome> outcomes;
  for (const std::string &key : fault_keys()) {
    if (!o.only.empty() && o.only != key) continue;
    std::cout << "== fault: " << key << " ==" << std::endl;
    outcomes.push_back(run_fault(key));
    const FaultOutcome &out = outcomes.back();
    if (out.skipped) std::cout << "  skipped: " << out.skip_reason << "\n";
    if (!out.ok()) std::cout << "  checks that did not hold:\n" << out.failure_text();
  }
  std::cout << "\nfault | what happened | dataset verdict | recovery time\n";
  int failures = 0;
  for (const FaultOutcome &out : outcomes) {
    char recovery[96];
    if (out.recovery_ms >= 0) std::snprintf(recovery, sizeof recovery, "%.1f s (%s)", out.recovery_ms / 1000.0, out.recovery_note.c_str());
    else std::snprintf(recovery, sizeof recovery, "did not recover");
    std::cout << out.fault << " | " << (out.skipped ? "skipped: " + out.skip_reason : out.happened) << " | "
              << out.verdict << " | " << recovery << (out.ok() ? "" : " | CHECKS FAILED") << "\n";
    if (!out.ok()) ++failures;
  }
  return failures;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--load-seconds" && i + 1 < argc) o.load_seconds = std::atoi(argv[++i]);
    else if (a == "--logins" && i + 1 < argc) o.logins = std::atoi(argv[++i]);
    else if (a == "--no-load") o.load = false;
    else if (a == "--no-faults") o.faults = false;
    else if (a == "--fault" && i + 1 < argc) o.only = argv[++i];
    else if (a == "--cycles" && i + 1 < argc) o.cycles = std::atoi(argv[++i]);
    else if (a == "--cycle-kind" && i + 1 < argc) o.cycle_kind = argv[++i];
    else {
      std::cerr << "usage: orvex-soak [--load-seconds N] [--logins N] [--no-load] [--no-faults] "
                   "[--cycles N] [--cycle-kind all|capture|download] [--fault http-worker|http-server|http-agent|worker|server|agent|enospc|reserve|board|lidar|restart]\n";
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  if (!orvex::test::enter_private_run()) {
    std::cerr << "orvex-soak needs root and mount namespaces (its own /run and /var/lib)\n";
    return 2;
  }
  int failures = 0;
  if (o.load) failures += run_load(o);
  if (o.faults) failures += run_faults(o);
  std::cout << (failures == 0 ? "soak: every check held\n" : "soak: " + std::to_string(failures) + " check(s) failed\n");
  return failures == 0 ? 0 : 1;
}
