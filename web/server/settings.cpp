// Worker calls and CONFIG routing, device settings, time, device information
// and the correction service of the device facade.
#include "server/settings.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <stdexcept>

#include "capture_control/exposure_command.hpp"
#include "server/capture/product_k7.hpp"
#include "server/controller.hpp"
#include "common/helpers.hpp"
#include "server/process.hpp"
#include "server/web_server.hpp"
#include "common/cors_action.hpp"
#include "common/secret_input.hpp"

namespace orvex_web::web {

namespace {

constexpr size_t kMaxWorkerOutput = 65536;
constexpr const char *kUtcFormat = "%Y-%m-%d %H:%M:%S UTC";
const char *const kReleaseFiles[] = {"/etc/orvex-release", "/etc/orvex/image-release"};

void sleepMs(long ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Clears the admission flags of a finished worker call and wakes waiters;
// the caller holds `mutex`.
void release(Controller &c) {
  c.busy = false;
  c.background = false;
  c.changed.notify_all();
}

std::string text(uint64_t value) { return std::to_string(value); }

// The image version named by the release files (the last matching line of
// the last readable file), cut to 200 characters; null when none names one.
nlohmann::json imageVersion() {
  nlohmann::json version = nullptr;
  for (const char *path : kReleaseFiles) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a symbolic link as
    // the last path component; the fstat check below then admits regular files only.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    try {
      struct stat st {};
      require(fstat(fd, &st) == 0 && S_ISREG(st.st_mode), "Not a regular file", 503);
      const std::string content = readFd(fd, 4096);
      size_t start = 0;
      // The end of the text counts as a line end, and start then moves one past it, which ends the
      // loop. For a one-character text without a newline, end is 1 and start becomes 2.
      while (start <= content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        const std::string line = content.substr(start, end - start);
        static const std::string kKey = "ORVEX_IMAGE_VERSION=";
        if (line.rfind(kKey, 0) == 0) {
          std::string value;
          for (char ch : line.substr(kKey.size())) {
            if (ch != '"') value += ch;
          }
          version = value.substr(0, 200);
        }
        start = end + 1;
      }
    } catch (const std::exception &) {
    }
    ::close(fd);
  }
  return version;
}

// The compact JSON text of a checked correction-service request, written
// into one buffer reserved up front: a request that holds the password
// leaves no copy behind in memory given back by a growing string.
std::string requestText(const nlohmann::json &request) {
  std::string out;
  out.reserve(4096);
  out += '{';
  bool first = true;
  for (const auto &[name, value] : request.items()) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;  // member names are the fixed ones of the action
    out += "\":";
    if (value.is_string()) {
      out += '"';
      for (char c : value.get_ref<const std::string &>()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;  // printable ASCII only, checked by corsAction
      }
      out += '"';
    } else {
      out += value.dump();
    }
  }
  out += '}';
  return out;
}

}  // namespace

