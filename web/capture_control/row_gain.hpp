// Row/gain exposure control while a R7I capture runs: the agent's own
// controller sets each camera's rows and gain from a configuration, and the
// browser changes that configuration here.
//
// A change is parsed and checked (`RowGainRequest`), queued in the
// controller's mailbox by an HTTP thread (`RowGainMailbox::post`), sent by
// the capture loop's driver as an asynchronous CAMERA_CONTROL_SET and
// accepted only when the agent echoes it exactly at the next revision. The
// driver polls the agent's status every 500 ms while nothing is pending.
// Nothing is ever resent: a time-out, a mismatch or a stopped agent
// controller fails the session's control, and the frame stream goes on
// untouched. The driver never throws to the capture loop.
//
// Capture epochs and revisions cross JSON as decimal strings: a JavaScript
// number could not hold them exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/http_error.hpp"
#include "orvex/camera_control.hpp"
#include "orvex/frame.hpp"

namespace orvexk7m {

using SteadyClock = std::chrono::steady_clock;

// A row/gain change as the browser posts it.
struct RowGainRequest {
  uint64_t capture_epoch = 0;
  uint64_t config_revision = 0;
  orvex::CameraRowGainConfigs cameras{};

  // The whole request, checked also by the SET payload builder's rules.
  // Every refusal is HttpError 400.
  static RowGainRequest parse(const nlohmann::json &body);
  // A decimal-string token: 1 to 20 digits, no leading zero, 1..2^64-1.
  static uint64_t token(const nlohmann::json &value);
  // `object[key]`: an exact JSON integer in minimum..maximum.
  static uint16_t integer(const nlohmann::json &object, const char *key, uint16_t minimum,
                          uint16_t maximum);
};

// The SET payload of `configs` for the request's epoch and revision (the
// bytes that an acceptance must echo); throws what the builder throws.
std::vector<uint8_t> rowGainPayload(uint64_t epoch, uint64_t revision, const orvex::CameraRowGainConfigs &configs);

// The row/gain configuration JSON of a status: exactly the shape a request
// must have, so the browser edits it and posts it back.
nlohmann::json rowGainConfiguration(const orvex::CameraControlStatus &status);
// The same cameras array, shared with the idle configuration.
nlohmann::json rowGainCameras(const orvex::CameraRowGainConfigs &configs);
// The status JSON the browser sees of a live capture.
nlohmann::json rowGainStatus(const orvex::CameraControlStatus &status);

// The pending request, shared by the mailbox and the driver: the object's
// identity, the session and the request id together tell a stale or
// duplicate reply.
struct RowGainJob {
  uint64_t session = 0;
  uint64_t request_id = 0;
  RowGainRequest request;
};

// One per controller: the latest status snapshot of the agent and at most
// one pending request, shared by the HTTP threads and the capture loop.
// Its mutex is held briefly and never while sending or waiting; it comes
// after the controller's control and controller mutexes.
class RowGainMailbox {
 public:
  // A copy of what the exposure command reports.
  struct View {
    bool active = false;
    bool ready = false;
    bool failed = false;
    bool pending = false;
    uint64_t pending_request_id = 0;
    bool snapshot_valid = false;
    orvex::CameraControlStatus snapshot{};
    std::string error;
    SteadyClock::time_point snapshot_time{};
  };

  // Queues a request for the current session (HTTP thread). HttpError 409
  // when control is unavailable, busy, stale or of another revision, 503
  // when the request ids ran out.
  std::shared_ptr<RowGainJob> post(const RowGainRequest &request, SteadyClock::time_point now);
  // HttpError 409 "Stale capture reader" unless attached to `session`.
  void current(uint64_t session) const;
  // Fails the session's control; sticky until the next session.
  void fail(uint64_t session, const std::string &message);
  View view() const;

  // The capture loop's side. `attach` starts a new session (409 "Previous
  // capture not closed" while one is open or a job is held, 503 "Capture
  // generation exhausted") and returns its id; `close` ends it at cleanup
  // (a held job fails with "Capture closed before acceptance").
  uint64_t attach();
  void close(uint64_t session);

 private:
  template <class Client>
  friend class RowGainDriver;

  void currentLocked(uint64_t session) const;
  void failLocked(const std::string &message);

  mutable std::mutex mutex_;
  uint64_t session_ = 0;
  uint64_t request_counter_ = 0;
  bool active_ = false;
  bool ready_ = false;
  bool failed_ = false;
  bool pending_ = false;
  uint64_t pending_request_id_ = 0;
  orvex::CameraControlStatus snapshot_{};
  bool snapshot_valid_ = false;
  std::string error_;
  SteadyClock::time_point snapshot_time_{};
  std::shared_ptr<RowGainJob> job_;
  bool job_taken_ = false;
};

// Runs on the capture loop's thread for one session: sends the mailbox's
// request, polls the status between requests and checks every reply.
// `Client` is the host SDK client (a test double in unit tests).
template <class Client>
class RowGainDriver {
 public:
  static constexpr std::chrono::seconds kReplyTimeout{3};
  static constexpr std::chrono::milliseconds kRefreshPeriod{500};

  RowGainDriver(Client &client, RowGainMailbox &mailbox, uint64_t session)
      : client_(client), mailbox_(mailbox), session_(session) {}

  // Every turn of the capture loop; `may_send` is the loop's permission to
  // start an exchange on this turn.
  void tick(SteadyClock::time_point now, bool may_send);
  // Every frame the loop reads; true when it was a camera-control reply and
  // has been consumed.
  bool response(const orvex::Frame &frame, SteadyClock::time_point now);

