// The camera-control requests (79..82): their payload decoders, the two
// replies against bytes written from their layouts, the handler's ERROR
// cases and its idle read and staging over a real control session, and the
// USB control queue (admission, order, generations, the busy gates at
// serving time).
#include "camera/control/control_api.h"
#include "camera/control/usb_control_queue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/link/sessions.h"
#include "orvex/camera_control.hpp"
#include "orvex/common/le.hpp"
#include "sensorboard/sensor_board_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;
using orvex::le::load16;
using orvex::le::load32;
using orvex::le::load64;
using orvex::le::store16;
using orvex::le::store32;
using orvex::le::store64;

// ---------------------------------------------------------------- payloads

Bytes get_request() { return {1, 0, 8, 0, 0, 0, 0, 0}; }

// One wire entry, field by field.
void put_entry(Bytes &b, size_t at, uint16_t min_rows, uint16_t max_rows, uint16_t rows, uint16_t min_gain,
               uint16_t max_gain, uint16_t gain, uint16_t target, uint16_t tolerance, uint16_t flags,
               uint16_t reserved = 0) {
  // The array order is the wire order: ten half-words of 2 bytes make an entry of 20 bytes, which
  // is why callers step by 20.
  const uint16_t f[10] = {min_rows, max_rows, rows, min_gain, max_gain, gain, target, tolerance, flags, reserved};
  for (int i = 0; i < 10; ++i) store16(b.data() + at + 2 * i, f[i]);
}

// A valid set request: rows 80/100/120/140, gain 16/32/48/64, camera 3 with
// automatic gain.
Bytes set_request(uint64_t epoch, uint64_t revision) {
  // The request is 24 bytes of head (version, size, reserved word, epoch at 8, revision at 16)
  // followed by four entries of 20 bytes: 24 + 80 = 104.
  Bytes b(104, 0);
  store16(b.data(), 1);
  store16(b.data() + 2, 104);
  store64(b.data() + 8, epoch);
  store64(b.data() + 16, revision);
  for (unsigned c = 0; c < 4; ++c) {
    // Flag bit 0 asks for automatic rows and bit 1 for automatic gain, so the value 2 on camera 3
    // turns on automatic gain only.
    put_entry(b, 24 + 20 * c, 3, 4096, static_cast<uint16_t>(80 + 20 * c), 16, 900,
              static_cast<uint16_t>(16 * (c + 1)), 1433, 100, c == 3 ? 2 : 0);
  }
  return b;
}

// Builds an 18-byte frame header with the type at byte 7, the sequence at 10 and the payload
// length at 14. The bytes not set here stay zero.
Bytes header(uint8_t type, uint32_t sequence, uint32_t length) {
  Bytes h(18, 0);
  store32(h.data(), 0x4f525658);
  h[7] = type;
  store32(h.data() + 10, sequence);
  store32(h.data() + 14, length);
  return h;
}

TEST(ControlWire, ReadRequest) {
  EXPECT_EQ(0, orvexk7_control_wire_get(get_request().data(), 8));
  struct {
    const char *what;
    size_t at;
    uint8_t value;
  } bad[] = {{"version 2", 0, 2}, {"size 9", 2, 9}, {"reserved word", 5, 1}};
  // Each row damages one byte of an otherwise valid request, so the refusal can only come from
  // that field.
  for (const auto &k : bad) {
    Bytes b = get_request();
    b[k.at] = k.value;
    EXPECT_EQ(-EINVAL, orvexk7_control_wire_get(b.data(), 8)) << k.what;
  }
  EXPECT_EQ(-EINVAL, orvexk7_control_wire_get(get_request().data(), 7));
  EXPECT_EQ(-EINVAL, orvexk7_control_wire_get(nullptr, 8));
}

