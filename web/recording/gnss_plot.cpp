/*
 * Turns checked receiver sentences into a live picture of position and satellites. Model::update()
 * takes one window, drops observations already seen or too old, and passes the rest to sentence(),
 * which verifies the text, splits it and hands the fields to gga(), adrnav(), gsa() or gsv().
 * These write the shared state: the two positions, the used sets, and satellite cycles that move
 * from cycles to views once complete. satellites() later joins views with used_sets, which works
 * because gsa() and gsv() name and number satellites through the same system() and canonical().
 * Windows must arrive in order, since the session and last sequence carry over between calls.
 */
#include "gnss_plot.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace orvex::gnss_plot {

namespace {

constexpr size_t kMaxSentence = 1023;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The receiver log's CRC-32: reflected polynomial, initial value 0, no final
// inversion.
uint32_t logCrc(std::string_view bytes) {
  uint32_t crc = 0;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

uint32_t nmeaChecksum(std::string_view bytes) {
  uint32_t x = 0;
  for (unsigned char b : bytes) x ^= b;
  return x;
}

bool isAdrnavLog(std::string_view text) { return text.substr(0, 9) == "#ADRNAVA,"; }

// A time later than now counts as aged, which also keeps the unsigned subtraction from wrapping.
// The limit is inclusive: with a limit of 2000, an age of exactly 2000 is still fresh.
bool isAged(uint64_t ms, uint64_t now, uint64_t limit) { return ms > now || now - ms > limit; }

}  // namespace

// The result is never empty: empty text gives one empty field, so callers may read element 0
// unchecked. "a,,b" gives "a", "" and "b", which keeps later fields at their fixed positions.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::optional<double> number(std::string_view text, double min, double max) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  const char *end = text.data() + text.size();
  // from_chars reads the classic form, skips no blanks and takes no locale.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // Requiring ptr to reach the end rejects trailing text such as "12x". The isfinite test is
  // needed because from_chars also accepts "inf" and "nan".
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return value;
}

// -1 marks failure, so min must not be negative or a real value could be mistaken for it, and max
// must fit in int32_t for the cast. "5.0" gives 5, "4.5" gives -1.
int32_t integer(std::string_view text, double min, double max) {
  const std::optional<double> value = number(text, min, max);
  if (!value || std::trunc(*value) != *value) return -1;
  return static_cast<int32_t>(*value);
}

std::optional<double> coordinate(std::string_view value, std::string_view hemisphere, bool latitude) {
  const std::optional<double> v = number(value, 0, latitude ? 9000 : 18000);
  if (!v) return std::nullopt;
  const char *positive = latitude ? "N" : "E";
  const char *negative = latitude ? "S" : "W";
  if (hemisphere != positive && hemisphere != negative) return std::nullopt;
  // Degrees and minutes share one number, so dividing by 100 separates them: 4807.038 gives 48
  // degrees and 7.038 minutes, hence 48.1173.
  const double degrees = std::floor(*v / 100);
  const double minutes = *v - degrees * 100;
  if (minutes >= 60) return std::nullopt;
  const double result = degrees + minutes / 60;
  if (result > (latitude ? 90 : 180)) return std::nullopt;
  return hemisphere == negative ? -result : result;
}

bool utcValid(std::string_view text) {
  if (text.size() < 6) return false;
  if (text.size() > 6) {
    if (text[6] != '.' || text.size() == 7) return false;
    for (char c : text.substr(7)) {
      if (c < '0' || c > '9') return false;
    }
  }
  // Seconds run to 60 so that a leap second is still a valid time.
  return integer(text.substr(0, 2), 0, 23) >= 0 && integer(text.substr(2, 2), 0, 59) >= 0 &&
         integer(text.substr(4, 2), 0, 60) >= 0;
}