// Runs a helper to its end and returns its JSON object. One deadline covers reading the output and
// waiting for the exit. Whenever this throws after the start, the Process object goes out of scope
// and kills and reaps the worker. An answer counts only when it parses as an object, carries no
// error text and comes with exit status 0.
nlohmann::json invoke(const std::vector<std::string> &argv, double deadline, const std::string &input) {
  Process process(argv, {}, false);
  if (!input.empty()) writeAll(process.stdinFd, input);
  ::close(process.stdinFd);
  // The closed pipe gives the worker its end of input. Setting -1 keeps the Process destructor
  // from closing the same number again, which may belong to another descriptor by then.
  process.stdinFd = -1;
  const double end = monotonic() + deadline;
  std::string output;
  while (monotonic() < end) {
    // Waits in slices of 100 ms so that the deadline is looked at even while the worker writes
    // nothing. A slice without data and an interrupted poll both lead back to the loop test.
    pollfd p{process.stdoutFd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(process.stdoutFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
    require(output.size() <= kMaxWorkerOutput, "SDK response too large", 503);
  }
  // Tells the end of the output from a loop that ran out of time. The result is called unknown
  // because the worker may have acted on the device before it was cut off.
  require(monotonic() < end, "SDK request timed out; result is unknown. Refresh before retrying.", 409);
  std::optional<int> status;
  while (!(status = process.poll()) && monotonic() < end) sleepMs(10);
  require(status.has_value(), "SDK request timed out; result is unknown.", 409);
  const nlohmann::json value = nlohmann::json::parse(output);
  require(value.is_object(), "Invalid SDK response", 503);
  // Looked at before the exit status, so a worker that fails with a reason has its own text shown
  // and not the general message. An empty error text passes on to the status check.
  if (value.contains("error")) {
    const std::string error = value.at("error").get<std::string>();
    require(error.empty(), error, 409);
  }
  require(*status == 0, "SDK helper failed", 503);
  return value;
}

// Checks a reply that must carry a settings object and a boolean applied. Any error member is a
// refusal here, even an empty one.
nlohmann::json settingsResponse(const nlohmann::json &reply) {
  require(reply.is_object(), "Invalid SDK response", 503);
  if (reply.contains("error")) {
    throw HttpError(reply.at("error").get<std::string>() + " Refresh settings to confirm the applied state.", 409);
  }
  require(reply.contains("settings") && reply.at("settings").is_object() && reply.contains("applied") &&
              reply.at("applied").is_boolean(),
          "Incomplete SDK response", 503);
  return reply;
}

// Turns a section and a request body into a list of words, the command first and its values in
// fixed positions, which operation() hands to the control helper or writes as a CONFIG line. A
// null body is a read, so camera becomes camera-get. An action that is missing, not text or
// unknown to the section matches no branch and ends in the refusal at the bottom.
std::vector<std::string> settingsArguments(const std::string &section, const nlohmann::json &body) {
  require(section == "camera" || section == "lidar" || section == "timesync", "Unknown settings section", 400);
  if (body.is_null()) return {section + "-get"};
  require(body.is_object(), "Expected JSON object", 400);
  std::string action;
  if (body.contains("action") && body.at("action").is_string()) action = body.at("action").get<std::string>();
  const auto flag = [&](const char *name) { return boolean(body, name) ? "1" : "0"; };
  const auto confirmed = [&](const char *name, const char *message) { require(boolean(body, name), message, 400); };
  if (section == "camera" && action == "save") {
    keys(body, {"action", "camera_fps", "mjpeg_quality"});
    const uint64_t fps = integer(body, "camera_fps", 1, 30, 1);
    const uint64_t quality = integer(body, "mjpeg_quality", 1, 99, 1);
    return {"camera-save", text(fps), text(quality)};
  }
  if (section == "camera" && action == "unified") {
    keys(body, {"action", "enabled"});
    return {"unified", flag("enabled")};
  }
  if (section == "camera" && action == "target") {
    keys(body, {"action", "target_brightness"});
    return {"target", text(integer(body, "target_brightness", 1, 255, 1))};
  }
  if (section == "camera" && action == "camera") {
    keys(body, {"action", "index", "automatic", "exposure_us", "gain_x1024"});
    const uint64_t index = integer(body, "index", 0, 3, 1);
    const std::string automatic = flag("automatic");
    const uint64_t exposure = integer(body, "exposure_us", 50, 995000, 1);
    const uint64_t gain = integer(body, "gain_x1024", 1024, 126976, 32);
    return {"camera", text(index), automatic, text(exposure), text(gain)};
  }
  if (section == "camera" && action == "limits") {
    keys(body, {"action", "min_exposure_us", "max_exposure_us", "min_gain_x1024", "max_gain_x1024"});
    const uint64_t minExposure = integer(body, "min_exposure_us", 50, 995000, 1);
    const uint64_t maxExposure = integer(body, "max_exposure_us", 50, 995000, 1);
    const uint64_t minGain = integer(body, "min_gain_x1024", 1024, 126976, 32);
    const uint64_t maxGain = integer(body, "max_gain_x1024", 1024, 126976, 32);
    // Each bound has been checked against its own range; this compares the pairs. Equal values are
    // allowed and leave a single value, such as 5000 to 5000.
    require(minExposure <= maxExposure && minGain <= maxGain, "Minimum exceeds maximum", 400);
    return {"limits", text(minExposure), text(maxExposure), text(minGain), text(maxGain)};
  }
  if (section == "lidar" && action == "speed-query") {
    keys(body, {"action", "model"});
    return {"lidar-speed-get", text(integer(body, "model", 2, 2, 1))};
  }
  if (section == "lidar" && action == "speed-set") {
    keys(body, {"action", "model", "mode", "confirm"});
    confirmed("confirm", "Confirm MID-360S motor speed change");
    const uint64_t model = integer(body, "model", 2, 2, 1);
    return {"lidar-speed-set", text(model), text(integer(body, "mode", 1, 2, 1))};
  }
  if (section == "lidar" && action == "power-query") {
    keys(body, {"action", "model"});
    return {"lidar-power-get", text(integer(body, "model", 1, 3, 1))};
  }
  if (section == "lidar" && (action == "standby" || action == "wake")) {
    keys(body, {"action", "model", "confirm"});
    confirmed("confirm", "Confirm LiDAR hardware power change");
    // The last word is the standby state wanted, not the power state: standby sends 1 and wake
    // sends 0.
    return {"lidar-power-set", text(integer(body, "model", 1, 3, 1)), action == "standby" ? "1" : "0"};
  }
  if (section == "lidar" && action == "probe") {
    keys(body, {"action"});
    return {"lidar-probe"};
  }
  if (section == "lidar" && action == "save") {
    keys(body, {"action", "enabled", "host_ip", "netmask", "lidar_ip", "confirm_network_change"});
    confirmed("confirm_network_change", "Confirm Ethernet network change");
    const uint32_t host = ipv4(body.at("host_ip"));
    const uint32_t mask = ipv4(body.at("netmask"));
    const uint32_t lidar = ipv4(body.at("lidar_ip"));
    // For an unbroken mask this is its lowest set bit: 0xFFFFFF00 gives 0x100. A mask with a gap
    // gives bits outside itself: 0xFF00FF00 gives 0x00FF0100.
    const uint32_t negative = 0u - mask;
    const auto usable = [&](uint32_t a) {
      // The first octet must be 1 to 223 except 127, which leaves out loopback, multicast and what
      // lies above. The host part may be neither all zeros nor all ones: in a /24, host numbers 0
      // and 255 are refused.
      const uint32_t first = a >> 24;
      const uint32_t part = a & ~mask;
      return first != 0 && first != 127 && first <= 223 && part != 0 && part != ~mask;
    };
    // The masked comparison checks two rules at once. Its left side holds only bits within the
    // mask, so it equals negative only if the mask is unbroken and both addresses agree in every
    // network bit. In a /24, third octets 1 and 1 leave 0x100 and pass, while 1 and 2 leave 0x200
    // and fail. /31 and /32 are excluded by name, so /30 with its two hosts is the longest mask
    // allowed.
    const bool valid = mask != 0 && mask != 0xFFFFFFFFu && mask != 0xFFFFFFFEu && mask != 0xFFFFFFFDu &&
                       host != lidar && ((negative ^ host ^ lidar) & mask) == negative && usable(host) &&
                       usable(lidar);
    require(valid, "Host and LiDAR must be usable distinct IPv4 addresses in one subnet", 400);
    const std::string enabled = flag("enabled");
    return {"lidar-save", enabled, body.at("host_ip").get<std::string>(), body.at("netmask").get<std::string>(),
            body.at("lidar_ip").get<std::string>()};
  }
  if (section == "timesync" && action == "save") {
    keys(body, {"action", "mode", "confirm_wiring"});
    confirmed("confirm_wiring", "Confirm TimeSync mode change");
    return {"timesync-set", text(integer(body, "mode", 0, 2, 1))};
  }
  throw HttpError("Unsupported settings action", 400);
}

// Claims the device under the lock, runs the query without it and takes it again to release the
// claim, on failure as well. busy turns other work away meanwhile, and background marks the call
// as one that others may wait for.
nlohmann::json Controller::idleQuery(const std::vector<std::string> &argv, double deadline) {
  {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    maintenanceIdle();
    require(!(closed || captureWorker || (native && native->busy()) || busy || waiting || downloads != 0),
            "Device configuration busy", 409);
    busy = true;
    background = true;
  }
  nlohmann::json result;
  try {
    result = invoke(argv, deadline, "");
  } catch (...) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    release(*this);
    throw;
  }
  std::lock_guard<std::recursive_mutex> guard(mutex);
  release(*this);
  return result;
}

// Carries out one device command in one of two ways: through a helper process when there is no
// capture worker, otherwise through the running worker, whose reply finishConfig delivers. The
// caller must not hold the facade's mutex already: it is recursive, so the unlock or wait here
// would give up one level only and keep the reply out.
nlohmann::json Controller::operation(const std::vector<std::string> &arguments, bool allowCapture,
                                     bool backgroundQuery) {
  std::unique_lock<std::recursive_mutex> lock(mutex);
  if (!backgroundQuery) awaitBackground(lock);
  maintenanceIdle();
  require(!(closed || (native && native->busy()) || busy || waiting || downloads != 0),
          "Wait for downloads and configuration to finish", 409);
  if (!captureWorker) {
    busy = true;
    background = backgroundQuery;
    lock.unlock();
    nlohmann::json result;
    try {
      // This read has a helper of its own. Its plain reply is wrapped as settings with applied, so
      // that a caller can take settings from the result whichever way it came.
      if (arguments.size() == 1 && arguments[0] == "cors-get") {
        result = {{"settings", invoke({helper("orvex-web-query"), socket, "cors"}, 10, "null")},
                  {"applied", true}};
      } else {
        std::vector<std::string> argv = {helper("orvex-web-control"), socket};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const bool slow = !arguments.empty() &&
                          (arguments[0] == "time-set" || arguments[0].rfind("timesync-", 0) == 0);
        result = settingsResponse(invoke(argv, slow ? 40 : 25, ""));
      }
    } catch (...) {
      lock.lock();
      release(*this);
      throw;
    }
    lock.lock();
    release(*this);
    return result;
  }

  // A capture worker runs: the request goes to it as a CONFIG line.
  const nlohmann::json &state = workerStatus.contains("state") ? workerStatus.at("state") : nlohmann::json();
  const nlohmann::json &startup =
      workerStatus.contains("startup_ready") ? workerStatus.at("startup_ready") : nlohmann::json();
  // The worker must be alive, capturing and past its start-up. With allowCapture false the command
  // is refused here whatever state the worker is in.
  const bool routable = allowCapture && !captureWorker->poll() && state.is_string() &&
                        state.get<std::string>() == "capturing" && startup.is_boolean() && startup.get<bool>();
  require(routable, "Stop capture or wait for synchronization before this operation", 409);
  // Shared, because the request must outlive this call when the wait times out: pending still
  // holds it then, and finishConfig completes it later.
  auto request = std::make_shared<Pending>();
  request->id = ++configId;
  pending = request;
  busy = true;
  background = backgroundQuery;
  // Words are separated by blanks and a newline ends the command, as in CONFIG 7 target 120, so no
  // argument may hold a blank or a newline.
  std::string line = "CONFIG " + std::to_string(request->id);
  for (const std::string &argument : arguments) line += " " + argument;
  line += "\n";
  try {
    writeAll(captureWorker->stdinFd, line);
  } catch (...) {
    pending.reset();
    release(*this);
    throw;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!request->done) {
    // Waiting releases the mutex, which the caller of finishConfig needs. done is tested again
    // after a time-out, since the reply can arrive while the mutex is being regained, and the loop
    // covers wake-ups without a reply.
    if (request->ready.wait_until(lock, deadline) == std::cv_status::timeout && !request->done) {
      // The facade stays busy until the late reply or the worker's end
      // completes the request: nothing else may reach the device meanwhile.
      throw HttpError("Request timed out; result unknown. Wait for completion or stop capture, then refresh.", 409);
    }
  }
  return settingsResponse(request->reply);
}

// Completes the outstanding CONFIG request, if there is one, for the waiter in operation(); the
// caller holds the mutex. The local pointer keeps the request alive past pending.reset(), also
// when its waiter has timed out and gone. In that case the release here is what ends the busy
// state.
void Controller::finishConfig(const nlohmann::json &reply) {
  if (!pending) return;
  const std::shared_ptr<Pending> request = pending;
  request->reply = reply;
  request->done = true;
  pending.reset();
  release(*this);
  request->ready.notify_all();
}

nlohmann::json Controller::configure(const std::string &section, const nlohmann::json &body) {
  requireProduct();
  if (native && section == "camera") {
    // R7I and T3X9 exposure goes through the native capture's exposure
    // commands, also during a capture; the facade's lock is held throughout.
    std::unique_lock<std::recursive_mutex> lock(mutex);
    awaitBackground(lock);
    maintenanceIdle();
    // native->busy() is not tested, unlike in operation(), because exposure may be changed during
    // a native capture.
    require(!(closed || busy || downloads != 0), "Device busy", 409);
    if (body.is_null()) return productK7Camera(native->exposureCommand(nullptr));
    const nlohmann::json request = productK7ExposureRequest(body);
    return productK7Camera(native->exposureCommand(&request));
  }
  const std::vector<std::string> arguments = settingsArguments(section, body);
  static const std::set<std::string> kLive = {"camera-get", "target", "unified", "camera", "limits"};
  // Only these commands may be sent to a running capture worker. camera-save is not among them, so
  // operation() refuses it during a capture; lidar and timesync commands, reads included, are
  // refused likewise.
  const bool allowCapture = section == "camera" && kLive.count(arguments[0]) != 0;
  return operation(arguments, allowCapture, false);
}

namespace {

// A status read through `query` and kept in `cache`: once it is `period`
// seconds old, one caller at a time asks again, without the cache lock held
// across the query (it can take seconds, up to its deadline, while the agent
// serves another client); other readers meanwhile get the kept status.
// Returns the status and when it was read, or null and 0 before the first.
// A change of `generation` during the query (a time setting) keeps its answer
// but leaves it unread, so that the next read asks again.
template <class Query>
std::pair<nlohmann::json, double> cachedRead(std::mutex &lockOf, nlohmann::json &cache, double &refreshedAt,
                                             bool &refreshing, const uint64_t &generation, double period,
                                             const Query &query) {
  std::unique_lock<std::mutex> lock(lockOf);
  // A refreshedAt of 0 stands for unread and asks at once. The flag is set before the lock is
  // dropped, or two readers could both start a query.
  if ((refreshedAt == 0 || monotonic() - refreshedAt >= period) && !refreshing) {
    refreshing = true;
    const uint64_t asked = generation;
    lock.unlock();
    nlohmann::json fresh;
    try {
      fresh = query();
    } catch (...) {
      // If the flag were not cleared here, no later reader would ever ask again.
      lock.lock();
      refreshing = false;
      throw;
    }
    lock.lock();
    refreshing = false;
    cache = std::move(fresh);
    // generation is a reference and is read again under the lock, so a step from 3 to 4 during the
    // query shows here and gives 0.
    refreshedAt = asked == generation ? monotonic() : 0;
    return {cache, refreshedAt};
  }
  if (refreshedAt == 0) return {nullptr, 0};
  return {cache, refreshedAt};
}

// A status kept while a refresh is still running shows how old it is.
nlohmann::json ageOf(double refreshed) {
  return refreshed == 0 ? nlohmann::json(nullptr) : nlohmann::json(std::max(0.0, monotonic() - refreshed));
}

}  // namespace

nlohmann::json Controller::time() {
  auto [result, refreshed] = cachedRead(timeMutex, timeCache, timeRefreshed, timeRefreshing, timeGeneration, 1, [&] {
    // A failed query becomes an ordinary status, so it is cached too and the agent is not asked
    // again before the period is over.
    try {
      bool capturing;
      {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        // A snapshot only, since the mutex must be free again before operation() runs. If a
        // capture starts in between, idleQuery refuses the call; if one ends, operation() goes
        // through the helper.
        capturing = captureWorker != nullptr;
      }
      return capturing ? operation({"time-get"}, true, true).at("settings")
                       : idleQuery({helper("orvex-web-query"), socket, "time"}, 10);
    } catch (const std::exception &) {
      return nlohmann::json{{"ok", false}, {"error", "Agent time status unavailable"}};
    }
  });
  // The first refresh, or the first after a time setting, is still running:
  // there is no status to show yet.
  if (result.is_null()) result = {{"ok", false}, {"error", "Agent time status unavailable"}};
  result["age_s"] = ageOf(refreshed);
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  result["rk_utc"] = utc(static_cast<double>(wall.tv_sec), kUtcFormat);
  result["time_basis"] = "Sensor Board";
  result["read_only"] = true;
  return result;
}

nlohmann::json Controller::setTime(const nlohmann::json &request) {
  keys(request, {"utc_ms", "confirm"});
  require(boolean(request, "confirm"), "Explicit time-setting confirmation required", 400);
  // Limits in milliseconds, UTC: the start of 2020 to the last millisecond of 2099.
  const uint64_t utcMs = integer(request, "utc_ms", 1577836800000ull, 4102444799999ull, 1);
  {
    // Waits for a running background query before the clock is read, so that this wait does not
    // age the monotonic stamp. The mutex is then dropped, and operation() makes its own checks
    // again.
    std::unique_lock<std::recursive_mutex> lock(mutex);
    awaitBackground(lock);
    maintenanceIdle();
    require(!(closed || captureWorker || (native && native->busy()) || busy || waiting || downloads != 0),
            "Stop capture and wait for downloads/configuration before setting time", 409);
  }
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) throw std::runtime_error("Cannot read monotonic clock");
  // Whole microseconds: 12 s and 345678901 ns give 12345678.
  const uint64_t monotonicUs =
      static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  nlohmann::json result = operation({"time-set", text(utcMs), text(monotonicUs)}, false, false);
  std::lock_guard<std::mutex> cache(timeMutex);
  // Zero makes the next read ask again; the new generation does the same for a query already in
  // flight, whose answer may date from before the change.
  timeRefreshed = 0;
  ++timeGeneration;
  return result;
}

