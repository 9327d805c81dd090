// The per-session queue through which the USB transport runs camera-control
// requests (types 79..82) on the session's stream writer thread instead of
// its own read loop: the read loop admits them, the writer serves one per
// round, strictly one at a time and in arrival order.
//
// Each request keeps the session generation of its descriptor at admission;
// one served after the host reconnected is dropped unanswered and closes the
// queue. Once closed, admissions fail with -ECANCELED and the transport ends
// the session. The mutex guards the slots and flags.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "camera/control/control_api.h"

inline constexpr unsigned ORVEX_USB_CONTROL_SLOTS = 8;
inline constexpr unsigned ORVEX_USB_CONTROL_HEADER = 18;

struct orvex_usb_control_slot {
  uint8_t header[ORVEX_USB_CONTROL_HEADER];
  uint8_t payload[ORVEXK7_WIRE_SET_SIZE];
  uint64_t generation;
};

struct orvex_usb_control_queue {
  pthread_mutex_t mutex;
  orvex_usb_control_slot slots[ORVEX_USB_CONTROL_SLOTS];
  uint32_t head;
  uint32_t count;
  uint8_t closed;
  uint8_t executing;
};

// True for the camera-control types 79..82.
bool orvex_usb_control_native(uint8_t type);
// Zeroes the queue and creates its mutex: 0 or the negated mutex error.
int orvex_usb_control_init(orvex_usb_control_queue *queue);
// Admits one request (header: the 18 bytes as read; payload: its length
// bytes, of which at most 104 are kept): 0; -EINVAL (missing queue or
// header, a type outside 79..82, a length without payload), -ECANCELED
// (closed), -ENOBUFS (8 requests queued).
int orvex_usb_control_enqueue(orvex_usb_control_queue *queue, int fd, const uint8_t *header,
                              const uint8_t *payload, const orvexk7_control_api_services *services);
// Serves the oldest request: 0 nothing to do (no queue, closed or empty),
// -EBUSY another poll serves one, 1 served; -1 with errno ESTALE when the
// request belongs to an earlier session (dropped, queue closed); or the
// handler's negative write result (queue closed).
int orvex_usb_control_poll(orvex_usb_control_queue *queue, int fd, const orvexk7_control_api_services *services);
// Marks the queue closed.
void orvex_usb_control_close(orvex_usb_control_queue *queue);
// True while requests are queued.
bool orvex_usb_control_pending(orvex_usb_control_queue *queue);
// Destroys the mutex.
void orvex_usb_control_destroy(orvex_usb_control_queue *queue);
