// The HTTP front end as a real process on a loopback port, with requests
// whose headers the test writes: the default headers on every reply, the
// request filter's refusals in their order, the error mapping of assets, and
// the bounded connection queue.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "support/private_run.hpp"
#include "web/server/web_server_process.hpp"

namespace fs = std::filesystem;
using namespace orvex::test::web;

namespace {

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_REQUIRE_PRIVATE_RUN();
    ASSERT_TRUE(set_device_serial("rig-0001abcd"));
    assets = server.dir() / "assets";
    fs::create_directories(assets);
    for (const char *name : {"login.html", "index.html", "auth.js", "app.js", "simple.css"}) {
      std::ofstream(assets / name) << "asset " << name;
    }
    ASSERT_TRUE(server.start({"--assets", assets.string()})) << server.process().stderr_text();
  }

  std::string host() { return server.host(); }

  WebServerProcess server;
  fs::path assets;
};

void expect_default_headers(const Reply &r) {
  EXPECT_EQ(r.header("server"), "OrvexWeb/2");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("x-frame-options"), "DENY");
  EXPECT_EQ(r.header("referrer-policy"), "same-origin");
  EXPECT_EQ(r.header("content-security-policy"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "frame-ancestors 'none'; base-uri 'none'");
}

TEST_F(WebServerTest, EveryReplyCarriesTheDefaultHeadersErrorsIncluded) {
  const std::string cookie = server.login();
  ASSERT_FALSE(cookie.empty());
  const std::vector<Reply> replies = {
      server.get("/login"),                                         // 200 asset
      server.get("/"),                                              // 303
      server.get("/api/status"),                                    // 401
      server.get("/api/status", cookie),                            // 200 JSON
      server.get("/favicon.ico", cookie),                           // 404
      server.request("PUT /api/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"),  // 405
      server.request("GET / HTTP/1.1\r\nHost: device.local\r\n\r\n"),              // 403
      server.post("/api/logout", "[]", cookie),                     // 400
  };
  const int statuses[] = {200, 303, 401, 200, 404, 405, 403, 400};
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(replies[i].raw);
    EXPECT_EQ(replies[i].status, statuses[i]);
    expect_default_headers(replies[i]);
    EXPECT_EQ(replies[i].header("connection"), "close");
  }
  EXPECT_EQ(replies[1].header("location"), "/login");
  EXPECT_EQ(replies[1].body, "");
  EXPECT_EQ(replies[2].body, R"({"error":"Authentication required"})");
  EXPECT_EQ(replies[2].header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(replies[4].body, R"({"error":"Not found"})");
  EXPECT_EQ(replies[5].body, R"({"error":"Method not allowed"})");
  EXPECT_EQ(replies[6].body, R"({"error":"Please access this service using the device IP"})");
  EXPECT_EQ(replies[7].body, R"({"error":"Expected JSON object"})");
}

