// The HTTP front end of orvex-web-server, on cpp-httplib's server. Every
// request first passes one filter (the address the client connected to, the
// method, anti-forgery headers for POST, the declared body size, the
// session); nothing is answered and no body is read before it has run. Two
// dispatchers then serve the routes. Any exception of the filter or a route
// becomes a JSON error reply whose status depends on the exception's kind.
// Connections are handled by 16 threads, one request per connection, with at
// most 16 accepted connections waiting; further ones are closed unanswered.
// A thread whose reply is complete no longer counts as busy while it closes
// its connection.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace orvex_web::web {

class Authentication;
class Controller;

// Sets the status, the compact JSON body and its content type.
void reply(httplib::Response &response, int status, const nlohmann::json &body);
// Whether the request's single Host header names the address and port the
// client connected to ("localhost" only on a loopback connection).
bool localHost(const httplib::Request &request);

// cpp-httplib's server with the connection handling of this program: the
// bounded pool, a stream that answers nothing before the filter has run,
// and a listening socket made by the caller.
class HttpServer : public httplib::Server {
 public:
  static constexpr size_t kThreads = 16;
  static constexpr size_t kWaiting = 16;
  // Bytes of a request head read before the filter has run.
  static constexpr size_t kHeadLimit = 65536;

  HttpServer();
  ~HttpServer() override;
  // Takes over `listenFd` (bound and listening).
  void adopt(int listenFd);
  // Serves until stopListening(); returns at once when that came first.
  bool serve();
  // Shuts the listening socket down: the accept loop then fails its accept,
  // closes the socket and returns once every queued and running request is
  // done. The library's own notion of "shutting down" (an invalid listening
  // socket), which ends response bodies early, is never raised.
  void stopListening();
  // Serves one accepted connection on the calling thread as a handler
  // thread does (for tests and fuzzing); the socket is closed.
  void serveConnection(int sock) { process_and_close_socket(sock); }
  // The name a request's "Range" headers carry until the filter has passed
  // it; then restoreRange gives them back their name. The library therefore
  // never refuses (unanswered, before the filter) nor applies a range: the
  // routes that serve ranges check and apply them themselves.
  static constexpr const char *kHiddenRange = "X-Orvex-Range";
  static void restoreRange(const httplib::Request &request);
  // `received` (a request head and whatever followed it) with the name of
  // every "Range" header line of the head replaced by kHiddenRange.
  static std::string hideRanges(const std::string &received);
  // Marks the current connection as filtered: from now on it may be
  // answered. A request that can carry a body keeps the connection open
  // after the reply until the client closes (bounded), so that an unread
  // body does not reset the connection before the client has the reply.
  static void filtered(const httplib::Request &request);

 private:
  bool process_and_close_socket(socket_t sock) override;

  // A second descriptor of the listening socket, only for shutting it down
  // while the library may be closing its own.
  std::mutex stopMutex_;
  int stopFd_ = -1;
};

class WebServer {
 public:
  // Paths longer than this, or holding a CR or LF, are never given to the
  // library's route patterns (a regular expression over a long path runs
  // deep on the handler thread's stack; "." does not match a line end).
  static constexpr size_t kRoutedPathLimit = 512;

  WebServer(Authentication &authentication, Controller &controller, std::filesystem::path assets);
  WebServer(const WebServer &) = delete;
  WebServer &operator=(const WebServer &) = delete;

  // The listening socket's options: SO_REUSEADDR, nothing else.
  static void socketOptions(int fd);
  void adopt(int listenFd) { server_.adopt(listenFd); }
  bool serve() { return server_.serve(); }
  void stop() { server_.stopListening(); }
  void serveConnection(int sock) { server_.serveConnection(sock); }

  // Runs `handler`, mapping any exception onto `response`; false when one
  // was thrown.
  template <class Handler>
  bool safe(httplib::Response &response, Handler &&handler);

  // True when the request may go on to the dispatchers; false after a
  // redirect. Refusals throw.
  bool filter(const httplib::Request &request, httplib::Response &response);
  void get(const httplib::Request &request, httplib::Response &response);
  void post(const httplib::Request &request, httplib::Response &response);
  void asset(httplib::Response &response, const std::string &name);

 private:
  Authentication &authentication_;
  Controller &controller_;
  std::filesystem::path assets_;
  HttpServer server_;
};

}  // namespace orvex_web::web
