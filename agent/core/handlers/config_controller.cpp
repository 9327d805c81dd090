/*
 * Reads and changes the persistent configuration and brings the running device in line with it.
 * config_controller_handle decodes the header and either answers with the stored record or passes
 * the payload to set_config. That function checks the whole request before it changes anything,
 * then works outwards in a fixed order: Sensor Board baud, stored file, MJPEG quality, warm ISP
 * path, runtime rates and exposure limit. Each failed step ends the request with its own error
 * code, and success answers with the record as saved.
 */
#include "core/handlers/config_controller.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

#include "base/agent_log.h"
#include "core/link/reply_builders.h"
#include "core/runtime/exposure_state.h"
#include "core/runtime/persistent_config.h"
#include "core/runtime/product.h"
#include "core/runtime/runtime.h"
#include "core/streams/stream_controller.h"
#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"
#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_link.h"

namespace {

constexpr uint32_t kGnssBaudApplyTimeoutMs = 2500;

// CONFIG_SET field mask bits.
constexpr uint32_t kSetCameraFps = 1u << 0;
constexpr uint32_t kSetImuRate = 1u << 1;
constexpr uint32_t kSetMjpegQuality = 1u << 2;
constexpr uint32_t kSetGnssBaud = 1u << 3;

int send_error(int fd, agent_runtime *rt, uint32_t seq, uint16_t code, const char *text) {
  return command_send_error(fd, rt, seq, code, text);
}

// `fmt` must hold exactly one %s, and `err` is a positive errno, so callers negate the negative
// results they get. Longer text is cut at 127 characters.
int send_error_errno(int fd, agent_runtime *rt, uint32_t seq, uint16_t code, const char *fmt, int err) {
  char text[128];
  std::snprintf(text, sizeof text, fmt, std::strerror(err));
  return command_send_error(fd, rt, seq, code, text);
}

// The store's mask: bits 0..2 as sent, the GNSS baud moves to bit 4.
uint32_t store_mask(uint32_t mask) {
  // Example: a request mask of 0xB (FPS, IMU rate, baud) gives 3 plus the store's own baud flag.
  uint32_t m = mask & 7u;
  if (mask & kSetGnssBaud) m |= PERSISTENT_CONFIG_GNSS_UART_BAUD;
  return m;
}

// The limit the new rate allows, as the frame-rate limit is computed.
uint32_t limit_for_rate(const agent_runtime *rt, uint32_t fps) {
  // With all four bits of profile002_mask set, the limit follows rate 2 only for a request of 2
  // with rate class 2, and rate 1 otherwise. A request of 30 is then limited as if it were 1.
  uint32_t rate = fps;
  if (rt->profile002_mask.load() == 15) rate = (fps == 2 && rt->k7_rate_class.load() == 2) ? 2 : 1;
  return sensor_board_camera_max_exposure_us(rate);
}

}  // namespace

