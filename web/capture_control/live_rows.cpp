/*
 * Converts exposure requests and agent readbacks to and from whole sensor rows, and passes live
 * requests between threads through a mailbox. `attach` opens a session, the driver's tick marks it
 * ready, and only then can `post` place the single outstanding job. That job ends when the driver
 * completes it, `fail` rejects it or `close` abandons it, and each of these wakes the waiters. Job
 * and mailbox fields share one mutex, so callers read a job through `waitDone` or `jobState`.
 */
#include "capture_control/live_rows.hpp"

#include <limits>

#include "common/helpers.hpp"

namespace orvexk7m {
namespace {

using orvex_web::web::HttpError;
using nlohmann::json;

}  // namespace

RowsRequest RowsRequest::parse(const json &body) {
  if (!body.is_object()) throw HttpError("Expected integer-row exposure request", 400);
  orvex_web::web::keys(body, {"op", "camera", "rows"});
  const json &op = body.at("op");
  if (!op.is_string() || op.get_ref<const std::string &>() != "rows")
    throw HttpError("R7I accepts exposure rows only; no legacy exposure/AE/gain operation", 400);
  const json &camera = body.at("camera");
  const json &rows = body.at("rows");
  if (!camera.is_number_integer() || !rows.is_number_integer())
    throw HttpError("Expected integer exposure rows/camera", 400);
  // Unsigned JSON integers are compared as uint64_t because a huge one would wrap when read as
  // int64_t: 18446744073709551615 would become -1.
  const auto within = [](const json &v, int64_t lo, int64_t hi) {
    if (v.is_number_unsigned()) return v.get<uint64_t>() >= static_cast<uint64_t>(lo) && v.get<uint64_t>() <= static_cast<uint64_t>(hi);
    return v.get<int64_t>() >= lo && v.get<int64_t>() <= hi;
  };
  if (!within(camera, 0, 3) || !within(rows, 3, 4096))
    throw HttpError("Exposure rows must be 3..4096; camera must be 0..3", 400);
  RowsRequest r;
  r.camera = static_cast<uint32_t>(camera.get<int64_t>());
  r.rows = static_cast<uint16_t>(rows.get<int64_t>());
  return r;
}

Rows checkedRows(const orvex::ExposureConfiguration &configuration) {
  if (configuration.automatic_camera_mask != 0 || configuration.unified_automatic)
    throw HttpError("R7I requires manual integer-row exposure", 409);
  Rows rows{};
  for (unsigned c = 0; c < 4; ++c) {
    const uint32_t us = configuration.exposure_us[c];
    // Dividing by 62.5 is done as times 2 over 125, in 64 bits so that doubling cannot overflow.
    // 1000 µs gives 16 rows; 1001 µs also truncates to 16, so only converting back and comparing
    // exposes the inexact value.
    const uint32_t r = static_cast<uint32_t>(uint64_t{us} * 2 / 125);
    if (r < 3 || r > 4096 || us != livek7m::rowsExposureUs(r) || configuration.gain_x1024[c] != 1024)
      throw HttpError("R7I exposure readback is not an exact supported row setting", 503);
    rows[c] = static_cast<uint16_t>(r);
  }
  return rows;
}

json rowsSettings(const Rows &rows, bool applied, bool pending, uint64_t request_id, const std::string &error) {
  json cameras = json::array();
  for (unsigned i = 0; i < 4; ++i) cameras.push_back(json{{"id", i}, {"rows", rows[i]}, {"gain_x1024", 1024}});
  return json{{"supported", true},
              {"profile", "002"},
              {"unit", "rows"},
              {"automatic_supported", false},
              {"gain_supported", false},
              {"cameras", std::move(cameras)},
              {"limits", json{{"min_rows", 3}, {"max_rows", 4096}}},
              {"applied", applied},
              {"pending", pending},
              {"request_id", request_id},
              {"error", error}};
}

std::shared_ptr<LiveRowsJob> LiveRowsMailbox::post(const RowsRequest &request) {
  auto job = std::make_shared<LiveRowsJob>();
  // The job is filled before locking because no other thread can see it yet. Camera 2 gives mask
  // 4; `parse` keeps the index within the four-entry array.
  job->mask = static_cast<uint8_t>(1u << request.camera);
  job->rows[request.camera] = request.rows;
  std::lock_guard lock(mutex_);
  check(active_ && ready_ && !failed_, "wait for four-camera preparation or resolve failed request");
  check(!job_, "one exposure request is already pending; do not retry");
  check(request_counter_ < std::numeric_limits<uint64_t>::max(), "request identifiers exhausted");
  job->session = session_;
  // The counter runs on across sessions, since `attach` does not reset it, so an id is not reused
  // by a later capture.
  job->request_id = ++request_counter_;
  // The driver expects these rows from the cameras the request did not select.
  job->base_rows = rows_;
  job_ = job;
  return job;
}

void LiveRowsMailbox::fail(const std::shared_ptr<LiveRowsJob> &job, const std::string &message) {
  std::lock_guard lock(mutex_);
  check(job && job == job_ && job->session == session_ && !job->done, "stale or duplicate exposure failure");
  // `job_` stays set here, so the snapshot still reports it as pending. New posts are refused
  // until `close` drops the job and `attach` clears the failure.
  ready_ = false;
  failed_ = true;
  error_ = message.empty() ? "exposure failed; application unconfirmed" : message;
  job->done = true;
  job->error = error_;
  cv_.notify_all();
}

LiveRowsMailbox::Snapshot LiveRowsMailbox::snapshot() const {
  std::lock_guard lock(mutex_);
  Snapshot s;
  s.active = active_;
  s.ready = ready_;
  s.failed = failed_;
  s.pending = static_cast<bool>(job_);
  s.request_id = job_ ? job_->request_id : last_request_id_;
  s.rows = rows_;
  s.error = error_;
  return s;
}

bool LiveRowsMailbox::waitDone(const std::shared_ptr<LiveRowsJob> &job, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate is evaluated under the mutex, so spurious wakeups and jobs finished before the
  // wait are both handled.
  return cv_.wait_until(lock, deadline, [&] { return job->done; });
}

LiveRowsJob LiveRowsMailbox::jobState(const std::shared_ptr<LiveRowsJob> &job) const {
  std::lock_guard lock(mutex_);
  return *job;
}

uint64_t LiveRowsMailbox::attach(const Rows &rows) {
  std::lock_guard lock(mutex_);
  check(!active_ && !job_, "previous capture has not closed");
  check(session_ < std::numeric_limits<uint64_t>::max(), "capture generation exhausted");
  ++session_;
  last_request_id_ = 0;
  failed_ = false;
  error_.clear();
  active_ = true;
  // Requests stay refused until the driver's tick finds the session audit past its barrier.
  ready_ = false;
  rows_ = rows;
  return session_;
}

void LiveRowsMailbox::close() {
  std::lock_guard lock(mutex_);
  active_ = false;
  ready_ = false;
  last_request_id_ = 0;
  // A job that already finished keeps its own result; only an open one gets this error, so its
  // waiter does not sit until the deadline.
  if (job_ && !job_->done) {
    job_->done = true;
    job_->error = "capture closed before request completion; application unconfirmed";
  }
  job_.reset();
  cv_.notify_all();
}

}  // namespace orvexk7m
