// Integer-row exposure of a R7I controller that does not run the agent's
// row/gain controller: one camera's exposure as whole sensor rows (62.5 µs
// each, 3..4096) at unit gain.
//
// While a capture runs, a request is queued in the controller's mailbox by
// an HTTP thread and answered at once; the capture loop's driver sends it as
// a live EXPOSURE_SET, checks the agent's readback and completes it only
// when the session audit has seen the new exposure on the frames of every
// commanded camera (10 s at most). Without a capture, `idleRowsOperation`
// applies a request synchronously and reads it back. Nothing is retried.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "capture_control/device_identity.hpp"
#include "capture_control/session_audit.hpp"
#include "common/http_error.hpp"
#include "orvex/control_socket.hpp"
#include "orvex/exposure.hpp"
#include "orvex/frame.hpp"

namespace orvexk7m {

using Rows = std::array<uint16_t, 4>;

struct RowsRequest {
  uint32_t camera = 0;  // 0..3
  uint16_t rows = 0;    // 3..4096

  // HttpError 400 for anything but {"op": "rows", "camera", "rows"}.
  static RowsRequest parse(const nlohmann::json &body);
};

// The agent's exposure readback as rows: 409 unless every camera is manual,
// 503 unless each is an exact row count at unit gain.
Rows checkedRows(const orvex::ExposureConfiguration &configuration);

// The settings JSON of the integer-row paths.
nlohmann::json rowsSettings(const Rows &rows, bool applied, bool pending, uint64_t request_id,
                            const std::string &error);

// One live request, shared by the HTTP thread, the mailbox and the driver.
// Guarded by the mailbox's mutex.
struct LiveRowsJob {
  uint64_t session = 0;
  uint64_t request_id = 0;
  uint8_t mask = 0;       // commanded cameras
  Rows rows{};            // requested rows, 0 for the others
  Rows base_rows{};       // rows in effect when the request was made
  bool taken = false;
  bool done = false;
  std::string error;
  Rows final_rows{};
};

// One per controller; its mutex comes after the controller's control and
// controller mutexes. Refusals are std::logic_error with their message (the
// exposure command answers them as 409).
class LiveRowsMailbox {
 public:
  struct Snapshot {
    bool active = false;
    bool ready = false;
    bool failed = false;
    bool pending = false;
    uint64_t request_id = 0;  // the pending job's id, else the last completed one
    Rows rows{};
    std::string error;
  };

  static void check(bool condition, const char *message) {
    if (!condition) throw std::logic_error(message);
  }

  // Queues a request for the current session (HTTP thread).
  std::shared_ptr<LiveRowsJob> post(const RowsRequest &request);
  // Fails `job`'s session: its job ends with the message (or "exposure
  // failed; application unconfirmed").
  void fail(const std::shared_ptr<LiveRowsJob> &job, const std::string &message);
  Snapshot snapshot() const;
  // Waits until `job` is done or `deadline` passes; true when done.
  bool waitDone(const std::shared_ptr<LiveRowsJob> &job, std::chrono::steady_clock::time_point deadline);
  // A copy of the job's state, taken under the mutex.
  LiveRowsJob jobState(const std::shared_ptr<LiveRowsJob> &job) const;

  // The capture loop's side: `attach` starts a new session with the rows
  // read back from the agent ("previous capture has not closed", "capture
  // generation exhausted") and returns its id; `close` ends it at cleanup.
  uint64_t attach(const Rows &rows);
  void close();

 private:
  template <class Client>
  friend class LiveRowsDriver;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t session_ = 0;
  uint64_t request_counter_ = 0;
  uint64_t last_request_id_ = 0;
  bool active_ = false;
  bool ready_ = false;
  bool failed_ = false;
  Rows rows_{};
  std::shared_ptr<LiveRowsJob> job_;
  std::string error_;
};

// Runs on the capture loop's thread for one capture. Unlike the row/gain
// driver, its failures are rethrown to the capture loop (after failing the
// mailbox), which decides the capture's fate.
template <class Client>
class LiveRowsDriver {
 public:
  static constexpr std::chrono::seconds kCompletionTimeout{10};

  LiveRowsDriver(Client &client, livek7m::SessionAudit &audit, LiveRowsMailbox &mailbox)
      : client_(client), audit_(audit), mailbox_(mailbox) {}

  void tick(std::chrono::steady_clock::time_point now, bool may_send) {
    guard([&] { tickUnguarded(now, may_send); });
  }
  bool response(const orvex::Frame &frame) {
    bool consumed = false;
    guard([&] { consumed = responseUnguarded(frame); });
    return consumed;
  }

  void disable() { enabled_ = false; }
  bool holdsJob() const { return static_cast<bool>(job_); }

 private:
  template <class F>
  void guard(F &&body) {
    try {
      body();
    } catch (const std::exception &e) {
      if (job_) {
        bool failed;
        {
          std::lock_guard lock(mailbox_.mutex_);
          failed = mailbox_.failed_;
        }
        if (!failed) {
          try {
            mailbox_.fail(job_, e.what());
          } catch (const std::logic_error &) {
            // Already completed or of another session: nothing to fail.
          }
        }
      }
      throw;
    }
  }

  Rows expected() const {
    Rows want{};
    for (unsigned c = 0; c < 4; ++c) want[c] = (job_->mask & (1u << c)) ? job_->rows[c] : job_->base_rows[c];
    return want;
  }

