/*
 * Maps the type byte of a frame to a fixed text for messages through one switch, with no state and
 * no failure path.
 */
#include "orvex/frame.hpp"

namespace orvex {

// The views refer to string literals, which live as long as the program, so callers may keep them
// without copying. Since many types can share the fallback text, the result is fit for display but
// not for telling types apart.
std::string_view frameTypeName(FrameType type) {
  // Only this fixed set carries a name in messages; every other byte value,
  // including several catalogue types, is reported as "FRAME".
  switch (static_cast<uint8_t>(type)) {
    // The labels are raw byte values, not FrameType enumerators. The compiler therefore does not
    // link this table to the enum, and a renumbered type has to be changed here by hand.
    case 4: return "DEVICE_INFO";
    case 12: return "KEEPALIVE";
    case 15: return "WIFI_HOTSPOT_GET";
    case 16: return "WIFI_HOTSPOT_SET";
    case 17: return "LIDAR_START";
    case 18: return "LIDAR_STOP";
    case 19: return "LIDAR_STATUS";
    case 20: return "LIDAR_NETWORK_GET";
    case 21: return "LIDAR_NETWORK_SET";
    case 22: return "LIDAR_NETWORK_PROBE";
    case 23: return "RTK_CORRECTION_BEGIN";
    case 24: return "RTK_CORRECTION_DATA";
    case 25: return "RTK_CORRECTION_END";
    case 26: return "RTK_CORRECTION_STATUS";
    case 52: return "EXPOSURE_GET";
    case 53: return "EXPOSURE_SET";
    case 54: return "EXPOSURE_LIMITS_GET";
    case 55: return "EXPOSURE_LIMITS_SET";
    case 56: return "TIMESYNC_PORT_GET";
    case 57: return "TIMESYNC_PORT_SET";
    case 58: return "GNSS_TIMING_STATUS";
    case 59: return "ROVER_RTCM_START";
    case 60: return "ROVER_RTCM_STOP";
    case 61: return "GNSS_RECEPTION_STATUS";
    case 64: return "TIMESYNC_RTK_GET";
    case 65: return "TIMESYNC_CORS_GET";
    case 66: return "TIMESYNC_CORS_SET";
    case 67: return "TIMESYNC_RTK_SET";
    case 69: return "TIMESYNC_RTK_VERSIONS_GET";
    case 79: return "CAMERA_CONTROL_GET";
    case 80: return "CAMERA_CONTROL_SET";
    case 81: return "CAMERA_CONTROL_IDLE_GET";
    case 82: return "CAMERA_CONTROL_IDLE_STAGE";
    // Reply numbers have no fixed distance from their requests: EXPOSURE_GET is 52 and
    // EXPOSURE_RESPONSE 179, a gap of 127, but GNSS_RECEPTION_STATUS is 61 and its response 184, a
    // gap of 123. Look each number up instead of computing it.
    case 129: return "HELLO_RESPONSE";
    case 130: return "TIME_RESPONSE";
    case 131: return "PONG";
    case 132: return "HEARTBEAT";
    case 133: return "DEVICE_INFO_RESPONSE";
    case 136: return "VIDEO_STATUS";
    case 137: return "IMU_SAMPLE";
    case 138: return "IMU_STATUS";
    case 139: return "VIDEO_CHUNK";
    case 140: return "VIDEO_META";
    case 141: return "NETWORK_INFO_RESPONSE";
    case 142: return "TIME_SYNC_RESPONSE";
    case 143: return "TIME_SET_RESPONSE";
    case 144: return "WIFI_HOTSPOT_STATUS";
    case 145: return "LIDAR_STATUS_RESPONSE";
    case 146: return "LIDAR_POINTS";
    case 147: return "LIDAR_NETWORK_STATUS";
    case 148: return "LIDAR_IMU_SAMPLE";
    case 149: return "RTK_CORRECTION_STATUS_RESPONSE";
    case 152: return "ROVER_RTCM";
    case 160: return "UPGRADE_STATUS";
    case 161: return "SENSOR_BOARD_UPGRADE_STATUS";
    case 178: return "CONFIG_RESPONSE";
    case 179: return "EXPOSURE_RESPONSE";
    case 180: return "EXPOSURE_LIMITS_RESPONSE";
    case 181: return "TIMESYNC_PORT_STATUS";
    case 182: return "GNSS_TIMING_STATUS_RESPONSE";
    case 183: return "ROVER_RTCM_STATUS";
    case 184: return "GNSS_RECEPTION_STATUS_RESPONSE";
    case 185: return "TIMESYNC_RTK_STATUS";
    case 186: return "TIMESYNC_CORS_STATUS";
    case 188: return "TIMESYNC_RTK_VERSIONS";
    case 196: return "CAMERA_CONTROL_RESPONSE";
    case 197: return "CAMERA_CONTROL_IDLE_RESPONSE";
    case 255: return "ERROR";
    // Gaps in the table, such as 134 or 187, end up here, so an unlisted byte still gives
    // printable text and never an empty view.
    default: return "FRAME";
  }
}

}  // namespace orvex
