// The asynchronous USB writer: frames written to the USB IN endpoint with
// kernel asynchronous I/O, several pieces in flight. One writer per thread.
// Results are 0, or -1 with errno set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/agent_wire.h"

struct usb_async_writer;

// The calling thread's writer, created on first use; null with errno set when
// there is none.
usb_async_writer *usb_async_thread_writer();

// Writes 1..8 pieces in order.
int usb_async_write_batch(usb_async_writer *writer, int fd, const wire_iov *pieces, size_t count,
                          uint32_t timeout_ms);

// Writes frames produced on demand until the producer reports the end.
int usb_async_write_stream(usb_async_writer *writer, int fd, wire_piece_producer producer,
                           void *context, uint32_t timeout_ms);

// Drops the writer's kernel context (waiting for outstanding writes); 0 when
// there is nothing to close.
int usb_async_writer_close(usb_async_writer *writer);
