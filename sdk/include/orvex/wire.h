// Host-side frame writer and reader. Results are 0, or -1 with errno set.
#pragma once

#include <atomic>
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