nlohmann::json Controller::deviceInfo() {
  static const uint64_t kNoGeneration = 0;
  auto [result, refreshed] =
      cachedRead(deviceInfoMutex, deviceInfoCache, deviceInfoRefreshed, deviceInfoRefreshing, kNoGeneration, 3, [&] {
        nlohmann::json fresh;
        try {
          bool capturing;
          {
            std::lock_guard<std::recursive_mutex> guard(mutex);
            capturing = captureWorker != nullptr;
          }
          fresh = capturing ? operation({"device-info-get"}, true, true).at("settings")
                            : idleQuery({helper("orvex-web-device-info"), socket}, 12);
        } catch (const std::exception &) {
          fresh = {{"ok", false}, {"error", "Device info unavailable"}};
        }
        fresh["system"] = {{"image_version", imageVersion()}};
        fresh["read_only"] = true;
        return fresh;
      });
  // The first refresh is still running: there is no report to show yet.
  if (result.is_null())
    result = {{"ok", false},
              {"error", "Device info unavailable"},
              {"system", {{"image_version", imageVersion()}}},
              {"read_only", true}};
  {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    const bool ready = productReady();
    // Works on the returned copy and not on the cache. For a successful report from an old agent,
    // the model is filled in from the product that the facade itself has established.
    if (product != 2 && ready && agentPid > 0 && result.contains("ok") && result.at("ok").is_boolean() && result.at("ok").get<bool>() && result.contains("identity") &&
        result.at("identity").is_object()) {
      nlohmann::json &identity = result.at("identity");
      const bool old = !identity.contains("info_version") ||
                       (identity.at("info_version").is_number_integer() &&
                        identity.at("info_version").get<int64_t>() <= 4);
      // The cached report may come from an agent that has since been replaced, while the product
      // now known belongs to the new process, so the two process ids must match.
      const bool sameAgent = identity.contains("agent_pid") && identity.at("agent_pid").is_number_integer() &&
                             identity.at("agent_pid").get<int64_t>() == agentPid;
      if (old && sameAgent && (product == 1 || product == 3)) {
        identity["device_model"] = product == 1 ? "V6N2" : "T3X9";
        identity["device_model_source"] = "verified-agent-product-state";
      }
    }
  }
  result["age_s"] = ageOf(refreshed);
  return result;
}