// A system identifier from 1 to 6 decides alone, and any other nonzero one is "Unknown". With 0
// the talker decides, and for GN and GP the number range does: GN with 70 is GLONASS, GP with 40
// is SBAS.
std::string system(std::string_view talker, int32_t number, int32_t id) {
  static const char *const kById[] = {"GPS", "GLONASS", "Galileo", "BeiDou", "QZSS", "NavIC"};
  if (id >= 1 && id <= 6) return kById[id - 1];
  if (id != 0) return "Unknown";
  if (talker == "GL") return "GLONASS";
  if (talker == "GA") return "Galileo";
  if (talker == "GB" || talker == "BD") return "BeiDou";
  if (talker == "GQ" || talker == "QZ") return "QZSS";
  if (talker == "GI") return "NavIC";
  if (talker == "GN" || talker == "GP") {
    if (number >= 1 && number <= 32) return "GPS";
    if (number >= 33 && number <= 64) return "SBAS";
    if (number >= 65 && number <= 96) return "GLONASS";
    if (number >= 193 && number <= 200) return "QZSS";
    if (number >= 201 && number <= 263) return "BeiDou";
    if (number >= 301 && number <= 336) return "Galileo";
    if (number >= 401 && number <= 414) return "NavIC";
  }
  return "Unknown";
}

// Numbers outside the listed range pass unchanged, so a satellite already numbered within its
// constellation keeps its number: GLONASS 70 becomes 6, and GLONASS 6 stays 6.
int32_t canonical(std::string_view system, int32_t number) {
  if (system == "GLONASS" && number >= 65 && number <= 96) return number - 64;
  if (system == "BeiDou" && number >= 201 && number <= 263) return number - 200;
  if (system == "Galileo" && number >= 301 && number <= 336) return number - 300;
  if (system == "QZSS" && number >= 193 && number <= 200) return number - 192;
  if (system == "NavIC" && number >= 401 && number <= 414) return number - 400;
  return number;
}

bool accepted(std::string_view text) {
  if (text.size() > kMaxSentence) return false;
  const size_t star = text.find('*');
  if (star == std::string_view::npos) return false;
  const bool log = isAdrnavLog(text);
  const bool nmea = !text.empty() && text[0] == '$';
  // The exact length leaves no room after the checksum digits, so a sentence that still carries
  // its line ending is rejected. Passing this test also means the first character is "$" or "#",
  // so star is at least 1 and star - 1 below cannot wrap.
  if (!(nmea && text.size() == star + 3) && !(log && text.size() == star + 9)) return false;
  uint32_t expected = 0;
  for (char c : text.substr(star + 1)) {
    const int d = hexDigit(c);
    if (d < 0) return false;
    // Eight digits of four bits fill the 32-bit value exactly, so the log's checksum loses
    // nothing.
    expected = (expected << 4) | static_cast<uint32_t>(d);
  }
  const std::string_view covered = text.substr(1, star - 1);
  for (unsigned char c : covered) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return (log ? logCrc(covered) : nmeaChecksum(covered)) == expected;
}

// Applies no age or sequence test of its own; update() does that before calling. Text that fails
// accepted(), or has an unhandled type or too few fields, leaves the model unchanged.
void Model::sentence(const orvex::GnssObservation &observation) {
  const std::string_view text = observation.data;
  if (!accepted(text)) return;
  const size_t star = text.find('*');
  const bool log = isAdrnavLog(text);
  const std::string_view covered = text.substr(1, star - 1);

  if (log) {
    const size_t semicolon = text.find(';');
    if (semicolon == std::string_view::npos || semicolon > star) return;
    const std::vector<std::string> header = split(text.substr(1, semicolon - 1), ',');
    const std::vector<std::string> body = split(text.substr(semicolon + 1, star - semicolon - 1), ',');
    // These counts guard the fixed indexes in adrnav(), which reads up to h[5] and b[14] without
    // checking.
    if (header.size() == 10 && body.size() >= 29 && body.size() <= 31) adrnav(header, body, observation);
    return;
  }
  const std::vector<std::string> fields = split(covered, ',');
  // Two characters of talker and three of type: "GPGGA" splits into "GP" and "GGA".
  if (fields[0].size() != 5) return;
  const std::string talker = fields[0].substr(0, 2);
  const std::string type = fields[0].substr(2);
  // Each minimum covers the fields its handler reads unconditionally, here up to f[12]. Lower it
  // only together with the handler.
  if (type == "GGA" && fields.size() >= 13) {
    gga(fields, observation);
  } else if (type == "GSA" && fields.size() >= 18) {
    gsa(fields, talker, observation);
  } else if (type == "GSV" && fields.size() >= 4) {
    gsv(fields, talker, observation);
  }
}

