// The camera-control requests (79..82) as a host writes them, served through
// the USB control queue and the handler by the agent's row/gain control
// session over the real session table (the runtime's side a table of this
// program: no Sensor Board, no profile stream). The input's first byte picks
// the type (low two bits), whether the control descriptor is matched (bit
// 2), whether the full-update (bit 3) or maintenance (bit 4) gate is busy,
// whether the product is unusable (bit 5), video streams (bit 6) or the
// exposure configuration is busy (bit 7); the rest is the payload (its
// length as the frame header's). The host's session is the first after the
// session table's generation 100, so an idle epoch of 101 is current.
//
// Invariants: a request is answered with exactly one frame carrying its
// sequence number: an ERROR of the handler's or the gates' codes, or the
// reply of its own kind (idle requests CAMERA_CONTROL_IDLE_RESPONSE with the
// current idle epoch, live ones CAMERA_CONTROL_RESPONSE), never a reply the
// session could not have made (a live reply without a capture, an idle
// reply past a gate, a staged set that does not read back); a set request
// that decodes holds non-zero epoch and revision and a valid set whose
// entries encode back to the payload's bytes; a read request decodes only as
// the 8 bytes it must be.
#include <cerrno>
#include <cstring>
#include <vector>

#include "camera/control/control_api.h"
#include "camera/control/usb_control_queue.h"
#include "camera/rowgain_session.h"
#include "core/link/sessions.h"
#include "fuzz_check.h"
#include "orvex/common/le.hpp"
#include "sensorboard/sensor_board_codec.h"

namespace {

struct Core {
  uint8_t selector = 0;
  int frames = 0;
  uint8_t type = 0;
  uint32_t sequence = 0;
  uint16_t code = 0;
  std::vector<uint8_t> payload;
};

Core *core_of(void *c) { return static_cast<Core *>(c); }

// What the session reads of the runtime, steered by the selector.
uint8_t g_selector = 0;
camera_exposure_config g_exposure{};
orvexk7_control_session *g_session = nullptr;

orvexk7_control_session_ops session_ops() {
  orvexk7_control_session_ops ops{};
  ops.runtime = &g_exposure;  // the runtime side is this program's globals
  ops.take_capture_token = orvex_session_capture_token;
  ops.token_current = orvex_session_capture_token_current;
  ops.idle_memory = orvex_session_idle_memory;
  ops.product_usable = [](void *) { return (g_selector & 32u) == 0; };
  ops.camera_frame_rate = [](void *) { return uint32_t{2}; };
  ops.sensor_board = [](void *) { return static_cast<sensor_board_uart_sdk *>(nullptr); };
  ops.profile_stream = [](void *) { return static_cast<orvex_profile_stream *>(nullptr); };
  ops.video_streaming = [](void *) { return (g_selector & 64u) != 0; };
  ops.imu_streaming = [](void *) { return false; };
  ops.video_stopping = [](void *) { return false; };
  ops.exposure = [](void *, camera_exposure_config *out) {
    if ((g_selector & 128u) != 0) return -EBUSY;
    *out = g_exposure;
    return 0;
  };
  return ops;
}

orvexk7_control_api_services services(Core *core) {
  orvexk7_control_api_services s{};
  s.context = core;
  s.authenticated = [](void *, int) { return true; };
  s.descriptor_matched = [](void *c) { return (core_of(c)->selector & 4u) != 0; };
  s.session = [](void *) { return g_session; };
  s.monotonic_us = [](void *, uint64_t *out) {
    *out = 1'000'000;
    return 0;
  };
  s.send = [](void *c, int, uint8_t type, uint32_t sequence, const void *payload, uint32_t length) {
    core_of(c)->frames++;
    core_of(c)->type = type;
    core_of(c)->sequence = sequence;
    const auto *p = static_cast<const uint8_t *>(payload);
    core_of(c)->payload.assign(p, p + length);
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
  s.session_generation = [](void *, int fd) { return orvex_session_generation(fd); };
  s.full_update_busy = [](void *c) { return (core_of(c)->selector & 8u) != 0; };
  s.maintenance_busy = [](void *c) { return (core_of(c)->selector & 16u) != 0; };
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The exposure configuration the default set is made from: 3..4096 rows,
  // the cameras at 80, 100, 120 and 140 rows, gain 1.
  g_exposure.min_exposure_us = 188;
  g_exposure.max_exposure_us = 256000;
  for (int i = 0; i < 4; ++i) {
    g_exposure.exposure_us[i] = 5000 + 1250 * static_cast<uint32_t>(i);
    g_exposure.gain[i] = 1024;
  }
  g_exposure.min_gain = g_exposure.max_gain = 1024;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1 + 512) return 0;
  Core core;
  core.selector = data[0];
  g_selector = data[0];
  // A fresh session table with the host's session authenticated.
  orvex_session_reset_for_test(100, 10);
  FUZZ_CHECK(orvex_session_authenticate(3) == 0);
  // A new control session for each input (its revision starts at 1), so that
  // no input depends on the ones before it.
  const orvexk7_control_session_ops ops = session_ops();
  g_session = orvexk7_control_session_create(&ops);
  FUZZ_CHECK(g_session != nullptr);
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
  FUZZ_CHECK(core.frames == 1 && core.sequence == 0x5EC0u + data[0]);
  const bool idle = type == 81 || type == 82;
  if (core.type == 255) {
    const uint16_t c = core.code;
    FUZZ_CHECK(c == ORVEXK7_ERR_REQUEST || c == ORVEXK7_ERR_DESCRIPTOR || c == ORVEXK7_ERR_CONTROL ||
               c == ORVEXK7_ERR_FULL_UPDATE || c == ORVEXK7_ERR_MAINTENANCE);
    if ((data[0] & 8u) != 0) FUZZ_CHECK(c == ORVEXK7_ERR_FULL_UPDATE);
  } else {
    // A reply: only past every gate, for a usable idle product (nobody
    // captures here, so never a live one), of the request's own kind.
    FUZZ_CHECK(idle && core.type == ORVEXK7_CAMERA_CONTROL_IDLE_RESPONSE);
    FUZZ_CHECK((data[0] & (8u | 16u | 32u | 64u)) == 0 && (data[0] & 4u) != 0);
    // An idle read makes its set from the exposure configuration (a stage
    // brings its own).
    if (type == 81) FUZZ_CHECK((data[0] & 128u) == 0);
    FUZZ_CHECK(core.payload.size() == ORVEXK7_WIRE_IDLE_STATUS_SIZE);
    FUZZ_CHECK(orvex::le::load64(core.payload.data() + 8) == orvex_session_generation(3));
    if (type == 82) {
      // Staged: the set sent is the set now held, at the next revision.
      orvexk7_control_request r{};
      FUZZ_CHECK(orvexk7_control_wire_set(payload, length, &r) == 0);
      FUZZ_CHECK(std::memcmp(core.payload.data() + 32, payload + 24, 80) == 0);
    }
  }
  orvex_usb_control_destroy(&queue);
  orvexk7_control_session_destroy(&g_session);
  return 0;
}
