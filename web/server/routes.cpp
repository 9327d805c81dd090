// The two dispatchers: one exact path table per method, behind the request
// filter and inside the error mapping. Routes check what the HTTP layer owns
// (query, body keys, headers) and call the login service, the assets or the
// device facade.
#include <mutex>
#include <set>
#include <string>

#include "server/authentication.hpp"
#include "server/controller.hpp"
#include "server/datasets_routes.hpp"
#include "server/helpers.hpp"
#include "server/settings.hpp"
#include "server/web_server.hpp"

namespace orvex_web::web {

namespace {

// The file names that the application branch of get() may serve. A request path is looked up here
// without its leading slash, so a name outside the set, or one with a directory part, does not
// match.
const std::set<std::string> &applicationAssets() {
  static const std::set<std::string> names = {
      "preview.js",   "preview.css",      "app.js",    "settings.js",    "profile-timing.js",
      "timesync.js",  "cors.js",          "sky-cache.js", "gnss.js",     "gnss.css",
      "session.js",   "timing.js",        "device-info.js", "device-info.css", "lidar-power.js",
      "view-mode.js", "simple.js",        "simple.css"};
  return names;
}

// The first value of a query parameter, or `fallback` when it is absent.
std::string parameter(const httplib::Request &request, const char *name, const std::string &fallback) {
  return request.has_param(name) ? request.get_param_value(name) : fallback;
}

// The camera digit of "/api/preview/camera/N<suffix>", or -1.
int previewCamera(const std::string &path, const std::string &suffix) {
  static const std::string kPrefix = "/api/preview/camera/";
  // The length test comes first and leaves room for exactly one character between prefix and
  // suffix, so the index below is in range. For /api/preview/camera/2.bmp that is 20 + 1 + 4 = 25
  // characters, and the digit stands at index 20.
  if (path.size() != kPrefix.size() + 1 + suffix.size() || path.compare(0, kPrefix.size(), kPrefix) != 0 ||
      path.compare(kPrefix.size() + 1, suffix.size(), suffix) != 0) {
    return -1;
  }
  const char digit = path[kPrefix.size()];
  return digit >= '0' && digit <= '3' ? digit - '0' : -1;
}

// The live view's routes; false when `path` is none of them.
bool previewGet(Controller &controller, const httplib::Request &request, httplib::Response &response) {
  const std::string &path = request.path;
  int camera;
  if (path == "/api/preview") {
    reply(response, 200, controller.previewSummary());
  } else if (path == "/api/preview/lidar") {
    reply(response, 200, controller.previewStore().lidar());
  } else if (path == "/api/preview/imu") {
    const std::string after = parameter(request, "after", "0");
    // At most 16 digits keep the value far inside 64 bits, so stoull cannot overflow, and the &&
    // below keeps it from seeing anything but digits. The bound 2^53 is where a double, the number
    // type of JavaScript, stops holding every integer exactly.
    bool digits = !after.empty() && after.size() <= 16;
    for (char c : after) digits = digits && c >= '0' && c <= '9';
    require(digits && std::stoull(after) <= (1ull << 53), "Invalid sequence", 400);
    reply(response, 200, controller.previewStore().imu(std::stoull(after), parameter(request, "run", "")));
  } else if ((camera = previewCamera(path, ".bmp")) >= 0) {
    const std::string image = controller.rawPreview(static_cast<unsigned>(camera), parameter(request, "v", ""));
    response.status = 200;
    response.set_content(image, "image/bmp");
  } else if ((camera = previewCamera(path, ".jpg")) >= 0) {
    const std::string image = controller.jpegPreview(static_cast<unsigned>(camera));
    // An empty image is answered with 204 and no body, not as an error.
    if (image.empty()) {
      response.status = 204;
    } else {
      response.status = 200;
      response.set_content(image, "image/jpeg");
    }
  } else {
    return false;
  }
  return true;
}

// The simplified view (start, stop and recording only): V6N2 and R7I.
const char *const kFullPageOnly = "T3X9 supports the full page only; simplified view is unavailable";
const char *const kSimpleRecordingR7iOnly = "Recording in simple view is available only on R7I";

// Takes the body by value because the R7I branch changes it. The product check and that change
// happen under the lock, which ends with the inner block.
nlohmann::json simpleStart(Controller &controller, nlohmann::json body) {
  {
    std::lock_guard<std::recursive_mutex> guard(controller.mutex);
    controller.requireProduct();
    const int kind = controller.productKind();
    require(kind == 1 || kind == 2, kFullPageOnly, 403);
    if (kind == 2) {
      // The caller does not choose a LiDAR in this view: the keys are checked first, and only then
      // is lidar set to 0, which means none.
      keys(body, {"period_ms"});
      body["lidar"] = 0;
    }
  }
  // The start runs without the facade's lock held here: it may wait for a
  // background query to finish, and that query needs the lock to finish.
  return controller.start(std::move(body));
}

// Does not call requireProduct, so a stop is judged here by the kind alone. The mutex is
// recursive, so a facade method that locks it again on this thread does not deadlock.
nlohmann::json simpleStop(Controller &controller) {
  std::lock_guard<std::recursive_mutex> guard(controller.mutex);
  const int kind = controller.productKind();
  require(kind == 1 || kind == 2, "Simplified view is unavailable; use the full-page stop control", 403);
  return controller.stop();
}

nlohmann::json simpleRecording(Controller &controller, bool start) {
  std::lock_guard<std::recursive_mutex> guard(controller.mutex);
  if (start) {
    controller.requireProduct();
    const int kind = controller.productKind();
    require(kind == 1 || kind == 2, kFullPageOnly, 403);
  }
  // For a start, T3X9 has already been refused above, so this line turns away V6N2; for a stop it
  // is the only product check made here.
  require(controller.productKind() == 2, kSimpleRecordingR7iOnly, 403);
  return controller.recording(start, true);
}

// The capture and recording commands; false when `path` is none of them.
bool capturePost(Controller &controller, const std::string &path, const nlohmann::json &body,
                 httplib::Response &response) {
  if (path == "/api/start") {
    reply(response, 202, controller.start(body));
  } else if (path == "/api/simple/start") {
    reply(response, 202, simpleStart(controller, body));
  } else if (path == "/api/stop") {
    keys(body, {});
    reply(response, 202, controller.stop());
  } else if (path == "/api/simple/stop") {
    keys(body, {});
    reply(response, 202, simpleStop(controller));
  } else if (path == "/api/simple/record/start" || path == "/api/simple/record/stop") {
    keys(body, {});
    reply(response, 202, simpleRecording(controller, path == "/api/simple/record/start"));
  } else if (path == "/api/record/start" || path == "/api/record/stop") {
    keys(body, {});
    reply(response, 202, controller.recording(path == "/api/record/start", false));
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Tests the fixed paths first and then offers the request to settingsGet, previewGet and
// datasetGet in turn. Each writes the response itself and returns true when the path is its own,
// which is why their branches are empty; 404 is left when all decline.
void WebServer::get(const httplib::Request &request, httplib::Response &response) {
  const std::string &path = request.path;
  if (path == "/api/login-status") {
    reply(response, 200, {{"retry_after", authentication_.cooldown()}});
  } else if (path == "/login") {
    // A caller with a valid session is sent on to the main page; 303 makes the browser fetch it
    // with GET.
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
  } else if (settingsGet(controller_, path, response)) {
  } else if (previewGet(controller_, request, response)) {
  } else if (datasetGet(controller_, request, response)) {
  } else {
    reply(response, 404, {{"error", "Not found"}});
  }
}

void WebServer::post(const httplib::Request &request, httplib::Response &response) {
  // Parsed before the path is looked at, so malformed JSON throws even for an unknown endpoint.
  nlohmann::json body = nlohmann::json::parse(request.body);
  require(body.is_object(), "Expected JSON object", 400);
  const std::string &path = request.path;
  const std::string &cookieName = authentication_.cookieName();
  if (path == "/api/login") {
    // Exactly two members with both names present leaves no room for a third. The tests run left
    // to right, so at() and get_ref are reached only once the member and its type are known; the
    // size limits count bytes.
    const bool wellFormed = body.size() == 2 && body.contains("username") && body.contains("password") &&
                            body.at("username").is_string() && body.at("password").is_string() &&
                            body.at("username").get_ref<const std::string &>().size() <= 32 &&
                            body.at("password").get_ref<const std::string &>().size() <= 128;
    require(wellFormed, "Invalid login request", 400);
    const Authentication::Result result = authentication_.login(
        body.at("username").get<std::string>(), body.at("password").get<std::string>());
    if (result.status == 200) {
      // The cookie sent with this request belongs to an earlier session, if any. It is logged out
      // only after the new login has succeeded, so a failed attempt does not end it.
      authentication_.logout(request.get_header_value("Cookie"));
      response.set_header("Set-Cookie", Authentication::cookie(result.token, cookieName));
      reply(response, 200, {{"username", "admin"}});
      return;
    }
    // A cooldown of 0 is reported as 1, so the client is not told to retry at once.
    const long retry = std::max(1L, authentication_.cooldown());
    response.set_header("Retry-After", std::to_string(retry));
    reply(response, result.status,
          {{"error", result.status == 429 ? "Login cooldown active" : "Invalid username or password"},
           {"retry_after", retry}});
  } else if (path == "/api/logout") {
    keys(body, {});
    authentication_.logout(request.get_header_value("Cookie"));
    // The token is empty here, so this cookie replaces the session token that the browser holds
    // under the same name.
    response.set_header("Set-Cookie", Authentication::cookie("", cookieName));
    reply(response, 200, {{"logged_out", true}});
  } else if (capturePost(controller_, path, body, response)) {
  } else if (settingsPost(controller_, path, body, response)) {
  } else if (datasetPost(controller_, request, body, response)) {
  } else {
    reply(response, 404, {{"error", "Unknown control endpoint"}});
  }
}

}  // namespace orvex_web::web
