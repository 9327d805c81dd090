// Read-only queries on the agent's control socket (GNSS observation and raw
// windows, camera exposure capabilities) and the parsers of the GNSS window
// bodies, which also arrive over the wire as GNSS_OBSERVER_DATA (187).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvex/error.hpp"
#include "orvex/frame.hpp"

namespace orvex {

struct GnssObservation {
  uint64_t sequence = 0;
  uint64_t time_ms = 0;  // agent monotonic ms when the sentence was stored
  std::string data;      // the sentence without line end, 1..1023 bytes
};

struct GnssObservations {
  uint64_t end_sequence = 0;  // pass back as the next cursor
  uint64_t end_time_ms = 0;
  uint64_t revision = 0;      // pass back with the next cursor
  bool restarted = false;
  std::vector<GnssObservation> observations;
};

struct GnssRawRecord {
  uint64_t sequence = 0;
  uint64_t monotonic_ms = 0;
  uint64_t context = 0;
  uint32_t flags = 0;  // 0..7
  uint8_t source = 0;  // 0..2; 0 is a marker without bytes
  std::vector<uint8_t> data;
};

struct GnssRawBatch {
  uint64_t last_sequence = 0;  // pass back as the next cursor
  uint64_t end_time_ms = 0;
  uint64_t revision = 0;       // pass back with the next cursor
  uint64_t first_sequence = 0;
  uint64_t end_sequence = 0;
  bool restarted = false;
  bool more = false;           // the window was cut: ask again at once
  std::vector<GnssRawRecord> records;
};

// Both take a frame of type 187 and throw std::runtime_error on any rule.
GnssObservations parseGnssObservations(const Frame &frame);
GnssRawBatch parseGnssRaw(const Frame &frame);

namespace roziraz {

struct CameraExposureCapabilities {
  uint8_t profile002_mask = 0;  // cameras whose profile is the 5120x3072 RAW12 one
  bool ready = false;
  bool shared = false;
  bool manual_rows = false;
};

// A first call passes cursor 0 and revision 0. Failures throw Error.
GnssObservations gnssObservations(uint64_t cursor, uint64_t revision,
                                  const std::string &socket_path, uint32_t timeout_ms);
GnssRawBatch gnssRaw(uint64_t cursor, uint64_t revision, const std::string &socket_path,
                     uint32_t timeout_ms);
// The shared transport of both GNSS queries: the window body as a type-187 frame.
Frame queryGnss(uint64_t cursor, uint64_t revision, const std::string &socket_path,
                uint32_t timeout_ms, bool raw);

CameraExposureCapabilities cameraExposureCapabilities(const std::string &socket_path,
                                                      uint32_t timeout_ms);

namespace detail {
// The capability line check (the line includes its final newline).
CameraExposureCapabilities parseExposureCapabilities(const std::string &line);
}  // namespace detail

}  // namespace roziraz
}  // namespace orvex
