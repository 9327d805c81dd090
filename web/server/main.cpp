// orvex-web-server: reads the command line, proves the credential file
// belongs to this device, takes the administrator password from the service
// manager's credential directory, builds the login service, the device
// facade and the HTTP front end, binds the port and serves until SIGINT or
// SIGTERM. Every start-up failure prints one line and exits with status 1;
// an orderly stop exits 0 after the facade has stopped its workers.
#include <netdb.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <thread>

#include "server/authentication.hpp"
#include "server/controller.hpp"
#include "server/credentials.hpp"
#include "server/helpers.hpp"
#include "server/web_server.hpp"

namespace fs = std::filesystem;
using namespace orvex_web::web;

// cpp-httplib accepts connections with plain accept(); every descriptor of
// this server must be close-on-exec from its first moment so that no worker
// started in between inherits a client connection. This definition takes
// the library's place for the whole process.
extern "C" int accept(int fd, struct sockaddr *__restrict address, socklen_t *__restrict length) {
  return accept4(fd, address, length, SOCK_CLOEXEC);
}

namespace {

// Set by the signal handler, read by the stop watcher thread: a lock-free
// atomic is both safe in a handler and visible across threads.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<bool> g_done{false};

void stopSignal(int) { g_stop.store(1); }

struct Options {
  std::string bind = "0.0.0.0";
  uint64_t port = 80;
  fs::path root = "/var/lib/orvex/recordings";
  std::string socket = "/run/orvex/stream.sock";
  fs::path worker;
  bool workerGiven = false;
  fs::path assets;
  uint64_t reserveMib = 512;
  fs::path authFile = "/var/lib/orvex-web/auth.json";
  std::string productStateFile;
  bool r7iPreset = false;
};

bool marker(const char *path) {
  struct stat st {};
  if (lstat(path, &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw std::system_error(errno, std::generic_category(), path);
}

uint64_t number(const std::string &text) {
  static const std::regex kDigits("[0-9]{1,10}");
  if (!std::regex_match(text, kDigits)) throw std::runtime_error("Invalid numeric option");
  return std::stoull(text);
}

// Returns false after --help.
bool parse(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--require-auth") continue;
    if (name == "--help") {
      std::cout << "orvex-web-server [--bind IP] [--port 80] [--root RECORDINGS] [--socket SOCKET] "
                   "[--worker PATH] [--assets PATH] [--reserve-mib 512] [--auth-file PATH] "
                   "[--product auto|V6N2|R7I]\n"
                   "Admin authentication is always required.\n";
      return false;
    }
    static const char *const kKnown[] = {"--bind",   "--port",   "--root",        "--socket", "--worker",
                                         "--assets", "--reserve-mib", "--auth-file", "--product"};
    bool known = false;
    for (const char *k : kKnown) known = known || name == k;
    if (!known) throw std::runtime_error("Unknown argument");
    if (i + 1 >= argc) throw std::runtime_error("Missing argument");
    const std::string value = argv[++i];
    if (name == "--bind") o.bind = value;
    else if (name == "--port") o.port = number(value);
    else if (name == "--root") o.root = value;
    else if (name == "--socket") o.socket = value;
    else if (name == "--worker") o.worker = value, o.workerGiven = true;
    else if (name == "--assets") o.assets = value;
    else if (name == "--reserve-mib") o.reserveMib = number(value);
    else if (name == "--auth-file") o.authFile = value;
    else if (name == "--product") {
      if (value != "auto" && value != "V6N2" && value != "R7I") throw std::runtime_error("Unknown product");
      if (!o.productStateFile.empty() && value != "auto") {
        throw std::runtime_error("Managed product selection cannot be overridden");
      }
      if (value == "auto") o.productStateFile = "/run/orvex/product-state";
      o.r7iPreset = value == "R7I";
    }
  }
  if (argc > 1 && (o.port < 1 || o.port > 65535 || o.reserveMib < 64 || o.reserveMib > 1048576)) {
    throw std::runtime_error("Invalid port or reserve");
  }
  return true;
}

int bindPort(const std::string &host, uint64_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    throw std::runtime_error("Cannot bind HTTP port");
  }
  int fd = -1;
  for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    WebServer::socketOptions(fd);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 128) == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) throw std::runtime_error("Cannot bind HTTP port");
  return fd;
}

void stopWatcher(WebServer &server) {
  while (!g_done.load() && g_stop.load() == 0) {
    timespec left{0, 100000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  if (g_stop.load() != 0) server.stop();
}

int run(int argc, char **argv) {
  Options o;
  if (const char *env = std::getenv("ORVEX_PRODUCT_STATE_FILE")) o.productStateFile = env;
  o.r7iPreset = marker("/etc/orvex/orvex-r7i") || marker("/run/orvex-r7i.ready");
  o.assets = fs::canonical("/proc/self/exe").parent_path();
  if (!parse(argc, argv, o)) return 0;
  if (!o.workerGiven) o.worker = o.assets / "orvex-web-capture";

  verifyCredentialFile(o.authFile);
  std::string password = readAdminPassword();
  std::string passwordDigest;
  try {
    passwordDigest = sha256(password);
  } catch (...) {
    OPENSSL_cleanse(password.data(), password.size());
    throw;
  }
  OPENSSL_cleanse(password.data(), password.size());
  // Workers inherit the environment; they have no business with the
  // password's whereabouts.
  unsetenv("CREDENTIALS_DIRECTORY");

  auto authentication = std::make_unique<Authentication>(passwordDigest, "orvex_session", monotonic);
  auto controller = std::make_unique<Controller>(o.worker, o.root, o.socket, o.reserveMib << 20,
                                                 o.r7iPreset, o.productStateFile);
  auto server = std::make_unique<WebServer>(*authentication, *controller, o.assets);

  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = stopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // The server owns the socket before the watcher can stop it, so a stop
  // signal that comes before the accept loop makes the loop return at once.
  server->adopt(bindPort(o.bind, o.port));
  std::thread watcher(stopWatcher, std::ref(*server));
  std::cerr << "Orvex native Web: admin authentication required; HTTP is unencrypted, trusted LAN "
               "only. Port "
            << o.port << std::endl;
  server->serve();
  g_done.store(true);
  watcher.join();
  controller->close();
  server.reset();
  controller.reset();
  authentication.reset();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}