TEST_F(WebServerTest, FilterRefusesInItsOrder) {
  const std::string h = "Host: " + host() + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string control = "X-Orvex-Control: 1\r\n";
  struct Case {
    const char *what;
    std::string request;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"host name instead of the address", "GET /api/status HTTP/1.1\r\nHost: localhost.localdomain:" +
           std::to_string(server.port()) + "\r\n\r\n", 403, "Please access this service using the device IP"},
      {"two Host headers naming the device", "GET /api/status HTTP/1.1\r\n" + h + h + "\r\n", 403,
       "Please access this service using the device IP"},
      {"another port", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 403,
       "Please access this service using the device IP"},
      {"default port 80 is not ours", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403,
       "Please access this service using the device IP"},
      {"bad host before bad method", "DELETE /x HTTP/1.1\r\nHost: example.com\r\n\r\n", 403,
       "Please access this service using the device IP"},
      {"HEAD", "HEAD /api/status HTTP/1.1\r\n" + h + "\r\n", 405, ""},
      {"OPTIONS", "OPTIONS /api/login HTTP/1.1\r\n" + h + "\r\n", 405, "Method not allowed"},
      {"forged POST without a session: 403 before 401",
       "POST /api/status HTTP/1.1\r\n" + h + json + "Content-Length: 2\r\n\r\n{}", 403,
       "Cross-origin control is forbidden"},
      {"control header not 1", "POST /api/login HTTP/1.1\r\n" + h + json +
           "X-Orvex-Control: true\r\nContent-Length: 2\r\n\r\n{}", 403, "Cross-origin control is forbidden"},
      {"foreign Origin", "POST /api/login HTTP/1.1\r\n" + h + json + control +
           "Origin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}", 403, "Cross-origin control is forbidden"},
      {"cross-site fetch", "POST /api/login HTTP/1.1\r\n" + h + json + control +
           "Sec-Fetch-Site: cross-site\r\nContent-Length: 2\r\n\r\n{}", 403, "Cross-origin control is forbidden"},
      {"forged before media type", "POST /api/login HTTP/1.1\r\n" + h +
           "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}", 403, "Cross-origin control is forbidden"},
      {"media type with a space", "POST /api/login HTTP/1.1\r\n" + h + control +
           "Content-Type: application/json ; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}", 415, "JSON required"},
      {"media type in capitals", "POST /api/login HTTP/1.1\r\n" + h + control +
           "Content-Type: Application/JSON\r\nContent-Length: 2\r\n\r\n{}", 415, "JSON required"},
      {"media type before size", "POST /api/login HTTP/1.1\r\n" + h + control +
           "Content-Type: text/plain\r\nContent-Length: 99999\r\n\r\n", 415, "JSON required"},
      {"duplicated Content-Length", "POST /api/login HTTP/1.1\r\n" + h + control + json +
           "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 413, "Invalid request size"},
      {"five-digit Content-Length", "POST /api/login HTTP/1.1\r\n" + h + control + json +
           "Content-Length: 00001\r\n\r\n{", 413, "Invalid request size"},
      {"4097 bytes declared", "POST /api/login HTTP/1.1\r\n" + h + control + json +
           "Content-Length: 4097\r\n\r\n", 413, "Invalid request size"},
      {"no Content-Length", "POST /api/login HTTP/1.1\r\n" + h + control + json + "\r\n", 413,
       "Invalid request size"},
      {"Transfer-Encoding", "POST /api/login HTTP/1.1\r\n" + h + control + json +
           "transfer-encoding: chunked\r\nContent-Length: 2\r\n\r\n{}", 413, "Invalid request size"},
      {"size before session", "POST /api/status HTTP/1.1\r\n" + h + control + json +
           "Content-Length: 5000\r\n\r\n", 413, "Invalid request size"},
      {"session last", "POST /api/logout HTTP/1.1\r\n" + h + control +
           "Content-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}", 401,
       "Authentication required"},
      {"4096 bytes pass the filter", "POST /api/status HTTP/1.1\r\n" + h + control + json +
           "Content-Length: 4096\r\n\r\n" + std::string(4096, ' '), 401, "Authentication required"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = server.request(c.request);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, R"({"error":")" + c.error + "\"}");
    }
    expect_default_headers(r);
  }
}

TEST_F(WebServerTest, NothingIsAnsweredBeforeTheFilterHasRun) {
  // A request the library cannot parse is closed without a reply.
  EXPECT_EQ(server.request("GARBAGE\r\n\r\n").raw, "");
  EXPECT_EQ(server.request("GET /api/status\r\nHost: " + host() + "\r\n\r\n").raw, "");
  // Nor is a range answered or applied by the library: the filter comes
  // first, and a range is the routes' to serve (these ignore it).
  const Reply ranged =
      server.request("GET /api/status HTTP/1.1\r\nHost: " + host() + "\r\nRange: bytes=z\r\n\r\n");
  EXPECT_EQ(ranged.status, 401) << ranged.raw;
  EXPECT_EQ(ranged.body, R"({"error":"Authentication required"})");
  for (const char *range : {"bytes=z", "bytes=5-3", "bytes=0-3", "bytes=0-1,2-3"}) {
    const Reply page = server.request("GET /login HTTP/1.1\r\nHost: " + host() + "\r\nrange: " + range + "\r\n\r\n");
    EXPECT_EQ(page.status, 200) << range;
    EXPECT_EQ(page.body, "asset login.html") << range;
    EXPECT_EQ(page.header("content-range"), "") << range;
  }
  // An over-long head is not read to its end.
  EXPECT_EQ(server.request("GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n").status, 0);

  // "Expect: 100-continue" on a refused POST gets the refusal, never an
  // invitation to send the body.
  const int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "POST /api/logout HTTP/1.1\r\nHost: " + host() +
                   "\r\nX-Orvex-Control: 1\r\nContent-Type: application/json\r\n"
                   "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  const Reply refused = parse_reply(read_all(fd));
  close(fd);
  EXPECT_EQ(refused.status, 401) << refused.raw;
  EXPECT_EQ(refused.raw.find("100 Continue"), std::string::npos);
  EXPECT_EQ(refused.body, R"({"error":"Authentication required"})");
  expect_default_headers(refused);
}

