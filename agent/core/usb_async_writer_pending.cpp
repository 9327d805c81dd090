// The asynchronous USB writer is not built yet: no thread has a writer, so the
// asynchronous output path fails instead of pretending to write.
#include <cerrno>

#include "core/usb_async_writer.h"

usb_async_writer *usb_async_thread_writer() {
  errno = ENOSYS;
  return nullptr;
}

int usb_async_write_batch(usb_async_writer *, int, const wire_iov *, size_t, uint32_t) {
  errno = ENOSYS;
  return -1;
}

int usb_async_write_stream(usb_async_writer *, int, wire_piece_producer, void *, uint32_t) {
  errno = ENOSYS;
  return -1;
}

int usb_async_writer_close(usb_async_writer *writer) {
  if (writer == nullptr) return 0;
  errno = ENOSYS;
  return -1;
}
