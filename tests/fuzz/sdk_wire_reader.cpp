// The SDK's frame readers (the one-frame read and the client's buffered
// reader, here with a buffer of 64 bytes so that its refills, moves and
// payloads larger than the buffer all happen): the byte stream an agent
// sends to the host.
//
// Invariants: a returned frame is exactly the header and payload bytes at the
// read position, its payload a block of exactly its length; a failure leaves
// an empty record (no partial frame, no payload to free) with EPROTO,
// EMSGSIZE or the end of the stream as the reason; the reader never asks for
// more than the 8 MiB payload limit; both readers return the same frames and
// fail at the same place.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "fuzz_check.h"
#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"
#include "orvex/wire.h"

namespace {

// A socket pair whose reading end holds `data` and then the writer's end.
void loaded_pair(const uint8_t *data, size_t size, int pair[2]) {
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  const int buffer = 1 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t w = send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
    FUZZ_CHECK(w > 0);
    sent += static_cast<size_t>(w);
  }
  shutdown(pair[1], SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  int pair[2];
  loaded_pair(data, size, pair);

  const std::atomic<int> stop{0};
  size_t position = 0;
  size_t frames = 0;
  int failure = 0;
  for (;;) {
    orvex_wire_frame f;
    std::memset(&f, 0xA5, sizeof f);
    errno = 0;
    const int rc = orvex_wire_read_frame(pair[0], &stop, &f);
    if (rc != 0) {
      failure = errno;
      FUZZ_CHECK(rc == -1);
      FUZZ_CHECK(f.payload == nullptr && f.length == 0 && f.type == 0 && f.sequence == 0);
      FUZZ_CHECK(errno == EPROTO || errno == EMSGSIZE || errno == ECONNRESET || errno == EPIPE ||
                 errno == ENODATA || errno == ESHUTDOWN || errno == ECONNABORTED || errno == EIO);
      break;
    }
    FUZZ_CHECK(position + orvex::wire::kHeaderSize + f.length <= size);
    const uint8_t *h = data + position;
    FUZZ_CHECK(std::memcmp(h, orvex::wire::kMagic, 6) == 0 && h[6] == orvex::wire::kVersion);
    FUZZ_CHECK(f.type == h[7] && f.flags == orvex::le::load16(h + 8) && f.sequence == orvex::le::load32(h + 10));
    FUZZ_CHECK(f.length == orvex::le::load32(h + 14) && f.length <= orvex::wire::kMaxPayload);
    FUZZ_CHECK((f.length == 0) == (f.payload == nullptr));
    if (f.length) FUZZ_CHECK(std::memcmp(f.payload, h + orvex::wire::kHeaderSize, f.length) == 0);
    position += orvex::wire::kHeaderSize + f.length;
    ++frames;
    orvex_wire_frame_release(&f);
  }
  close(pair[0]);
  close(pair[1]);

  loaded_pair(data, size, pair);
  orvex_wire_reader reader;
  FUZZ_CHECK(orvex_wire_reader_init(&reader, 64) == 0);
  position = 0;
  for (size_t n = 0;; ++n) {
    orvex_wire_frame f;
    std::memset(&f, 0xA5, sizeof f);
    errno = 0;
    const int rc = orvex_wire_reader_next(&reader, pair[0], &stop, &f);
    if (rc != 0) {
      FUZZ_CHECK(rc == -1 && n == frames);
      FUZZ_CHECK(f.payload == nullptr && f.length == 0 && f.type == 0 && f.sequence == 0);
      FUZZ_CHECK(errno == failure || (failure != EPROTO && failure != EMSGSIZE &&
                                      errno != EPROTO && errno != EMSGSIZE));
      break;
    }
    FUZZ_CHECK(n < frames && position + orvex::wire::kHeaderSize + f.length <= size);
    const uint8_t *h = data + position;
    FUZZ_CHECK(f.type == h[7] && f.flags == orvex::le::load16(h + 8) && f.sequence == orvex::le::load32(h + 10));
    FUZZ_CHECK(f.length == orvex::le::load32(h + 14));
    FUZZ_CHECK((f.length == 0) == (f.payload == nullptr));
    if (f.length) FUZZ_CHECK(std::memcmp(f.payload, h + orvex::wire::kHeaderSize, f.length) == 0);
    position += orvex::wire::kHeaderSize + f.length;
  }
  orvex_wire_reader_destroy(&reader);
  close(pair[0]);
  close(pair[1]);
  return 0;
}