// A "Range" line after a line that ends in a bare LF is still a header line
// to the library; it must neither cut nor multiply a reply, nor rewrite a
// refusal.
TEST_F(WebServerTest, RangesAfterABareLineFeedAreNeverTheLibrarys) {
  std::string many = "bytes=0-0";
  for (int i = 0; i < 1000; ++i) many += ",0-0";
  const std::string cookie = server.login();
  ASSERT_FALSE(cookie.empty());
  struct Case {
    const char *what;
    std::string path;
    std::string lines;  // between the Host line and the blank line
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"many ranges on a public asset", "/auth.js", "X-Note: a\nRange: " + many + "\r\n", 200, "asset auth.js"},
      {"one range on a public asset", "/auth.js", "X-Note: a\nrange: bytes=2-4\r\n", 200, "asset auth.js"},
      {"range as the first header after a bare LF", "/auth.js", "\nRange: bytes=1-1\r\n", 200, "asset auth.js"},
      {"a refusal keeps its status and body", "/api/status", "X-Note: a\nRange: bytes=0-1\r\n", 401,
       R"({"error":"Authentication required"})"},
      {"many ranges on a refusal", "/api/status", "X-Note: a\nRange: " + many + "\r\n", 401,
       R"({"error":"Authentication required"})"},
      {"a JSON answer", "/api/login-status", "Cookie: " + cookie + "\nRange: bytes=0-0\r\n", 200,
       R"({"retry_after":0})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = server.request("GET " + c.path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + c.lines + "\r\n");
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 400);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-range"), "");
    EXPECT_EQ(r.header("content-type").find("multipart"), std::string::npos);
  }
}

// Paths the library's route patterns cannot take (an encoded CR or LF, or
// kilobytes long) get the JSON answers of every other unknown path.
TEST_F(WebServerTest, UnusualPathsGetTheJsonNotFound) {
  const std::string cookie = server.login();
  ASSERT_FALSE(cookie.empty());
  const std::string get_not_found = R"({"error":"Not found"})";
  const std::string post_unknown = R"({"error":"Unknown control endpoint"})";
  const std::string long_path = "/" + std::string(8000, 'a');
  for (const std::string &path : {std::string("/api%0Astatus"), std::string("/x%0D"), std::string("/%0D%0A"),
                                  long_path, std::string("/api/datasets/") + std::string(7000, 'b') + "/files"}) {
    SCOPED_TRACE(path.substr(0, 40));
    const Reply g = server.get(path, cookie);
    EXPECT_EQ(g.status, 404) << g.raw.substr(0, 400);
    EXPECT_EQ(g.body, path.rfind("/api/datasets/", 0) == 0 ? R"({"error":"Invalid recording name"})" : get_not_found);
    expect_default_headers(g);
    if (path.rfind("/api/datasets/", 0) == 0) continue;
    const Reply p = server.post(path, "{}", cookie);
    EXPECT_EQ(p.status, 404) << p.raw.substr(0, 400);
    EXPECT_EQ(p.body, post_unknown);
  }
  // Without a session they are refused like any other path.
  EXPECT_EQ(server.get("/api%0Astatus").status, 401);
  EXPECT_TRUE(server.process().running());
}