void Model::gga(const std::vector<std::string> &f, const orvex::GnssObservation &o) {
  Position p;
  p.source = "GGA";
  p.epoch = f[1];
  p.ms = o.time_ms;
  p.sequence = o.sequence;
  p.quality = integer(f[6], 0, 8);
  p.satellites = integer(f[7], 0, 255);
  p.hdop = number(f[8], 0, 1e12);
  switch (p.quality) {
    case 4: p.solution = "FIX"; break;
    case 5: p.solution = "FLOAT"; break;
    case 1: p.solution = "SINGLE"; break;
    case 2: p.solution = "DGNSS"; break;
    default: p.solution = "INVALID"; break;
  }
  const std::optional<double> latitude = coordinate(f[2], f[3], true);
  const std::optional<double> longitude = coordinate(f[4], f[5], false);
  const bool fixed = p.quality == 1 || p.quality == 2 || p.quality == 4 || p.quality == 5;
  // Failed integers are -1, so an unreadable satellite count fails here too. The new position
  // replaces the old one even when invalid, so an unusable GGA ends the previous fix at once.
  p.valid = fixed && p.satellites >= 1 && latitude && longitude && utcValid(f[1]);
  if (p.valid) {
    p.latitude = *latitude;
    p.longitude = *longitude;
    const std::optional<double> altitude = number(f[9], -1e12, 1e12);
    const std::optional<double> separation = number(f[11], -1e12, 1e12);
    // Altitude above sea level plus geoid separation gives the ellipsoidal height: 545.4 and 46.9
    // make 592.3. If either is missing or not in metres, the height stays empty but the position
    // remains valid.
    if (altitude && separation && f[10] == "M" && f[12] == "M") p.height = *altitude + *separation;
  }
  gnss = std::move(p);
}

void Model::adrnav(const std::vector<std::string> &h, const std::vector<std::string> &b,
                   const orvex::GnssObservation &o) {
  Position p;
  p.source = "ADRNAV";
  p.epoch = h[4] + ":" + h[5];
  p.solution = b[1];
  p.ms = o.time_ms;
  p.sequence = o.sequence;
  p.satellites = integer(b[14], 0, 255);
  const std::string &type = b[1];
  // Maps the log's solution names onto the GGA quality numbers, so both positions can be compared
  // on one scale. Names not listed get 0, which makes the position invalid below, while p.solution
  // keeps the name as received.
  if (type == "L1_INT" || type == "WIDE_INT" || type == "NARROW_INT") {
    p.quality = 4;
  } else if (type == "L1_FLOAT" || type == "IONOFREE_FLOAT" || type == "NARROW_FLOAT") {
    p.quality = 5;
  } else if (type == "SINGLE") {
    p.quality = 1;
  } else if (type == "PSRDIFF") {
    p.quality = 2;
  } else {
    p.quality = 0;
  }
  const std::optional<double> latitude = number(b[2], -90, 90);
  const std::optional<double> longitude = number(b[3], -180, 180);
  const std::optional<double> aboveSea = number(b[4], -1e12, 1e12);
  const std::optional<double> undulation = number(b[5], -1e12, 1e12);
  // Stricter than gga(): both height parts are required, so a valid position from this log always
  // has a height.
  p.valid = b[0] == "SOL_COMPUTED" && p.quality != 0 && p.satellites > 0 && latitude && longitude &&
            aboveSea && undulation && b[6] == "WGS84" && h[2] == "GPS" && h[3] == "FINE" &&
            integer(h[4], 0, 65535) >= 0 && integer(h[5], 0, 604799999) >= 0;
  if (p.valid) {
    p.latitude = *latitude;
    p.longitude = *longitude;
    p.height = *aboveSea + *undulation;
  }
  p.north_sigma = number(b[7], 0, 1e12);
  p.east_sigma = number(b[8], 0, 1e12);
  p.up_sigma = number(b[9], 0, 1e12);
  rtk = std::move(p);
}

