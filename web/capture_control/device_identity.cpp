/*
 * Asks the connected agent for its identity and returns the parsed record only once a single
 * predicate has accepted it, so the caller never receives a record that failed the health
 * conditions.
 */
#include "capture_control/device_identity.hpp"

#include "server/http_error.hpp"

namespace orvexk7m {

bool acceptableK7Identity(const orvex::DeviceInfo &info, bool strict) {
  const bool healthy = info.version == 5 && info.device_model == 2 && info.sensor_board_online &&
                       info.camera_present_mask == 0x0F && info.sensor_board_error_flags == 0;
  if (!healthy) return false;
  // Activity matters only in strict mode; idleClientFactory passes true, which refuses a device
  // that is still streaming.
  return !strict || (info.camera_streaming_mask == 0 && info.imu_receiving_mask == 0);
}

orvex::DeviceInfo requireNewK7Identity(orvex::roziraz::Client &client, bool strict) {
  const orvex::Frame reply = client.command(orvex::FrameType::DEVICE_INFO, {5, 0}, 3000);
  orvex::DeviceInfo info = orvex::parseDeviceInfo(reply);
  if (!acceptableK7Identity(info, strict))
    throw orvex_web::web::HttpError(
        "R7I requires current DeviceInfo v5 and four healthy cameras; no legacy fallback", 409);
  return info;
}

}  // namespace orvexk7m
