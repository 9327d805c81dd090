/*
 * Takes a request frame through an ordered chain of gates. dispatch_frame decodes the header, then
 * each gate lets the request go on, refuses it with an error reply or routes it early. route picks
 * the session controller, a registered handler or the refusal for an absent service. The type
 * lists and the length table decide which gates apply, so a new type has to be considered in all
 * of them. Service callbacks that are null count as "not busy", whereas a missing control lock
 * refuses the request.
 */
#include "core/dispatcher.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/error_codes.h"
#include "core/session_controller.h"
#include "core/sessions.h"
#include "orvex/common/le.hpp"
#include "base/agent_wipe.h"

namespace {

// Being negative, it makes the size gate skip its comparison, which leaves the length check to the
// handler.
constexpr int16_t A = -1;  // any length

// Indexed by type - 2 (types 2..82).
constexpr int16_t kRequiredLength[81] = {
    0,   0,   A,   A,   A,  0,  A,  0,  8, 0, 0,  0,   16, 0,   8, 12, 0,  0,  0,  56,  //  2..21
    0,   8,   A,   0,   0,  0,  A,  A,  A, A, A,  A,   4,  0,   A, A,  4,  0,  A,  A,   // 22..41
    A,   A,   A,   A,   A,  A,  A,  A,  0, 60, 0, A,   0,  28,  0, 20, 0,  0,  0,  0,   // 42..61
    A,   A,   0,   0,   208, 16, 24, 0, 4, 132, 336, 12, 12, A, 12, 12, 0, 8, 104, 8,  // 62..81
    104,                                                                                 // 82
};

bool in(uint8_t type, uint8_t lo, uint8_t hi) { return type >= lo && type <= hi; }

// These types go to the session controller and never consult the handler table.
bool session_type(uint8_t t) {
  return in(t, 1, 4) || in(t, 11, 14) || in(t, 58, 61);
}

// Answer of a handler whose service is absent: the refusal that family's
// handler gives when its manager does not exist.
int answer_absent(const host_link_services *s, const dispatch_request *r) {
  // The ranges below do not overlap, so their order is free. Types in none of them, such as 5 or
  // 40, end as an unknown command.
  const uint8_t t = r->type;
  auto err = [&](uint16_t code, const char *text) {
    return host_link_send_error(s, r->fd, r->sequence, code, text);
  };
  if (t == 10) return 0;  // VIDEO_ACK is never answered
  if (in(t, 6, 9)) return err(AGENT_ERR_UNAVAILABLE, "stream controller unavailable");
  if (in(t, 15, 16)) return err(52, "WiFi status failed: No such device");
  if (in(t, 20, 22)) return err(54, "LiDAR network manager is unavailable");
  if (in(t, 17, 19) || t == 73 || t == 74 || t == 76 || t == 77) {
    return err(AGENT_ERR_LIDAR_UNAVAILABLE, "LiDAR service is unavailable");
  }
  if (in(t, 23, 27)) {
    return err(AGENT_ERR_RTK_SOLVER_REMOVED, "Agent RTK solver removed; use Timesync RTK API");
  }
  if (in(t, 32, 35)) return err(AGENT_ERR_UNAVAILABLE, "agent update engine unavailable");
  if (in(t, 36, 39)) return err(AGENT_ERR_UNAVAILABLE, "sensor-board update engine unavailable");
  if (in(t, 50, 51)) return err(AGENT_ERR_CONFIG_READ, "config read failed: No such device");
  if (in(t, 52, 55)) return err(AGENT_ERR_UNAVAILABLE, "camera exposure state unavailable");
  if (in(t, 56, 57)) return err(54, "Timesync controller unavailable");
  if (in(t, 64, 67) || t == 69) return err(AGENT_ERR_UNAVAILABLE, "RTK module unavailable");
  if (t == 68) return err(AGENT_ERR_UNAVAILABLE, "GNSS observations unavailable");
  if (in(t, 70, 72)) return err(74, "recordings store unavailable");
  if (t == 75) {
    // The maintenance status record of a missing engine: code 38, idle.
    uint8_t status[160] = {};
    orvex::le::store16(status, 1);
    orvex::le::store16(status + 2, 160);
    orvex::le::store16(status + 4, 38);
    // The text fills the record's tail: 40 + 120 = 160 bytes, terminator included.
    std::snprintf(reinterpret_cast<char *>(status + 40), 120, "%s",
                  "Sensor Board maintenance engine unavailable");
    return host_link_send(s, r->fd, 193, r->sequence, status, sizeof status);
  }
  if (t == 78) {
    // No full-update support installed: capability 0, no transaction.
    uint8_t status[72] = {};
    status[2] = 72;
    return host_link_send(s, r->fd, 195, r->sequence, status, sizeof status);
  }
  if (in(t, 79, 82)) return err(AGENT_ERR_UNAVAILABLE, "camera control unavailable");
  return err(AGENT_ERR_UNKNOWN_COMMAND, "unknown message type");
}

int route(const host_link_services *s, const dispatch_request *r) {
  if (session_type(r->type)) return session_controller_handle(s, r);
  const dispatch_handler h = s->handlers[r->type];
  if (h != nullptr) return h(s->context, r);
  return answer_absent(s, r);
}

// GNSS_OBSERVER_GET: {u16 1, u16 24, u32 mode 0/1, u64 cursor, u64 revision}.
bool observer_request_valid(const dispatch_request *r) {
  // The length is tested before any load, so a short payload is never read. The cursor and
  // revision are left to the handler.
  if (r->length != 24 || r->payload == nullptr) return false;
  return orvex::le::load16(r->payload) == 1 && orvex::le::load16(r->payload + 2) == 24 &&
         orvex::le::load32(r->payload + 4) <= 1;
}

}  // namespace