  // The capture is ending: nothing new is sent (an awaited reply still
  // times out).
  void disable() { enabled_ = false; }
  bool awaiting() const { return awaiting_; }
  bool holdsJob() const { return static_cast<bool>(job_); }
  bool failed() const { return failed_; }

 private:
  void failAll(const std::string &text);

  Client &client_;
  RowGainMailbox &mailbox_;
  const uint64_t session_;
  std::shared_ptr<RowGainJob> job_;
  SteadyClock::time_point deadline_{};
  SteadyClock::time_point next_refresh_{};
  bool awaiting_ = false;
  bool enabled_ = true;
  bool failed_ = false;
};

template <class Client>
void RowGainDriver<Client>::failAll(const std::string &text) {
  enabled_ = false;
  failed_ = true;
  try {
    mailbox_.fail(session_, text);
  } catch (const std::exception &) {
    // The mailbox already serves another session: nothing of this one to fail.
  }
}

template <class Client>
void RowGainDriver<Client>::tick(SteadyClock::time_point now, bool may_send) {
  if (awaiting_) {
    if (now >= deadline_ && !failed_) failAll("Row/gain control reply timed out; no automatic retry");
    return;
  }
  if (!enabled_ || !may_send || failed_) return;
  try {
    std::shared_ptr<RowGainJob> job;
    orvex::CameraControlStatus snapshot;
    bool have_snapshot = false;
    {
      std::lock_guard lock(mailbox_.mutex_);
      mailbox_.currentLocked(session_);
      if (!mailbox_.failed_ && mailbox_.job_ && !mailbox_.job_taken_) {
        mailbox_.job_taken_ = true;
        job = mailbox_.job_;
        job_ = job;
      }
      if (job) {
        have_snapshot = mailbox_.snapshot_valid_;
        snapshot = mailbox_.snapshot_;
      }
    }
    if (job) {
      if (!have_snapshot) throw orvex_web::web::HttpError("Missing camera control snapshot", 503);
      client_.beginCameraControlSet(snapshot, job->request.cameras);
    } else {
      if (now < next_refresh_) return;
      client_.beginCameraControlGet();
    }
    awaiting_ = true;
    deadline_ = now + kReplyTimeout;
  } catch (const std::exception &e) {
    failAll(e.what());
  }
}

template <class Client>
bool RowGainDriver<Client>::response(const orvex::Frame &frame, SteadyClock::time_point now) {
  orvex::CameraControlStatus reply;
  try {
    if (!client_.finishCameraControl(frame, reply)) return false;
  } catch (const std::exception &e) {
    // The frame was the awaited reply, and it refused or broke the
    // exchange: the outcome is not known, so control ends here.
    awaiting_ = false;
    if (!failed_) failAll(e.what());
    job_.reset();
    return true;
  }
  try {
    if (!awaiting_) throw orvex_web::web::HttpError("Unexpected row/gain reply", 503);
    awaiting_ = false;
    if (failed_) return true;
    {
      std::lock_guard lock(mailbox_.mutex_);
      mailbox_.currentLocked(session_);
      if (job_) {
        if (mailbox_.failed_ || mailbox_.job_ != job_ || !mailbox_.job_taken_ || job_->session != session_)
          throw orvex_web::web::HttpError("Stale or duplicate acceptance", 409);
        const RowGainRequest &request = job_->request;
        if (reply.capture_epoch != request.capture_epoch ||
            reply.config_revision != request.config_revision + 1 ||
            rowGainPayload(request.capture_epoch, request.config_revision, reply.configs) !=
                rowGainPayload(request.capture_epoch, request.config_revision, request.cameras))
          throw orvex_web::web::HttpError("Acceptance mismatch", 503);
        mailbox_.snapshot_ = reply;
        mailbox_.snapshot_valid_ = true;
        mailbox_.snapshot_time_ = now;
        mailbox_.pending_ = false;
        mailbox_.ready_ = reply.running && reply.control_error == 0;
        mailbox_.job_.reset();
        mailbox_.job_taken_ = false;
      } else {
        if (mailbox_.failed_ || mailbox_.job_taken_)
          throw orvex_web::web::HttpError("Control request unresolved", 409);
        if (mailbox_.snapshot_valid_ && (reply.capture_epoch != mailbox_.snapshot_.capture_epoch ||
                                         reply.config_revision < mailbox_.snapshot_.config_revision))
          throw orvex_web::web::HttpError("Capture epoch/revision changed unexpectedly", 503);
        if (mailbox_.job_ && (mailbox_.job_->request.capture_epoch != reply.capture_epoch ||
                              mailbox_.job_->request.config_revision != reply.config_revision))
          throw orvex_web::web::HttpError("Queued request snapshot changed; refresh without replay", 409);
        mailbox_.snapshot_ = reply;
        mailbox_.snapshot_valid_ = true;
        mailbox_.snapshot_time_ = now;
        mailbox_.ready_ = reply.running && reply.control_error == 0;
      }
    }
    job_.reset();
    next_refresh_ = now + kRefreshPeriod;
    if (!reply.running || reply.control_error != 0)
      failAll("Agent row/gain controller stopped; frame stream remains unchanged");
  } catch (const std::exception &e) {
    failAll(e.what());
  }
  return true;
}

}  // namespace orvexk7m
