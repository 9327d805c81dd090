/*
 * Turns a camera-settings request into an exchange with the agent or a mailbox, and shapes the
 * answer as JSON. The body is normalised first; exposureCommand then picks a path from strict_ and
 * the capture state, and a null request means a query. Strict mode uses row_gain_ during a capture
 * and idle_ between captures, while the other mode uses live_rows_ or a client opened for one
 * request. The capture state is read under mutex_, which is released before the exchange starts,
 * while control_ stays held to the end.
 */
#include "capture_control/exposure_command.hpp"

#include <chrono>
#include <optional>

#include "capture_control/device_identity.hpp"
#include "capture_control/native_controller.hpp"
#include "common/helpers.hpp"
#include "orvex/client.hpp"
#include "orvex/control_socket.hpp"

namespace orvex_web::web {

using nlohmann::json;

json productK7ExposureRequest(const json &body) {
  if (!body.is_object() || !body.contains("action") || !body.at("action").is_string())
    throw HttpError("Expected camera action", 400);
  const std::string action = body.at("action").get<std::string>();
  if (action == "row_gain" || action == "row_gain_idle") {
    // The operation is named twice, as "action" and "op", and both must agree. "action" is then
    // erased because the idle parser refuses extra keys. The parse results are dropped: parsing
    // here only validates, and exposureCommand parses the returned JSON again.
    json request = body;
    request.erase("action");
    if (!request.contains("op") || request.at("op") != action)
      throw HttpError("Control action/operation mismatch", 400);
    if (action == "row_gain")
      orvexk7m::RowGainRequest::parse(request);
    else
      orvexk7m::IdleRowGainRequest::parse(request);
    return request;
  }
  if (action != "rows") throw HttpError("R7I accepts integer exposure rows only; old APIs are not supported", 400);
  keys(body, {"action", "index", "rows"});
  // The browser's "index" becomes "camera": {"action": "rows", "index": 2, "rows": 100} turns into
  // {"op": "rows", "camera": 2, "rows": 100} before the check.
  json request = {{"op", "rows"}, {"camera", body.at("index")}, {"rows", body.at("rows")}};
  orvexk7m::RowsRequest::parse(request);
  return request;
}

}  // namespace orvex_web::web

