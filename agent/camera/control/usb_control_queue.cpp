/*
 * Requests pass through a fixed ring: enqueue copies header and payload into the tail slot under
 * the mutex, and poll copies the head slot out, runs the handler with the mutex released and frees
 * the slot only afterwards. New requests can therefore arrive during a handler call, but the one
 * being served still takes up a place. A negative handler result or a changed session generation
 * closes the ring, and only a new init opens it again.
 */
#include "camera/control/usb_control_queue.h"

#include <cerrno>
#include <cstring>

#include "orvex/common/le.hpp"

bool orvex_usb_control_native(uint8_t type) { return type >= 79 && type <= 82; }

int orvex_usb_control_init(orvex_usb_control_queue *queue) {
  if (queue == nullptr) return -EINVAL;
  std::memset(static_cast<void *>(queue), 0, sizeof *queue);
  const int rc = pthread_mutex_init(&queue->mutex, nullptr);
  // Pthread calls return a positive error number rather than setting errno, hence the negation.
  return rc == 0 ? 0 : -rc;
}

int orvex_usb_control_enqueue(orvex_usb_control_queue *queue, int fd, const uint8_t *header,
                              const uint8_t *payload, const orvexk7_control_api_services *services) {
  if (queue == nullptr || header == nullptr || !orvex_usb_control_native(header[7])) return -EINVAL;
  const uint32_t length = orvex::le::load32(header + 14);
  if (length != 0 && payload == nullptr) return -EINVAL;
  // Read before locking: the session table has its own lock.
  const uint64_t generation =
      services != nullptr && services->session_generation != nullptr
          ? services->session_generation(services->context, fd)
          : 0;
  pthread_mutex_lock(&queue->mutex);
  int rc = 0;
  if (queue->closed) {
    rc = -ECANCELED;
  } else if (queue->count >= ORVEX_USB_CONTROL_SLOTS) {
    rc = -ENOBUFS;
  } else {
    // The tail follows from head and count, wrapping at the end: head 6 with 3 queued gives 9 % 8,
    // slot 1.
    orvex_usb_control_slot &slot = queue->slots[(queue->head + queue->count) % ORVEX_USB_CONTROL_SLOTS];
    std::memset(&slot, 0, sizeof slot);
    std::memcpy(slot.header, header, ORVEX_USB_CONTROL_HEADER);
    // Only the payload copy is cut; the stored header keeps the full length, which is how poll
    // recognises an oversized request.
    const uint32_t kept = length < ORVEXK7_WIRE_SET_SIZE ? length : static_cast<uint32_t>(ORVEXK7_WIRE_SET_SIZE);
    if (kept != 0) std::memcpy(slot.payload, payload, kept);
    slot.generation = generation;
    queue->count += 1;
  }
  pthread_mutex_unlock(&queue->mutex);
  return rc;
}

namespace {

// Drops the head slot (the one being served); under the mutex.
void drop_head(orvex_usb_control_queue *queue) {
  // Called only by the poll that set executing: the flag keeps other polls out, so the head is
  // still that poll's slot.
  queue->executing = 0;
  queue->head = (queue->head + 1) % ORVEX_USB_CONTROL_SLOTS;
  queue->count -= 1;
}

}  // namespace

int orvex_usb_control_poll(orvex_usb_control_queue *queue, int fd, const orvexk7_control_api_services *services) {
  if (queue == nullptr) return 0;
  orvex_usb_control_slot slot;
  pthread_mutex_lock(&queue->mutex);
  // Requests left in a closed queue are not served and stay counted, so pending can still report
  // true.
  if (queue->closed || queue->count == 0) {
    pthread_mutex_unlock(&queue->mutex);
    return 0;
  }
  if (queue->executing) {
    pthread_mutex_unlock(&queue->mutex);
    return -EBUSY;
  }
  slot = queue->slots[queue->head];
  queue->executing = 1;
  pthread_mutex_unlock(&queue->mutex);

  // A request of an earlier session must not be answered on this one.
  const uint64_t generation = services->session_generation(services->context, fd);
  if (generation != slot.generation) {
    pthread_mutex_lock(&queue->mutex);
    drop_head(queue);
    queue->closed = 1;
    pthread_mutex_unlock(&queue->mutex);
    errno = ESTALE;
    return -1;
  }

  // A length beyond the kept bytes cannot decode; the handler answers it
  // with its request error without reading past the slot.
  uint8_t header[ORVEX_USB_CONTROL_HEADER];
  std::memcpy(header, slot.header, sizeof header);
  if (orvex::le::load32(header + 14) > ORVEXK7_WIRE_SET_SIZE) {
    // A length of 5000 becomes 105, one more than the slot holds.
    orvex::le::store32(header + 14, static_cast<uint32_t>(ORVEXK7_WIRE_SET_SIZE) + 1);
  }
  const int rc = orvexk7_control_api_queued(fd, header, slot.payload, services);
  // Saved so that the caller sees the handler's errno, whatever the clean-up below does to it.
  const int saved = errno;
  pthread_mutex_lock(&queue->mutex);
  drop_head(queue);
  if (rc < 0) queue->closed = 1;
  pthread_mutex_unlock(&queue->mutex);
  errno = saved;
  return rc < 0 ? rc : 1;
}

void orvex_usb_control_close(orvex_usb_control_queue *queue) {
  if (queue == nullptr) return;
  pthread_mutex_lock(&queue->mutex);
  queue->closed = 1;
  pthread_mutex_unlock(&queue->mutex);
}

bool orvex_usb_control_pending(orvex_usb_control_queue *queue) {
  if (queue == nullptr) return false;
  pthread_mutex_lock(&queue->mutex);
  const bool pending = queue->count > 0;
  pthread_mutex_unlock(&queue->mutex);
  return pending;
}

void orvex_usb_control_destroy(orvex_usb_control_queue *queue) {
  if (queue != nullptr) pthread_mutex_destroy(&queue->mutex);
}
