// orvex-web-server as a real process on a loopback port, the way a browser
// meets it: the device serial under a private /sys/kernel, the password in a
// credential directory, and requests whose every header the test writes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_process.hpp"
#include "support/agent_runtime_fixture.hpp"

namespace orvex::test::web {

namespace fs = std::filesystem;

inline const std::string kServer = ORVEX_BUILD_DIR "/web/orvex-web-server";
inline const char *kGadgetSerial = "/sys/kernel/config/usb_gadget/rockchip/strings/0x409/serialnumber";
inline const char *kPassword = "correct horse battery";

// A file's whole text ("" when it cannot be read): the workers' stand-ins
// log what they were given to files the tests read back.
inline std::string file_text(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives this test program's private mount namespace a /sys/kernel of its own
// (once) and writes the USB gadget's serial there; an empty serial removes it.
inline bool set_device_serial(const std::string &serial) {
  static bool mounted = false;
  if (!mounted) {
    if (mount("tmpfs", "/sys/kernel", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return false;
    mounted = true;
  }
  std::error_code ec;
  if (serial.empty()) {
    fs::remove(kGadgetSerial, ec);
    return true;
  }
  fs::create_directories(fs::path(kGadgetSerial).parent_path());
  std::ofstream(kGadgetSerial) << serial;
  return true;
}

inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A connected loopback socket, or -1.
inline int connect_to(int port, const char *address = "127.0.0.1") {
  const bool v6 = std::string(address).find(':') != std::string::npos;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address, &a.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline void send_all(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Everything until the peer closes (or 20 s pass).
inline std::string read_all(int fd) {
  std::string out;
  char buffer[8192];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

struct Reply {
  int status = 0;  // 0: closed without a reply
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;

  std::string header(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The "error" of a JSON reply ("" where it has none); a body that is not JSON
// is shown whole, in angle brackets.
inline std::string reply_error(const Reply &r) {
  try {
    return nlohmann::json::parse(r.body).value("error", "");
  } catch (...) {
    return "<" + r.body + ">";
  }
}

inline Reply parse_reply(const std::string &raw) {
  Reply r;
  r.raw = raw;
  const size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    const size_t eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// One raw request on a fresh connection.
inline Reply exchange(int port, const std::string &request, const char *address = "127.0.0.1") {
  const int fd = connect_to(port, address);
  if (fd < 0) return {};
  send_all(fd, request);
  const std::string raw = read_all(fd);
  close(fd);
  return parse_reply(raw);
}

// Threads of `pid` currently inside the given system call.
inline int threads_in(pid_t pid, long call) {
  int count = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto &entry : fs::directory_iterator(tasks)) {
    std::ifstream in(entry.path() / "syscall");
    long number = -1;
    if (in >> number && number == call) ++count;
  }
  return count;
}

class WebServerProcess {
 public:
  // `program` is the build tree's server unless another (an installed one)
  // is named.
  explicit WebServerProcess(std::string program = kServer) : program_(std::move(program)), port_(free_port()) {
    credentials_ = dir_.path() / "credentials";
    fs::create_directories(credentials_);
    chmod(credentials_.c_str(), 0700);
    write_password(kPassword);
    auth_file_ = dir_.path() / "auth" / "auth.json";
    root_ = dir_.path() / "recordings";
    env_.set("CREDENTIALS_DIRECTORY", credentials_.string());
  }

  void write_password(const std::string &text) {
    const fs::path p = credentials_ / "orvex-web-admin-password";
    std::ofstream(p, std::ios::trunc) << text;
    chmod(p.c_str(), 0600);
  }

  // The server's arguments for this fixture plus `extra`.
  std::vector<std::string> arguments(const std::vector<std::string> &extra) const {
    std::vector<std::string> args = {"--bind", "127.0.0.1", "--port", std::to_string(port_),
                                     "--root", root_.string(), "--auth-file", auth_file_.string(),
                                     "--socket", (dir_.path() / "stream.sock").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Starts the server and waits until it accepts connections; false when it
  // exits or does not listen within 20 s.
  // A port taken meanwhile by another test program is replaced by a new one.
  bool start(const std::vector<std::string> &extra = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (start_raw(arguments(extra))) return true;
      if (process_->stderr_text() != "Cannot bind HTTP port\n") return false;
      port_ = free_port();
    }
    return false;
  }
  bool start_raw(const std::vector<std::string> &args) {
    if (!fresh().start(program_, args, -1)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!process_->running()) return false;
      if (process_->stderr_text().find("Port ") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Runs the server to its exit (for start-up failures): the exit status.
  int run_to_exit(const std::vector<std::string> &args, int timeout_ms = 20000) {
    if (!fresh().start(program_, args, -1)) return -1;
    return process_->wait(timeout_ms);
  }

  Reply request(const std::string &raw) { return exchange(port_, raw); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  Reply get(const std::string &path, const std::string &cookie = "") {
    std::string r = "GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n";
    if (!cookie.empty()) r += "Cookie: " + cookie + "\r\n";
    return request(r + "\r\n");
  }
  Reply post(const std::string &path, const std::string &body, const std::string &cookie = "") {
    std::string r = "POST " + path + " HTTP/1.1\r\nHost: " + host() +
                    "\r\nX-Orvex-Control: 1\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
    if (!cookie.empty()) r += "Cookie: " + cookie + "\r\n";
    return request(r + "\r\n" + body);
  }
  // Logs in and returns the "orvex_session=..." cookie pair, or empty.
  std::string login(const std::string &password = kPassword) {
    const Reply r = post("/api/login", std::string(R"({"username":"admin","password":")") + password + "\"}");
    const std::string set = r.header("set-cookie");
    return r.status == 200 ? set.substr(0, set.find(';')) : std::string();
  }

  int port() const { return port_; }
  ChildProcess &process() { return *process_; }
  const fs::path &dir() const { return dir_.path(); }
  const fs::path &credentials() const { return credentials_; }
  const fs::path &auth_file() const { return auth_file_; }
  const fs::path &root() const { return root_; }
  ScopedEnv &env() { return env_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::string program_;
  int port_;
  fs::path credentials_, auth_file_, root_;
  std::unique_ptr<ChildProcess> process_ = std::make_unique<ChildProcess>();

  // Each run gets its own child record; an earlier one is stopped first.
  ChildProcess &fresh() {
    process_.reset();
    process_ = std::make_unique<ChildProcess>();
    return *process_;
  }
};

}  // namespace orvex::test::web
