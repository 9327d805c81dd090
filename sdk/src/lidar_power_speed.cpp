// LiDAR power (wake, standby) and Mid-360S motor speed: one request, one
// strict readback. A set is confirmed only when the reply reports the
// requested state.
#include <stdexcept>

#include "orvex/detail/bytes.hpp"
#include "orvex/timesync.hpp"

namespace orvex::detail {

namespace {

// Builds the 12-byte request shared by power and speed: 2 + 2 + 1 + 1 + 2 + 2 + 2.
Bytes request(LidarModel model, uint8_t action, uint32_t timeout_ms) {
  Bytes payload;
  appendLe16(&payload, 1);
  appendLe16(&payload, 12);
  payload.push_back(static_cast<uint8_t>(model));
  payload.push_back(action);
  appendLe16(&payload, 0);
  // The timeout is narrowed to 16 bits. Both callers cap it first, at 30000 and 10000 ms, so
  // nothing is cut off; a new caller needs such a limit too.
  appendLe16(&payload, static_cast<uint16_t>(timeout_ms));
  appendLe16(&payload, 0);
  return payload;
}

// Tests only the parts common to both replies, with the size before any read. The model, the state
// and the value at offset 8 are left to the caller.
bool header16(const Frame &reply, FrameType type) {
  const auto &p = reply.payload;
  return reply.type == type && p.size() == 16 && readLe16(p, 0) == 1 && readLe16(p, 2) == 16 &&
         readLe16(p, 6) == 0 && readLe32(p, 12) == 0;
}

}  // namespace

LidarPowerStatus lidarPowerCommand(roziraz::Client &client, LidarModel model, uint8_t action,
                                   uint32_t timeout_ms) {
  const uint8_t m = static_cast<uint8_t>(model);
  // Bad arguments throw std::invalid_argument before anything is sent, whereas a bad reply throws
  // std::runtime_error after the command has gone out.
  if (m < 1 || m > 3 || action > 2 || timeout_ms < 1 || timeout_ms > 30000) {
    throw std::invalid_argument("invalid LiDAR power model/action/timeout (1..30000 ms)");
  }
  // Action 0 queries and any other action sets. The client waits 2000 ms longer than the timeout
  // in the request, for example 32000 ms for 30000.
  const Frame reply = client.command(action != 0 ? FrameType::LIDAR_POWER_SET : FrameType::LIDAR_POWER_GET,
                                     request(model, action, timeout_ms), timeout_ms + 2000);
  // A query accepts states 0 to 4, but a set must read back its own action: action 1 answered with
  // state 3 throws.
  const bool valid = header16(reply, FrameType::LIDAR_POWER_STATUS) && reply.payload[4] == m &&
                     reply.payload[5] <= 4 && (action == 0 || reply.payload[5] == action);
  if (!valid) throw std::runtime_error("LiDAR power readback invalid/unconfirmed; query before retrying");
  return {model, reply.payload[5], readLe32(reply.payload, 8)};
}

LidarSpeedStatus lidarSpeedCommand(roziraz::Client &client, LidarModel model, uint8_t action,
                                   uint32_t timeout_ms) {
  if (model != LidarModel::Mid360S || action > 2 || timeout_ms < 1 || timeout_ms > 10000) {
    throw std::invalid_argument("speed control requires MID-360S and timeout 1..10000 ms");
  }
  const Frame reply = client.command(action != 0 ? FrameType::LIDAR_SPEED_SET : FrameType::LIDAR_SPEED_GET,
                                     request(model, action, timeout_ms), timeout_ms + 2000);
  // Stricter than the power reply: the state is 1 or 2 even for a query, and the value at offset 8
  // must be 35, so the last field returned is 35 too.
  const bool valid = header16(reply, FrameType::LIDAR_SPEED_STATUS) && reply.payload[4] == 2 &&
                     (reply.payload[5] == 1 || reply.payload[5] == 2) && readLe32(reply.payload, 8) == 35 &&
                     (action == 0 || reply.payload[5] == action);
  if (!valid) throw std::runtime_error("LiDAR speed readback invalid/unconfirmed; query before retrying");
  return {model, reply.payload[5], readLe32(reply.payload, 8)};
}

}  // namespace orvex::detail
