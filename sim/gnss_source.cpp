/*
 * Builds the text and binary output of a simulated GNSS receiver from the public `fix` state. The
 * sentence methods format a body from `fix` and pass it to nmea(), unicore() or rtcm3(), which add
 * the framing and checksum. epoch() strings the results together as one block for a given time of
 * day. Nothing is cached or changed between calls, so a change to `fix` shows in the next message
 * built from it.
 */
#include "sim/gnss_source.h"

#include <cmath>
#include <cstdio>

#include "orvex/common/crc.hpp"
#include "orvex/common/crc24q.hpp"

namespace orvex::sim {

namespace {

// Formats milliseconds of the day as hhmmss.cc, with the last digit of the milliseconds cut off,
// not rounded. 3661230 ms gives hour 1, minute 1, second 1 and 230 / 10 = 23, so "010101.23".
std::string time_field(uint32_t ms) {
  char b[16];
  std::snprintf(b, sizeof b, "%02u%02u%02u.%02u", ms / 3600000u, ms / 60000u % 60u, ms / 1000u % 60u,
                ms % 1000u / 10u);
  return b;
}

std::string coord(double deg, bool latitude) {
  const double a = std::fabs(deg);
  const int d = static_cast<int>(a);
  const double m = (a - d) * 60.0;
  char b[32];
  if (latitude)
    std::snprintf(b, sizeof b, "%02d%07.4f,%c", d, m, deg < 0 ? 'S' : 'N');
  else
    std::snprintf(b, sizeof b, "%03d%07.4f,%c", d, m, deg < 0 ? 'W' : 'E');
  return b;
}

}  // namespace

std::string GnssSource::nmea(const std::string &body) {
  uint8_t x = 0;
  // The checksum covers the body alone; the "$" before it and the "*" after it stay out.
  for (char c : body) x ^= static_cast<uint8_t>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", x);
  return "$" + body + tail;
}

std::string GnssSource::unicore(const std::string &body, bool lower_case_crc) {
  const uint32_t crc = orvex::crc32_update(0xFFFFFFFFu, body.data(), body.size()) ^ 0xFFFFFFFFu;
  char tail[16];
  std::snprintf(tail, sizeof tail, lower_case_crc ? "*%08x\r\n" : "*%08X\r\n", crc);
  return "#" + body + tail;
}

// The length field has 10 bits, so a body must not exceed 1023 bytes. A 19-byte body gives the
// header D3 00 13 and a frame of 3 + 19 + 3 = 25 bytes.
std::vector<uint8_t> GnssSource::rtcm3(const std::vector<uint8_t> &body) {
  std::vector<uint8_t> f;
  f.push_back(0xD3);
  f.push_back(static_cast<uint8_t>((body.size() >> 8) & 0x03));
  f.push_back(static_cast<uint8_t>(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  // The CRC covers the preamble and length as well as the body, so it has to be taken before its
  // own three bytes are appended.
  const uint32_t crc = orvex::crc24q(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc >> 16));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  f.push_back(static_cast<uint8_t>(crc));
  return f;
}

std::vector<uint8_t> GnssSource::rtcm_station() const {
  // Message 1005 is 19 bytes: type (12 bits) 1005, station id, ECEF position.
  std::vector<uint8_t> body(19, 0);
  // The 12-bit type straddles two bytes: 1005 is 0x3ED, so the first byte is 0x3E and the upper
  // half of the second is 0xD.
  body[0] = static_cast<uint8_t>(1005 >> 4);
  body[1] = static_cast<uint8_t>((1005 & 0xF) << 4);
  const int64_t x = static_cast<int64_t>(fix.latitude * 1e4), y = static_cast<int64_t>(fix.longitude * 1e4);
  for (int i = 0; i < 5; ++i) {
    body[3 + i] = static_cast<uint8_t>(x >> (8 * i));
    body[9 + i] = static_cast<uint8_t>(y >> (8 * i));
  }
  return rtcm3(body);
}

std::string GnssSource::gga(uint32_t ms) const {
  char b[160];
  std::snprintf(b, sizeof b, "GPGGA,%s,%s,%s,%d,%02d,%.1f,%.1f,M,%.1f,M,,", time_field(ms).c_str(),
                coord(fix.latitude, true).c_str(), coord(fix.longitude, false).c_str(), fix.quality, fix.satellites,
                fix.hdop, fix.altitude, fix.geoid);
  return nmea(b);
}

std::string GnssSource::gsa() const {
  char b[128];
  // The sentence has twelve satellite slots: eight fixed IDs and four left empty. The IDs do not
  // follow fix.satellites.
  std::snprintf(b, sizeof b, "GPGSA,A,%d,04,05,09,12,24,25,29,31,,,,,%.1f,%.1f,%.1f", fix.mode, fix.pdop, fix.hdop,
                fix.vdop);
  return nmea(b);
}

std::string GnssSource::rmc(uint32_t ms, unsigned day, unsigned month, unsigned year2) const {
  char b[160];
  // Quality 0 marks the sentence void with 'V', but the position is still printed from `fix`.
  std::snprintf(b, sizeof b, "GPRMC,%s,%c,%s,%s,0.0,0.0,%02u%02u%02u,,,A", time_field(ms).c_str(),
                fix.quality ? 'A' : 'V', coord(fix.latitude, true).c_str(), coord(fix.longitude, false).c_str(), day,
                month, year2);
  return nmea(b);
}

std::string GnssSource::gsv() const {
  // The whole satellites-in-view cycle: two sentences of four satellites.
  return nmea("GPGSV,2,1,08,04,45,120,42,05,30,060,40,09,70,300,45,12,15,200,35") +
         nmea("GPGSV,2,2,08,24,50,080,44,25,20,240,38,29,10,330,30,31,60,020,46");
}

std::string GnssSource::adrnav(uint32_t ms) const {
  // The receiver's navigation log: a header of ten fields (log name, port,
  // time reference, time status, GPS week, milliseconds of the week, ...)
  // and a body of 29 fields: solution status, position type, latitude,
  // longitude, height above mean sea level, undulation, datum, the three
  // standard deviations, station, ages, satellites tracked and used, ...
  // The week and its milliseconds follow the UTC time of day (a Wednesday).
  const uint32_t ms_of_week = 3u * 86400000u + ms;
  // Any quality without a case of its own, 0 included, reads "NONE".
  const char *type = fix.quality == 4   ? "NARROW_INT"
                     : fix.quality == 5 ? "NARROW_FLOAT"
                     : fix.quality == 2 ? "PSRDIFF"
                     : fix.quality == 1 ? "SINGLE"
                                        : "NONE";
  const bool solved = fix.quality != 0;
  // One horizontal figure serves latitude and longitude; the height deviation is printed as twice
  // that. Quality 4 gives 0.0120, 0.0120 and 0.0240.
  const double sigma = fix.quality == 4 ? 0.012 : fix.quality == 5 ? 0.25 : 1.5;
  char b[400];
  std::snprintf(b, sizeof b,
                "ADRNAVA,COM1,GPS,FINE,2300,%u,0,0,18,1;%s,%s,%.9f,%.9f,%.4f,%.4f,WGS84,%.4f,%.4f,%.4f,\"0\","
                "%.3f,%.3f,%d,%d,%d,%d,0,0,0,0,0,0,0,0,0,0,0,0,0",
                ms_of_week, solved ? "SOL_COMPUTED" : "INSUFFICIENT_OBS", type, fix.latitude, fix.longitude,
                fix.altitude, fix.geoid, sigma, sigma, 2 * sigma, fix.quality >= 4 ? 1.0 : 0.0, 0.0, fix.satellites,
                fix.satellites, fix.satellites, fix.satellites);
  return unicore(b);
}

std::vector<uint8_t> GnssSource::epoch(uint32_t ms) const {
  // The date passed to rmc() is fixed, so successive epochs differ in time of day but not in date.
  std::string text = gga(ms) + gsa() + rmc(ms, 5, 3, 24) + gsv() + adrnav(ms);
  // The text goes into a byte vector because the RTCM3 frame appended after it is binary and
  // contains zero bytes.
  std::vector<uint8_t> out(text.begin(), text.end());
  auto rtcm = rtcm_station();
  out.insert(out.end(), rtcm.begin(), rtcm.end());
  return out;
}

}  // namespace orvex::sim