namespace orvexk7m {

using nlohmann::json;
using orvex_web::web::HttpError;
using Lock = std::unique_lock<LevelMutex>;

IdleRowGainConnection<orvex::roziraz::Client>::Factory idleClientFactory(const std::string &socket) {
  // The socket path is captured by value because the factory is kept and called long after the
  // argument may be gone.
  return [socket]() -> std::unique_ptr<orvex::roziraz::Client> {
    orvex::roziraz::ClientOptions options;
    options.socket_path = socket;
    options.command_timeout_ms = 3000;
    auto client = std::make_unique<orvex::roziraz::Client>(orvex::roziraz::Client::open(options));
    // A failed check throws before the client is handed over, so the idle connection never stores
    // a client whose identity was not accepted.
    requireNewK7Identity(*client, true);
    return client;
  };
}

namespace {

// The settings JSON of a live integer-row request, as it stands right after
// it was queued.
json postedRows(const LiveRowsJob &job) {
  // Only a job that finished without error reports final_rows as ready. A failed or still queued
  // job reports base_rows, with the error or the pending flag telling the two apart.
  if (job.done && job.error.empty()) return rowsSettings(job.final_rows, true, false, job.request_id, "");
  if (job.done) return rowsSettings(job.base_rows, false, false, job.request_id, job.error);
  return rowsSettings(job.base_rows, false, true, job.request_id, "");
}

}  // namespace

json Controller::exposureCommand(const json *request) {
  if (kind_ == 3) {
    if (request) throw HttpError("Mixed-profile exposure writes are not supported by this firmware capability", 409);
    return json{{"supported", false}, {"product", "T3X9"}};
  }

  // Held for the whole command, so exposure changes never overlap a
  // capture's bring-up or cleanup; but tried, never waited for: a bring-up
  // holds it for up to a minute, and an HTTP handler must not stall behind it.
  Lock control(control_, std::try_to_lock);
  if (!control.owns_lock()) throw HttpError("Exposure control is busy; query again without replay", 409);

  if (strict_) {
    bool live = false;
    {
      // Both answers come from one look under mutex_. A capture that is stopping is neither live
      // nor idle and gets the 409; a "failed" state counts as idle only once running_ and
      // active_client_ have cleared.
      Lock lock(mutex_);
      live = state_ == "capturing" && !stop_requested_ && active_client_;
      const bool idle = (state_ == "idle" || state_ == "failed") && !running_ && !active_client_ && idle_;
      if (!live && !idle) throw HttpError("Capture/cleanup is transitioning; configuration unavailable", 409);
    }
    json result;
    if (live) {
      if (request) row_gain_.post(RowGainRequest::parse(*request), SteadyClock::now());
      const RowGainMailbox::View v = row_gain_.view();
      if (!v.active || !v.snapshot_valid) throw HttpError("Waiting for native control snapshot", 409);
      const auto now = SteadyClock::now();
      // A snapshot stamped later than now gets age zero instead of a negative one, but the
      // separate time test below still keeps it from being ready. At 2999 ms a snapshot can be
      // ready, at 3000 ms it cannot.
      const auto age = now > v.snapshot_time ? now - v.snapshot_time : SteadyClock::duration::zero();
      result = rowGainStatus(v.snapshot);
      result["phase"] = "live";
      result["pending"] = v.pending;
      result["request_id"] = std::to_string(v.pending_request_id);
      result["error"] = v.error;
      result["snapshot_age_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
      result["ready"] = v.ready && !v.failed && v.snapshot_time <= now && age < std::chrono::seconds(3);
    } else {
      // Both calls throw on failure, so the fixed "ready" and empty "error" below describe a
      // completed exchange.
      result = request ? idle_->stage(*request) : idle_->refresh();
      result["phase"] = "idle";
      result["pending"] = false;
      result["error"] = "";
      result["ready"] = true;
    }
    result["native_row_gain"] = true;
    result["control_protocol"] = 4;
    result["supported"] = true;
    result["unit"] = "rows";
    return result;
  }

  std::optional<RowsRequest> rows;
  if (request) rows = RowsRequest::parse(*request);
  std::shared_ptr<orvex::roziraz::Client> client;
  {
    Lock lock(mutex_);
    const bool capturing = state_ == "capturing" && !stop_requested_;
    // Past these three refusals, a non-null client means exactly that a capture is running and not
    // stopping; the branch below relies on that.
    if (!(state_ == "idle" || state_ == "failed" || capturing))
      throw HttpError("Capture is transitioning; retry exposure query", 409);
    if (active_client_ && !capturing) throw HttpError("Capture cleanup is pending; retry exposure query", 409);
    if (state_ == "capturing" && !active_client_) throw HttpError("Capture connection unavailable", 503);
    client = active_client_;
  }
  if (client) {
    try {
      if (rows) return postedRows(live_rows_.jobState(live_rows_.post(*rows)));
      const LiveRowsMailbox::Snapshot s = live_rows_.snapshot();
      return rowsSettings(s.rows, s.ready && !s.pending && !s.failed, s.pending, s.request_id, s.error);
    } catch (const std::logic_error &e) {
      throw HttpError(e.what(), 409);
    }
  }
  // Unlike the strict idle path, this client lives for one request and is closed while control_ is
  // still held.
  const orvex::roziraz::CameraExposureCapabilities caps =
      orvex::roziraz::cameraExposureCapabilities(controlSocket(), 1000);
  orvex::roziraz::ClientOptions options;
  options.socket_path = socket_;
  options.command_timeout_ms = 3000;
  orvex::roziraz::Client idle = orvex::roziraz::Client::open(options);
  idle.setKeepaliveEnabled(false, 1000);
  json result = idleRowsOperation(idle, caps, rows);
  idle.close();
  return result;
}

}  // namespace orvexk7m
