// The TimeSync port direction: read and set.
#include <stdexcept>

#include "orvex/detail/bytes.hpp"
#include "orvex/timesync.hpp"

namespace orvex {

using detail::appendLe16;
using detail::appendLe32;
using detail::readLe16;
using detail::readLe32;

TimeSyncPortStatus parseTimeSyncPortStatus(const Frame &frame) {
  const auto &p = frame.payload;
  // The length is tested before the fields are read, so a short payload never reaches readLe16.
  if (frame.type != FrameType::TIMESYNC_PORT_STATUS || p.size() != 20 || readLe16(p, 0) != 1 ||
      readLe16(p, 2) != 20) {
    throw std::runtime_error("unexpected TimeSync port response");
  }
  const uint32_t mode = readLe32(p, 4);
  const uint32_t flags = readLe32(p, 8);
  TimeSyncPortStatus s;
  s.persisted = (flags & 1u) != 0;
  s.applied = (flags & 2u) != 0;
  s.sensor_board_online = (flags & 4u) != 0;
  // Refuses modes above 2, flag bits beyond the three known ones, and a setting reported as
  // applied while the board is offline. The cast to the enum below relies on this range check.
  if (mode > 2 || (flags & ~7u) != 0 || (s.applied && !s.sensor_board_online)) {
    throw std::runtime_error("invalid TimeSync port status");
  }
  s.mode = static_cast<TimeSyncPortMode>(mode);
  s.generation = readLe32(p, 12);
  s.error = static_cast<int32_t>(readLe32(p, 16));
  return s;
}

namespace roziraz {

TimeSyncPortStatus Client::timeSyncPortStatus() {
  return parseTimeSyncPortStatus(command(FrameType::TIMESYNC_PORT_GET, {}, 3000));
}

TimeSyncPortStatus Client::setTimeSyncPortMode(TimeSyncPortMode mode) {
  const uint32_t value = static_cast<uint32_t>(mode);
  if (value > 2) throw std::invalid_argument("invalid TimeSync port direction");
  // The request is 20 bytes, 2 + 2 + 4 * 4: version, size, mode, then three zero words.
  orvex::detail::Bytes payload;
  appendLe16(&payload, 1);
  appendLe16(&payload, 20);
  appendLe32(&payload, value);
  appendLe32(&payload, 0);
  appendLe32(&payload, 0);
  appendLe32(&payload, 0);
  const TimeSyncPortStatus s = parseTimeSyncPortStatus(command(FrameType::TIMESYNC_PORT_SET, payload, 25000));
  // The reply must echo the requested mode, stored and applied without error; otherwise the call
  // throws, even though the device may already have changed.
  if (s.mode != mode || !s.persisted || !s.applied || s.error != 0) {
    throw std::runtime_error("agent did not persist and apply the requested TimeSync direction");
  }
  return s;
}

}  // namespace roziraz
}  // namespace orvex