void Model::gsa(const std::vector<std::string> &f, const std::string &talker,
                const orvex::GnssObservation &o) {
  int32_t id = 0;
  if (f.size() == 18) {
    if (talker == "GN") return;  // a combined solution without its constellation
  } else {
    id = integer(f[18], 1, 6);
    if (id < 0) return;
  }
  // The number 1 only matters when id is 0: it falls in the GPS range, so talker GP resolves to
  // GPS.
  const std::string constellation = system(talker, 1, id);
  Used used;
  used.ms = o.time_ms;
  // When f[2] is 1 or unreadable, an empty set is still stored, so satellites used before stop
  // counting as used immediately. Blank slots among the twelve read as -1 and are skipped.
  if (integer(f[2], 1, 3) > 1) {
    for (size_t i = 3; i <= 14; ++i) {
      const int32_t n = integer(f[i], 1, 999);
      if (n > 0) used.ids.insert(canonical(constellation, n));
    }
  }
  used_sets[constellation] = std::move(used);
}

void Model::gsv(const std::vector<std::string> &f, const std::string &talker,
                const orvex::GnssObservation &o) {
  const int32_t total = integer(f[1], 1, 32);
  const int32_t number = integer(f[2], 1, 32);
  const int32_t inView = integer(f[3], 0, 128);
  if (total <= 0 || number <= 0 || inView < 0 || number > total) return;
  const size_t n = f.size();
  std::string signal;
  // Four leading fields and four per satellite make a multiple of 4; one extra field at the end is
  // the signal identifier. So 20 fields are four satellites without a signal and 21 are four with
  // one.
  if (n % 4 == 1) {
    signal = f[n - 1];
  } else if (n % 4 != 0) {
    return;
  }
  const std::string name = talker + "/" + signal;
  const int32_t blocks = static_cast<int32_t>((n - 4) / 4);
  // Each sentence carries four satellites except possibly the last. With 9 in view, total must be
  // 3 and sentence 3 must hold 9 - 8 = 1 block; with none in view, one sentence with no blocks is
  // right. A mismatch discards the cycle being received but leaves the last complete view.
  const int32_t expectedBlocks = std::min(4, std::max(0, inView - 4 * (number - 1)));
  if (total != std::max(1, (inView + 3) / 4) || blocks != expectedBlocks) {
    cycles.erase(name);
    return;
  }
  // Sentence 1 always starts over, replacing an unfinished cycle of the same talker and signal.
  // Later sentences without a started cycle are ignored below.
  if (number == 1) {
    Cycle fresh;
    fresh.total = total;
    fresh.expected = 1;
    fresh.in_view = inView;
    fresh.ms = o.time_ms;
    cycles[name] = std::move(fresh);
  }
  const auto it = cycles.find(name);
  if (it == cycles.end()) return;
  Cycle &cycle = it->second;
  // Sentences must come in sequence and agree on the totals, within 2000 ms of the first one.
  // Testing for an earlier time first keeps the subtraction from wrapping.
  if (cycle.expected != number || cycle.total != total || cycle.in_view != inView || o.time_ms < cycle.ms ||
      o.time_ms - cycle.ms > 2000) {
    cycles.erase(it);
    return;
  }
  for (int32_t k = 0; k < blocks; ++k) {
    const size_t base = 4 + 4 * static_cast<size_t>(k);
    const int32_t p = integer(f[base], 1, 999);
    if (p == -1) continue;
    Satellite s;
    s.system = system(talker, p, 0);
    s.prn = canonical(s.system, p);
    // Unknown constellations use the talker instead, so equal numbers from different talkers do
    // not merge in satellites().
    s.id = (s.system == "Unknown" ? talker : s.system) + ":" + std::to_string(s.prn);
    s.signal = signal;
    // The namespace is needed because the local variable number hides the function.
    s.elevation = gnss_plot::number(f[base + 1], 0, 90);
    s.azimuth = gnss_plot::number(f[base + 2], 0, 359);
    s.cn0 = gnss_plot::number(f[base + 3], 0, 99);
    s.ms = o.time_ms;
    cycle.satellites.push_back(std::move(s));
  }
  ++cycle.expected;
  if (cycle.expected > cycle.total) {
    // Publishing only whole cycles means satellites() never sees a partial one. The reference
    // cycle dangles after the erase, so nothing below may use it.
    views[name] = std::move(cycle);
    cycles.erase(name);
  }
  // Keys are built from received text, so their variety is not bounded by itself. Clearing costs
  // one round of cycles, which the next sentences rebuild.
  if (cycles.size() > kMaxCycles) cycles.clear();
  if (views.size() > kMaxCycles) views.clear();
}

