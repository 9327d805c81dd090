// The frame dispatcher: the one entry point for every request frame from
// every transport. It applies the gates in a fixed order (live exposure job,
// control lock, HELLO authentication, payload size, full update, Sensor Board
// maintenance, the GNSS observer window and dataset checks) and routes the
// request to its handler, which answers on the same descriptor.
//
// What the gates need to know of a request type is one row of one table
// (dispatcher.cpp), keyed by its frame type: a new request adds a row, not a
// branch. Types without a row (0, the unnamed numbers, 83..255) need HELLO,
// take any length, pass every busy gate and end in ERROR 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/link/host_link.h"
#include "orvex/common/wire.hpp"

struct agent_runtime;

// A row's payload length when any length is accepted.
inline constexpr int32_t DISPATCH_ANY_LENGTH = -1;

// The gate columns of a row, as bits.
enum dispatch_gate : uint16_t {
  // State-changing: serialised by the control lock with the control socket.
  DISPATCH_CONTROL_LOCK = 1u << 0,
  // Still served while a live exposure job runs (control-locked types only
  // are gated by it).
  DISPATCH_DURING_LIVE_EXPOSURE = 1u << 1,
  // Still served during a full application update.
  DISPATCH_DURING_FULL_UPDATE = 1u << 2,
  // Still served while Sensor Board maintenance runs.
  DISPATCH_DURING_MAINTENANCE = 1u << 3,
  // HELLO itself: no authentication and no size check here.
  DISPATCH_BEFORE_HELLO = 1u << 4,
  // The UTC receive time is taken at the gates and handed to the handler.
  DISPATCH_RECEIVE_TIME = 1u << 5,
  // Cancels the session's live exposure job once it passed the size check.
  DISPATCH_CANCELS_LIVE_EXPOSURE = 1u << 6,
  // Refused while streaming or an update transfer runs.
  DISPATCH_IDLE_DEVICE = 1u << 7,
  // The payload holds a secret: wiped after every outcome.
  DISPATCH_SECRET_PAYLOAD = 1u << 8,
};

// How a request type is answered while its handler is absent.
struct dispatch_absent {
  enum kind_t : uint8_t {
    error,               // ERROR `code` with `text`
    silent,              // no reply at all
    session,             // the session controller answers (never absent)
    maintenance_status,  // the idle status record of a missing engine (code 38)
    full_update_status,  // a full-update status without capability
  } kind;
  uint16_t code;
  const char *text;
};

// One request type's rules.
struct dispatch_rule {
  orvex::FrameType type;
  int32_t length;  // required payload length, or DISPATCH_ANY_LENGTH
  uint16_t gates;  // dispatch_gate bits
  const dispatch_absent *absent;
  // Content check made here, ahead of the handler: null when the content
  // is valid, else the text of ERROR 43. Null: no check.
  const char *(*check)(const dispatch_request *req) = nullptr;
};

// The row of a frame type, or null when it has none.
const dispatch_rule *dispatcher_rule(uint8_t type);

// Registers the domain handler of one request type (null: absent again).
void dispatcher_register(host_link_services *services, orvex::FrameType type,
                         dispatch_handler handler);

// Handles one frame read by a transport: `header` is the 18 bytes as read,
// `payload` the transport's buffer holding the header's length. Returns the
// reply's write result (0, or negative when writing the reply failed).
// The payload of a correction-service settings request is wiped before
// returning, whatever the outcome.
int dispatch_frame(const host_link_services *services, int fd, const uint8_t *header,
                   uint8_t *payload);

// The agent's entry point over its runtime (runtime_host_link.cpp).
int handle_frame_fd(int fd, const uint8_t *header, uint8_t *payload, agent_runtime *runtime);

// Wipes a buffer that held a secret; never optimised away.
void dispatcher_wipe(void *data, size_t length);
