// GET /api/status latency of the web server's front end (request filter,
// session check, facade status, error mapping) with 16 concurrent clients,
// beside a bare handler that returns the same bytes from the same server
// (cpp-httplib with this program's handler pool and listening socket), in the
// same run and with the same client: one request per connection on loopback.
// Counters: median and p99 in microseconds for both, and their ratios;
// requests/s of both and rate_ratio (web over bare; goal at least 0.5).
// agent:0 has no agent (its control socket is absent: the maintenance
// query fails at once); agent:1 has a stalled one (the control socket
// takes connections and never answers, as a stopped agent's does: each
// maintenance query waits its 300 ms; goal: web p99 below 50 ms).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/authentication.hpp"
#include "server/controller.hpp"
#include "server/helpers.hpp"
#include "server/web_server.hpp"
#include "tests/support/web_loopback.hpp"

namespace {

constexpr int kClients = 16;
constexpr int kRequestsPerClient = 150;

int listenLoopback(int *port) { return orvex::test::web_loopback::listen_on(port, 128); }

// One request on a fresh connection; the whole reply.
std::string fetch(int port, const std::string &request) {
  std::string reply;
  const int fd = orvex::test::web_loopback::connect_to(port);
  if (fd < 0) return reply;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[16384];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

std::string body(const std::string &reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Latencies in microseconds of kClients x kRequestsPerClient requests.
std::vector<double> measure(int port, const std::string &request, std::atomic<int> &failures) {
  std::vector<std::vector<double>> per(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequestsPerClient; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = fetch(port, request);
        const auto end = std::chrono::steady_clock::now();
        if (reply.rfind("HTTP/1.1 200", 0) != 0) ++failures;
        per[c].push_back(std::chrono::duration<double, std::micro>(end - start).count());
      }
    });
  }
  for (auto &t : clients) t.join();
  std::vector<double> all;
  for (auto &v : per) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return all;
}

double quantile(const std::vector<double> &sorted, double q) {
  return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

// A stalled agent's control socket: connections are taken and held, and
// nothing is ever answered, until the returned stop flag is set.
struct StalledAgent {
  int fd = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::vector<int> held;
  bool start(const std::string &path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 128) != 0)
      return false;
    thread = std::thread([this] {
      while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) held.push_back(c);
      }
    });
    return true;
  }
  ~StalledAgent() {
    stop.store(true);
    if (thread.joinable()) thread.join();
    for (int c : held) close(c);
    if (fd >= 0) close(fd);
  }
};

void BM_StatusLatency(benchmark::State &state) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/orvex-bench-web-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  StalledAgent stalled;
  if (state.range(0) != 0 && !stalled.start((dir / "control.sock").string())) {
    state.SkipWithError("cannot make the stalled agent's control socket");
    return;
  }
  orvex_web::web::Authentication auth(orvex_web::web::sha256("bench"), "orvex_session",
                                      orvex_web::web::monotonic);
  orvex_web::web::Controller controller(dir / "orvex-web-capture", dir / "recordings",
                                        (dir / "stream.sock").string(), 512ULL << 20, false, "");
  orvex_web::web::WebServer web(auth, controller, dir);
  int webPort = 0;
  web.adopt(listenLoopback(&webPort));
  std::thread webThread([&] { web.serve(); });

  const std::string token = auth.login("admin", "bench").token;
  const std::string webRequest = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(webPort) +
                                 "\r\nCookie: orvex_session=" + token + "\r\n\r\n";
  const std::string bytes = body(fetch(webPort, webRequest));

  // The bare handler runs in the same server as the web front end (the same
  // bounded handler pool, a listening socket made the same way, with the same
  // backlog): only what the front end adds to a request differs.
  orvex_web::web::HttpServer bare;
  // Nothing to check: the connection may answer at once.
  bare.set_pre_routing_handler([](const httplib::Request &request, httplib::Response &) {
    orvex_web::web::HttpServer::filtered(request);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  bare.Get("/api/status", [&](const httplib::Request &, httplib::Response &res) {
    res.set_content(bytes, "application/json; charset=utf-8");
  });
  int barePort = 0;
  bare.adopt(listenLoopback(&barePort));
  std::thread bareThread([&] { bare.serve(); });
  const std::string bareRequest = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(barePort) +
                                  "\r\nConnection: close\r\n\r\n";

  std::atomic<int> failures{0};
  std::vector<double> webTimes, bareTimes;
  double webSeconds = 0, bareSeconds = 0;
  for (auto _ : state) {
    // Alternate the two so that machine load falls on both alike.
    auto t0 = std::chrono::steady_clock::now();
    bareTimes = measure(barePort, bareRequest, failures);
    bareSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t0 = std::chrono::steady_clock::now();
    webTimes = measure(webPort, webRequest, failures);
    webSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  web.stop();
  bare.stopListening();
  webThread.join();
  bareThread.join();
  fs::remove_all(dir);

  const double webMedian = quantile(webTimes, 0.5), webP99 = quantile(webTimes, 0.99);
  const double bareMedian = quantile(bareTimes, 0.5), bareP99 = quantile(bareTimes, 0.99);
  state.counters["web_median_us"] = webMedian;
  state.counters["web_p99_us"] = webP99;
  state.counters["bare_median_us"] = bareMedian;
  state.counters["bare_p99_us"] = bareP99;
  state.counters["median_ratio"] = bareMedian > 0 ? webMedian / bareMedian : 0;
  state.counters["p99_ratio"] = bareP99 > 0 ? webP99 / bareP99 : 0;
  const double webRate = webSeconds > 0 ? webTimes.size() / webSeconds : 0;
  const double bareRate = bareSeconds > 0 ? bareTimes.size() / bareSeconds : 0;
  state.counters["web_requests_per_s"] = webRate;
  state.counters["bare_requests_per_s"] = bareRate;
  state.counters["rate_ratio"] = bareRate > 0 ? webRate / bareRate : 0;
  state.counters["failures"] = failures.load();
  state.counters["body_bytes"] = static_cast<double>(bytes.size());
}

// The facade's status document alone, for the share of the request time it
// takes (the maintenance query to an absent agent included).
void BM_StatusDocument(benchmark::State &state) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/orvex-bench-web-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  {
    orvex_web::web::Controller controller(dir / "orvex-web-capture", dir / "recordings",
                                          (dir / "stream.sock").string(), 512ULL << 20, false, "");
    for (auto _ : state) benchmark::DoNotOptimize(controller.status());
  }
  fs::remove_all(dir);
}

BENCHMARK(BM_StatusDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusLatency)
    ->ArgName("agent")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
