// The row/gain configuration between R7I captures: the agent keeps it in RAM
// as a staged configuration with its own epoch and revision, and the
// browser reads and changes it here over one client connection that stays
// open between requests. The connection has a random id that every change
// must name, so a browser that saw another connection (or none) refreshes
// instead of replaying. A capture reserves the connection for its lifetime
// and closes its client, so idle requests and captures exclude each other.
//
// Every HTTP entry only tries the lock: an idle request never waits behind
// a capture's reservation or another idle request.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "capture_control/row_gain.hpp"
#include "common/helpers.hpp"
#include "common/http_error.hpp"
#include "orvex/camera_control.hpp"

namespace orvexk7m {

struct IdleRowGainRequest {
  std::string connection;  // 32 lowercase hexadecimal characters
  RowGainRequest request;  // epoch = the idle epoch, revision = the staged revision

  // HttpError 400 for anything but {"op": "row_gain_idle", "connection",
  // "idle_epoch", "staged_revision", "cameras"} with the row/gain rules.
  static IdleRowGainRequest parse(const nlohmann::json &body);
};

// The idle configuration JSON: the shape a change request must have.
nlohmann::json idleRowGainConfiguration(const orvex::CameraControlIdleStatus &status,
                                        const std::string &connection);

template <class Client>
class IdleRowGainConnection {
 public:
  // Opens a connected client, or returns none.
  using Factory = std::function<std::unique_ptr<Client>()>;
  using Lock = std::unique_lock<std::mutex>;

  explicit IdleRowGainConnection(Factory factory) : factory_(std::move(factory)) {}
  ~IdleRowGainConnection() { discardLocked(); }
  IdleRowGainConnection(const IdleRowGainConnection &) = delete;
  IdleRowGainConnection &operator=(const IdleRowGainConnection &) = delete;

  // The lock, tried: busy is HttpError 409.
  Lock lock() {
    Lock l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) throw orvex_web::web::HttpError("Idle operation or capture transition is in progress", 409);
    return l;
  }

  // Reads the staged configuration (opening the connection when none is).
  nlohmann::json refresh() {
    Lock l = lock();
    requireNotOwned();
    try {
      if (!client_) {
        connection_ = orvex_web::web::randomHex(16);
        client_ = factory_ ? factory_() : nullptr;
        if (!client_) throw orvex_web::web::HttpError("Idle client unavailable", 503);
        client_->setKeepaliveEnabled(false, 1000);
      }
      orvex::CameraControlIdleStatus status = client_->cameraControlIdle();
      orvex::makeCameraControlIdleStagePayload(status, status.configs);
      status_ = status;
      staged_ = true;
      return viewLocked();
    } catch (...) {
      discardLocked();
      throw;
    }
  }

  // Stages a change named by the connection id, epoch and revision last read.
  nlohmann::json stage(const nlohmann::json &body) {
    const IdleRowGainRequest request = IdleRowGainRequest::parse(body);
    Lock l = lock();
    requireNotOwned();
    if (!client_ || !staged_ || request.connection != connection_)
      throw orvex_web::web::HttpError("Idle connection changed; query again without replay", 409);
    if (request.request.capture_epoch != status_.capture_epoch ||
        request.request.config_revision != status_.staged_revision)
      throw orvex_web::web::HttpError("Stale idle configuration; query again without replay", 409);
    if (status_.staged_revision == std::numeric_limits<uint64_t>::max())
      throw orvex_web::web::HttpError("Staged revision exhausted", 409);
    try {
      const std::vector<uint8_t> wanted = orvex::makeCameraControlIdleStagePayload(status_, request.request.cameras);
      const orvex::CameraControlIdleStatus reply = client_->stageCameraControlIdle(status_, request.request.cameras);
      if (reply.capture_epoch != status_.capture_epoch || reply.staged_revision != status_.staged_revision + 1 ||
          orvex::makeCameraControlIdleStagePayload(status_, reply.configs) != wanted)
        throw orvex_web::web::HttpError("Idle acceptance mismatch", 503);
      status_ = reply;
      return viewLocked();
    } catch (...) {
      discardLocked();
      throw;
    }
  }

  nlohmann::json view() {
    Lock l = lock();
    return viewLocked();
  }

  // Forgets the staged state and the id, and closes the client.
  void discard() {
    Lock l = lock();
    discardLocked();
  }

  // A capture's reservation at its start: returns its lifetime token.
  uint64_t reserve() {
    Lock l = lock();
    if (owned_ || lifetime_ == std::numeric_limits<uint64_t>::max())
      throw orvex_web::web::HttpError("Capture lifetime already reserved/exhausted", 409);
    owned_ = true;
    ++lifetime_;
    discardLocked();
    return lifetime_;
  }
  // The capture's cleanup, with the token its reservation returned.
  void release(uint64_t token) {
    Lock l = lock();
    if (!owned_ || lifetime_ != token) throw orvex_web::web::HttpError("Stale capture cleanup", 409);
    owned_ = false;
  }

  bool owned() {
    Lock l = lock();
    return owned_;
  }

  // The agent this connection and any capture's reservation of it belonged
  // to is gone: the reservation is given up (its capture can no longer
  // confirm the device it claimed) and the client, if one is open, closed.
  // Waits for the lock: the caller has ensured no capture runs, so a holder
  // is an idle request, whose client calls are bounded. Returns whether a
  // reservation was given up.
  bool abandon() {
    Lock l(mutex_);
    const bool was = owned_;
    owned_ = false;
    discardLocked();
    return was;
  }

 private:
  void requireNotOwned() const {
    if (owned_) throw orvex_web::web::HttpError("Capture/cleanup owns the connection lifetime", 409);
  }

  void discardLocked() {
    staged_ = false;
    connection_.clear();
    client_.reset();
  }

  nlohmann::json viewLocked() const {
    return nlohmann::json{{"staged", idleRowGainConfiguration(status_, connection_)},
                          {"storage", "agent_ram"},
                          {"persistent", false},
                          {"exposure_unit", "rows"},
                          {"gain_unit", "1/16x"}};
  }

  std::mutex mutex_;
  Factory factory_;
  std::unique_ptr<Client> client_;
  bool staged_ = false;
  std::string connection_;
  orvex::CameraControlIdleStatus status_{};
  bool owned_ = false;
  uint64_t lifetime_ = 0;
};

}  // namespace orvexk7m