// Separates reads from changes: a read is an ordinary background operation and can also go to a
// running capture worker, while a change needs an idle device and claims it with busy until the
// helper is done.
nlohmann::json Controller::cors(const nlohmann::json &request) {
  const std::string action = corsAction(request);
  if (action == "read") return operation({"cors-get"}, true, true).at("settings");
  {
    std::unique_lock<std::recursive_mutex> lock(mutex);
    awaitBackground(lock);
    maintenanceIdle();
    require(!(closed || captureWorker || (native && native->busy()) || busy || waiting || downloads != 0),
            "Stop capture and wait for downloads/configuration before CORS control", 409);
    busy = true;
  }
  // The request, password included, reaches the worker only on its
  // standard input; this copy is wiped whatever happens.
  std::string input = requestText(request);
  nlohmann::json result;
  try {
    result = invoke({helper("orvex-web-query"), socket, "cors"}, 70, input);
  } catch (...) {
    wipe(input);
    std::lock_guard<std::recursive_mutex> guard(mutex);
    release(*this);
    throw HttpError("CORS operation not confirmed. Read status before retrying.", 409);
  }
  wipe(input);
  std::lock_guard<std::recursive_mutex> guard(mutex);
  release(*this);
  return result;
}

bool settingsGet(Controller &controller, const std::string &path, httplib::Response &response) {
  static const std::string kSettings = "/api/settings/";
  if (path == "/api/time") {
    reply(response, 200, controller.time());
  } else if (path == "/api/device-info") {
    reply(response, 200, controller.deviceInfo());
  } else if (path == "/api/cors") {
    reply(response, 200, controller.cors(nullptr));
  } else if (path == "/api/settings/camera" || path == "/api/settings/lidar" || path == "/api/settings/timesync") {
    // A null body selects the read. The section is what follows the 14-character prefix: camera,
    // lidar or timesync.
    reply(response, 200, controller.configure(path.substr(kSettings.size()), nullptr));
  } else {
    return false;
  }
  return true;
}

bool settingsPost(Controller &controller, const std::string &path, nlohmann::json &body,
                  httplib::Response &response) {
  static const std::string kSettings = "/api/settings/";
  if (path == "/api/cors") {
    // The body may hold the caster password: wiped once the call is over.
    struct Wipe {
      nlohmann::json &value;
      // Done in a destructor, so the strings are wiped also when cors() or reply() throws.
      ~Wipe() { wipeStrings(value); }
    } wipeBody{body};
    reply(response, 200, controller.cors(body));
  } else if (path == "/api/time/set") {
    reply(response, 200, controller.setTime(body));
  } else if (path == "/api/settings/camera" || path == "/api/settings/lidar" || path == "/api/settings/timesync") {
    reply(response, 200, controller.configure(path.substr(kSettings.size()), body));
  } else {
    return false;
  }
  return true;
}

}  // namespace orvex_web::web
