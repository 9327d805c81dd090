// Kernel AIO output for the USB IN endpoint.
//
// Up to eight pieces (four frames: header and payload each) are kept in
// flight so that the USB controller never idles between a header and its
// payload or between frames. Every completion is checked against the block it
// names before it counts; any failure cancels what is still in flight and
// destroys the context, which makes the kernel let go of the callers' buffers
// before the call returns. A context that cannot be destroyed would leave the
// kernel writing from buffers the caller is about to reuse, so the process
// aborts rather than go on.
#include "core/link/transport_usb_async_writer.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/agent_stop.h"
#include "base/agent_clock.h"

namespace {

enum block_state : uint8_t { BLOCK_FREE = 0, BLOCK_PREPARED = 1, BLOCK_SUBMITTED = 2, BLOCK_DONE = 3 };

int sys_setup(unsigned nr, aio_context_t *ctx) {
  return static_cast<int>(syscall(SYS_io_setup, nr, ctx));
}
long sys_submit(aio_context_t ctx, long nr, iocb **blocks) {
  return syscall(SYS_io_submit, ctx, nr, blocks);
}
long sys_events(aio_context_t ctx, long min_nr, long nr, io_event *events, timespec *timeout) {
  return syscall(SYS_io_getevents, ctx, min_nr, nr, events, timeout);
}
int sys_cancel(aio_context_t ctx, iocb *block, io_event *result) {
  return static_cast<int>(syscall(SYS_io_cancel, ctx, block, result));
}
int sys_destroy(aio_context_t ctx) { return static_cast<int>(syscall(SYS_io_destroy, ctx)); }
int64_t sys_now() { return static_cast<int64_t>(agent_clock_system_ms(CLOCK_MONOTONIC)); }
bool sys_stopping() { return g_stop.load(std::memory_order_relaxed) != 0; }

const usb_async_native_ops kernel_ops = {sys_setup,   sys_submit, sys_events, sys_cancel,
                                         sys_destroy, sys_now,    sys_stopping};

pthread_once_t writer_once = PTHREAD_ONCE_INIT;
pthread_key_t writer_key;
int writer_key_error = 0;

void make_writer_key() { writer_key_error = pthread_key_create(&writer_key, destroy_thread_writer); }

bool piece_ok(const void *base, size_t length) {
  return base != nullptr && length >= 1 && length <= USB_ASYNC_PIECE_MAX;
}

}  // namespace

// Zero-filled at creation; only the context survives between calls.
struct usb_async_writer {
  aio_context_t ctx;
  const usb_async_native_ops *ops;
  iocb blocks[USB_ASYNC_MAX_PIECES];
  uint8_t state[USB_ASYNC_MAX_PIECES];
  iocb *order[USB_ASYNC_MAX_PIECES];
  io_event events[USB_ASYNC_MAX_PIECES];
};

