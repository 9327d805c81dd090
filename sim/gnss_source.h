// The simulated GNSS receiver behind the Sensor Board: it produces what a
// real receiver writes on its serial port once per epoch - NMEA sentences
// (GGA, GSA, RMC, GSV), a Unicore "#ADRNAVA" log and RTCM3 frames - from one
// position state that tests can move or degrade.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::sim {

struct GnssFix {
  double latitude = 48.1173;    // degrees, north positive
  double longitude = 11.5167;   // degrees, east positive
  double altitude = 545.4;      // metres above mean sea level
  double geoid = 46.9;          // metres
  int quality = 1;              // GGA fix quality, 0 = no fix
  int satellites = 8;
  int mode = 3;                 // GSA mode 1..3
  double pdop = 1.8, hdop = 0.9, vdop = 1.5;
};

class GnssSource {
 public:
  // "$" + body + "*" + XOR checksum + CRLF.
  static std::string nmea(const std::string &body);
  // "#" + body + "*" + CRC-32 (init 0, no final xor) as 8 hex digits + CRLF.
  static std::string unicore(const std::string &body, bool lower_case_crc = false);
  // One RTCM3 frame: 0xD3, 10-bit length, the body, CRC-24Q (big-endian).
  static std::vector<uint8_t> rtcm3(const std::vector<uint8_t> &body);
  // A station-position message (type 1005) for the current position.
  std::vector<uint8_t> rtcm_station() const;

  std::string gga(uint32_t utc_ms_of_day) const;
  std::string gsa() const;
  std::string rmc(uint32_t utc_ms_of_day, unsigned day, unsigned month, unsigned year2) const;
  std::string gsv() const;
  std::string adrnav(uint32_t utc_ms_of_day) const;

  // Everything the receiver writes for one epoch, in order.
  std::vector<uint8_t> epoch(uint32_t utc_ms_of_day) const;

  GnssFix fix;
};

}  // namespace orvex::sim
