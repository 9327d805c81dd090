// GET /api/status latency of the web server's front end (request filter,
// session check, facade status, error mapping) with 16 concurrent clients,
// beside a bare cpp-httplib handler that returns the same bytes, in the same
// run and with the same client: one request per connection on loopback.
// Counters: median and p99 in microseconds for both, and their ratios.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/authentication.hpp"
#include "server/controller.hpp"
#include "server/helpers.hpp"
#include "server/web_server.hpp"

namespace {

constexpr int kClients = 16;
constexpr int kRequestsPerClient = 150;

int listenLoopback(int *port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  orvex_web::web::WebServer::socketOptions(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 128) != 0) return -1;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// One request on a fresh connection; the whole reply.
std::string fetch(int port, const std::string &request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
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

void BM_StatusLatency(benchmark::State &state) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/orvex-bench-web-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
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

  httplib::Server bare;
  bare.Get("/api/status", [&](const httplib::Request &, httplib::Response &res) {
    res.set_content(bytes, "application/json; charset=utf-8");
  });
  const int barePort = bare.bind_to_any_port("127.0.0.1");
  std::thread bareThread([&] { bare.listen_after_bind(); });
  const std::string bareRequest = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(barePort) +
                                  "\r\nConnection: close\r\n\r\n";

  std::atomic<int> failures{0};
  std::vector<double> webTimes, bareTimes;
  for (auto _ : state) {
    // Alternate the two so that machine load falls on both alike.
    bareTimes = measure(barePort, bareRequest, failures);
    webTimes = measure(webPort, webRequest, failures);
  }
  web.stop();
  bare.stop();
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
BENCHMARK(BM_StatusLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