TEST(ControlWire, SetRequest) {
  orvexk7_control_request r{};
  ASSERT_EQ(0, orvexk7_control_wire_set(set_request(7, 9).data(), 104, &r));
  EXPECT_EQ(7u, r.epoch);
  EXPECT_EQ(9u, r.revision);
  for (unsigned c = 0; c < 4; ++c) {
    const orvexk7_camera_control_config &e = r.config.camera[c];
    EXPECT_EQ(3, e.min_rows);
    EXPECT_EQ(4096, e.max_rows);
    EXPECT_EQ(80 + 20 * c, e.rows);
    EXPECT_EQ(16, e.min_gain);
    EXPECT_EQ(900, e.max_gain);
    EXPECT_EQ(16 * (c + 1), e.gain);
    EXPECT_EQ(1433, e.target);
    EXPECT_EQ(100, e.tolerance);
    EXPECT_EQ(0, e.auto_rows);
    // Camera 3 was sent with flags 2, which the decoder splits into auto_rows 0 and auto_gain 1.
    EXPECT_EQ(c == 3 ? 1 : 0, e.auto_gain);
  }

  struct {
    const char *what;
    // Offsets are 24 + 20 * camera + the place in the entry. For example 24 + 20 * 1 + 16 = 60 is
    // the flags word of camera 1.
    size_t at;  // u16 written there
    uint16_t value;
    // Two kinds of refusal: -EINVAL for a request that breaks the layout, such as a wrong size, a
    // reserved word or unknown flags, and -ERANGE for values that are well formed but break the
    // limits or the agreement between cameras.
    int rc;
  } cases[] = {
      {"version 2", 0, 2, -EINVAL},
      {"size 105", 2, 105, -EINVAL},
      {"reserved word", 6, 1, -EINVAL},
      {"epoch 0", 8, 0, -EINVAL},
      {"revision 0", 16, 0, -EINVAL},
      {"flags 4", 24 + 20 * 1 + 16, 4, -EINVAL},
      {"flags 3 (both automatic)", 24 + 20 * 0 + 16, 3, -ERANGE},  // auto_rows must match across cameras
      {"reserved half-word 1", 24 + 20 * 2 + 18, 1, -EINVAL},
      {"camera 2 another target", 24 + 20 * 2 + 12, 1500, -ERANGE},
      {"rows below the minimum", 24 + 20 * 0 + 4, 2, -ERANGE},
      {"max gain 901", 24 + 20 * 1 + 8, 901, -ERANGE},
      {"tolerance = target", 24 + 20 * 0 + 14, 1433, -ERANGE},
  };
  for (const auto &k : cases) {
    Bytes b = set_request(7, 9);
    // Epoch and revision are eight bytes wide and the other fields here two, so the offset decides
    // how much is written.
    if (k.at == 8 || k.at == 16) {
      store64(b.data() + k.at, k.value);
    } else {
      store16(b.data() + k.at, k.value);
    }
    EXPECT_EQ(k.rc, orvexk7_control_wire_set(b.data(), 104, &r)) << k.what;
  }
  // Rows, gain and automatic gain may differ per camera (above); the same
  // automatic rows on all four cameras is accepted.
  Bytes all_auto = set_request(7, 9);
  // Offset 16 in each entry is the flags word. Writing 1 gives all cameras automatic rows and
  // replaces the automatic gain that camera 3 had.
  for (unsigned c = 0; c < 4; ++c) store16(all_auto.data() + 24 + 20 * c + 16, 1);
  EXPECT_EQ(0, orvexk7_control_wire_set(all_auto.data(), 104, &r));
  EXPECT_EQ(-EINVAL, orvexk7_control_wire_set(set_request(7, 9).data(), 103, &r));
  EXPECT_EQ(-EINVAL, orvexk7_control_wire_set(set_request(7, 9).data(), 104, nullptr));
  EXPECT_EQ(-EINVAL, orvexk7_control_wire_set(nullptr, 104, &r));
}