void Model::update(const orvex::GnssObservations &window) {
  // A new session resets everything, including last_sequence, so that its observations are not
  // skipped for having lower numbers. Session 0 means no window has been applied yet.
  if (session != 0 && window.revision != session) *this = Model();
  // After a restart, sentences may be missing, so half-built cycles and older satellite data are
  // dropped. The positions keep their values but lose validity until a new sentence sets them.
  if (window.restarted) {
    ++gaps;
    cycles.clear();
    views.clear();
    used_sets.clear();
    gnss.valid = false;
    rtk.valid = false;
  }
  session = window.revision;
  now = window.end_time_ms;
  for (const orvex::GnssObservation &o : window.observations) {
    // Windows may overlap: with last_sequence at 40, a window holding 38 to 43 applies only 41 to
    // 43. A restart lifts that test but not the age limit.
    if ((o.sequence > last_sequence || window.restarted) && !isAged(o.time_ms, now, 5000)) sentence(o);
  }
  last_sequence = window.end_sequence;
  // Runs after the loop and even for a window without observations, so a position expires when its
  // sentences stop coming.
  if (isAged(gnss.ms, now, 2000)) gnss.valid = false;
  if (isAged(rtk.ms, now, 2000)) rtk.valid = false;
}

std::vector<Satellite> Model::satellites(uint64_t at) const {
  std::map<std::string, Satellite> kept;
  for (const auto &[name, cycle] : views) {
    if (isAged(cycle.ms, at, 3000)) continue;
    for (const Satellite &s : cycle.satellites) {
      bool used = false;
      const auto set = used_sets.find(s.system);
      if (set != used_sets.end() && !isAged(set->second.ms, at, 3000)) used = set->second.ids.count(s.prn) != 0;
      // The first view holding a satellite, in key order, supplies its elevation, azimuth and used
      // flag. Later views only raise the signal strength or add their signal: 38 on "1" and 44 on
      // "6" become 44 on "1,6".
      const auto [it, first] = kept.try_emplace(s.id, s);
      Satellite &k = it->second;
      if (first) {
        k.used = used;
        continue;
      }
      if (s.cn0 && (!k.cn0 || *k.cn0 < *s.cn0)) k.cn0 = s.cn0;
      if (!s.signal.empty() && s.signal != k.signal) k.signal += "," + s.signal;
    }
  }
  std::vector<Satellite> out;
  out.reserve(kept.size());
  // The map orders ids as text, so "GPS:10" comes before "GPS:2".
  for (auto &[id, s] : kept) out.push_back(std::move(s));
  return out;
}

}  // namespace orvex::gnss_plot
