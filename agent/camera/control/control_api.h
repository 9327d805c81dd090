// The host-facing face of the R7I row/gain control: CAMERA_CONTROL_GET (79),
// CAMERA_CONTROL_SET (80), CAMERA_CONTROL_IDLE_GET (81) and
// CAMERA_CONTROL_IDLE_STAGE (82), the decoders of their payloads and the
// writers of CAMERA_CONTROL_RESPONSE (196, 256 bytes) and
// CAMERA_CONTROL_IDLE_RESPONSE (197, 112 bytes).
//
// A host changes a configuration by compare-and-set: it reads (79 or 81),
// then sends the set (80 or 82) with the epoch and revision of that reply;
// the control session (camera/rowgain_session.h) installs it only when both
// still match and answers -ESTALE (inside ERROR 65) otherwise.
//
// The handler takes no lock of its own; the session and loop below it use
// try-locks and answer -EBUSY, which reaches the host inside ERROR 65. The
// camera layer does not link the agent core: what the handler needs of the
// session table, the runtime and the locked writer comes in as a table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "camera/rowgain_session.h"

inline constexpr size_t ORVEXK7_WIRE_ENTRY_SIZE = 20;
inline constexpr size_t ORVEXK7_WIRE_GET_SIZE = 8;
inline constexpr size_t ORVEXK7_WIRE_SET_SIZE = 104;
inline constexpr size_t ORVEXK7_WIRE_STATUS_SIZE = 256;
inline constexpr size_t ORVEXK7_WIRE_IDLE_STATUS_SIZE = 112;

inline constexpr uint8_t ORVEXK7_CAMERA_CONTROL_RESPONSE = 196;
inline constexpr uint8_t ORVEXK7_CAMERA_CONTROL_IDLE_RESPONSE = 197;

// ERROR codes of the handler (and of the busy gates that queued requests
// pass through, with the dispatcher's codes and texts).
inline constexpr uint16_t ORVEXK7_ERR_HELLO = 41;
inline constexpr uint16_t ORVEXK7_ERR_REQUEST = 43;
inline constexpr uint16_t ORVEXK7_ERR_CLOCK = 60;
inline constexpr uint16_t ORVEXK7_ERR_DESCRIPTOR = 61;
inline constexpr uint16_t ORVEXK7_ERR_CONTROL = 65;
inline constexpr uint16_t ORVEXK7_ERR_MAINTENANCE = 73;
inline constexpr uint16_t ORVEXK7_ERR_FULL_UPDATE = 74;

// A decoded CAMERA_CONTROL_SET or CAMERA_CONTROL_IDLE_STAGE.
struct orvexk7_control_request {
  uint64_t epoch;
  uint64_t revision;
  orvexk7_control_config_set config;
};

// What the handler uses of the agent core; every operation must be set.
struct orvexk7_control_api_services {
  void *context;
  // The descriptor has a session whose HELLO was accepted.
  bool (*authenticated)(void *context, int fd);
  // The confirmed product is R7I and its control descriptor v4 matched.
  bool (*descriptor_matched)(void *context);
  // The runtime's control session (null: none; the session then refuses).
  orvexk7_control_session *(*session)(void *context);
  // 0 and the monotonic clock in µs, or a negative errno.
  int (*monotonic_us)(void *context, uint64_t *out);
  // One whole frame on `fd` under its write lock: 0, or negative when it
  // could not be written.
  int (*send)(void *context, int fd, uint8_t type, uint32_t sequence, const void *payload,
              uint32_t length);
  int (*send_error)(void *context, int fd, uint32_t sequence, uint16_t code, const char *text);
  // For queued requests: the descriptor's session generation (0 when it has
  // none) and the busy gates the dispatcher applies to these types.
  uint64_t (*session_generation)(void *context, int fd);
  bool (*full_update_busy)(void *context);
  bool (*maintenance_busy)(void *context);
};

// Read request (79, 81): 0, or -EINVAL unless the payload exists, length is
// 8, version 1, size 8 and the reserved word 0.
int orvexk7_control_wire_get(const uint8_t *payload, size_t length);
// Set request (80, 82): 0 with the request; -EINVAL for a missing output, a
// bad header or length, a zero epoch or revision, entry flags above 3 or a
// non-zero reserved half-word; -ERANGE for an invalid entry or set.
int orvexk7_control_wire_set(const uint8_t *payload, size_t length, orvexk7_control_request *request_out);
// CAMERA_CONTROL_RESPONSE from a loop snapshot. A camera's rows, gain and
// confirmed revision, and its observation state, are reported only for a
// valid observation; its frame counter and time always.
void orvexk7_control_wire_status(uint8_t buffer[ORVEXK7_WIRE_STATUS_SIZE], uint64_t epoch, uint64_t now_us,
                                 const orvexk7_control_status *status);
// CAMERA_CONTROL_IDLE_RESPONSE from the idle exchange's result.
void orvexk7_control_wire_idle_status(uint8_t buffer[ORVEXK7_WIRE_IDLE_STATUS_SIZE],
                                      const orvexk7_control_idle_result *idle_result);

// Serves one request of type 79..82 (header: the 18 bytes as read; payload:
// header length bytes). Returns the result of sending the reply or ERROR
// frame (negative when it could not be written). The dispatcher calls it
// after its own HELLO, size and busy gates.
int orvexk7_control_api(int fd, const uint8_t *header, const uint8_t *payload,
                        const orvexk7_control_api_services *services);
// The same for a request taken from the USB control queue, which did not
// pass the dispatcher: after the HELLO check the full-update and maintenance
// gates refuse it as the dispatcher would.
int orvexk7_control_api_queued(int fd, const uint8_t *header, const uint8_t *payload,
                               const orvexk7_control_api_services *services);
