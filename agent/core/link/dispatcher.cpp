/*
 * Turns one request frame into one pass through a fixed series of gates, then into a handler call
 * or a fallback answer. dispatch_frame decodes the header, finds the type's row through kIndex and
 * tests that row's gate bits in order, and the first gate that refuses sends the error and skips
 * the rest. A request that gets through goes to route, which picks the registered handler, the
 * session controller or the row's absent answer. The control lock is held from its gate until
 * after the handler returns, and both refused and routed requests leave through the same cleanup
 * at the end.
 */
#include "core/link/dispatcher.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "base/agent_wipe.h"
#include "core/handlers/session_controller.h"
#include "core/link/error_codes.h"
#include "core/link/local_control_server.h"
#include "core/link/sessions.h"
#include "orvex/common/le.hpp"

namespace {

using T = orvex::FrameType;
constexpr int32_t ANY = DISPATCH_ANY_LENGTH;

// Gate columns, short for the table.
constexpr uint16_t kLock = DISPATCH_CONTROL_LOCK;
constexpr uint16_t kLive = DISPATCH_DURING_LIVE_EXPOSURE;
constexpr uint16_t kUpdate = DISPATCH_DURING_FULL_UPDATE;
constexpr uint16_t kMaint = DISPATCH_DURING_MAINTENANCE;
constexpr uint16_t kHello = DISPATCH_BEFORE_HELLO;
constexpr uint16_t kRxTime = DISPATCH_RECEIVE_TIME;
constexpr uint16_t kCancel = DISPATCH_CANCELS_LIVE_EXPOSURE;
constexpr uint16_t kIdle = DISPATCH_IDLE_DEVICE;
constexpr uint16_t kSecret = DISPATCH_SECRET_PAYLOAD;

// Answers while a family's manager is absent: the refusal that family's
// handler gives when its manager does not exist.
using A = dispatch_absent;
// Code and text stay empty because answer_absent hands this kind to session_controller_handle,
// which writes the reply itself.
constexpr A kSession{A::session, 0, nullptr};
constexpr A kStream{A::error, AGENT_ERR_UNAVAILABLE, "stream controller unavailable"};
constexpr A kVideoAck{A::silent, 0, nullptr};  // never answered
constexpr A kWifi{A::error, 52, "WiFi status failed: No such device"};
constexpr A kLidar{A::error, AGENT_ERR_LIDAR_UNAVAILABLE, "LiDAR service is unavailable"};
constexpr A kLidarNetwork{A::error, 54, "LiDAR network manager is unavailable"};
// Shared by the five RTK_CORRECTION rows. Like the other error answers it is used only while the
// type's slot in the handler table is null; a registered handler would be called instead.
constexpr A kRtkCorrection{A::error, AGENT_ERR_RTK_SOLVER_REMOVED,
                           "Agent RTK solver removed; use Timesync RTK API"};
constexpr A kAgentUpdate{A::error, AGENT_ERR_UNAVAILABLE, "agent update engine unavailable"};
constexpr A kBoardUpdate{A::error, AGENT_ERR_UNAVAILABLE, "sensor-board update engine unavailable"};
constexpr A kConfig{A::error, AGENT_ERR_CONFIG_READ, "config read failed: No such device"};
constexpr A kExposure{A::error, AGENT_ERR_UNAVAILABLE, "camera exposure state unavailable"};
constexpr A kTimesyncPort{A::error, 54, "Timesync controller unavailable"};
constexpr A kRtkModule{A::error, AGENT_ERR_UNAVAILABLE, "RTK module unavailable"};
constexpr A kObserver{A::error, AGENT_ERR_UNAVAILABLE, "GNSS observations unavailable"};
constexpr A kRecordings{A::error, 74, "recordings store unavailable"};
// No code or text here or in kFullUpdate: answer_absent builds a complete status record for these
// kinds, so the requester gets a normal status reply and not an ERROR.
constexpr A kMaintenance{A::maintenance_status, 0, nullptr};
constexpr A kFullUpdate{A::full_update_status, 0, nullptr};
constexpr A kCameraControl{A::error, AGENT_ERR_UNAVAILABLE, "camera control unavailable"};
// No row points to this one. route uses it when the type has no row at all.
constexpr A kUnknown{A::error, AGENT_ERR_UNKNOWN_COMMAND, "unknown message type"};

// GNSS_OBSERVER_GET: {u16 1, u16 24, u32 mode 0/1, u64 cursor, u64 revision}.
const char *observer_check(const dispatch_request *r) {
  // The length and null tests come first so that the loads cannot read outside the payload. Only
  // the first 8 of the 24 bytes are judged: a request starting with 1, 24 and mode 2 is refused,
  // while any cursor or revision passes on to the handler.
  const bool valid = r->length == 24 && r->payload != nullptr &&
                     orvex::le::load16(r->payload) == 1 && orvex::le::load16(r->payload + 2) == 24 &&
                     orvex::le::load32(r->payload + 4) <= 1;
  // Null means the content is valid; a returned string becomes the text of the refusal in
  // dispatch_frame.
  return valid ? nullptr : "invalid GNSS observation request";
}

// One row per request type, in type order. FULL_UPDATE_STATUS_GET is
// answered ahead of the full-update gate and SENSOR_BOARD_MAINTENANCE reaches
// its engine during maintenance: both pass those gates.
constexpr dispatch_rule kRules[] = {
    // type                            length  gates                      absent
    {T::HELLO,                         ANY,  kHello | kUpdate | kMaint,   &kSession},
    {T::TIME,                          0,    kUpdate | kMaint,            &kSession},
    {T::PING,                          0,    kUpdate | kMaint,            &kSession},
    {T::DEVICE_INFO,                   ANY,  kUpdate | kMaint,            &kSession},
    {T::VIDEO_START,                   ANY,  kLock,                       &kStream},
    {T::VIDEO_STOP,                    0,    kLock | kLive | kCancel,     &kStream},
    {T::IMU_START,                     ANY,  kLock,                       &kStream},
    {T::IMU_STOP,                      0,    kLock | kLive | kCancel,     &kStream},
    {T::VIDEO_ACK,                     8,    0,                           &kVideoAck},
    {T::NETWORK_INFO,                  0,    kUpdate | kMaint,            &kSession},
    {T::KEEPALIVE,                     0,    kUpdate | kMaint,            &kSession},
    {T::TIME_SYNC,                     0,    kRxTime,                     &kSession},
    {T::TIME_SET,                      16,   kLock,                       &kSession},
    {T::WIFI_HOTSPOT_GET,              0,    0,                           &kWifi},
    {T::WIFI_HOTSPOT_SET,              8,    0,                           &kWifi},
    {T::LIDAR_START,                   12,   kLock,                       &kLidar},
    {T::LIDAR_STOP,                    0,    kLock,                       &kLidar},
    {T::LIDAR_STATUS,                  0,    0,                           &kLidar},
    {T::LIDAR_NETWORK_GET,             0,    0,                           &kLidarNetwork},
    {T::LIDAR_NETWORK_SET,             56,   kLock,                       &kLidarNetwork},
    {T::LIDAR_NETWORK_PROBE,           0,    kLock,                       &kLidarNetwork},
    {T::RTK_CORRECTION_BEGIN,          8,    0,                           &kRtkCorrection},
    {T::RTK_CORRECTION_DATA,           ANY,  0,                           &kRtkCorrection},
    {T::RTK_CORRECTION_END,            0,    0,                           &kRtkCorrection},
    {T::RTK_CORRECTION_STATUS,         0,    0,                           &kRtkCorrection},
    {T::RTK_CORRECTION_RESERVED,       0,    0,                           &kRtkCorrection},
    {T::UPGRADE_BEGIN,                 ANY,  kLock,                       &kAgentUpdate},
    {T::UPGRADE_CHUNK,                 ANY,  kLock,                       &kAgentUpdate},
    {T::UPGRADE_COMMIT,                4,    kLock,                       &kAgentUpdate},
    {T::UPGRADE_ABORT,                 0,    kLock,                       &kAgentUpdate},
    {T::SENSOR_BOARD_UPGRADE_BEGIN,    ANY,  kLock,                       &kBoardUpdate},
    {T::SENSOR_BOARD_UPGRADE_CHUNK,    ANY,  kLock,                       &kBoardUpdate},
    {T::SENSOR_BOARD_UPGRADE_COMMIT,   4,    kLock,                       &kBoardUpdate},
    {T::SENSOR_BOARD_UPGRADE_ABORT,    0,    kLock,                       &kBoardUpdate},
    {T::CONFIG_GET,                    0,    kLock | kLive,               &kConfig},
    {T::CONFIG_SET,                    60,   kLock,                       &kConfig},
    {T::EXPOSURE_GET,                  0,    kLock | kLive,               &kExposure},
    {T::EXPOSURE_SET,                  ANY,  kLock,                       &kExposure},
    {T::EXPOSURE_LIMITS_GET,           0,    kLock | kLive,               &kExposure},
    {T::EXPOSURE_LIMITS_SET,           28,   kLock,                       &kExposure},
    {T::TIMESYNC_PORT_GET,             0,    kLock,                       &kTimesyncPort},
    {T::TIMESYNC_PORT_SET,             20,   kLock,                       &kTimesyncPort},
    {T::GNSS_TIMING_STATUS,            0,    kMaint,                      &kSession},
    {T::ROVER_RTCM_START,              0,    kLock,                       &kSession},
    {T::ROVER_RTCM_STOP,               0,    kLock,                       &kSession},
    {T::GNSS_RECEPTION_STATUS,         0,    kMaint,                      &kSession},
    {T::TIMESYNC_RTK_GET,              0,    kLock,                       &kRtkModule},
    {T::TIMESYNC_CORS_GET,             0,    kLock,                       &kRtkModule},
    {T::TIMESYNC_CORS_SET,             208,  kLock | kSecret,             &kRtkModule},
    {T::TIMESYNC_RTK_SET,              16,   kLock,                       &kRtkModule},
    {T::GNSS_OBSERVER_GET,             24,   kMaint,                      &kObserver, observer_check},
    {T::TIMESYNC_RTK_VERSIONS_GET,     0,    0,                           &kRtkModule},
    {T::DATASET_LIST,                  4,    kLock | kIdle,               &kRecordings},
    {T::DATASET_FILES,                 132,  kLock | kIdle,               &kRecordings},
    {T::DATASET_READ,                  336,  kLock | kIdle,               &kRecordings},
    {T::LIDAR_POWER_GET,               12,   kLock,                       &kLidar},
    {T::LIDAR_POWER_SET,               12,   kLock,                       &kLidar},
    {T::SENSOR_BOARD_MAINTENANCE,      ANY,  kLock | kMaint,              &kMaintenance},
    {T::LIDAR_SPEED_GET,               12,   kLock,                       &kLidar},
    {T::LIDAR_SPEED_SET,               12,   kLock,                       &kLidar},
    {T::FULL_UPDATE_STATUS_GET,        0,    kUpdate | kMaint,            &kFullUpdate},
    {T::CAMERA_CONTROL_GET,            8,    0,                           &kCameraControl},
    {T::CAMERA_CONTROL_SET,            104,  0,                           &kCameraControl},
    {T::CAMERA_CONTROL_IDLE_GET,       8,    0,                           &kCameraControl},
    {T::CAMERA_CONTROL_IDLE_STAGE,     104,  0,                           &kCameraControl},
};

constexpr size_t kRuleCount = sizeof kRules / sizeof kRules[0];
// The index stores rows as int8_t and keeps -1 for "no row", so row numbers must stay within 0 to
// 127. A larger table needs a wider element type in make_index and kIndex.
static_assert(kRuleCount < 128, "row numbers fit the index");

// Compares each row with the one before it. Using <= also rejects equal neighbours: two rows of
// the same type would otherwise compile, and make_index would silently keep just the later one.
constexpr bool rules_in_type_order() {
  for (size_t r = 1; r < kRuleCount; ++r) {
    if (kRules[r].type <= kRules[r - 1].type) return false;
  }
  return true;
}
static_assert(rules_in_type_order(), "one row per type, in type order");

// Row number by type byte (-1: no row).
constexpr std::array<int8_t, 256> make_index() {
  std::array<int8_t, 256> index{};
  // Value initialisation leaves zeros, and 0 is a real row, the one of HELLO. Without this fill
  // every unlisted type would take HELLO's gates and skip authentication.
  index.fill(-1);
  for (size_t r = 0; r < kRuleCount; ++r) {
    index[orvex::wire_type(kRules[r].type)] = static_cast<int8_t>(r);
  }
  return index;
}
// Built at compile time, so a lookup costs one array read and needs no start-up order. It has 256
// entries, one for each value of the type byte, so no range check is needed on lookup.
constexpr std::array<int8_t, 256> kIndex = make_index();

// A type without a row has no gate bits. It therefore takes no control lock and records no receive
// time, but it must be authenticated and is refused while a full update or maintenance is running.
bool has(const dispatch_rule *rule, uint16_t gate) {
  return rule != nullptr && (rule->gates & gate) != 0;
}

// The answer of a request whose handler is absent (or of a type without a
// row).
int answer_absent(const host_link_services *s, const dispatch_request *r, const dispatch_absent &a) {
  switch (a.kind) {
    case dispatch_absent::silent:
      // Returning 0 tells the caller the same as a written reply would, so the transport does not
      // see the missing answer as a failed write.
      return 0;
    case dispatch_absent::session:
      return session_controller_handle(s, r);
    case dispatch_absent::maintenance_status: {
      // The same record the control socket answers for a missing engine.
      uint8_t status[MAINTENANCE_STATUS_SIZE];
      local_control_missing_engine_status(status);
      return host_link_send(s, r->fd, orvex::wire_type(T::SENSOR_BOARD_MAINTENANCE_STATUS),
                            r->sequence, status, sizeof status);
    }
    case dispatch_absent::full_update_status: {
      // No full-update support installed: capability 0, no transaction.
      uint8_t status[72] = {};
      // Byte 2 holds the size of the array, 72, and all other bytes stay zero from the
      // initialiser. Keep this number, the array size and the sent length in step.
      status[2] = 72;
      return host_link_send(s, r->fd, orvex::wire_type(T::FULL_UPDATE_STATUS), r->sequence,
                            status, sizeof status);
    }
    case dispatch_absent::error:
      // Leaves the switch for the shared return below, where the row's own code and text are sent.
      break;
  }
  return host_link_send_error(s, r->fd, r->sequence, a.code, a.text);
}

// Chooses who answers once all gates have passed. It runs with the control lock still held for
// control-locked types, so a handler called from here must not take that lock again unless the
// lock allows it.
int route(const host_link_services *s, const dispatch_request *r, const dispatch_rule *rule) {
  if (rule == nullptr) return answer_absent(s, r, kUnknown);
  // Rows of the session kind skip the handler table, so a handler registered for such a type, PING
  // for example, is never called; session_controller_handle answers it.
  if (rule->absent->kind != dispatch_absent::session) {
    const dispatch_handler h = s->handlers[r->type];
    if (h != nullptr) return h(s->context, r);
  }
  return answer_absent(s, r, *rule->absent);
}

}  // namespace

