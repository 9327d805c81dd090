// The agent's frame I/O: every byte to or from a host passes through here.
//
// Reading resynchronises on a corrupted stream; writing measures its deadline
// from the last progress and, on the registered USB IN endpoint, arms a
// per-call timer signal that breaks a write blocked inside the USB driver.
// Results are 0, or -1 with errno set, unless stated. None of these functions
// takes a lock: callers keep whole frames together per descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t WIRE_HEADER_SIZE = 18;
// Largest payload any reader accepts; transports pass it as the capacity.
inline constexpr uint32_t WIRE_MAX_PAYLOAD = 8388608;
// Payloads are written in pieces of at most this many bytes, each with its own
// deadline.
inline constexpr size_t WIRE_WRITE_PIECE = 1048576;
// Batch and asynchronous frames carry 1..245696 payload bytes.
inline constexpr uint32_t WIRE_BATCH_PAYLOAD_MAX = 245696;
inline constexpr size_t WIRE_BATCH_MAX_FRAMES = 4;
// Resynchronisation gives up after this many one-byte shifts.
inline constexpr unsigned WIRE_RESYNC_MAX_SHIFTS = 65536;
// Write time-out without progress, and its accepted range.
inline constexpr uint32_t WIRE_WRITE_TIMEOUT_DEFAULT_MS = 2500;
inline constexpr uint32_t WIRE_WRITE_TIMEOUT_MIN_MS = 100;
inline constexpr uint32_t WIRE_WRITE_TIMEOUT_MAX_MS = 60000;
// While a timer-protected USB write runs, the signal repeats this often.
inline constexpr uint32_t WIRE_USB_SIGNAL_REPEAT_MS = 50;

// One frame of a batch or of a produced stream; the payload stays the caller's.
struct wire_frame_desc {
  uint8_t type;
  uint32_t sequence;
  const void *payload;
  uint32_t length;
};

// One piece of output (a header or a payload) on the asynchronous path.
struct wire_iov {
  const void *base;
  size_t length;
};

// Frame producer: fills `out` and returns 1, returns 0 at the end of the
// stream, any other value on failure (errno set by the producer). The payload
// must stay valid until the frame has been written.
using wire_frame_producer = int (*)(void *context, unsigned slot, wire_frame_desc *out);

// Piece producer of the asynchronous stream writer: fills out[0] (header) and
// out[1] (payload); same results as a frame producer.
using wire_piece_producer = int (*)(void *context, unsigned slot, wire_iov out[2]);

// Context of fill_wire_pair: the caller's frame producer and room for the
// headers of the four frame slots that can be in flight at once.
struct wire_pair_context {
  wire_frame_producer producer;
  void *producer_context;
  uint8_t headers[WIRE_BATCH_MAX_FRAMES][WIRE_HEADER_SIZE];
};

// Reads exactly `size` bytes. 0 when all arrived; 1 when the stream ended or no
// data can be had (end of file, the USB function went away, a stop request, or
// a non-blocking descriptor silent for a second); -1 on another error.
int read_exact_fd(int fd, void *buffer, size_t size);

// Reads one frame: its header into `header`, its payload into `payload`.
// A header is accepted when magic and version match and its length is at most
// `payload_capacity`; otherwise the reader shifts one byte at a time, at most
// 65536 times, before failing with EPROTO. 0, 1 (end, as read_exact_fd) or -1.
int read_frame_fd(int fd, uint8_t header[WIRE_HEADER_SIZE], uint8_t *payload,
                  uint32_t payload_capacity);

// Writes the whole buffer; fails with ETIMEDOUT when no byte moved for the
// write time-out, EINTR when the agent is stopping.
int write_all_fd(int fd, const void *data, size_t length);

// One frame: header, then the payload in pieces of at most 1 MiB.
// Refuses (EINVAL, nothing written) a payload above 8 MiB or a null payload
// with a non-zero length.
int send_frame_fd(int fd, uint8_t type, uint32_t sequence, const void *payload, uint32_t length);

// 1..4 frames back to back, each with a payload of 1..245696 bytes (EINVAL
// before anything is written otherwise).
int send_frame_batch_fd(int fd, const wire_frame_desc *frames, size_t count);

// Frames from `producer` until it reports the end.
int send_frame_stream_fd(int fd, wire_frame_producer producer, void *context);

// Registers the USB IN endpoint (fd >= 0) or clears it (fd < 0). Installs the
// SIGUSR1 handler once per process first; when that failed (now or before) it
// returns -1 with that errno and the registration is unchanged.
int agent_wire_set_usb_fd(int fd);
bool agent_wire_is_usb_fd(int fd);

// The write time-out from ORVEX_USB_WRITE_TIMEOUT_MS, read on every call.
uint32_t agent_wire_write_timeout_ms();
// The rule behind it: a whole number (decimal, 0x hex or leading-0 octal) in
// 100..60000, else 2500. Null means unset.
uint32_t agent_wire_parse_write_timeout(const char *text);

// Adapter between a frame producer and the asynchronous stream writer:
// `context` is a wire_pair_context, `slot` 0..3.
int fill_wire_pair(void *context, unsigned slot, wire_iov out[2]);

// Writes the 18-byte header as the agent sends it (flags 0).
void wire_build_header(uint8_t header[WIRE_HEADER_SIZE], uint8_t type, uint32_t sequence,
                       uint32_t length);