// Example: type 51 reads entry 49, which is 60. Types outside the table return -1 like those of
// any length, so an unknown type passes the size gate and is refused in route instead.
int dispatcher_required_length(uint8_t type) {
  if (type < 2 || type > 82) return -1;
  return kRequiredLength[type - 2];
}

bool dispatcher_control_locked(uint8_t t) {
  return in(t, 6, 9) || t == 14 || t == 17 || t == 18 || t == 21 || t == 22 || in(t, 32, 39) ||
         in(t, 50, 57) || t == 59 || t == 60 || in(t, 64, 67) || in(t, 70, 77);
}

// These types skip only the busy test; each of them is still control-locked and waits for the
// lock.
bool dispatcher_live_exposure_exception(uint8_t t) {
  return t == 7 || t == 9 || t == 50 || t == 52 || t == 54;
}

// Type 78 is not listed because dispatch_frame routes it before this gate is reached.
bool dispatcher_full_update_exception(uint8_t t) {
  return in(t, 1, 4) || t == 11 || t == 12;
}

// Type 75 is missing here on purpose of order: it is routed between the full-update gate and the
// maintenance gate, so the first can refuse it and the second cannot.
bool dispatcher_maintenance_exception(uint8_t t) {
  return dispatcher_full_update_exception(t) || t == 58 || t == 61 || t == 68;
}

void dispatcher_wipe(void *data, size_t length) {
  if (data != nullptr && length != 0) agent_wipe(data, length);
}