namespace {

int ensure_context(usb_async_writer *w) {
  if (w->ctx != 0) return 0;
  aio_context_t ctx = 0;
  if (w->ops->native_setup(USB_ASYNC_MAX_PIECES, &ctx) != 0) return -1;
  w->ctx = ctx;
  return 0;
}

// Waits for the kernel to release every buffer, then forgets the context.
void destroy_context(usb_async_writer *w) {
  if (w->ctx == 0) return;
  for (;;) {
    if (w->ops->native_destroy(w->ctx) == 0) break;
    if (errno == EINTR) continue;
    std::fputs("USB AIO: cannot drain context; refusing buffer reuse\n", stderr);
    std::abort();
  }
  w->ctx = 0;
}

// Clean-up after any failure once the context exists: cancel what is in
// flight, destroy the context, report `err`.
int fail(usb_async_writer *w, int err) {
  for (size_t i = 0; i < USB_ASYNC_MAX_PIECES; ++i) {
    if (w->state[i] == BLOCK_SUBMITTED) {
      io_event ignored{};
      w->ops->native_cancel(w->ctx, &w->blocks[i], &ignored);
    }
  }
  destroy_context(w);
  std::memset(w->state, 0, sizeof w->state);
  errno = err;
  return -1;
}

void prepare(usb_async_writer *w, size_t index, int fd, const wire_iov &piece, uint64_t sequence) {
  iocb &b = w->blocks[index];
  std::memset(&b, 0, sizeof b);
  b.aio_data = sequence;
  b.aio_lio_opcode = IOCB_CMD_PWRITE;
  b.aio_fildes = static_cast<uint32_t>(fd);
  b.aio_buf = reinterpret_cast<uintptr_t>(piece.base);
  b.aio_nbytes = piece.length;
  b.aio_offset = 0;
  w->state[index] = BLOCK_PREPARED;
}

size_t count_state(const usb_async_writer *w, size_t n, uint8_t s) {
  size_t c = 0;
  for (size_t i = 0; i < n; ++i) c += w->state[i] == s;
  return c;
}

// Submits blocks (already in the order the kernel must see them); marks the
// accepted ones submitted. 0, or the errno that fails the write.
int submit(usb_async_writer *w, iocb **list, size_t n) {
  if (n == 0) return 0;
  const long r = w->ops->native_submit(w->ctx, static_cast<long>(n), list);
  if (r < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : (errno != 0 ? errno : EIO);
  if (static_cast<size_t>(r) > n) return EIO;
  for (long i = 0; i < r; ++i) w->state[list[i] - w->blocks] = BLOCK_SUBMITTED;
  return 0;
}

// Waits for completions of the `in_flight` submitted blocks (1..8) for at most
// `remaining_ms` (capped at 50 ms) and validates each. Returns the number of
// blocks completed (0 on a time-out or an interrupted wait), or -errno.
long wait_completions(usb_async_writer *w, size_t used, size_t in_flight, int64_t remaining_ms) {
  const int64_t slice = std::min(remaining_ms, USB_ASYNC_WAIT_SLICE_MS);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(slice / 1000);
  ts.tv_nsec = static_cast<long>(slice % 1000) * 1000000L;
  const long asked = static_cast<long>(std::clamp<size_t>(in_flight, 1, USB_ASYNC_MAX_PIECES));
  const long r = w->ops->native_events(w->ctx, 1, asked, w->events, &ts);
  if (r < 0) return errno == EINTR ? 0 : -(errno != 0 ? errno : EIO);
  if (r > asked) return -EIO;
  for (long k = 0; k < r; ++k) {
    const io_event &ev = w->events[k];
    const uintptr_t obj = static_cast<uintptr_t>(ev.obj);
    const uintptr_t first = reinterpret_cast<uintptr_t>(&w->blocks[0]);
    if (obj < first || (obj - first) % sizeof(iocb) != 0 || (obj - first) / sizeof(iocb) >= used) {
      return -EIO;
    }
    const size_t i = (obj - first) / sizeof(iocb);
    const iocb &b = w->blocks[i];
    if (w->state[i] != BLOCK_SUBMITTED || ev.data != b.aio_data) return -EIO;
    // The kernel is done with this block whatever its result.
    w->state[i] = BLOCK_DONE;
    if (ev.res < 0) return -static_cast<long>(-ev.res);
    if (static_cast<uint64_t>(ev.res) != b.aio_nbytes || ev.res2 != 0) return -EIO;
  }
  return r;
}

// The common start of a write: refused while the agent stops, then a context
// with every slot idle. 0, or -1 with errno.
int begin_write(usb_async_writer *w) {
  if (w->ops->native_stopping()) {
    errno = EINTR;
    return -1;
  }
  if (ensure_context(w) != 0) return -1;
  std::memset(w->state, 0, sizeof w->state);
  return 0;
}

}  // namespace

const usb_async_native_ops *usb_async_default_ops() { return &kernel_ops; }

usb_async_writer *usb_async_writer_create(const usb_async_native_ops *ops) {
  auto *w = new (std::nothrow) usb_async_writer{};
  if (w == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  w->ops = ops != nullptr ? ops : &kernel_ops;
  return w;
}

usb_async_writer *usb_async_thread_writer() {
  pthread_once(&writer_once, make_writer_key);
  if (writer_key_error != 0) {
    errno = writer_key_error;
    return nullptr;
  }
  auto *w = static_cast<usb_async_writer *>(pthread_getspecific(writer_key));
  if (w != nullptr) return w;
  w = usb_async_writer_create(&kernel_ops);
  if (w == nullptr) return nullptr;
  const int rc = pthread_setspecific(writer_key, w);
  if (rc != 0) {
    delete w;
    errno = rc;
    return nullptr;
  }
  return w;
}

int usb_async_writer_close(usb_async_writer *w) {
  if (w == nullptr || w->ops == nullptr || w->ctx == 0) return 0;
  destroy_context(w);
  return 0;
}

void destroy_thread_writer(void *writer) {
  auto *w = static_cast<usb_async_writer *>(writer);
  if (w == nullptr) return;
  usb_async_writer_close(w);
  delete w;
}

int usb_async_write_batch(usb_async_writer *w, int fd, const wire_iov *pieces, size_t count,
                          uint32_t timeout_ms) {
  if (w == nullptr || w->ops == nullptr || fd < 0 || pieces == nullptr || timeout_ms < 1 ||
      count < 1 || count > USB_ASYNC_MAX_PIECES) {
    errno = EINVAL;
    return -1;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!piece_ok(pieces[i].base, pieces[i].length)) {
      errno = EINVAL;
      return -1;
    }
  }
  if (begin_write(w) != 0) return -1;
  for (size_t i = 0; i < count; ++i) {
    prepare(w, i, fd, pieces[i], i);
    w->order[i] = &w->blocks[i];
  }
  size_t submitted = 0;
  int64_t last_progress = w->ops->native_now();
  for (;;) {
    if (w->ops->native_stopping()) return fail(w, EINTR);
    int64_t idle = w->ops->native_now() - last_progress;
    if (idle >= timeout_ms) return fail(w, ETIMEDOUT);
    if (submitted < count) {
      const int err = submit(w, &w->order[submitted], count - submitted);
      if (err != 0) return fail(w, err);
      submitted = count - count_state(w, count, BLOCK_PREPARED);
    }
    idle = w->ops->native_now() - last_progress;
    const int64_t remaining = static_cast<int64_t>(timeout_ms) - idle;
    if (remaining <= 0) return fail(w, ETIMEDOUT);
    const size_t in_flight = count_state(w, count, BLOCK_SUBMITTED);
    const long done = wait_completions(w, count, in_flight, remaining);
    if (done < 0) return fail(w, static_cast<int>(-done));
    if (done > 0) last_progress = w->ops->native_now();
    if (count_state(w, count, BLOCK_DONE) == count) {
      std::memset(w->state, 0, sizeof w->state);
      return 0;
    }
  }
}

int usb_async_write_stream(usb_async_writer *w, int fd, wire_piece_producer producer,
                           void *context, uint32_t timeout_ms) {
  if (w == nullptr || w->ops == nullptr || fd < 0 || producer == nullptr || timeout_ms < 1) {
    errno = EINVAL;
    return -1;
  }
  if (begin_write(w) != 0) return -1;
  constexpr unsigned kSlots = USB_ASYNC_MAX_PIECES / 2;
  unsigned next_slot = 0;
  uint64_t next_sequence = 0;
  bool ended = false;
  int64_t last_progress = w->ops->native_now();
  for (;;) {
    if (w->ops->native_stopping()) return fail(w, EINTR);
    // Fill: slots in turn, each once both of its blocks are free again.
    for (unsigned filled = 0; !ended && filled < kSlots; ++filled) {
      const unsigned s = next_slot;
      const uint8_t h = w->state[2 * s], p = w->state[2 * s + 1];
      if ((h != BLOCK_FREE && h != BLOCK_DONE) || (p != BLOCK_FREE && p != BLOCK_DONE)) break;
      wire_iov out[2] = {};
      errno = 0;
      const int r = producer(context, s, out);
      if (r == 0) {
        ended = true;
        break;
      }
      if (r != 1) return fail(w, errno != 0 ? errno : EIO);
      if (!piece_ok(out[0].base, out[0].length) || !piece_ok(out[1].base, out[1].length)) {
        return fail(w, EINVAL);
      }
      prepare(w, 2 * s, fd, out[0], next_sequence++);
      prepare(w, 2 * s + 1, fd, out[1], next_sequence++);
      next_slot = (s + 1) % kSlots;
    }
    // Submit in production order.
    size_t n = 0;
    for (size_t i = 0; i < USB_ASYNC_MAX_PIECES; ++i) {
      if (w->state[i] == BLOCK_PREPARED) w->order[n++] = &w->blocks[i];
    }
    std::sort(w->order, w->order + n,
              [](const iocb *a, const iocb *b) { return a->aio_data < b->aio_data; });
    const int err = submit(w, w->order, n);
    if (err != 0) return fail(w, err);
    const size_t in_flight = count_state(w, USB_ASYNC_MAX_PIECES, BLOCK_SUBMITTED);
    const size_t prepared = count_state(w, USB_ASYNC_MAX_PIECES, BLOCK_PREPARED);
    if (ended && in_flight == 0 && prepared == 0) {
      std::memset(w->state, 0, sizeof w->state);
      return 0;
    }
    const int64_t idle = w->ops->native_now() - last_progress;
    if (idle >= timeout_ms) return fail(w, ETIMEDOUT);
    const long done =
        wait_completions(w, USB_ASYNC_MAX_PIECES, in_flight, static_cast<int64_t>(timeout_ms) - idle);
    if (done < 0) return fail(w, static_cast<int>(-done));
    if (done > 0) last_progress = w->ops->native_now();
  }
}