// Clients that send their request a byte now and then are dropped at the
// request deadline, so they hold the handler threads only for a while: a
// logged-in user's status is answered soon after.
TEST_F(WebServerTest, TricklingClientsAreDroppedAtTheRequestDeadline) {
  const std::string cookie = server.login();
  ASSERT_FALSE(cookie.empty());
  std::vector<int> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(connect_to(server.port()));
    ASSERT_GE(slow.back(), 0);
    send_all(slow.back(), "GET /api/login-status HTTP/1.1\r\nX-Pad: ");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done.load()) {
      for (int fd : slow) send(fd, "a", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  // Every handler thread holds a trickling client.
  const pid_t pid = server.process().pid();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (threads_in(pid, SYS_recvfrom) < 16 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto start = std::chrono::steady_clock::now();
  const int user = connect_to(server.port());
  ASSERT_GE(user, 0);
  timeval tv{30, 0};
  setsockopt(user, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send_all(user, "GET /api/status HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie + "\r\n\r\n");
  const Reply r = parse_reply(read_all(user));
  const auto waited = std::chrono::steady_clock::now() - start;
  close(user);
  EXPECT_EQ(r.status, 200) << r.raw.substr(0, 400);
  EXPECT_LT(waited, std::chrono::seconds(15));
  // The trickling clients were closed unanswered.
  for (int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    char c;
    EXPECT_LE(recv(fd, &c, 1, MSG_DONTWAIT), 0);
  }
  done.store(true);
  trickle.join();
  for (int fd : slow) close(fd);
}

TEST_F(WebServerTest, LoopbackNamesAndIpv6Literals) {
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(server.request("GET /login HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n").status, 200);
  EXPECT_EQ(server.request("GET /login HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n").status, 200);
  EXPECT_EQ(server.request("GET /login HTTP/1.1\r\nHost: 127.0.0.2:" + port + "\r\n\r\n").status, 403);
  EXPECT_EQ(server.request("GET /login HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n").status, 403)
      << "an IPv6 literal for an IPv4 connection";
}

TEST_F(WebServerTest, AssetsAreServedFromDiskAndOnlyRegularFiles) {
  const std::string cookie = server.login();
  Reply r = server.get("/app.js", cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "asset app.js");
  EXPECT_EQ(r.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(server.get("/simple.css", cookie).header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(server.get("/", cookie).header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(server.get("/app.js").status, 401);
  EXPECT_EQ(server.get("/auth.js").status, 200) << "public";

  std::ofstream(assets / "app.js", std::ios::trunc) << "replaced";
  EXPECT_EQ(server.get("/app.js", cookie).body, "replaced");

  // Exactly 2 MiB is served, one byte more is refused.
  std::ofstream(assets / "app.js", std::ios::trunc) << std::string(2097152, 'x');
  r = server.get("/app.js", cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 2097152u);
  std::ofstream(assets / "app.js", std::ios::app) << "x";
  r = server.get("/app.js", cookie);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Response/file too large"})");

  // A symbolic link, even to a good file, is refused; so is a directory.
  fs::remove(assets / "app.js");
  fs::create_symlink(assets / "index.html", assets / "app.js");
  r = server.get("/app.js", cookie);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"Resource unavailable"})");
  fs::create_directory(assets / "preview.js");
  r = server.get("/preview.js", cookie);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"Operation unavailable; refresh status before retrying"})");
  // A listed asset that is missing: 404, and a 503 is logged, a 404 is not.
  r = server.get("/gnss.js", cookie);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Resource unavailable"})");
  const std::string log = server.process().stderr_text();
  EXPECT_NE(log.find("HTTP GET failed: 503\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("failed: 404"), std::string::npos) << log;
  EXPECT_EQ(log.find("/preview.js"), std::string::npos) << "paths are not logged";
}

bool closed_without_reply(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST_F(WebServerTest, SixteenBusyThreadsSixteenWaitingAndTheNextIsClosedUnanswered) {
#if defined(__SANITIZE_THREAD__)
  // These count the server's handler threads by the system call each one is
  // blocked in; the ThreadSanitizer runtime changes which calls those are.
  GTEST_SKIP() << "thread states by system call are not observable under ThreadSanitizer";
#endif
  const pid_t pid = server.process().pid();
  // Sixteen slow clients: each holds a handler thread waiting for the rest
  // of its request head.
  std::vector<int> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(connect_to(server.port()));
    ASSERT_GE(slow.back(), 0);
    send_all(slow.back(), "GET /api/login-status HTTP/1.1\r\n");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (threads_in(pid, SYS_recvfrom) < 16 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(threads_in(pid, SYS_recvfrom), 16);

  // Sixteen more wait for a thread; they have sent their whole request.
  const std::string request = "GET /api/login-status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  std::vector<int> waiting;
  for (int i = 0; i < 16; ++i) {
    waiting.push_back(connect_to(server.port()));
    ASSERT_GE(waiting.back(), 0);
    send_all(waiting.back(), request);
  }
  // The next one is closed at once, without a reply.
  const int extra = connect_to(server.port());
  ASSERT_GE(extra, 0);
  send_all(extra, request);
  EXPECT_TRUE(closed_without_reply(extra, 4000));
  close(extra);
  for (int fd : waiting) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a waiting connection was answered or closed";
  }

  // When the slow clients give up, every waiting one is answered.
  for (int fd : slow) close(fd);
  for (int fd : waiting) {
    const Reply r = parse_reply(read_all(fd));
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, R"({"retry_after":0})");
    close(fd);
  }
}

// Clients asking back to back, each on a fresh connection as soon as its
// last reply ended: up to 16 on the threads and 16 waiting, every one is
// answered, however the handler threads are scheduled after their replies.
TEST_F(WebServerTest, ClientsWithinTheThreadsAndWaitingSlotsAreAllAnswered) {
  const std::string cookie = server.login();
  ASSERT_FALSE(cookie.empty());
  for (const int clients : {16, 32}) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answered{0}, unanswered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&] {
        while (!stop.load()) {
          const Reply r = server.get("/api/status", cookie);
          (r.status == 200 ? answered : unanswered).fetch_add(1);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop.store(true);
    for (std::thread &t : threads) t.join();
    std::cout << clients << " clients: " << answered.load() << " answered, " << unanswered.load()
              << " closed unanswered\n";
    EXPECT_GT(answered.load(), 0u);
    EXPECT_EQ(unanswered.load(), 0u) << clients << " clients";
  }
}

TEST_F(WebServerTest, EveryDescriptorOfTheServerIsCloseOnExec) {
#if defined(__SANITIZE_THREAD__)
  // These count the server's handler threads by the system call each one is
  // blocked in; the ThreadSanitizer runtime changes which calls those are.
  GTEST_SKIP() << "thread states by system call are not observable under ThreadSanitizer";
#endif
  // Connections held open in handler threads and waiting in the queue. A
  // byte now and then keeps each handler thread's read from timing out.
  std::vector<int> clients;
  std::mutex clientsMutex;
  const auto open_client = [&] {
    const int fd = connect_to(server.port());
    send_all(fd, "GET /api/login-status HTTP/1.1\r\nX-Pad: ");
    std::lock_guard<std::mutex> guard(clientsMutex);
    clients.push_back(fd);
    return fd;
  };
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done.load()) {
      {
        std::lock_guard<std::mutex> guard(clientsMutex);
        for (int fd : clients) send(fd, "a", 1, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const pid_t pid = server.process().pid();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // First every handler thread takes one (a burst of more than 16 could
  // fill the waiting slots before the threads wake), then four wait.
  for (int i = 0; i < 16; ++i) ASSERT_GE(open_client(), 0);
  while (threads_in(pid, SYS_recvfrom) < 16 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int i = 0; i < 4; ++i) ASSERT_GE(open_client(), 0);
  const std::string base = "/proc/" + std::to_string(pid);
  // Descriptors above 2 with their targets, once the listening socket and
  // all 20 connections are accepted.
  std::map<int, std::string> fds;
  int sockets = 0;
  while (sockets < 21 && std::chrono::steady_clock::now() < deadline) {
    fds.clear();
    sockets = 0;
    for (const auto &entry : fs::directory_iterator(base + "/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      std::error_code ec;
      const std::string target = fs::read_symlink(entry.path(), ec).string();
      if (fd <= 2 || ec) continue;
      fds[fd] = target;
      sockets += target.rfind("socket:", 0) == 0 ? 1 : 0;
    }
    if (sockets < 21) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const auto &[fd, target] : fds) {
    std::ifstream in(base + "/fdinfo/" + std::to_string(fd));
    std::string key;
    std::string flags;
    while (in >> key && key != "flags:") {
    }
    if (!(in >> flags)) continue;  // closed meanwhile
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << "descriptor " << fd << " -> " << target;
  }
  EXPECT_GE(sockets, 21) << "the listening socket and the accepted connections were seen";
  done.store(true);
  trickle.join();
  for (int fd : clients) close(fd);
}

TEST_F(WebServerTest, SilentClientIsDroppedAfterTheReadTimeout) {
  const int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(fd), "");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::seconds(15));
  close(fd);
}

}  // namespace
