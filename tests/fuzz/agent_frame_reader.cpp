// The agent's frame reader with its resynchronisation, and the dispatcher's
// gates behind it. The input is the byte stream a host sends; every frame the
// reader returns is handed to the dispatcher over a session that said HELLO.
//
// Invariants: a returned frame is exactly the bytes at the read position
// (header and payload, nothing partial); resynchronisation stops at the first
// acceptable header and skips none; a failure is EPROTO or the end of the
// stream; a domain handler only ever sees a payload of its table length.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/link/agent_wire.h"
#include "core/link/dispatcher.h"
#include "core/link/host_link.h"
#include "core/link/sessions.h"
#include "fuzz_check.h"
#include "orvex/common/le.hpp"

namespace {

// Small enough to reach the length gate, larger than any batch payload.
constexpr uint32_t kCapacity = 300000;

bool header_acceptable(const uint8_t *h) {
  return std::memcmp(h, "ZELTAN", 6) == 0 && h[6] == 1 && orvex::le::load32(h + 14) <= kCapacity;
}

struct Seen {
  const uint8_t *header = nullptr;
  uint32_t calls = 0;
};
Seen g_seen;

int record(void *, const dispatch_request *r) {
  ++g_seen.calls;
  const uint32_t length = orvex::le::load32(r->header + 14);
  FUZZ_CHECK(r->header == g_seen.header);
  FUZZ_CHECK(r->type == r->header[7]);
  FUZZ_CHECK(r->length == length);
  FUZZ_CHECK(r->length == 0 || r->payload != nullptr);
  const dispatch_rule *rule = dispatcher_rule(r->type);
  const int required = rule != nullptr ? rule->length : DISPATCH_ANY_LENGTH;
  FUZZ_CHECK(required < 0 || r->length == static_cast<uint32_t>(required));
  return 0;
}

uint64_t g_clock_us = 1'000'000;

host_link_services make_services() {
  host_link_services s;
  host_link_services_init(&s, nullptr);
  s.unix_us = [](void *) -> uint64_t { return 1700000000000000ull + (g_clock_us += 13); };
  s.monotonic_us = [](void *) { return g_clock_us += 13; };
  s.sleep_ms = [](void *, uint32_t ms) { g_clock_us += uint64_t{ms} * 1000; };
  for (auto &h : s.handlers) h = record;
  return s;
}

void say_hello(const host_link_services *s, int fd) {
  uint8_t payload[20] = {};
  orvex::le::store16(payload, 1);
  orvex::le::store16(payload + 2, 20);
  std::memcpy(payload + 4, "1.3.0", 5);
  uint8_t header[WIRE_HEADER_SIZE];
  wire_build_header(header, 1, 1, sizeof payload);
  g_seen.header = header;
  dispatch_frame(s, fd, header, payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int stream = memfd_create("fuzz-frames", 0);
  static const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  static const host_link_services services = make_services();
  static std::vector<uint8_t> payload(kCapacity);
  FUZZ_CHECK(stream >= 0 && sink >= 0);

  FUZZ_CHECK(ftruncate(stream, 0) == 0);
  FUZZ_CHECK(pwrite(stream, data, size, 0) == static_cast<ssize_t>(size));
  FUZZ_CHECK(lseek(stream, 0, SEEK_SET) == 0);

  orvex_session_reset_for_test(0, 0);
  say_hello(&services, sink);

  size_t position = 0;  // where the previous frame ended
  for (;;) {
    uint8_t header[WIRE_HEADER_SIZE];
    errno = 0;
    const int rc = read_frame_fd(stream, header, payload.data(), kCapacity);
    if (rc == 1) break;  // end of the stream
    if (rc != 0) {
      FUZZ_CHECK(rc == -1 && errno == EPROTO);
      break;
    }
    const off_t end = lseek(stream, 0, SEEK_CUR);
    const uint32_t length = orvex::le::load32(header + 14);
    FUZZ_CHECK(header_acceptable(header));
    FUZZ_CHECK(end >= 0 && static_cast<size_t>(end) <= size);
    FUZZ_CHECK(static_cast<size_t>(end) >= position + WIRE_HEADER_SIZE + length);
    const size_t start = static_cast<size_t>(end) - WIRE_HEADER_SIZE - length;
    FUZZ_CHECK(std::memcmp(data + start, header, WIRE_HEADER_SIZE) == 0);
    FUZZ_CHECK(length == 0 || std::memcmp(data + start + WIRE_HEADER_SIZE, payload.data(), length) == 0);
    // Resynchronisation skipped no acceptable header.
    for (size_t k = position; k < start; ++k) {
      FUZZ_CHECK(k + WIRE_HEADER_SIZE > size || !header_acceptable(data + k));
    }
    position = static_cast<size_t>(end);

    g_seen.header = header;
    dispatch_frame(&services, sink, header, payload.data());
  }
  return 0;
}