// Gates leave through break, never return, so that the unlock and the wipe at the end run on every
// path.
int dispatch_frame(const host_link_services *s, int fd, const uint8_t *header, uint8_t *payload) {
  dispatch_request req{};
  req.fd = fd;
  req.header = header;
  req.type = header[7];
  req.sequence = orvex::le::load32(header + 10);
  req.length = orvex::le::load32(header + 14);
  // A request without payload carries null here, so handlers can test the pointer as well as the
  // length.
  req.payload = req.length != 0 ? payload : nullptr;
  const uint8_t type = req.type;
  auto refuse = [&](uint16_t code, const char *text) {
    return host_link_send_error(s, fd, req.sequence, code, text);
  };
  auto live_busy = [&] {
    return !dispatcher_live_exposure_exception(type) && s->live_exposure_busy != nullptr &&
           s->live_exposure_busy(s->context);
  };

  // Set only once the lock is really held; refusals before that point must not unlock.
  bool locked = false;
  int rc = 0;
  do {
    // 1. Live exposure job and control lock, for state-changing types.
    if (dispatcher_control_locked(type)) {
      // Tested before locking so that a request that would be refused anyway does not wait for the
      // lock.
      if (live_busy()) {
        rc = refuse(AGENT_ERR_LIVE_EXPOSURE, "live exposure operation in progress");
        break;
      }
      if (s->control_lock == nullptr || s->control_unlock == nullptr ||
          (s->control_lock_ready != nullptr && !s->control_lock_ready(s->context))) {
        rc = refuse(AGENT_ERR_UNAVAILABLE, "Timesync control lock unavailable");
        break;
      }
      s->control_lock(s->context);
      locked = true;
      // Tested again because a live exposure job may have started while this thread waited for the
      // lock.
      if (live_busy()) {
        rc = refuse(AGENT_ERR_LIVE_EXPOSURE, "live exposure operation in progress");
        break;
      }
    }
    // 2. TIME_SYNC's receive time, before any further gate.
    if (type == 13) req.receive_us = host_link_unix_us(s);
    // Type 1 is exempt because it is how a session becomes authenticated; the length table does
    // not cover it either.
    if (type != 1) {
      // 3. Authentication, then the payload size.
      if (!orvex_session_owner_is_authenticated(fd)) {
        rc = refuse(AGENT_ERR_HELLO, "HELLO version authentication required");
        break;
      }
      const int required = dispatcher_required_length(type);
      // The sign is tested first: cast to unsigned, -1 would become 4294967295 and refuse every
      // request of free length.
      if (required >= 0 && static_cast<uint32_t>(required) != req.length) {
        rc = refuse(AGENT_ERR_REQUEST_SIZE, "invalid request payload size");
        break;
      }
      // 4. Stops cancel the session's live exposure job; the full-update
      // status is answered ahead of the full-update gate.
      if ((type == 7 || type == 9) && s->live_exposure_cancel != nullptr) {
        // Runs before the update and maintenance gates, so a stop that one of them refuses has
        // still cancelled the job. It comes after authentication, so an unauthenticated session
        // cannot trigger it.
        s->live_exposure_cancel(s->context, fd);
      }
      if (type == 78) {
        rc = route(s, &req);
        break;
      }
    }
    // 5. Full application update.
    if (!dispatcher_full_update_exception(type) && s->full_update_busy != nullptr &&
        s->full_update_busy(s->context)) {
      rc = refuse(AGENT_ERR_FULL_UPDATE, "Full application update in progress");
      break;
    }
    // 6. Sensor Board maintenance requests reach the engine.
    if (type == 75) {
      rc = route(s, &req);
      break;
    }
    // 7. Maintenance job in progress.
    if (!dispatcher_maintenance_exception(type) && s->maintenance_busy != nullptr &&
        s->maintenance_busy(s->context)) {
      rc = refuse(AGENT_ERR_MAINTENANCE, "Sensor Board firmware maintenance in progress");
      break;
    }
    // 8. GNSS observer window.
    if (type == 68) {
      if (!observer_request_valid(&req)) {
        rc = refuse(AGENT_ERR_REQUEST_SIZE, "invalid GNSS observation request");
        break;
      }
      rc = route(s, &req);
      break;
    }
    // 9. Dataset transfers only on an idle device.
    if (in(type, 70, 72)) {
      // Types 70 to 72 are control-locked, so both answers are read with the lock held.
      const bool streams = s->streams_active != nullptr && s->streams_active(s->context);
      const bool updating =
          s->update_transfer_active != nullptr && s->update_transfer_active(s->context);
      if (streams || updating) {
        rc = refuse(AGENT_ERR_DATASET_BUSY, "Stop capture/upgrade before dataset transfer");
        break;
      }
    }
    rc = route(s, &req);
  } while (false);

  // 10. Every path: release the lock; wipe the correction-service password.
  if (locked) s->control_unlock(s->context);
  // Also reached after a refusal: a type 66 frame of 100 bytes fails the size gate (208 needed)
  // and is wiped all the same. The upper bound keeps an oversized header length from driving the
  // wipe.
  if (type == 66 && req.length <= WIRE_MAX_PAYLOAD) dispatcher_wipe(payload, req.length);
  return rc;
}