// Errors 37, 38 and 39 are sent after the save, so with them the stored file already holds the new
// values.
int set_config(int fd, uint32_t seq, const uint8_t *payload, uint32_t length, agent_runtime *rt) {
  if (length != CONFIG_SET_PAYLOAD_SIZE || !payload) {
    return send_error(fd, rt, seq, 32, "invalid config payload size");
  }
  if (orvex::le::load16(payload) != 4 || orvex::le::load16(payload + 2) != CONFIG_SET_PAYLOAD_SIZE) {
    return send_error(fd, rt, seq, 33, "unsupported config payload version");
  }
  const uint32_t mask = orvex::le::load32(payload + 4);
  // Unknown bits refuse the request instead of being ignored: 0x10 and 0x11 both fail.
  if (mask == 0 || (mask & ~0xFu) != 0) return send_error(fd, rt, seq, 34, "invalid config field mask");
  // While streams run, only a mask of exactly 8, the GNSS baud alone, gets past this test.
  if (runtime_video_or_imu_streaming(rt) && (mask & 7u)) {
    return send_error(fd, rt, seq, 31, "stop capture before changing rates or MJPEG quality");
  }
  // Every field is loaded whether selected or not; only the mask decides which are checked and
  // saved. Bytes 16 to 23 are not read.
  device_config req{};
  req.camera_fps = orvex::le::load32(payload + 8);
  req.imu_rate_hz = orvex::le::load32(payload + 12);
  req.mjpeg_quality = orvex::le::load32(payload + 24);
  req.gnss_uart_baud = orvex::le::load32(payload + 28);
  if (((mask & kSetCameraFps) && !persistent_config_camera_fps_supported(req.camera_fps)) ||
      ((mask & kSetImuRate) && !persistent_config_imu_rate_supported(req.imu_rate_hz)) ||
      ((mask & kSetMjpegQuality) && !persistent_config_mjpeg_quality_supported(req.mjpeg_quality)) ||
      ((mask & kSetGnssBaud) && !persistent_config_gnss_uart_baud_supported(req.gnss_uart_baud))) {
    return send_error(fd, rt, seq, 35,
                      "config requires integer fps 1..30, IMU 800, MJPEG quality 1..99, and a supported GNSS "
                      "UART baud");
  }

  if (mask & kSetCameraFps) {
    // The general range check admits 2, but this rate also needs a confirmed product and, when all
    // four mask bits are set, rate class 2.
    if (req.camera_fps == 2) {
      if (runtime_require_cached_product(rt) != 0) {
        return send_error(fd, rt, seq, 40, "camera product must be confirmed before selecting 2 FPS");
      }
      if (rt->profile002_mask.load() == 15 && rt->k7_rate_class.load() != 2) {
        return send_error(fd, rt, seq, 40, "2 FPS requires matching Sensor Board firmware");
      }
    }
    // The rate's longest exposure must reach the configured minimum, or no permitted exposure
    // would remain. A limit of 20000 us against a minimum of 25000 us is refused.
    camera_exposure_limits limits{};
    if (runtime_get_camera_exposure_limits(rt, &limits) != 0 ||
        limit_for_rate(rt, req.camera_fps) < limits.min_exposure_us) {
      return send_error(fd, rt, seq, 40, "camera FPS cannot satisfy the configured minimum exposure");
    }
  }

  device_config before{};
  // Read before the save, because the baud rollback and the change test below both need the old
  // values.
  const bool have_before = persistent_config_get(&rt->config, &before) == 0;
  device_config saved{};
  if (mask & kSetGnssBaud) {
    if (!rt->sensor_board || !rt->sensor_board_online) {
      return send_error(fd, rt, seq, 41, "sensor-board control link is offline");
    }
    // Without the old baud there would be nothing to compare with or to return the board to.
    if (!have_before) return send_error(fd, rt, seq, 30, "config read failed before GNSS apply");
    const bool baud_changed = req.gnss_uart_baud != before.gnss_uart_baud;
    if (baud_changed) {
      // The board changes first, so when it refuses the baud the file is still untouched. An
      // unchanged baud skips this exchange but is still saved.
      int rc = sensor_board_uart_sdk_set_gnss_uart_baud(rt->sensor_board, req.gnss_uart_baud,
                                                       kGnssBaudApplyTimeoutMs);
      if (rc != 0) return send_error_errno(fd, rt, seq, 42, "GNSS UART baud apply failed: %s", -rc);
    }
    if (persistent_config_update(&rt->config, store_mask(mask), &req, &saved) != 0) {
      // Kept at once, since the rollback call below may overwrite errno before the reply is built.
      const int save_errno = errno;
      if (baud_changed) {
        // Keep board and file in agreement: the board goes back to the stored baud.
        sensor_board_uart_sdk_set_gnss_uart_baud(rt->sensor_board, before.gnss_uart_baud,
                                                kGnssBaudApplyTimeoutMs);
      }
      return send_error_errno(fd, rt, seq, 36, "config save failed: %s", save_errno);
    }
  } else if (persistent_config_update(&rt->config, store_mask(mask), &req, &saved) != 0) {
    return send_error_errno(fd, rt, seq, 36, "config save failed: %s", errno);
  }

  // From here on the values come from `saved`, not from the request, whose unselected fields were
  // never checked.
  if (runtime_set_mjpeg_quality(rt, saved.mjpeg_quality) != 0) {
    return send_error(fd, rt, seq, 38, "MJPEG quality apply failed");
  }

  // An unreadable old record counts as changed. The IMU rate and the baud do not matter here, as
  // neither restarts the ISP path.
  const bool rate_or_quality_changed = !have_before || before.camera_fps != saved.camera_fps ||
                                       before.mjpeg_quality != saved.mjpeg_quality;
  if (rate_or_quality_changed && rt->isp_warm.load()) {
    // A warm ISP path keeps the settings it started with: it stops here and
    // the next capture starts it with the new ones.
    if (stop_video_prefetch(rt) != 0) {
      return send_error(fd, rt, seq, 37, "camera worker did not stop; config change deferred");
    }
    stream_controller_power_down_pipeline(rt);
    rt->isp_power_down_ms.store(0);
    (void)agent_power_refresh(&rt->power);
  }

  // Assigned only after a warm path has stopped, so a return with error 37 leaves the runtime on
  // its old rates.
  rt->camera_fps = saved.camera_fps;
  rt->imu_rate_hz = static_cast<uint16_t>(saved.imu_rate_hz);
  // Follows the assignment above because the limit is computed from the new camera rate.
  if (runtime_update_camera_exposure_limit(rt, rt->camera_fps) != 0) {
    return send_error(fd, rt, seq, 39, "camera exposure limit update failed");
  }
  agent_log(
               "orvex-agent: persistent config saved camera_fps=%u imu_rate_hz=%u mjpeg_quality=%u "
               "gnss_uart_baud=%u generation=%u\n",
               saved.camera_fps, saved.imu_rate_hz, saved.mjpeg_quality, saved.gnss_uart_baud, saved.generation);
  return command_send_device_config(fd, rt, seq, &saved);
}

// Type, sequence and length come from the raw header. The payload is not touched for a read, so it
// may be null there.
int config_controller_handle(int fd, const uint8_t *header, const uint8_t *payload, agent_runtime *rt) {
  const uint8_t type = header[orvex::wire::kOffType];
  const uint32_t seq = orvex::le::load32(header + orvex::wire::kOffSequence);
  const uint32_t length = orvex::le::load32(header + orvex::wire::kOffLength);
  if (type == orvex::wire_type(orvex::FrameType::CONFIG_GET)) {
    device_config cfg{};
    if (persistent_config_get(&rt->config, &cfg) != 0) {
      return send_error_errno(fd, rt, seq, 30, "config read failed: %s", errno);
    }
    return command_send_device_config(fd, rt, seq, &cfg);
  }
  if (type == orvex::wire_type(orvex::FrameType::CONFIG_SET)) return set_config(fd, seq, payload, length, rt);
  return send_error(fd, rt, seq, 1, "invalid config command");
}