  void tickUnguarded(std::chrono::steady_clock::time_point now, bool may_send) {
    if (job_) {
      if (!reply_received_ || audit_.pending_live != 0) {
        if (now >= deadline_) throw std::runtime_error("live exposure readback/frame adoption timed out; no retry");
        return;
      }
      std::unique_lock lock(mailbox_.mutex_);
      if (mailbox_.job_ != job_ || !mailbox_.active_ || mailbox_.session_ != job_->session || !job_->taken ||
          job_->done)
        throw std::logic_error("stale or duplicate exposure completion");
      if (expected() != accepted_) {
        const char *text = "exposure readback mismatch; no automatic retry";
        mailbox_.ready_ = false;
        mailbox_.failed_ = true;
        mailbox_.error_ = text;
        job_->done = true;
        job_->error = text;
        mailbox_.cv_.notify_all();
        throw std::runtime_error(text);
      }
      mailbox_.rows_ = accepted_;
      job_->done = true;
      job_->final_rows = accepted_;
      mailbox_.last_request_id_ = job_->request_id;
      mailbox_.job_.reset();
      mailbox_.cv_.notify_all();
      lock.unlock();
      job_.reset();
      reply_received_ = false;
    }
    if (!enabled_ || !may_send || audit_.state != livek7m::SessionAudit::BarrierPassed) return;
    {
      std::lock_guard lock(mailbox_.mutex_);
      LiveRowsMailbox::check(mailbox_.active_ && !mailbox_.failed_, "capture not ready");
      mailbox_.ready_ = true;
      if (mailbox_.job_ && !mailbox_.job_->taken) {
        mailbox_.job_->taken = true;
        job_ = mailbox_.job_;
      }
    }
    if (!job_) return;
    deadline_ = now + kCompletionTimeout;
    const uint32_t mask = job_->mask;
    if (audit_.native_metadata) audit_.fail("legacy rows request in native row/gain session");
    if (audit_.state != livek7m::SessionAudit::BarrierPassed || audit_.pending_live != 0 || mask == 0 ||
        mask > 15 || audit_.live_changes == std::numeric_limits<uint64_t>::max())
      audit_.fail("invalid/concurrent live request");
    uint32_t applied = 0;
    for (unsigned c = 0; c < 4; ++c) {
      const bool selected = (mask & (1u << c)) != 0;
      if (selected && (job_->rows[c] < 3 || job_->rows[c] > 4096)) audit_.fail("invalid live rows");
      if (!selected && job_->rows[c] != 0) audit_.fail("nonzero unselected rows");
      if (selected) {
        audit_.target_rows[c] = job_->rows[c];
        if (audit_.rows[c] == job_->rows[c]) applied |= 1u << c;
      }
    }
    audit_.pending_live = mask;
    audit_.applied_live = applied;
    audit_.batch_complete = false;
    ++audit_.live_changes;
    client_.beginLiveExposureRows(static_cast<uint8_t>(mask), job_->rows);
  }

  bool responseUnguarded(const orvex::Frame &frame) {
    orvex::ExposureConfiguration reply;
    if (!client_.finishLiveExposureRows(frame, reply)) return false;
    if (!job_ || reply_received_) throw std::runtime_error("unexpected live exposure completion");
    if (reply.automatic_camera_mask != 0 || reply.unified_automatic)
      throw std::runtime_error("live exposure reply is not manual");
    const Rows want = expected();
    accepted_ = want;
    for (unsigned c = 0; c < 4; ++c)
      if (reply.gain_x1024[c] != 1024 || reply.exposure_us[c] != livek7m::rowsExposureUs(want[c]))
        throw std::runtime_error("selected/unselected exposure readback differs");
    if (audit_.pending_live == 0 || audit_.batch_complete) audit_.fail("unexpected/duplicate live reply");
    for (unsigned c = 0; c < 4; ++c) {
      const bool selected = (audit_.pending_live & (1u << c)) != 0;
      const uint16_t rows = selected ? audit_.target_rows[c] : audit_.rows[c];
      if (reply.exposure_us[c] != livek7m::rowsExposureUs(rows)) audit_.fail("live reply mismatch");
    }
    audit_.batch_complete = true;
    if (audit_.applied_live == audit_.pending_live) audit_.pending_live = 0;
    reply_received_ = true;
    return true;
  }

  Client &client_;
  livek7m::SessionAudit &audit_;
  LiveRowsMailbox &mailbox_;
  std::shared_ptr<LiveRowsJob> job_;
  Rows accepted_{};
  std::chrono::steady_clock::time_point deadline_{};
  bool reply_received_ = false;
  bool enabled_ = true;
};

// The integer-row operation without a capture, over a short-lived client:
// a read (no request) or one camera's change, read back and compared.
// `Client` is the host SDK client (a test double in unit tests, which then
// supplies its own `requireNewK7Identity`).
template <class Client>
nlohmann::json idleRowsOperation(Client &client, const orvex::roziraz::CameraExposureCapabilities &caps,
                                 const std::optional<RowsRequest> &request) {
  if (!caps.ready || caps.profile002_mask != 15 || !caps.manual_rows)
    throw orvex_web::web::HttpError("R7I requires explicit manual-row capability; no legacy fallback", 409);
  requireNewK7Identity(client, true);
  const Rows rows = checkedRows(client.cameraExposure());
  if (!request) return rowsSettings(rows, true, false, 0, "");
  orvex::CameraExposureConfiguration camera;
  camera.mode = orvex::CameraExposureMode::Manual;
  camera.exposure_us = livek7m::rowsExposureUs(request->rows);
  camera.gain_x1024 = 1024;
  client.setCameraExposure(request->camera, camera);
  const Rows after = checkedRows(client.cameraExposure());
  Rows want = rows;
  want[request->camera] = request->rows;
  if (after != want) throw orvex_web::web::HttpError("R7I exposure readback mismatch; do not retry", 503);
  return rowsSettings(after, true, false, 0, "");
}

}  // namespace orvexk7m