// The pointer refers to the constant table and stays valid for the life of the program. Callers
// must expect null for unlisted types.
const dispatch_rule *dispatcher_rule(uint8_t type) {
  const int row = kIndex[type];
  return row < 0 ? nullptr : &kRules[row];
}

void dispatcher_register(host_link_services *services, orvex::FrameType type,
                         dispatch_handler handler) {
  // Each type has one slot, so a second registration replaces the first. host_link_services_init
  // clears the slots and must therefore run before any registration.
  services->handlers[orvex::wire_type(type)] = handler;
}

void dispatcher_wipe(void *data, size_t length) {
  if (data != nullptr && length != 0) agent_wipe(data, length);
}

// The do/while (false) body lets each gate leave with break and still reach the unlock and the
// wipe below; a return inside it would skip both. A refusal returns the result of sending its
// ERROR, so 0 means the reply was written, not that the request was accepted.
int dispatch_frame(const host_link_services *s, int fd, const uint8_t *header, uint8_t *payload) {
  dispatch_request req{};
  req.fd = fd;
  req.header = header;
  // The 18-byte header holds the type at offset 7, the sequence at 10 to 13 and the payload length
  // at 14 to 17, the numbers being little-endian.
  req.type = header[7];
  req.sequence = orvex::le::load32(header + 10);
  req.length = orvex::le::load32(header + 14);
  // Handlers see null for an empty payload, never a pointer to what an earlier frame left in the
  // buffer.
  req.payload = req.length != 0 ? payload : nullptr;
  const dispatch_rule *rule = dispatcher_rule(req.type);
  auto refuse = [&](uint16_t code, const char *text) {
    return host_link_send_error(s, fd, req.sequence, code, text);
  };
  // A missing busy operation counts as not busy. Rows with kLive, such as the two stop requests,
  // never count as blocked, which lets them reach the cancel step while a job runs.
  auto live_busy = [&] {
    return !has(rule, kLive) && s->live_exposure_busy != nullptr &&
           s->live_exposure_busy(s->context);
  };

  bool locked = false;
  int rc = 0;
  do {
    // 1. Live exposure job and control lock, for state-changing types.
    if (has(rule, kLock)) {
      // This first test answers at once, without waiting for the lock, when a job is already
      // running.
      if (live_busy()) {
        rc = refuse(AGENT_ERR_LIVE_EXPOSURE, "live exposure operation in progress");
        break;
      }
      // Lock and unlock must both exist, while a missing ready operation counts as ready. Without
      // a usable lock the request is refused instead of running unserialised.
      if (s->control_lock == nullptr || s->control_unlock == nullptr ||
          (s->control_lock_ready != nullptr && !s->control_lock_ready(s->context))) {
        rc = refuse(AGENT_ERR_UNAVAILABLE, "Timesync control lock unavailable");
        break;
      }
      s->control_lock(s->context);
      locked = true;
      // Tested again because a job may have started while this thread waited for the lock. The
      // break is fine here: locked is already true, so the cleanup releases the lock.
      if (live_busy()) {
        rc = refuse(AGENT_ERR_LIVE_EXPOSURE, "live exposure operation in progress");
        break;
      }
    }
    // 2. TIME_SYNC's receive time, before any further gate.
    if (has(rule, kRxTime)) req.receive_us = host_link_unix_us(s);
    if (!has(rule, kHello)) {
      // 3. Authentication, then the payload size.
      if (!orvex_session_owner_is_authenticated(fd)) {
        rc = refuse(AGENT_ERR_HELLO, "HELLO version authentication required");
        break;
      }
      // ANY is -1 and has to be excluded before the cast, which would turn it into 4294967295. For
      // example TIME_SET with 15 bytes is refused and with 16 goes on.
      if (rule != nullptr && rule->length != ANY &&
          static_cast<uint32_t>(rule->length) != req.length) {
        rc = refuse(AGENT_ERR_REQUEST_SIZE, "invalid request payload size");
        break;
      }
      // 4. Stops cancel the session's live exposure job.
      if (has(rule, kCancel) && s->live_exposure_cancel != nullptr) {
        s->live_exposure_cancel(s->context, fd);
      }
    }
    // 5. Full application update.
    if (!has(rule, kUpdate) && s->full_update_busy != nullptr && s->full_update_busy(s->context)) {
      rc = refuse(AGENT_ERR_FULL_UPDATE, "Full application update in progress");
      break;
    }
    // 6-7. Maintenance job in progress.
    if (!has(rule, kMaint) && s->maintenance_busy != nullptr && s->maintenance_busy(s->context)) {
      rc = refuse(AGENT_ERR_MAINTENANCE, "Sensor Board firmware maintenance in progress");
      break;
    }
    // 8. Content checked here rather than by the handler (GNSS observer window).
    if (rule != nullptr && rule->check != nullptr) {
      if (const char *text = rule->check(&req)) {
        rc = refuse(AGENT_ERR_REQUEST_SIZE, text);
        break;
      }
    }
    // 9. Dataset transfers only on an idle device.
    if (has(rule, kIdle)) {
      // The rows with kIdle also have kLock, so this state is read under the control lock. Another
      // control-locked request such as VIDEO_START cannot slip in between this test and the
      // dataset handler.
      const bool streams = s->streams_active != nullptr && s->streams_active(s->context);
      const bool updating =
          s->update_transfer_active != nullptr && s->update_transfer_active(s->context);
      if (streams || updating) {
        rc = refuse(AGENT_ERR_DATASET_BUSY, "Stop capture/upgrade before dataset transfer");
        break;
      }
    }
    rc = route(s, &req, rule);
  } while (false);

  // 10. Every path: release the lock; wipe a secret (the correction-service
  // password).
  if (locked) s->control_unlock(s->context);
  // Runs after the handler has read the payload, and also when the request was refused. It clears
  // the length the header gave, not the row's 208 bytes, and the bound keeps the wipe inside a
  // buffer of WIRE_MAX_PAYLOAD bytes.
  if (has(rule, kSecret) && req.length <= WIRE_MAX_PAYLOAD) dispatcher_wipe(payload, req.length);
  return rc;
}
