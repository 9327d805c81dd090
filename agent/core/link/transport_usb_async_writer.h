// The asynchronous USB writer: frames written to the USB IN endpoint with
// kernel asynchronous I/O, several pieces in flight. One writer per thread.
// Results are 0, or -1 with errno set.
#pragma once

#include <linux/aio_abi.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/link/agent_wire.h"

struct usb_async_writer;

// Every piece carries 1..245696 bytes; at most eight pieces are in flight.
inline constexpr size_t USB_ASYNC_MAX_PIECES = 8;
inline constexpr size_t USB_ASYNC_PIECE_MAX = 245696;
// A wait for completions never lasts longer than this, so that the stop flag
// and the deadline are re-checked.
inline constexpr int64_t USB_ASYNC_WAIT_SLICE_MS = 50;

// The writer reaches the kernel only through this table (results as the
// system calls: -1 with errno on failure), so that tests can script it.
struct usb_async_native_ops {
  int (*native_setup)(unsigned nr_events, aio_context_t *ctx);
  long (*native_submit)(aio_context_t ctx, long nr, iocb **blocks);
  long (*native_events)(aio_context_t ctx, long min_nr, long nr, io_event *events,
                        timespec *timeout);
  int (*native_cancel)(aio_context_t ctx, iocb *block, io_event *result);
  int (*native_destroy)(aio_context_t ctx);
  int64_t (*native_now)();      // monotonic ms
  bool (*native_stopping)();    // the agent's stop flag is set
};

// The kernel's table.
const usb_async_native_ops *usb_async_default_ops();

// The calling thread's writer, created on first use; null with errno set when
// there is none.
usb_async_writer *usb_async_thread_writer();

// A writer over `ops` (null: the kernel's) that belongs to the caller, for
// tests and for threads that manage their own; null with errno on failure.
usb_async_writer *usb_async_writer_create(const usb_async_native_ops *ops);

// Writes 1..8 pieces in order.
int usb_async_write_batch(usb_async_writer *writer, int fd, const wire_iov *pieces, size_t count,
                          uint32_t timeout_ms);

// Writes frames produced on demand until the producer reports the end.
int usb_async_write_stream(usb_async_writer *writer, int fd, wire_piece_producer producer,
                           void *context, uint32_t timeout_ms);

// Drops the writer's kernel context (waiting for outstanding writes); 0 when
// there is nothing to close.
int usb_async_writer_close(usb_async_writer *writer);

// Closes as above and frees the record (the thread-exit destructor).
void destroy_thread_writer(void *writer);
