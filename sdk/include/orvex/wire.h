// Host-side frame writer and reader. Results are 0, or -1 with errno set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "orvex/common/wire.hpp"

// The host's flat form of one frame. `payload` is a heap block of exactly
// `length` bytes owned by the record, or null when the length is 0.
struct orvex_wire_frame {
  uint8_t type;
  uint16_t flags;
  uint32_t sequence;
  uint32_t length;
  uint8_t *payload;
};

uint16_t orvex_wire_read_le16(const void *p);
uint32_t orvex_wire_read_le32(const void *p);
uint64_t orvex_wire_read_le64(const void *p);
void orvex_wire_write_le16(void *p, uint16_t v);
void orvex_wire_write_le32(void *p, uint32_t v);
void orvex_wire_write_le64(void *p, uint64_t v);

// timeout_ms 0xFFFFFFFF means no deadline.
int orvex_wire_send_frame_timeout(int sock, uint8_t type, uint32_t sequence, const void *payload,
                                  uint32_t length, uint32_t timeout_ms);
// The same with a 3000 ms deadline.
int orvex_wire_send_frame(int sock, uint8_t type, uint32_t sequence, const void *payload,
                          uint32_t length);
// Reads one whole frame; another thread sets *stop non-zero to abandon it.
int orvex_wire_read_frame(int sock, const std::atomic<int> *stop, orvex_wire_frame *out);
void orvex_wire_frame_release(orvex_wire_frame *frame);

// A reader of one socket that keeps its own receive buffer: each recv takes
// whatever the socket holds, up to the buffer's room, and every whole frame
// in it is handed out from there without a copy. Only a payload larger than
// the buffer gets a heap block of its own (kept and reused for the next such
// payload). The limits and refusals are orvex_wire_read_frame's: an
// unrecognised header (EPROTO), a payload above the wire's maximum
// (EMSGSIZE), the stop flag (ECANCELED), the peer's end (ECONNRESET). After
// an error the stream position is unknown: the caller ends the connection.
struct orvex_wire_reader {
  uint8_t *buffer;
  size_t capacity;
  size_t start;  // the first byte not handed out yet
  size_t end;    // the end of the bytes received
  uint8_t *large;
  size_t large_capacity;
};
// The default buffer: several of the largest chunk frames (245,660-byte
// payloads) per recv.
constexpr size_t ORVEX_WIRE_READER_BUFFER = 1u << 20;
// 0, or -1 with errno ENOMEM / EINVAL (capacity below a header).
int orvex_wire_reader_init(orvex_wire_reader *reader, size_t capacity);
void orvex_wire_reader_destroy(orvex_wire_reader *reader);
// The next whole frame. Its payload (null when the length is 0) belongs to
// the reader and stays valid until the next call or destroy; the frame must
// not be released.
int orvex_wire_reader_next(orvex_wire_reader *reader, int sock, const std::atomic<int> *stop,
                           orvex_wire_frame *out);
