// The camera-control requests (79..82) as a host writes them, served through
// the USB control queue and the handler. The input's first byte picks the
// type (low two bits), whether the control descriptor is matched (bit 2),
// whether the full-update (bit 3) or maintenance (bit 4) gate is busy; the
// rest is the payload (its length as the frame header's).
//
// Invariants: a request is answered with exactly one frame carrying its
// sequence number, an ERROR of the handler's or the gates' codes (no control
// session here, so no reply of the control types); a set request that
// decodes holds non-zero epoch and revision and a valid set whose entries
// encode back to the payload's bytes; a read request decodes only as the
// 8 bytes it must be.
#include <cerrno>
#include <cstring>
#include <vector>

#include "camera/control/control_api.h"
#include "camera/control/usb_control_queue.h"
#include "fuzz_check.h"
#include "orvex/common/le.hpp"

namespace {

struct Core {
  uint8_t selector = 0;
  int frames = 0;
  uint8_t type = 0;
  uint32_t sequence = 0;
  uint16_t code = 0;
};

Core *core_of(void *c) { return static_cast<Core *>(c); }

orvexk7_control_api_services services(Core *core) {
  orvexk7_control_api_services s{};
  s.context = core;
  s.authenticated = [](void *, int) { return true; };
  s.descriptor_matched = [](void *c) { return (core_of(c)->selector & 4u) != 0; };
  s.session = [](void *) { return static_cast<orvexk7_control_session *>(nullptr); };
  s.monotonic_us = [](void *, uint64_t *out) {
    *out = 1'000'000;
    return 0;
  };
  s.send = [](void *c, int, uint8_t type, uint32_t sequence, const void *, uint32_t) {
    core_of(c)->frames++;
    core_of(c)->type = type;
    core_of(c)->sequence = sequence;
    return 0;
  };
  s.send_error = [](void *c, int, uint32_t sequence, uint16_t code, const char *text) {
    FUZZ_CHECK(text != nullptr && std::strlen(text) < 48);
    core_of(c)->frames++;
    core_of(c)->type = 255;
    core_of(c)->sequence = sequence;
    core_of(c)->code = code;
    return 0;
  };
  s.session_generation = [](void *, int) { return uint64_t{7}; };
  s.full_update_busy = [](void *c) { return (core_of(c)->selector & 8u) != 0; };
  s.maintenance_busy = [](void *c) { return (core_of(c)->selector & 16u) != 0; };
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1 + 512) return 0;
  Core core;
  core.selector = data[0];
  const uint8_t type = static_cast<uint8_t>(79 + (data[0] & 3u));
  const uint8_t *payload = data + 1;
  const uint32_t length = static_cast<uint32_t>(size - 1);

  // The decoders.
  if (type == 80 || type == 82) {
    orvexk7_control_request r{};
    if (orvexk7_control_wire_set(payload, length, &r) == 0) {
      FUZZ_CHECK(length == ORVEXK7_WIRE_SET_SIZE && r.epoch != 0 && r.revision != 0);
      FUZZ_CHECK(orvexk7_control_config_set_valid(&r.config) == 0);
      orvexk7_control_idle_result idle{r.epoch, r.revision, r.config};
      uint8_t encoded[ORVEXK7_WIRE_IDLE_STATUS_SIZE];
      orvexk7_control_wire_idle_status(encoded, &idle);
      FUZZ_CHECK(std::memcmp(encoded + 32, payload + 24, 80) == 0);
      FUZZ_CHECK(orvex::le::load64(encoded + 8) == orvex::le::load64(payload + 8));
    }
  } else if (orvexk7_control_wire_get(payload, length) == 0) {
    const uint8_t want[8] = {1, 0, 8, 0, 0, 0, 0, 0};
    FUZZ_CHECK(length == 8 && std::memcmp(payload, want, 8) == 0);
  }

  // Through the queue and the handler.
  orvex_usb_control_queue queue;
  FUZZ_CHECK(orvex_usb_control_init(&queue) == 0);
  const orvexk7_control_api_services s = services(&core);
  uint8_t header[18] = {};
  header[7] = type;
  orvex::le::store32(header + 10, 0x5EC0 + data[0]);
  orvex::le::store32(header + 14, length);
  FUZZ_CHECK(orvex_usb_control_enqueue(&queue, 3, header, length != 0 ? payload : nullptr, &s) == 0);
  FUZZ_CHECK(orvex_usb_control_pending(&queue));
  FUZZ_CHECK(orvex_usb_control_poll(&queue, 3, &s) == 1);
  FUZZ_CHECK(!orvex_usb_control_pending(&queue));
  FUZZ_CHECK(core.frames == 1 && core.type == 255 && core.sequence == 0x5EC0u + data[0]);
  const uint16_t c = core.code;
  FUZZ_CHECK(c == ORVEXK7_ERR_REQUEST || c == ORVEXK7_ERR_DESCRIPTOR || c == ORVEXK7_ERR_CONTROL ||
             c == ORVEXK7_ERR_FULL_UPDATE || c == ORVEXK7_ERR_MAINTENANCE);
  if ((data[0] & 8u) != 0) FUZZ_CHECK(c == ORVEXK7_ERR_FULL_UPDATE);
  orvex_usb_control_destroy(&queue);
  return 0;
}
