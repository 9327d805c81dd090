#include "server/web_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <regex>
#include <system_error>
#include <thread>
#include <vector>

#include "server/authentication.hpp"
#include "server/controller.hpp"
#include "server/helpers.hpp"

namespace orvex_web::web {

namespace {

constexpr int kTimeoutMs = 5000;
// A request, head and body, must have arrived this long after a handler
// thread took its connection. The per-read timeout alone lets a client that
// sends a byte now and then hold a thread for ever.
constexpr auto kRequestDeadline = std::chrono::seconds(10);

// One accepted connection as cpp-httplib reads and writes it. Until the
// request filter has run, whatever the library would answer by itself (a
// parse error, an over-long line, a bad range, "100 Continue") is dropped
// and the connection is closed without a reply; the head it may read is
// bounded too.
class ConnectionStream : public httplib::Stream {
 public:
  explicit ConnectionStream(int fd)
      : fd_(fd), deadline_(std::chrono::steady_clock::now() + kRequestDeadline) {}

  bool is_readable() const override {
    if (offset_ < buffer_.size()) return true;
    const int wait = waitMs();
    if (wait <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, wait) > 0;
  }
  bool is_writable() const override {
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, kTimeoutMs) > 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
  }

  ssize_t read(char *out, size_t size) override {
    if (offset_ >= buffer_.size()) {
      if (!filtered_ && received_ >= HttpServer::kHeadLimit) return -1;
      if (!headRead_) {
        headRead_ = true;
        const ssize_t n = readHead();
        if (n <= 0) return n;
        return read(out, size);
      }
      buffer_.resize(4096);
      offset_ = 0;
      const ssize_t n = receive(buffer_.data(), buffer_.size());
      if (n <= 0) {
        buffer_.clear();
        return n;
      }
      buffer_.resize(static_cast<size_t>(n));
      received_ += static_cast<size_t>(n);
    }
    const size_t n = std::min(size, buffer_.size() - offset_);
    std::memcpy(out, buffer_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char *data, size_t size) override {
    if (!filtered_) return -1;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = send(fd_, data + done, size - done, MSG_NOSIGNAL);  // SO_SNDTIMEO bounds it
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string &ip, int &port) const override {
    address(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string &ip, int &port) const override {
    address(getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // The whole head (bounded like any pre-filter read), with every "Range"
  // header renamed so that the library neither refuses nor applies a range
  // on its own before the filter and the routes have seen it.
  ssize_t readHead() {
    buffer_.clear();
    offset_ = 0;
    char chunk[4096];
    // The library ends the head at the first line that is a bare CRLF, after
    // a line ended by CRLF or by a lone LF.
    while (buffer_.find("\n\r\n") == std::string::npos && received_ < HttpServer::kHeadLimit) {
      const ssize_t n = receive(chunk, sizeof chunk);
      if (n <= 0) {
        if (buffer_.empty()) return n;
        break;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
      received_ += static_cast<size_t>(n);
    }
    buffer_ = HttpServer::hideRanges(buffer_);
    return static_cast<ssize_t>(buffer_.size());
  }

  void markFiltered(bool linger) {
    filtered_ = true;
    linger_ = linger;
  }
  bool linger() const { return linger_; }

 private:
  // Milliseconds left before the request's deadline, at most the read
  // timeout; 0 once it has passed.
  int waitMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline_ - std::chrono::steady_clock::now())
                          .count();
    return static_cast<int>(std::clamp<long long>(left, 0, kTimeoutMs));
  }

  // One recv of the request, waiting no longer than the deadline allows
  // (the thread stays in recv while it waits, as with the plain timeout).
  ssize_t receive(char *out, size_t size) {
    for (;;) {
      const int wait = waitMs();
      if (wait <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      const timeval tv{wait / 1000, static_cast<suseconds_t>(wait % 1000) * 1000};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const ssize_t n = recv(fd_, out, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void address(int (*query)(int, sockaddr *, socklen_t *), std::string &ip, int &port) const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (query(fd_, reinterpret_cast<sockaddr *>(&storage), &length) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr *>(&storage), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    ip = host;
    port = std::atoi(service);
  }

  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  bool filtered_ = false;
  bool linger_ = true;
  bool headRead_ = false;
  std::string buffer_;
  size_t offset_ = 0;
  size_t received_ = 0;
};

thread_local ConnectionStream *t_connection = nullptr;
// Set while the accept thread hands over a connection that no thread and no
// waiting slot can take: the connection is closed at once.
thread_local bool t_reject = false;

class BoundedPool;
// The pool whose handler thread this is (none on the accept thread).
thread_local BoundedPool *t_pool = nullptr;
// This handler thread's connection has been answered and is being closed.
thread_local bool t_released = false;

// The handler threads: a fixed pool that never grows, with a bounded number
// of accepted connections waiting for a thread. A thread counts against the
// limit while it serves a connection, until its reply is complete: from
// then on it only closes the connection and takes the next one, and the
// client, which has its reply, may already connect again. Counting the
// thread until it is back in the pool would refuse that client's next
// connection although every thread is about to be free (at the full load
// of 16 clients on the threads and 16 waiting, a steady share of them).
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(size_t threads, size_t waiting) : limit_(threads + waiting) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!stopping_ && serving_ + jobs_.size() < limit_) {
        jobs_.push_back(std::move(fn));
        ready_.notify_one();
        return;
      }
    }
    // The job is the library's "process and close this socket"; run on this
    // thread with the reject mark it only closes the socket.
    t_reject = true;
    fn();
    t_reject = false;
  }

  // Finishes every queued and running job, then ends the threads.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread &t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // The calling handler thread's connection is answered: its thread no
  // longer counts against the limit (it is at most the bounded close away
  // from taking the next connection).
  void release() {
    if (t_released) return;
    t_released = true;
    std::lock_guard<std::mutex> guard(mutex_);
    --serving_;
  }

 private:
  void work() {
    t_pool = this;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        ++serving_;
      }
      t_released = false;
      job();
      release();
    }
  }

  size_t limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  // Threads serving a connection that is not answered yet.
  size_t serving_ = 0;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// After the reply: stop sending, then take what the client still sends
// (a body that was never read) until it closes, for a short bounded time,
// so that closing does not reset the connection before the client has read
// the reply.
void lingeringClose(int fd) {
  shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char sink[4096];
  size_t drained = 0;
  while (drained < 65536) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  close(fd);
}

bool parseAddress(const std::string &text, bool v6, unsigned char out[16]) {
  std::memset(out, 0, 16);
  return inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), out) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------

HttpServer::HttpServer() {
  new_task_queue = [] { return new BoundedPool(kThreads, kWaiting); };
}

HttpServer::~HttpServer() {
  if (stopFd_ >= 0) close(stopFd_);
}

void HttpServer::adopt(int listenFd) {
  svr_sock_ = listenFd;
  std::lock_guard<std::mutex> guard(stopMutex_);
  stopFd_ = fcntl(listenFd, F_DUPFD_CLOEXEC, 0);
}

bool HttpServer::serve() {
  const bool ok = listen_after_bind();
  // The loop closed the listening socket when its accept failed, and every
  // request is done: its number is stale from here on.
  svr_sock_ = INVALID_SOCKET;
  std::lock_guard<std::mutex> guard(stopMutex_);
  if (stopFd_ >= 0) close(stopFd_);
  stopFd_ = -1;
  return ok;
}

void HttpServer::stopListening() {
  std::lock_guard<std::mutex> guard(stopMutex_);
  if (stopFd_ >= 0) shutdown(stopFd_, SHUT_RDWR);
}

std::string HttpServer::hideRanges(const std::string &received) {
  // The library reads header lines up to each LF (a line without its CR is
  // skipped, the next one parsed) and ends the head at the first line that
  // is a bare CRLF. Every line it could take for a header is looked at here.
  const size_t blank = received.find("\n\r\n");
  const size_t end = blank == std::string::npos ? received.size() : blank + 1;
  std::string head;
  head.reserve(received.size() + 64);
  size_t line = received.find('\n');
  head.append(received, 0, std::min(line, end));
  while (line < end) {
    ++line;
    head += '\n';
    if (line + 6 <= end && strncasecmp(received.data() + line, "range:", 6) == 0) {
      head += kHiddenRange;
      line += 5;
    }
    const size_t next = std::min(received.find('\n', line), end);
    head.append(received, line, next - line);
    line = next;
  }
  head.append(received, end, std::string::npos);
  return head;
}

void HttpServer::restoreRange(const httplib::Request &request) {
  httplib::Headers &headers = const_cast<httplib::Request &>(request).headers;
  const auto [begin, end] = headers.equal_range(kHiddenRange);
  std::vector<std::string> values;
  for (auto it = begin; it != end; ++it) values.push_back(it->second);
  headers.erase(begin, end);
  for (std::string &value : values) headers.emplace("Range", std::move(value));
}

void HttpServer::filtered(const httplib::Request &request) {
  if (t_connection != nullptr) {
    t_connection->markFiltered(request.method != "GET" || request.has_header("Content-Length") ||
                               request.has_header("Transfer-Encoding"));
  }
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  if (t_reject) {
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return false;
  }
  // Accepted sockets are close-on-exec from accept on (see main); this keeps
  // the guarantee for a server built without that.
  fcntl(sock, F_SETFD, FD_CLOEXEC);
  bool ok = false;
  bool linger = true;
  {
    ConnectionStream stream(sock);
    t_connection = &stream;
    bool closed = false;
    try {
      ok = process_request(stream, true, closed, nullptr);
    } catch (...) {
      ok = false;
    }
    t_connection = nullptr;
    linger = stream.linger();
  }
  // The reply is complete (or will never come): the client may connect
  // again as soon as it sees the close below.
  if (t_pool != nullptr) t_pool->release();
  if (linger) {
    lingeringClose(sock);
  } else {
    shutdown(sock, SHUT_RDWR);
    close(sock);
  }
  return ok;
}

// ---------------------------------------------------------------------------

void reply(httplib::Response &response, int status, const nlohmann::json &body) {
  response.status = status;
  response.headers.erase("Content-Type");
  response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json; charset=utf-8");
}

bool localHost(const httplib::Request &request) {
  if (request.get_header_value_count("Host") != 1) return false;
  const std::string value = request.get_header_value("Host");
  // No address with its port is longer; the patterns below then never run
  // over a long header (a regular expression match recurses per character).
  if (value.size() > 64) return false;
  static const std::regex kBracketed(R"(\[([0-9A-Fa-f:]+)\](?::([0-9]{1,5}))?)");
  static const std::regex kPlain(R"(([A-Za-z0-9.]+)(?::([0-9]{1,5}))?)");
  std::smatch match;
  if (!std::regex_match(value, match, kBracketed) && !std::regex_match(value, match, kPlain)) {
    return false;
  }
  const std::string host = match[1].str();
  const int port = match[2].matched ? std::stoi(match[2].str()) : 80;
  if (port != request.local_port) return false;
  std::string local = request.local_addr;
  // A dual-stack socket reports an IPv4 client's connection as an
  // IPv4-mapped IPv6 address; it is the IPv4 address it maps.
  if (local.rfind("::ffff:", 0) == 0 && local.find('.') != std::string::npos) local = local.substr(7);
  if (host == "localhost") return local == "127.0.0.1" || local == "::1";
  const bool v6 = local.find(':') != std::string::npos;
  unsigned char a[16], b[16];
  return parseAddress(host, v6, a) && parseAddress(local, v6, b) && std::memcmp(a, b, 16) == 0;
}

template <class Handler>
bool WebServer::safe(httplib::Response &response, Handler &&handler) {
  try {
    handler();
    return true;
  } catch (const HttpError &e) {
    reply(response, e.status(), {{"error", e.what()}});
  } catch (const nlohmann::json::exception &) {
    reply(response, 400, {{"error", "Invalid JSON or field type"}});
  } catch (const std::system_error &e) {
    reply(response, e.code().value() == ENOENT ? 404 : 503, {{"error", "Resource unavailable"}});
  } catch (const std::exception &) {
    reply(response, 503, {{"error", "Operation unavailable; refresh status before retrying"}});
  }
  return false;
}

WebServer::WebServer(Authentication &authentication, Controller &controller,
                     std::filesystem::path assets)
    : authentication_(authentication), controller_(controller), assets_(std::move(assets)) {
  server_.set_payload_max_length(4096);
  server_.set_read_timeout(5, 0);
  server_.set_write_timeout(5, 0);
  server_.set_keep_alive_max_count(1);
  server_.set_socket_options(socketOptions);
  server_.set_default_headers({
      {"Server", "OrvexWeb/2"},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "same-origin"},
      // No inline script: the front end has none, and dataset manifests
      // shown in the pages are text from disk.
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
       "frame-ancestors 'none'; base-uri 'none'"},
  });
  server_.set_pre_routing_handler([this](const httplib::Request &request, httplib::Response &response) {
    HttpServer::filtered(request);
    // Ranges are the dataset routes' own: the library would otherwise cut
    // (or build a multipart body of) any reply, refusals included.
    const_cast<httplib::Request &>(request).ranges.clear();
    bool pass = false;
    if (!safe(response, [&] { pass = filter(request, response); }) || !pass) {
      return httplib::Server::HandlerResponse::Handled;
    }
    HttpServer::restoreRange(request);
    // A GET has no body to read: it is served here, so its path never meets
    // the library's route patterns.
    if (request.method == "GET") {
      safe(response, [&] { get(request, response); });
      return httplib::Server::HandlerResponse::Handled;
    }
    // No control endpoint has such a path; the library's POST route (which
    // reads the body first) would otherwise match the path with a regular
    // expression.
    if (request.path.size() > kRoutedPathLimit || request.path.find_first_of("\r\n") != std::string::npos) {
      reply(response, 404, {{"error", "Unknown control endpoint"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // "Expect: 100-continue" is answered by the library before routing: the
  // filter runs here first, so a refused request gets its refusal instead
  // of an invitation to send the body.
  server_.set_expect_100_continue_handler([this](const httplib::Request &request,
                                                 httplib::Response &response) {
    HttpServer::filtered(request);
    bool pass = false;
    if (safe(response, [&] { pass = filter(request, response); }) && pass) return 100;
    response.set_header("Content-Length", std::to_string(response.body.size()));
    return response.status;
  });
  server_.Post(".*", [this](const httplib::Request &request, httplib::Response &response) {
    safe(response, [&] { post(request, response); });
  });
  server_.set_logger([](const httplib::Request &request, const httplib::Response &response) {
    if (response.status >= 500) {
      const std::string line =
          "HTTP " + request.method + " failed: " + std::to_string(response.status) + "\n";
      (void)!::write(2, line.data(), line.size());
    }
  });
}

void WebServer::socketOptions(int fd) {
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

bool WebServer::filter(const httplib::Request &request, httplib::Response &response) {
  require(localHost(request), "Please access this service using the device IP", 403);
  const bool isPost = request.method == "POST";
  require(request.method == "GET" || isPost, "Method not allowed", 405);
  if (isPost) {
    const std::string origin = request.get_header_value("Origin");
    const bool forged = request.get_header_value("X-Orvex-Control") != "1" ||
                        (!origin.empty() && origin != "http://" + request.get_header_value("Host")) ||
                        (request.has_header("Sec-Fetch-Site") &&
                         request.get_header_value("Sec-Fetch-Site") == "cross-site");
    require(!forged, "Cross-origin control is forbidden", 403);
    const std::string type = request.get_header_value("Content-Type");
    require(type.substr(0, type.find(';')) == "application/json", "JSON required", 415);
    static const std::regex kLength("[0-9]{1,4}");
    const std::string length = request.get_header_value("Content-Length");
    require(!request.has_header("Transfer-Encoding") &&
                request.get_header_value_count("Content-Length") == 1 &&
                std::regex_match(length, kLength) && std::stoul(length) <= 4096,
            "Invalid request size", 413);
  }
  const bool open = (request.method == "GET" &&
                     (request.path == "/login" || request.path == "/api/login-status" ||
                      request.path == "/auth.js" || request.path == "/i18n.js" ||
                      request.path == "/settings.css")) ||
                    (isPost && request.path == "/api/login");
  if (open || authentication_.valid(request.get_header_value("Cookie"))) return true;
  if (request.method == "GET" && request.path == "/") {
    response.status = 303;
    response.set_header("Location", "/login");
    return false;
  }
  throw HttpError("Authentication required", 401);
}

void WebServer::asset(httplib::Response &response, const std::string &name) {
  const std::string path = (assets_ / name).string();
  const int fd = checkedFd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::string body;
  try {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error("Not a regular file");
    body = readFd(fd, 2097152);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  const auto ends = [&](const char *suffix) {
    const size_t n = std::strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  const char *type = ends(".js")    ? "text/javascript; charset=utf-8"
                     : ends(".css") ? "text/css; charset=utf-8"
                                    : "text/html; charset=utf-8";
  response.status = 200;
  response.headers.erase("Content-Type");
  response.set_content(std::move(body), type);
}

}  // namespace orvex_web::web
