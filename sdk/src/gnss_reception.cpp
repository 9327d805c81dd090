// GNSS reception status and the GNSS observation window over the stream
// socket.
#include <stdexcept>

#include "orvex/detail/bytes.hpp"
#include "orvex/timesync.hpp"

namespace orvex {

using detail::appendLe16;
using detail::appendLe32;
using detail::appendLe64;
using detail::readLe16;
using detail::readLe32;
using detail::readLe64;

GnssReceptionStatus parseGnssReceptionStatus(const Frame &frame) {
  const auto &p = frame.payload;
  if (frame.type != FrameType::GNSS_RECEPTION_STATUS_RESPONSE || p.size() != 56 ||
      readLe16(p, 0) != 1 || readLe16(p, 2) != 56) {
    throw std::runtime_error("unexpected GNSS reception status response");
  }
  const uint32_t flags = readLe32(p, 4);
  // Only the six bits read below are known. A set bit such as 0x40 rejects the response instead of
  // being ignored.
  if ((flags & ~0x3Fu) != 0) throw std::runtime_error("unknown GNSS reception status flags");
  GnssReceptionStatus s;
  s.sensor_board_online = (flags & 1u) != 0;
  s.raw_service_available = (flags & 2u) != 0;
  s.raw_seen = (flags & 4u) != 0;
  s.raw_fresh = (flags & 8u) != 0;
  s.nmea_seen = (flags & 16u) != 0;
  s.nmea_fresh = (flags & 32u) != 0;
  s.raw_age_ms = readLe32(p, 8);
  s.nmea_age_ms = readLe32(p, 12);
  s.last_raw_ms = readLe64(p, 16);
  s.last_nmea_ms = readLe64(p, 24);
  s.extra0 = readLe64(p, 32);
  s.extra1 = readLe64(p, 40);
  s.extra2 = readLe64(p, 48);
  // Cross-checks the fields against each other. Without the raw service nothing may be seen or
  // fresh, NMEA seen requires raw seen, and fresh requires seen plus an age of at most 2000 ms. A
  // last time is non-zero exactly when its stream was seen, and the age of an unseen stream must
  // be 0xFFFFFFFF. Flags 0x0F with a raw age of 150, a non-zero raw time, NMEA age 0xFFFFFFFF and
  // NMEA time 0 pass; a raw age of 2500 would fail.
  const bool consistent =
      (s.raw_service_available || (!s.raw_seen && !s.raw_fresh && !s.nmea_seen && !s.nmea_fresh)) &&
      (!s.raw_fresh || (s.raw_seen && s.raw_age_ms <= 2000)) && (!s.nmea_seen || s.raw_seen) &&
      (!s.nmea_fresh || (s.nmea_seen && s.raw_seen && s.nmea_age_ms <= 2000)) &&
      ((s.last_raw_ms != 0) == s.raw_seen) && ((s.last_nmea_ms != 0) == s.nmea_seen) &&
      (s.raw_seen || s.raw_age_ms == 0xFFFFFFFFu) && (s.nmea_seen || s.nmea_age_ms == 0xFFFFFFFFu);
  if (!consistent) throw std::runtime_error("inconsistent GNSS reception status");
  return s;
}

namespace roziraz {

GnssReceptionStatus Client::gnssReceptionStatus() {
  return parseGnssReceptionStatus(command(FrameType::GNSS_RECEPTION_STATUS, {}, 3000));
}

namespace {

// The fields add up to 2 + 2 + 1 + 3 + 8 + 8 = 24 bytes, the size written in the second field.
// Adding a field means changing that number too.
Frame observerRequest(Client &client, uint8_t channel, uint64_t cursor, uint64_t revision) {
  orvex::detail::Bytes payload;
  appendLe16(&payload, 1);
  appendLe16(&payload, 24);
  payload.push_back(channel);
  payload.insert(payload.end(), 3, 0);
  appendLe64(&payload, cursor);
  appendLe64(&payload, revision);
  return client.command(FrameType::GNSS_OBSERVER_GET, payload, 500);
}

}  // namespace

// The channel and the parser belong together: 0 goes with parseGnssObservations, and 1 in gnssRaw
// with parseGnssRaw.
GnssObservations Client::gnssObservations(uint64_t cursor, uint64_t revision) {
  return parseGnssObservations(observerRequest(*this, 0, cursor, revision));
}

GnssRawBatch Client::gnssRaw(uint64_t cursor, uint64_t revision) {
  return parseGnssRaw(observerRequest(*this, 1, cursor, revision));
}

}  // namespace roziraz
}  // namespace orvex