// CAMERA_CONTROL_RESPONSE, every byte from the layout.
TEST(ControlWire, StatusReplyBytes) {
  orvexk7_control_status s{};
  for (unsigned c = 0; c < 4; ++c) {
    // The values are positional: limits, rows, gain, target and tolerance, then auto_rows and
    // auto_gain. Cameras 1 and 3 get automatic gain, so the flags word alternates between 1 and 3
    // on the wire.
    s.config.camera[c] = {3, 4096, static_cast<uint16_t>(100 + c), 16, 900, 32, 1433, 100, 1,
                          static_cast<uint8_t>(c & 1)};
  }
  s.revision = 0x0102030405060708ull;
  s.context_id = 0xA1B2C3D4;
  s.running = 1;
  s.applying = 1;
  s.cadence_hold = 1;  // not on the wire
  s.confirming = 1;    // not on the wire
  s.result = -71;
  const uint64_t now = 10'000'000;
  // Camera 0 fresh; 1 valid but 1.5 s + 1 µs old; 2 without a valid
  // observation; 3 valid with a time after the reply's.
  s.camera[0] = {500, 100, 32, now - 1'500'000, 6, 1};
  // One microsecond older than camera 0, which sits exactly at 1.5 seconds and still counts as
  // fresh. The pair pins the age limit as inclusive.
  s.camera[1] = {501, 101, 48, now - 1'500'001, 5, 1};
  s.camera[2] = {502, 102, 64, now - 10, 6, 0};
  // The time lies after the reply's own, so an unsigned age would wrap to a huge number. The
  // camera is reported as valid but not fresh.
  s.camera[3] = {503, 103, 80, now + 1, 0, 1};

  uint8_t out[256];
  // Filled with a non-zero pattern so that a reserved byte the encoder forgets to clear differs
  // from the zero expected below.
  std::memset(out, 0xEE, sizeof out);
  orvexk7_control_wire_status(out, 0x1122334455667788ull, now, &s);

  uint8_t want[256] = {};
  // The state word holds running as bit 0 and applying as bit 1, hence 3. The result -71 is
  // 0xFFFFFFB9, stored lowest byte first like the other numbers.
  const uint8_t head[48] = {
      1, 0, 0, 1,                                      // version 1, size 256
      3, 0, 0, 0,                                      // running | applying
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // capture epoch
      8, 7, 6, 5, 4, 3, 2, 1,                          // revision
      0xD4, 0xC3, 0xB2, 0xA1,                          // context id
      0xB9, 0xFF, 0xFF, 0xFF,                          // result -71
      0x80, 0x96, 0x98, 0, 0, 0, 0, 0,                 // 10,000,000 µs
      0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(want, head, sizeof head);
  for (unsigned c = 0; c < 4; ++c) {
    // Numbers above 255 take two bytes, low byte first: 4096 is 0x1000, 900 is 0x0384 and 1433 is
    // 0x0599.
    const uint8_t entry[20] = {3, 0, 0, 0x10, static_cast<uint8_t>(100 + c), 0, 16, 0, 0x84, 3, 32, 0,
                               0x99, 5, 100, 0, static_cast<uint8_t>(c & 1 ? 3 : 1), 0, 0, 0};
    std::memcpy(want + 48 + 20 * c, entry, sizeof entry);
  }
  // Live entries: counter, rows, gain, time, revision, state.
  const uint8_t live[4][32] = {
      {0xF4, 1, 0, 0, 100, 0, 32, 0, 0x20, 0xB3, 0x81, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 3},
      {0xF5, 1, 0, 0, 101, 0, 48, 0, 0x1F, 0xB3, 0x81, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1},
      {0xF6, 1, 0, 0, 0, 0, 0, 0, 0x76, 0x96, 0x98, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0xF7, 1, 0, 0, 103, 0, 80, 0, 0x81, 0x96, 0x98, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
  };
  // The live entries follow the configuration, 48 + 4 * 20 = 128, and fill the reply with 4 * 32
  // bytes up to 256. Their state is 3 for valid and fresh and 1 for valid only. Camera 2 has no
  // valid observation, so it keeps its counter and time but loses its rows, gain and revision.
  for (unsigned c = 0; c < 4; ++c) std::memcpy(want + 128 + 32 * c, live[c], 32);
  // Compared byte by byte so that a failure names each wrong offset, where one memcmp would only
  // say that something differs.
  for (size_t i = 0; i < 256; ++i) EXPECT_EQ(want[i], out[i]) << "byte " << i;
}

// The host library's strict parser takes a reply of a running loop whose
// cameras were observed without valid rows and gain (the loop still records
// its revision for them): nothing but the counter and time is reported.
TEST(ControlWire, HostParserTakesUnobservedCameras) {
  orvexk7_control_status s{};
  for (unsigned c = 0; c < 4; ++c) s.config.camera[c] = {3, 4096, 100, 16, 900, 16, 1433, 100, 0, 0};
  s.revision = 4;
  s.running = 1;
  const uint64_t now = 20'000'000;
  s.camera[0] = {900, 100, 16, now - 400'000, 4, 1};
  // The loop's rows, gain and revision are set here although the observation is not valid, which
  // is the case the parser would refuse if the encoder passed them on.
  s.camera[1] = {901, 7, 9, now - 400'000, 4, 0};
  s.camera[2] = {902, 100, 16, now - 2'000'000, 3, 1};
  orvex::Frame f{orvex::FrameType::CAMERA_CONTROL_RESPONSE, 0, 1, std::vector<uint8_t>(256)};
  orvexk7_control_wire_status(f.payload.data(), 9, now, &s);
  const orvex::CameraControlStatus parsed = orvex::parseCameraControlStatus(f);
  EXPECT_TRUE(parsed.cameras[0].observed);
  EXPECT_TRUE(parsed.cameras[0].fresh_at_agent_snapshot);
  EXPECT_FALSE(parsed.cameras[1].observed);
  EXPECT_EQ(901u, parsed.cameras[1].source_frame_id);
  // The status said revision 4, and the encoder wrote 0 because the camera has no valid
  // observation.
  EXPECT_EQ(0u, parsed.cameras[1].config_revision);
  EXPECT_TRUE(parsed.cameras[2].observed);
  // Camera 2 was seen 2 seconds before the reply, beyond the limit of 1.5 seconds, so it is
  // observed but no longer fresh. Camera 3 was left zeroed and counts as not observed.
  EXPECT_FALSE(parsed.cameras[2].fresh_at_agent_snapshot);
  EXPECT_FALSE(parsed.cameras[3].observed);
}

// CAMERA_CONTROL_IDLE_RESPONSE, every byte from the layout.
TEST(ControlWire, IdleReplyBytes) {
  orvexk7_control_idle_result r{};
  r.epoch = 0x0A0B0C0D;
  r.revision = 2;
  for (unsigned c = 0; c < 4; ++c) r.config.camera[c] = {5, 600, 80, 20, 40, 24, 2000, 50, 0, 1};
  uint8_t out[112];
  std::memset(out, 0xEE, sizeof out);
  orvexk7_control_wire_idle_status(out, &r);
  // The reply is 32 bytes of head and four entries of 20, together 112. The epoch stands at byte 8
  // and the revision at 16, and the bytes not listed are expected to be zero.
  uint8_t want[112] = {1, 0, 112, 0, 1, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0, 0, 2};
  for (unsigned c = 0; c < 4; ++c) {
    // 600 is 0x0258 and 2000 is 0x07D0, low byte first. The flags word is 2, since auto_rows is 0
    // and auto_gain is 1.
    const uint8_t entry[20] = {5, 0, 0x58, 2, 80, 0, 20, 0, 40, 0, 24, 0, 0xD0, 7, 50, 0, 2, 0, 0, 0};
    std::memcpy(want + 32 + 20 * c, entry, sizeof entry);
  }
  for (size_t i = 0; i < 112; ++i) EXPECT_EQ(want[i], out[i]) << "byte " << i;
}

// ------------------------------------------------------------ the handler

struct Sent {
  int fd;
  uint8_t type;
  uint32_t sequence;
  Bytes payload;
  // Filled for error replies only, which are recorded with type 255. For other replies these two
  // keep their defaults.
  uint16_t code = 0;
  std::string text;
};

// Holds what the service callbacks report and what the handler answered. Tests change the flags
// and result codes between requests, and the callbacks read them on each call, so a change applies
// from the next request on.
struct FakeCore {
  bool matched = true;
  int clock_rc = 0;
  int send_rc = 0;
  bool full_update = false;
  bool maintenance = false;
  orvexk7_control_session *session = nullptr;
  std::vector<Sent> sent;
  // The session's view of the runtime.
  camera_exposure_config exposure{};
};

FakeCore *core_of(void *c) { return static_cast<FakeCore *>(c); }

orvexk7_control_api_services services_for(FakeCore *core) {
  orvexk7_control_api_services s{};
  s.context = core;
  // The login state comes from the real session registry and not from FakeCore, so a test has to
  // authenticate a descriptor before its requests get past this check.
  s.authenticated = [](void *, int fd) { return orvex_session_owner_is_authenticated(fd); };
  s.descriptor_matched = [](void *c) { return core_of(c)->matched; };
  s.session = [](void *c) { return core_of(c)->session; };
  s.monotonic_us = [](void *c, uint64_t *out) {
    *out = 5'000'000;
    // The time is written even when clock_rc reports a failure, so only the result tells the
    // handler that the clock is unusable.
    return core_of(c)->clock_rc;
  };
  s.send = [](void *c, int fd, uint8_t type, uint32_t sequence, const void *p, uint32_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    // The payload is copied because the assertions read it after the handler has returned.
    core_of(c)->sent.push_back({fd, type, sequence, Bytes(b, b + n), 0, {}});
    return core_of(c)->send_rc;
  };
  s.send_error = [](void *c, int fd, uint32_t sequence, uint16_t code, const char *text) {
    core_of(c)->sent.push_back({fd, 255, sequence, {}, code, text});
    return core_of(c)->send_rc;
  };
  s.session_generation = [](void *, int fd) { return orvex_session_generation(fd); };
  s.full_update_busy = [](void *c) { return core_of(c)->full_update; };
  s.maintenance_busy = [](void *c) { return core_of(c)->maintenance; };
  return s;
}

orvexk7_control_session_ops session_ops(FakeCore *core) {
  // The entries are positional and have to keep the order of the members of
  // orvexk7_control_session_ops. Capture and idle state come from the real session registry, and
  // the exposure configuration comes from FakeCore.
  return {core,
          orvex_session_capture_token,
          orvex_session_capture_token_current,
          orvex_session_idle_memory,
          [](void *) { return true; },
          [](void *) { return 2u; },
          [](void *) { return static_cast<sensor_board_uart_sdk *>(nullptr); },
          [](void *) { return static_cast<orvex_profile_stream *>(nullptr); },
          [](void *) { return false; },
          [](void *) { return false; },
          [](void *) { return false; },
          [](void *c, camera_exposure_config *out) {
            *out = core_of(c)->exposure;
            return 0;
          }};
}

// SetUp authenticates kHost only, so requests on kStranger meet the refusal for a missing HELLO.
constexpr int kHost = 41, kStranger = 43;

class ControlApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from a known registry, since its state is global and would otherwise carry over from
    // the test before. The host can log in only after this.
    orvex_session_reset_for_test(100, 10);
    core.exposure.min_exposure_us = 188;
    core.exposure.max_exposure_us = 256000;
    core.exposure.min_gain = core.exposure.max_gain = 1024;
    for (unsigned c = 0; c < 4; ++c) {
      // 5000 µs for 80 rows is 62.5 µs per row. By the same ratio the maximum of 256,000 µs is
      // 4096 rows.
      core.exposure.exposure_us[c] = 5000;  // 80 rows
      core.exposure.gain[c] = 1024;
    }
    const orvexk7_control_session_ops ops = session_ops(&core);
    core.session = orvexk7_control_session_create(&ops);
    ASSERT_NE(nullptr, core.session);
    ASSERT_EQ(0, orvex_session_authenticate(kHost));
    s = services_for(&core);
  }
  void TearDown() override {
    // Destroyed before the registry is reset, because the session's callbacks ask that registry
    // for its capture state.
    orvexk7_control_session_destroy(&core.session);
    orvex_session_reset_for_test(0, 0);
  }

  // Serves one request and returns what it answered.
  Sent serve(uint8_t type, const Bytes &payload, int fd = kHost, uint32_t sequence = 77) {
    // Cleared first, so that the check for exactly one reply concerns this request and nothing
    // older.
    core.sent.clear();
    const Bytes h = header(type, sequence, static_cast<uint32_t>(payload.size()));
    // The handler has to return the result of the write. With send_rc at 0 this holds for error
    // replies too: refusing a request is not a failure of the handler.
    EXPECT_EQ(core.send_rc, orvexk7_control_api(fd, h.data(), payload.empty() ? nullptr : payload.data(), &s));
    EXPECT_EQ(1u, core.sent.size());
    if (core.sent.empty()) return {};
    EXPECT_EQ(sequence, core.sent[0].sequence);
    EXPECT_EQ(fd, core.sent[0].fd);
    return core.sent[0];
  }

  static std::string outcome(const Sent &f) {
    // Turns a reply into one comparable string, the code and text for an error such as "41 HELLO
    // authentication required", otherwise the type and payload size.
    if (f.type == 255) return std::to_string(f.code) + " " + f.text;
    return "type " + std::to_string(f.type) + " size " + std::to_string(f.payload.size());
  }

  FakeCore core;
  orvexk7_control_api_services s{};
};

TEST_F(ControlApi, IdleReadStageAndRefusals) {
  // Idle read: revision 1, the set from the exposure configuration.
  Sent r = serve(81, get_request());
  ASSERT_EQ("type 197 size 112", outcome(r));
  EXPECT_EQ(1u, load32(r.payload.data() + 4));
  // Kept for the requests below: staging has to name the epoch and revision that the host last
  // read.
  const uint64_t epoch = load64(r.payload.data() + 8);
  EXPECT_NE(0u, epoch);
  EXPECT_EQ(1u, load64(r.payload.data() + 16));
  EXPECT_EQ(80, load16(r.payload.data() + 32 + 4));

  // Staging with that epoch and revision: revision 2 and the staged set.
  r = serve(82, set_request(epoch, 1));
  ASSERT_EQ("type 197 size 112", outcome(r));
  EXPECT_EQ(2u, load64(r.payload.data() + 16));
  // Entries start at byte 32 with rows at 4, gain at 10 and flags at 16. Camera 2's rows are at 32
  // + 40 + 4 = 76 and hold 80 + 2 * 20 = 120.
  EXPECT_EQ(120, load16(r.payload.data() + 32 + 2 * 20 + 4));
  EXPECT_EQ(64, load16(r.payload.data() + 32 + 3 * 20 + 10));
  EXPECT_EQ(2, load16(r.payload.data() + 32 + 3 * 20 + 16));

  struct Case {
    const char *what;
    uint8_t type;
    Bytes payload;
    int fd;
    std::string want;
  };
  // The three damaged requests carry the current epoch and revision 2, so a refusal cannot be put
  // down to stale numbers.
  Bytes flags4 = set_request(epoch, 2);
  store16(flags4.data() + 24 + 16, 4);
  Bytes reserved1 = set_request(epoch, 2);
  store16(reserved1.data() + 24 + 20 + 18, 1);
  Bytes target2 = set_request(epoch, 2);
  store16(target2.data() + 24 + 40 + 12, 1500);
  // These rows depend on the staging above: revision 1 was current then and is outdated now, which
  // gives -116 (ESTALE). None of the rows changes the revision, so their order does not matter.
  const std::vector<Case> cases = {
      {"the same staging again", 82, set_request(epoch, 1), kHost, "65 idle row/gain staging unavailable (-116)"},
      {"an old epoch", 82, set_request(epoch - 1, 2), kHost, "65 idle row/gain staging unavailable (-116)"},
      {"no HELLO", 81, get_request(), kStranger, "41 HELLO authentication required"},
      {"flags 4", 82, flags4, kHost, "43 invalid row/gain control v1 request"},
      {"reserved 1", 80, reserved1, kHost, "43 invalid row/gain control v1 request"},
      {"camera 2's target", 82, target2, kHost, "43 invalid row/gain control v1 request"},
      {"short read", 79, Bytes{1, 0, 8, 0, 0, 0, 0}, kHost, "43 invalid row/gain control v1 request"},
      {"read as set", 80, get_request(), kHost, "43 invalid row/gain control v1 request"},
      // No capture: the live exchange is refused by the session.
      {"live read without capture", 79, get_request(), kHost, "65 row/gain control unavailable (-1)"},
      {"live set without capture", 80, set_request(epoch, 2), kHost, "65 row/gain control unavailable (-1)"},
  };
  for (const Case &k : cases) EXPECT_EQ(k.want, outcome(serve(k.type, k.payload, k.fd))) << k.what;

  // A capture claim: nothing idle is served; a capture the session did not
  // prepare is not its own.
  ASSERT_EQ(0, orvex_session_capture_claim(kHost));
  // -16 is EBUSY: while a capture is claimed, the idle requests are refused, although the same
  // read succeeded before the claim.
  EXPECT_EQ("65 idle row/gain staging unavailable (-16)", outcome(serve(81, get_request())));
  EXPECT_EQ("65 row/gain control unavailable (-1)", outcome(serve(79, get_request())));
  core.clock_rc = -EIO;
  // The clock error replaces the session's refusal seen one step earlier, so the clock is read
  // before the session is asked.
  EXPECT_EQ("60 monotonic clock unavailable", outcome(serve(79, get_request())));
  EXPECT_EQ("65 idle row/gain staging unavailable (-16)", outcome(serve(81, get_request())));  // no clock needed
  core.clock_rc = 0;

  // Without the matched descriptor every type is refused, after the HELLO
  // and payload checks.
  core.matched = false;
  // The three replies show the order of the checks: first the login, then the payload, then the
  // descriptor. A payload of zeros fails on its version and is therefore answered with 43 and not
  // 61.
  for (uint8_t type : {79, 80, 81, 82}) {
    const Bytes p = type == 80 || type == 82 ? set_request(epoch, 2) : get_request();
    EXPECT_EQ("61 matched R7I control descriptor v4 required", outcome(serve(type, p))) << int(type);
    EXPECT_EQ("41 HELLO authentication required", outcome(serve(type, p, kStranger))) << int(type);
    EXPECT_EQ("43 invalid row/gain control v1 request", outcome(serve(type, Bytes(p.size(), 0)))) << int(type);
  }
  // A reply that cannot be written is the handler's result.
  core.send_rc = -1;
  // The assertion is inside serve, which compares the handler's return value with send_rc.
  serve(81, get_request());
}

// ---------------------------------------------------------------- the queue

class UsbControlQueue : public ControlApi {
 protected:
  void SetUp() override {
    // The base has to run first, because it creates the session and the service table that the
    // queue's calls use. TearDown goes the other way round.
    ControlApi::SetUp();
    ASSERT_EQ(0, orvex_usb_control_init(&q));
  }
  void TearDown() override {
    orvex_usb_control_destroy(&q);
    ControlApi::TearDown();
  }
  int admit(uint8_t type, const Bytes &payload, uint32_t sequence, int fd = kHost) {
    // The length in the header is taken from the payload, so a test changes the announced size by
    // passing a longer or shorter one.
    const Bytes h = header(type, sequence, static_cast<uint32_t>(payload.size()));
    return orvex_usb_control_enqueue(&q, fd, h.data(), payload.empty() ? nullptr : payload.data(), &s);
  }
  orvex_usb_control_queue q{};
};

TEST_F(UsbControlQueue, ServesInOrderOneAtATimeWithGatesAndGenerations) {
  EXPECT_TRUE(orvex_usb_control_native(79));
  EXPECT_TRUE(orvex_usb_control_native(82));
  EXPECT_FALSE(orvex_usb_control_native(78));
  EXPECT_FALSE(orvex_usb_control_native(83));
  EXPECT_EQ(-EINVAL, admit(78, {}, 1));
  // The header announces 8 bytes but no payload is given, which is refused at admission and not
  // when the request would be served.
  EXPECT_EQ(-EINVAL, orvex_usb_control_enqueue(&q, kHost, header(79, 1, 8).data(), nullptr, &s));
  EXPECT_EQ(-EINVAL, orvex_usb_control_enqueue(&q, kHost, nullptr, nullptr, &s));
  EXPECT_FALSE(orvex_usb_control_pending(&q));
  EXPECT_EQ(0, orvex_usb_control_poll(&q, kHost, &s));
  EXPECT_EQ(0, orvex_usb_control_poll(nullptr, kHost, &s));

  // Eight requests queue, the ninth is refused.
  for (uint32_t seq = 1; seq <= 8; ++seq) ASSERT_EQ(0, admit(81, get_request(), seq)) << seq;
  EXPECT_EQ(-ENOBUFS, admit(81, get_request(), 9));
  EXPECT_TRUE(orvex_usb_control_pending(&q));

  // Served one per poll, in arrival order; the busy gates refuse them when
  // they are served, as the dispatcher would.
  core.sent.clear();
  EXPECT_EQ(1, orvex_usb_control_poll(&q, kHost, &s));
  core.full_update = true;
  // A refusal by a gate still uses up the request and returns 1, the same as a normal answer.
  EXPECT_EQ(1, orvex_usb_control_poll(&q, kHost, &s));
  core.full_update = false;
  core.maintenance = true;
  EXPECT_EQ(1, orvex_usb_control_poll(&q, kHost, &s));
  core.maintenance = false;
  // Three of the eight are done, so five polls empty the queue and the next one returns 0.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(1, orvex_usb_control_poll(&q, kHost, &s));
  EXPECT_FALSE(orvex_usb_control_pending(&q));
  EXPECT_EQ(0, orvex_usb_control_poll(&q, kHost, &s));
  ASSERT_EQ(8u, core.sent.size());
  // The refused requests keep their place in the order: sequences 2 and 3 are answered with errors
  // between the normal replies to 1 and 4.
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(i + 1, core.sent[i].sequence);
  EXPECT_EQ("type 197 size 112", outcome(core.sent[0]));
  EXPECT_EQ("74 Full application update in progress", outcome(core.sent[1]));
  EXPECT_EQ("73 Sensor Board firmware maintenance in progress", outcome(core.sent[2]));
  EXPECT_EQ("type 197 size 112", outcome(core.sent[3]));

  // Exact lengths apply: a 9-byte read and an oversized set (kept bytes
  // only) are request errors; the HELLO check applies too.
  core.sent.clear();
  ASSERT_EQ(0, admit(79, Bytes{1, 0, 8, 0, 0, 0, 0, 0, 0}, 20));
  ASSERT_EQ(0, admit(80, Bytes(200, 0), 21));
  ASSERT_EQ(0, admit(81, get_request(), 22, kStranger));
  // The third request came in on kStranger, so it is polled with that descriptor.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(1, orvex_usb_control_poll(&q, i == 2 ? kStranger : kHost, &s));
  ASSERT_EQ(3u, core.sent.size());
  EXPECT_EQ("43 invalid row/gain control v1 request", outcome(core.sent[0]));
  EXPECT_EQ("43 invalid row/gain control v1 request", outcome(core.sent[1]));
  EXPECT_EQ("41 HELLO authentication required", outcome(core.sent[2]));

  // A reply that cannot be written closes the queue with the write result.
  core.send_rc = -1;
  ASSERT_EQ(0, admit(81, get_request(), 30));
  // A second request waits behind the one whose reply fails, to show that it is not served after
  // the queue has closed.
  ASSERT_EQ(0, admit(81, get_request(), 31));
  EXPECT_EQ(-1, orvex_usb_control_poll(&q, kHost, &s));
  EXPECT_EQ(0, orvex_usb_control_poll(&q, kHost, &s));  // closed
  EXPECT_EQ(-ECANCELED, admit(81, get_request(), 32));
  // The closed queue still reports pending here, so pending alone does not promise that a poll
  // will serve something.
  EXPECT_TRUE(orvex_usb_control_pending(&q));
}

TEST_F(UsbControlQueue, RequestOfAnEarlierSessionIsDroppedAndClosesTheQueue) {
  ASSERT_EQ(0, admit(81, get_request(), 1));
  ASSERT_EQ(0, admit(81, get_request(), 2));
  // The host reconnects on the same descriptor: a new session generation.
  orvex_session_unregister(kHost);
  // The descriptor number is the same as before and is logged in again, so only the generation
  // stored with the queued requests can tell them from new ones.
  ASSERT_EQ(0, orvex_session_authenticate(kHost));
  core.sent.clear();
  // Cleared so that the ESTALE checked below comes from this poll.
  errno = 0;
  EXPECT_EQ(-1, orvex_usb_control_poll(&q, kHost, &s));
  EXPECT_EQ(ESTALE, errno);
  // Nothing is sent, not even an error, since the new session never asked and would receive a
  // reply to a sequence it does not know.
  EXPECT_TRUE(core.sent.empty());
  // The second old request is not served either: the queue is closed, so the poll returns 0.
  EXPECT_EQ(0, orvex_usb_control_poll(&q, kHost, &s));
  EXPECT_EQ(-ECANCELED, admit(81, get_request(), 3));
  // Closing a queue that is already closed changes nothing, and admission keeps answering
  // -ECANCELED.
  orvex_usb_control_close(&q);
  EXPECT_EQ(-ECANCELED, admit(81, get_request(), 4));
}

}  // namespace
