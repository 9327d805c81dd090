// DEVICE_INFO sources gathered from the runtime, and the product identity
// rules of the reply and of firmware maintenance.
#include "core/runtime/runtime_device_info.h"

#include <atomic>
#include <cerrno>

#include "base/agent_clock.h"
#include "core/runtime/product.h"
#include "core/runtime/runtime.h"
#include "core/streams/video_delivery.h"
#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_link.h"
#include "services/device_info.h"

namespace {

// The stalled-camera mask of the last DEVICE_INFO (one runtime per process).
std::atomic<uint8_t> g_stalled_mask{0};

// True means only that a status was read; whether the board is online is a separate field that the
// callers test. A null board returns false before the link is touched.
bool board_status(agent_runtime *rt, sensor_board_status *st) {
  return rt->sensor_board != nullptr && sensor_board_uart_sdk_get_status(rt->sensor_board, st) == 0;
}

// Steps 2..4 of the product rule shared by the reported product and the
// maintenance identity: the candidate 1..3, or 0.
int product_candidate(agent_runtime *rt, const sensor_board_status &st) {
  int candidate;
  // Once the CRC form has been seen it alone decides. A stale form or a changed mode ends in 0 and
  // doesn't fall back to the confirmed product.
  if (st.crc_form_seen) {
    if (!st.crc_form_fresh || st.crc_form_mode_changed) return 0;
    candidate = st.crc_form_mode;
  } else {
    if (rt->known_camera_mask.load() != 15) return 0;
    candidate = rt->confirmed_product.load();
  }
  if (candidate < 1 || candidate > 3) return 0;
  // A configured product of 0 sets no constraint. With 2 configured, a candidate of 3 gives 0.
  if (rt->configured_product != 0 && rt->configured_product != candidate) return 0;
  // The candidate came from the board here, so it is cross-checked against the confirmed product
  // and the cameras. In the other branch it is the confirmed product already.
  if (st.crc_form_seen) {
    const int confirmed = rt->confirmed_product.load();
    if (confirmed != 0 && confirmed != candidate) return 0;
    for (unsigned cam = 0; cam < 4; ++cam) {
      sensor_board_camera_profile p{};
      // An unreadable or empty profile is skipped: a camera can veto the candidate only by a known
      // profile that contradicts it.
      if (sensor_board_uart_sdk_get_camera_profile(rt->sensor_board, cam, &p) != 0 || p.kind == 0) {
        continue;
      }
      if (!orvex_product_camera_expected(candidate, cam, product_profile_from_sensor(p))) return 0;
    }
  }
  return candidate;
}

}  // namespace

int runtime_reported_product(agent_runtime *rt) {
  if (rt == nullptr || !rt->product_tracking || rt->product_blocked.load()) return 0;
  sensor_board_status st{};
  if (!board_status(rt, &st) || !st.online) return 0;
  return product_candidate(rt, st);
}

int runtime_firmware_maintenance_identity(agent_runtime *rt) {
  if (rt == nullptr) return 0;
  sensor_board_status st{};
  if (!board_status(rt, &st) || !st.online) return 0;
  if (!rt->product_tracking) {
    // Without product tracking, an online board that has never shown the CRC form passes; one that
    // has must still be fresh and unchanged.
    if (st.crc_form_seen) return st.crc_form_fresh && !st.crc_form_mode_changed ? 1 : 0;
    return 1;
  }
  if (rt->product_blocked.load()) return 0;
  return product_candidate(rt, st) != 0 ? 1 : 0;
}

int runtime_fill_device_info(agent_runtime *rt, const uint8_t *request, size_t length,
                             uint8_t reply[256]) {
  if (rt == nullptr) return -EINVAL;
  device_info_sources src{};
  src.board_valid = board_status(rt, &src.board);
  if (rt->wifi_ready) {
    src.hotspot_valid = wifi_ap_manager_get_status(&rt->wifi_manager, &src.hotspot) == 0;
  }
  src.video_streaming = rt->video_streaming.load() != 0;
  src.imu_streaming = rt->imu_streaming.load() != 0;
  video_delivery_device_info(rt, &src);
  src.imu_rate_hz = rt->imu_rate_hz;
  src.camera_fps = static_cast<uint16_t>(rt->camera_fps);
  src.now_ms = monotonic_ms();
  // The mask is passed by address because it outlives this request: what one reply leaves there is
  // seen by the next, until runtime_device_info_clear_camera_state zeroes it.
  src.stalled_mask = &g_stalled_mask;
  // Only the two-byte request 5, 0 asks for the product. Other requests leave it 0 and spare the
  // link a second status query and up to four profile reads.
  if (length == 2 && request != nullptr && request[0] == 5 && request[1] == 0) {
    src.product = static_cast<uint8_t>(runtime_reported_product(rt));
  }
  return fill_device_info_response(&src, request, length, reply);
}

void runtime_device_info_clear_camera_state() { g_stalled_mask.store(0); }
