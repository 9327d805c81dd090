// The whole web server's answer to one connection's bytes: the request
// filter, the routes and cpp-httplib's own handling behind them, over a real
// loopback TCP connection to the server's connection handler (as a handler
// thread serves it), with assets, a recordings root holding a dataset, and a
// logged-in session. In the input, "@HOST@" stands for the address and port
// the client connected to and "@SESSION@" for the session cookie pair, so
// seeds can reach the routes behind the filter.
//
// Invariants: the answer is empty (closed unanswered) or one HTTP/1.1 reply,
// after at most one "100 Continue"; no "Content-Range" outside a 206 and a
// 206 only for a dataset file; never a "multipart/byteranges" body; every
// refusal (4xx, 5xx) that has a body is the server's JSON {"error": text},
// and a 416 is one of the dataset routes' own; a declared length is the
// body's length; the answer stays small (the fixture's files are).
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fuzz_check.h"
#include "server/authentication.hpp"
#include "server/controller.hpp"
#include "server/helpers.hpp"
#include "server/web_server.hpp"

namespace fs = std::filesystem;
using namespace orvex_web::web;

namespace {

constexpr const char *kPassword = "fuzz password";

std::atomic<double> g_clock{1000};

struct Fixture {
  fs::path dir;
  fs::path root;
  int listener = -1;
  int port = 0;
  std::unique_ptr<Authentication> authentication;
  std::unique_ptr<Controller> controller;
  std::unique_ptr<WebServer> server;
  std::string session;

  Fixture() {
    char pattern[] = "/tmp/orvex-fuzz-web-XXXXXX";
    dir = mkdtemp(pattern);
    const fs::path assets = dir / "assets";
    fs::create_directories(assets);
    // i18n.js is large enough that a reply built from many ranges of it
    // would be far beyond the size bound below.
    std::ofstream(assets / "i18n.js") << std::string(65536, 'i');
    for (const char *name : {"login.html", "index.html", "auth.js", "settings.css", "app.js"}) {
      std::ofstream(assets / name) << "asset " << name;
    }
    root = dir / "recordings";
    dataset();
    authentication = std::make_unique<Authentication>(digest(kPassword, EVP_sha256()), "orvex_session", [] { return g_clock.load(); });
    // No worker programs and no agent: every device call fails fast.
    controller = std::make_unique<Controller>(dir / "workers" / "orvex-web-capture", root,
                                              (dir / "run" / "stream.sock").string(), 512ULL << 20, false, "");
    server = std::make_unique<WebServer>(*authentication, *controller, assets);
    // The server is "running" (a listening socket of its own, never served:
    // connections are handed to it here), so response bodies are sent.
    server->adopt(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));

    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    FUZZ_CHECK(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
    FUZZ_CHECK(listen(listener, 16) == 0);
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length);
    port = ntohs(a.sin_port);
  }

  // The dataset the routes serve (a fuzzed deletion may have removed it).
  void dataset() {
    const fs::path d = root / "capture-f";
    if (fs::exists(d / "imu0.tum")) return;
    fs::create_directories(d);
    std::ofstream(d / "dataset.info") << "web.format=orvex-web-dataset-v1\nweb.complete=1\nweb.frames=12\n";
    std::ofstream(d / "imu0.tum") << std::string(4096, 'u');
    std::ofstream(d / "camera0.jsonl") << "{}\n";
  }

  // A session that stays valid: the clock moves past any cooldown a fuzzed
  // login left, and a fuzzed logout is answered with a new login.
  std::string cookie() {
    g_clock.store(g_clock.load() + 20);
    if (session.empty() || !authentication->valid(session)) {
      const Authentication::Result r = authentication->login("admin", kPassword);
      FUZZ_CHECK(r.status == 200);
      session = "orvex_session=" + r.token;
    }
    return session;
  }
};

Fixture &fixture() {
  // Kept for the whole run (the server's threads may still use it at exit);
  // only its directory is removed then.
  static Fixture *f = [] {
    Fixture *made = new Fixture();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fixture().dir, ignored);
    });
    return made;
  }();
  return *f;
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 70000) return 0;
  Fixture &f = fixture();
  f.dataset();
  std::string request(reinterpret_cast<const char *>(data), size);
  request = replaced(request, "@HOST@", "127.0.0.1:" + std::to_string(f.port));
  request = replaced(request, "@SESSION@", f.cookie());

  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(f.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
  const int accepted = accept4(f.listener, nullptr, nullptr, SOCK_CLOEXEC);
  FUZZ_CHECK(accepted >= 0);
  // The whole request, then the end of it: the server never waits for more.
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(client, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    FUZZ_CHECK(n > 0);
    sent += static_cast<size_t>(n);
  }
  shutdown(client, SHUT_WR);
  std::thread handler([&] { f.server->serveConnection(accepted); });
  std::string answer;
  char buffer[65536];
  ssize_t n;
  while ((n = recv(client, buffer, sizeof buffer, 0)) > 0) {
    answer.append(buffer, static_cast<size_t>(n));
    FUZZ_CHECK(answer.size() <= (1u << 20));
  }
  handler.join();
  close(client);

  if (answer.empty()) return 0;
  static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  if (answer.compare(0, kContinue.size(), kContinue) == 0) answer.erase(0, kContinue.size());
  if (answer.empty()) return 0;
  FUZZ_CHECK(answer.compare(0, 9, "HTTP/1.1 ") == 0);
  const size_t end = answer.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string::npos);
  const int status = std::atoi(answer.c_str() + 9);
  std::string contentRange, contentType, contentLength;
  bool hasContentRange = false;
  for (size_t line = answer.find("\r\n") + 2; line < end;) {
    const size_t eol = answer.find("\r\n", line);
    const std::string text = answer.substr(line, eol - line);
    const size_t colon = text.find(':');
    FUZZ_CHECK(colon != std::string::npos);
    const std::string name = lower(text.substr(0, colon));
    const std::string value = text.substr(std::min(text.size(), colon + 2));
    if (name == "content-range") hasContentRange = true, contentRange = value;
    if (name == "content-type") contentType = value;
    if (name == "content-length") contentLength = value;
    line = eol + 2;
  }
  const std::string body = answer.substr(end + 4);

  FUZZ_CHECK(lower(contentType).find("multipart") == std::string::npos);
  FUZZ_CHECK(!hasContentRange || status == 206);
  if (status == 206) {
    FUZZ_CHECK(hasContentRange && contentRange.rfind("bytes ", 0) == 0);
    FUZZ_CHECK(contentType == "application/octet-stream");
  }
  // A HEAD answer names the length of the body it leaves out.
  const bool head = request.compare(0, 5, "HEAD ") == 0;
  if (head) FUZZ_CHECK(body.empty());
  if (!contentLength.empty() && !head) FUZZ_CHECK(std::to_string(body.size()) == contentLength);
  if (status >= 400 && !body.empty()) {
    nlohmann::json error;
    try {
      error = nlohmann::json::parse(body);
    } catch (const std::exception &) {
      FUZZ_CHECK(!"a refusal's body is JSON");
    }
    FUZZ_CHECK(error.is_object() && error.contains("error") && error["error"].is_string());
    if (status == 416) {
      const std::string text = error["error"];
      FUZZ_CHECK(text == "Invalid byte range" || text == "Use per-file endpoints for resumable download");
    }
  }
  return 0;
}
