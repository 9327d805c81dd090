// A small model of a GNSS receiver's state built from the text sentences of
// the agent's GNSS observation ring: the latest receiver position (GGA), the
// latest RTK position (the receiver's "#ADRNAVA," log) and the satellites in
// view with their signal strength and whether the solution uses them (GSV,
// GSA). Every sentence's form and checksum are checked here; whatever cannot
// be used is ignored, never an error. The model is plain value data owned by
// one thread and does no I/O. Times are the agent's monotonic milliseconds,
// coordinates degrees on WGS-84.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/control_socket.hpp"

namespace orvex::gnss_plot {

struct Position {
  bool valid = false;             // the last sentence of this source gave a usable fix
  std::string source;             // "GGA" or "ADRNAV"
  std::string epoch;              // receiver time of the fix as received
  std::string solution = "INVALID";
  int32_t quality = 0;            // GGA-style fix quality, -1 when unusable
  int32_t satellites = 0;         // satellites used, -1 when unusable
  uint64_t ms = 0;                // time_ms of the observation that set it
  uint64_t sequence = 0;          // its sequence; 0: never set
  double latitude = 0;            // meaningful only when valid
  double longitude = 0;
  std::optional<double> height;   // ellipsoidal, metres
  std::optional<double> hdop;
  std::optional<double> north_sigma, east_sigma, up_sigma;
};

struct Satellite {
  std::string id;      // constellation (or talker when unknown) ":" number
  std::string system;  // constellation name
  std::string signal;  // GSV signal identifier, empty when none
  int32_t prn = 0;     // number within the constellation
  std::optional<double> azimuth, elevation, cn0;
  bool used = false;
  uint64_t ms = 0;     // time of the sentence that reported it
};

// The form and checksum check every sentence passes before it is used: at
// most 1023 bytes, a "*", the "$" form with two hexadecimal digits or the
// "#ADRNAVA," log with eight, printable characters and a matching
// exclusive-or checksum (NMEA) or CRC-32 (the receiver's log).
bool accepted(std::string_view text);
// Every field between separators, empty fields kept.
std::vector<std::string> split(std::string_view text, char separator);
// One whole decimal number in [min, max] (classic locale, no blanks, finite).
std::optional<double> number(std::string_view text, double min, double max);
// number() without a fraction, else -1.
int32_t integer(std::string_view text, double min, double max);
// NMEA ddmm.mmmm / dddmm.mmmm with its hemisphere as signed degrees.
std::optional<double> coordinate(std::string_view value, std::string_view hemisphere, bool latitude);
// hhmmss with an optional fraction of at least one digit.
bool utcValid(std::string_view text);
// Constellation name from a talker, a satellite number and a system identifier.
std::string system(std::string_view talker, int32_t number, int32_t id);
// The satellite's number within its constellation.
int32_t canonical(std::string_view system, int32_t number);

class Model {
 public:
  // One satellite-in-view cycle of one talker and signal.
  struct Cycle {
    int32_t total = 0;     // GSV sentences of the cycle
    int32_t expected = 0;  // number of the next sentence awaited
    int32_t in_view = 0;
    uint64_t ms = 0;       // time of its first sentence
    std::vector<Satellite> satellites;
  };
  // The satellite numbers one constellation uses in its solution.
  struct Used {
    uint64_t ms = 0;
    std::set<int32_t> ids;
  };

  // Bounds of the cycle maps: one that grows past this is emptied.
  static constexpr size_t kMaxCycles = 128;

  Model() = default;

  // Applies one sentence or receiver log.
  void sentence(const orvex::GnssObservation &observation);
  // Feeds one observation window: session changes, restarts, the cursor and
  // the ageing of positions.
  void update(const orvex::GnssObservations &window);
  // The satellites of cycles at most 3000 ms old at `now`, one per id, in
  // ascending id order.
  std::vector<Satellite> satellites(uint64_t now) const;

  std::map<std::string, Cycle> cycles;  // talker "/" signal -> cycle being received
  std::map<std::string, Cycle> views;   // talker "/" signal -> last complete cycle
  std::map<std::string, Used> used_sets;
  uint64_t last_sequence = 0;
  uint64_t session = 0;
  uint64_t now = 0;
  uint64_t gaps = 0;
  Position gnss;  // from GGA
  Position rtk;   // from ADRNAV

 private:
  void gga(const std::vector<std::string> &f, const orvex::GnssObservation &o);
  void gsa(const std::vector<std::string> &f, const std::string &talker, const orvex::GnssObservation &o);
  void gsv(const std::vector<std::string> &f, const std::string &talker, const orvex::GnssObservation &o);
  void adrnav(const std::vector<std::string> &h, const std::vector<std::string> &b,
              const orvex::GnssObservation &o);
};

}  // namespace orvex::gnss_plot
