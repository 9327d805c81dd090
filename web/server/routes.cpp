// The two dispatchers: one exact path table per method, behind the request
// filter and inside the error mapping. Routes check what the HTTP layer owns
// (query, body keys, headers) and call the login service, the assets or the
// device facade.
#include <set>
#include <string>

#include "server/authentication.hpp"
#include "server/controller.hpp"
#include "server/helpers.hpp"
#include "server/web_server.hpp"

namespace orvex_web::web {

namespace {

const std::set<std::string> &applicationAssets() {
  static const std::set<std::string> names = {
      "preview.js",   "preview.css",      "app.js",    "settings.js",    "profile-timing.js",
      "timesync.js",  "cors.js",          "sky-cache.js", "gnss.js",     "gnss.css",
      "session.js",   "timing.js",        "device-info.js", "device-info.css", "lidar-power.js",
      "view-mode.js", "simple.js",        "simple.css"};
  return names;
}

}  // namespace

void WebServer::get(const httplib::Request &request, httplib::Response &response) {
  const std::string &path = request.path;
  if (path == "/api/login-status") {
    reply(response, 200, {{"retry_after", authentication_.cooldown()}});
  } else if (path == "/login") {
    if (authentication_.valid(request.get_header_value("Cookie"))) {
      response.status = 303;
      response.set_header("Location", "/");
    } else {
      asset(response, "login.html");
    }
  } else if (path == "/auth.js" || path == "/i18n.js" || path == "/settings.css") {
    asset(response, path.substr(1));
  } else if (path == "/") {
    asset(response, "index.html");
  } else if (path.size() > 1 && applicationAssets().count(path.substr(1)) != 0) {
    asset(response, path.substr(1));
  } else if (path == "/api/status") {
    reply(response, 200, controller_.status());
  } else if (path == "/api/gnss") {
    reply(response, 200, controller_.gnss.snapshot());
  } else {
    reply(response, 404, {{"error", "Not found"}});
  }
}

void WebServer::post(const httplib::Request &request, httplib::Response &response) {
  const nlohmann::json body = nlohmann::json::parse(request.body);
  require(body.is_object(), "Expected JSON object", 400);
  const std::string &path = request.path;
  const std::string &cookieName = authentication_.cookieName();
  if (path == "/api/login") {
    const bool wellFormed = body.size() == 2 && body.contains("username") && body.contains("password") &&
                            body.at("username").is_string() && body.at("password").is_string() &&
                            body.at("username").get_ref<const std::string &>().size() <= 32 &&
                            body.at("password").get_ref<const std::string &>().size() <= 128;
    require(wellFormed, "Invalid login request", 400);
    const Authentication::Result result = authentication_.login(
        body.at("username").get<std::string>(), body.at("password").get<std::string>());
    if (result.status == 200) {
      authentication_.logout(request.get_header_value("Cookie"));
      response.set_header("Set-Cookie", Authentication::cookie(result.token, cookieName));
      reply(response, 200, {{"username", "admin"}});
      return;
    }
    const long retry = std::max(1L, authentication_.cooldown());
    response.set_header("Retry-After", std::to_string(retry));
    reply(response, result.status,
          {{"error", result.status == 429 ? "Login cooldown active" : "Invalid username or password"},
           {"retry_after", retry}});
  } else if (path == "/api/logout") {
    keys(body, {});
    authentication_.logout(request.get_header_value("Cookie"));
    response.set_header("Set-Cookie", Authentication::cookie("", cookieName));
    reply(response, 200, {{"logged_out", true}});
  } else {
    reply(response, 404, {{"error", "Unknown control endpoint"}});
  }
}

}  // namespace orvex_web::web
