/*
 * Reads GNSS byte chunks on one thread, passes them on to local stream-socket clients and runs
 * them through three separate byte parsers. One stores checked text sentences in an observation
 * ring, one derives fix, DOP and position, and one extracts RTCM3 frames into a queue for a single
 * owning session. The chunks also enter a raw ring, to which other threads can add through tap.
 * The mutex guards the rings, the queue and its ownership, while the reception status is atomic so
 * that quality queries take no lock. Start prepares the socket and buffers before the thread runs,
 * and stop joins the thread before freeing them.
 */
#include "sensorboard/gnss_raw_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/agent_text.h"
#include "base/unique_fd.h"
#include "orvex/common/crc.hpp"
#include "orvex/common/crc24q.hpp"
#include "sensorboard/agent_time.h"

namespace {

uint64_t now_monotonic_ms() { return monotonic_ms(); }
uint64_t now_monotonic_ns() { return monotonic_ns(); }

bool parse_hex(const char *s, size_t n, uint32_t *out) { return agent_text_hex_field32(s, n, out); }

}  // namespace

uint32_t orvex_gnss_crc32_plain(const void *data, size_t length) {
  // The shared CRC applies an all-ones initial value and final xor; undo both.
  return orvex::crc32_update(0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu;
}

// XORs the characters between '$' and '*' and compares the result with the two hex digits at the
// end; `n` must exclude the line ending. For "$A*41", n is 5, the '*' is at index 2, and 'A' is
// 0x41, so it passes.
bool orvex_gnss_nmea_checksum_ok(const char *s, size_t n) {
  if (n < 4 || s[0] != '$' || s[n - 3] != '*') return false;
  uint32_t want = 0;
  if (!parse_hex(s + n - 2, 2, &want)) return false;
  uint8_t x = 0;
  for (size_t i = 1; i < n - 3; ++i) x ^= static_cast<uint8_t>(s[i]);
  return x == want;
}

bool orvex_gnss_adrnav_checksum_ok(const char *s, size_t n) {
  if (n < 10 || s[0] != '#' || s[n - 9] != '*') return false;
  uint32_t want = 0;
  if (!parse_hex(s + n - 8, 8, &want)) return false;
  // The text covered is what remains after '#', '*' and the eight hex digits are taken away, hence
  // n - 10 bytes from index 1.
  return orvex_gnss_crc32_plain(s + 1, n - 10) == want;
}

// ---------------------------------------------------------------------------
// Rings (called with the mutex held)

static void raw_append(orvex_gnss_raw_server *s, uint8_t source, const uint8_t *bytes,
                       size_t length, uint32_t flags, uint64_t context, uint64_t now_ms) {
  if (!s->raw) return;
  size_t off = 0;
  // Flags and context describe the whole append, so they go on the first piece and later pieces
  // carry zero.
  bool first = true;
  // Runs at least once, so an append without bytes still records its flags or context as an entry
  // of length zero.
  do {
    const size_t piece = length - off > ORVEX_GNSS_RAW_PIECE ? ORVEX_GNSS_RAW_PIECE : length - off;
    // Sequences start at 1 and sequence 1 lands in slot 0. A slot still holding 0 was never
    // written, because the ring is allocated zeroed.
    const uint64_t seq = ++s->raw->count;
    orvex_gnss_raw_entry &e = s->raw->entries[(seq - 1) % ORVEX_GNSS_RAW_ENTRIES];
    e.sequence = seq;
    e.monotonic_ms = now_ms;
    e.context = first ? context : 0;
    e.flags = first ? flags : 0;
    e.length = static_cast<uint16_t>(piece);
    e.source = source;
    if (piece) std::memcpy(e.bytes, bytes + off, piece);
    // Clears what a previous, longer entry left in the reused slot.
    if (piece < ORVEX_GNSS_RAW_PIECE) std::memset(e.bytes + piece, 0, ORVEX_GNSS_RAW_PIECE - piece);
    off += piece;
    first = false;
  } while (off < length);
}

static void obs_store(orvex_gnss_raw_server *s, const char *text, size_t n, uint64_t now_ms) {
  const uint64_t seq = ++s->obs_count;
  orvex_gnss_obs_entry &e = s->obs[(seq - 1) % ORVEX_GNSS_OBS_ENTRIES];
  e.sequence = seq;
  e.monotonic_ms = now_ms;
  e.length = static_cast<uint16_t>(n);
  std::memcpy(e.text, text, n);
  // Zeroes the rest of the slot. The caller limits `n` to one less than the text size, so the text
  // stays zero-terminated.
  std::memset(e.text + n, 0, sizeof e.text - n);
}

static bool nmea_type_stored(const char *s) {
  static const char *types[] = {"GGA", "RMC", "GSV", "GSA", "GST"};
  for (const char *t : types)
    if (std::memcmp(s + 3, t, 3) == 0) return true;
  return false;
}

// Checks a finished line and stores it if its type is wanted and its checksum holds. The parser
// state is reset first, so a refused line leaves nothing behind; the text itself stays in the
// buffer for the checks.
static void sentence_end(orvex_gnss_raw_server *s, uint64_t now_ms) {
  const char *t = s->sentence;
  const size_t n = s->sentence_length;
  s->in_sentence = 0;
  s->sentence_length = 0;
  // Guarantees that the fixed offsets below, up to the nine-character ADRNAVA prefix, lie inside
  // the line.
  if (n <= 9) return;
  bool ok = false;
  if (t[0] == '$') {
    ok = t[6] == ',' && nmea_type_stored(t) && orvex_gnss_nmea_checksum_ok(t, n);
  } else {
    ok = n > 19 && std::memcmp(t, "#ADRNAVA,", 9) == 0 && orvex_gnss_adrnav_checksum_ok(t, n);
  }
  if (ok) obs_store(s, t, n, now_ms);
}

// Finds text sentences in a stream that also carries binary frames. Frames are skipped by their
// length, because a payload byte equal to '$' or '#' would otherwise open a false sentence.
static void observation_byte(orvex_gnss_raw_server *s, uint8_t b, uint64_t now_ms) {
  // A frame cut off by lost bytes would swallow the sentences after it, so a gap of more than 500
  // ms ends the skipping.
  if (s->frame_kind && s->last_byte_ms && now_ms > s->last_byte_ms + 500)
    s->frame_kind = 0;  // stale frame
  s->last_byte_ms = now_ms;
  if (s->frame_kind == 1) {  // binary receiver frame
    const size_t pos = s->frame_position;
    // On a mismatch control falls through to the checks below, so the byte that broke this frame
    // can itself start a new frame or a sentence.
    if ((pos == 1 && b != 0x44) || (pos == 2 && b != 0xB5)) {
      s->frame_kind = 0;  // not a frame after all: look at this byte afresh
    } else {
      if (pos < 8) s->frame_head[pos] = b;
      s->frame_position = pos + 1;
      if (s->frame_position == 8) {
        // The length is little-endian in bytes 6 and 7. Bytes 0x10 and 0x01 give 272, so the frame
        // ends after 272 + 28 = 300 bytes.
        const size_t len =
            static_cast<size_t>(s->frame_head[6]) | (static_cast<size_t>(s->frame_head[7]) << 8);
        // An implausible length ends the skipping here, so a false frame start cannot hide a long
        // stretch of the stream.
        if (len > 16384)
          s->frame_kind = 0;
        else
          s->frame_expected = len + 28;
      } else if (s->frame_position > 8 && s->frame_position >= s->frame_expected) {
        s->frame_kind = 0;
      }
      return;
    }
  } else if (s->frame_kind == 2) {  // RTCM3 frame: skipped here, extracted for the rover
    const size_t pos = s->frame_position;
    // The six bits above the ten-bit RTCM3 length must be zero, so a second byte of 4 or more
    // means this was no frame; the byte is then examined afresh.
    if (pos == 1 && b >= 4) {
      s->frame_kind = 0;
    } else {
      if (pos == 1) s->frame_expected = static_cast<size_t>(b) << 8;
      // Adds three header bytes and three CRC bytes. For D3 00 13 the length is 19 and the frame
      // takes 25 bytes.
      if (pos == 2) s->frame_expected = (s->frame_expected | b) + 6;
      s->frame_position = pos + 1;
      if (pos >= 2 && s->frame_position >= s->frame_expected) s->frame_kind = 0;
      return;
    }
  }
  // Tested before the sentence handling, so it abandons an open sentence; the byte lies outside
  // printable ASCII and cannot belong to one.
  if (b == 0xAA) {
    s->in_sentence = 0;
    s->sentence_length = 0;
    s->frame_kind = 1;
    s->frame_head[0] = b;
    s->frame_position = 1;
    s->frame_expected = 0;
    return;
  }
  // Inside a sentence this byte is not taken as a frame start; it falls to the end of the function
  // and drops the sentence.
  if (b == 0xD3 && !s->in_sentence) {
    s->frame_kind = 2;
    s->frame_position = 1;
    s->frame_expected = 0;
    return;
  }
  // Also restarts in mid-sentence, so a line that lost its ending does not spoil the next one.
  if (b == '$' || b == '#') {
    s->in_sentence = 1;
    s->sentence[0] = static_cast<char>(b);
    s->sentence_length = 1;
    return;
  }
  if (!s->in_sentence) return;
  if (b == '\r') return;
  if (b == '\n') {
    sentence_end(s, now_ms);
    return;
  }
  if (b >= 32 && b <= 126 && s->sentence_length < ORVEX_GNSS_OBS_TEXT - 1) {
    s->sentence[s->sentence_length++] = static_cast<char>(b);
    return;
  }
  s->in_sentence = 0;  // control byte or overlong sentence
  s->sentence_length = 0;
}

// Collects one RTCM3 frame and queues it whole once its CRC matches. It keeps its own state
// because the observation parser skips these frames. Runs with the mutex held.
static void rover_byte(orvex_gnss_raw_server *s, uint8_t b) {
  if (s->rtcm_position == 0) {
    if (b == 0xD3) s->rtcm[s->rtcm_position++] = b;
    return;
  }
  if (s->rtcm_position == 1 && b >= 4) {
    s->rtcm_position = 0;
    // The byte that disproved the header may itself be the start of the real frame.
    if (b == 0xD3) s->rtcm[s->rtcm_position++] = b;
    return;
  }
  s->rtcm[s->rtcm_position++] = b;
  // The length is known once three bytes are in; until then the expected size is not used.
  if (s->rtcm_position == 3)
    s->rtcm_expected = ((static_cast<size_t>(s->rtcm[1]) << 8) | s->rtcm[2]) + 6;
  if (s->rtcm_position < 3 || s->rtcm_position < s->rtcm_expected) return;
  const size_t n = s->rtcm_expected;
  s->rtcm_position = 0;
  s->rtcm_expected = 0;
  if (n > ORVEX_GNSS_RTCM_MAX) return;
  // CRC-24Q covers the header and payload, and is compared with the last three bytes read high
  // byte first.
  const uint32_t crc = orvex::crc24q(s->rtcm, n - 3);
  const uint32_t got = (static_cast<uint32_t>(s->rtcm[n - 3]) << 16) |
                       (static_cast<uint32_t>(s->rtcm[n - 2]) << 8) | s->rtcm[n - 1];
  if (crc != got) return;
  // When space is short the new frame is dropped entirely and its bytes are counted. Queuing a
  // part would leave the reader a broken frame.
  if (ORVEX_GNSS_ROVER_QUEUE - s->rover_queued < n) {
    s->rover_dropped += n;
    return;
  }
  size_t w = (s->rover_read + s->rover_queued) % ORVEX_GNSS_ROVER_QUEUE;
  for (size_t i = 0; i < n; ++i) {
    s->rover_ring[w] = s->rtcm[i];
    w = (w + 1) % ORVEX_GNSS_ROVER_QUEUE;
  }
  s->rover_queued += n;
}

// ---------------------------------------------------------------------------
// Reception status parser (server thread only; results stored atomically)

namespace {

struct fixed_value {
  bool ok;
  bool negative;
  uint64_t integer;   // integer part
  uint64_t fraction;  // fraction digits as an integer
  unsigned digits;    // number of fraction digits kept (at most 9)
};

// "[-]digits[.digits]"; at least one digit overall.
fixed_value parse_fixed(const char *s, size_t n) {
  // `ok` stays false on every early return, so callers must test it before using the numbers.
  fixed_value v{false, false, 0, 0, 0};
  size_t i = 0;
  if (i < n && (s[i] == '-' || s[i] == '+')) v.negative = s[i++] == '-';
  bool any = false;
  while (i < n && s[i] >= '0' && s[i] <= '9') {
    // Stops before the multiplication could overflow; the value can gain at most one more digit
    // after passing this limit.
    if (v.integer > 100000000000ull) return v;
    v.integer = v.integer * 10 + static_cast<uint64_t>(s[i++] - '0');
    any = true;
  }
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are still checked but not kept, which keeps the callers' scaled
      // products within 64 bits.
      if (v.digits < 9) {
        v.fraction = v.fraction * 10 + static_cast<uint64_t>(s[i] - '0');
        ++v.digits;
      }
      ++i;
      any = true;
    }
  }
  // Refuses an empty field, a lone sign or point, and trailing characters.
  v.ok = any && i == n;
  return v;
}

uint64_t pow10u(unsigned d) {
  uint64_t p = 1;
  while (d--) p *= 10;
  return p;
}

// A decimal within ±1,000,000 scaled by `scale` (1000 for thousandths or mm),
// rounded half away from zero.
bool parse_scaled(const char *s, size_t n, uint64_t scale, int64_t *out) {
  fixed_value v = parse_fixed(s, n);
  if (!v.ok || v.integer > 1000000 || (v.integer == 1000000 && v.fraction)) return false;
  const uint64_t p = pow10u(v.digits);
  // Adding half of the divisor rounds to nearest. "12.3456" with scale 1000 gives 12000 + (3456 *
  // 1000 * 2 + 10000) / 20000 = 12346.
  const uint64_t mag = v.integer * scale + (v.fraction * scale * 2 + p) / (2 * p);
  *out = v.negative ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
  return true;
}

bool parse_plain_uint(const char *s, size_t n, uint64_t max, uint64_t *out) {
  // Ten digits cannot overflow 64 bits, so the range check can wait until the number is complete.
  if (n == 0 || n > 10) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

bool parse_dop(const char *s, size_t n, uint32_t *out) {
  int64_t v = 0;
  // Result in thousandths: "1.25" becomes 1250, and values above 1000 are refused.
  if (!parse_scaled(s, n, 1000, &v) || v < 0 || v > 1000000) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// ddmm.mmmm with hemisphere into 10^-7 degrees.
bool parse_coordinate(const char *s, size_t n, const char *h, size_t hn, bool latitude,
                      int32_t *out) {
  if (hn != 1) return false;
  bool negative;
  if (latitude && (h[0] == 'N' || h[0] == 'S'))
    negative = h[0] == 'S';
  else if (!latitude && (h[0] == 'E' || h[0] == 'W'))
    negative = h[0] == 'W';
  else
    return false;
  fixed_value v = parse_fixed(s, n);
  if (!v.ok || v.negative) return false;
  // "4807.038" N splits into 48 degrees and 7.038 minutes. With p = 1000, minutes_scaled is 7038
  // and frac_e7 is 1173000, so the result is 481173000.
  const uint64_t degrees = v.integer / 100;
  const uint64_t p = pow10u(v.digits);
  const uint64_t minutes_scaled = (v.integer % 100) * p + v.fraction;  // minutes * p
  if (minutes_scaled >= 60 * p) return false;
  if (degrees > (latitude ? 90u : 180u)) return false;
  const uint64_t frac_e7 = (minutes_scaled * 10000000ull * 2 + 60 * p) / (120 * p);
  const uint64_t mag = degrees * 10000000ull + frac_e7;
  // Needed besides the degree check: 90 or 180 degrees pass that one, and any minutes added to
  // them must fail. It also keeps the value within 32 bits.
  if (mag > (latitude ? 900000000ull : 1800000000ull)) return false;
  *out = negative ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag);
  return true;
}

// hhmmss[.fff] into ms of the day.
bool parse_utc(const char *s, size_t n, uint32_t *out) {
  if (n < 6) return false;
  for (size_t i = 0; i < 6; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  const uint32_t hh = static_cast<uint32_t>((s[0] - '0') * 10 + (s[1] - '0'));
  const uint32_t mm = static_cast<uint32_t>((s[2] - '0') * 10 + (s[3] - '0'));
  const uint32_t ss = static_cast<uint32_t>((s[4] - '0') * 10 + (s[5] - '0'));
  if (hh >= 24 || mm >= 60 || ss >= 60) return false;
  uint32_t ms = 0;
  if (n > 6) {
    if (s[6] != '.') return false;
    static const uint32_t weight[3] = {100, 10, 1};
    for (size_t i = 7; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      // Digits beyond milliseconds are checked but cut off, not rounded. "123519.5" gives 45319
      // seconds and 500 ms, so 45319500.
      if (i - 7 < 3) ms += static_cast<uint32_t>(s[i] - '0') * weight[i - 7];
    }
  }
  *out = ((hh * 60 + mm) * 60 + ss) * 1000 + ms;
  return true;
}

struct field {
  const char *p;
  size_t n;
};

void clear_dops(orvex_gnss_reception &r) {
  r.dop_valid = 0;
  r.pdop = 0;
  r.hdop = 0;
  r.vdop = 0;
}

void clear_position(orvex_gnss_reception &r) {
  r.position_valid = 0;
  r.latitude_e7 = 0;
  r.longitude_e7 = 0;
  r.altitude_mm = 0;
  r.geoid_mm = 0;
  r.utc_ms = 0;
}

// Takes a line whose form and checksum status_line_end has already verified, so the '*' search
// cannot fail. GGA updates fix and position, GSA updates the mode and DOP values, and other types
// change nothing.
void status_line_valid(orvex_gnss_raw_server *s, const char *line, size_t n, uint64_t now_ms) {
  // Split the part before '*' at commas.
  const char *star = static_cast<const char *>(std::memchr(line, '*', n));
  const size_t body = static_cast<size_t>(star - line);
  field f[31];
  size_t count = 0;
  size_t start = 0;
  // The end of the body closes the last field just as a comma would, so empty fields are kept and
  // positions stay fixed. Fields past the 31st are dropped.
  for (size_t i = 0; i <= body && count < 31; ++i) {
    if (i == body || line[i] == ',') {
      f[count++] = {line + start, i - start};
      start = i + 1;
    }
  }
  orvex_gnss_reception &r = s->reception;
  bool changed = false;
  if (std::memcmp(line + 3, "GGA", 3) == 0 && count > 11) {
    uint64_t quality = 0, sats = 0;
    // If either number is unreadable the line is ignored as a whole and the earlier status stands.
    if (parse_plain_uint(f[6].p, f[6].n, 9, &quality) &&
        parse_plain_uint(f[7].p, f[7].n, 65535, &sats)) {
      r.fix_quality = static_cast<int32_t>(quality);
      r.satellites = static_cast<int32_t>(sats);
      uint32_t hdop = 0;
      if (parse_dop(f[8].p, f[8].n, &hdop))
        r.hdop = hdop;
      else
        clear_dops(r);
      // A quality above zero with no satellites does not count as a fix.
      const bool fix = quality != 0 && sats != 0;
      r.fix = fix ? 1 : 0;
      uint32_t utc = 0;
      int32_t lat = 0, lon = 0;
      int64_t alt = 0, geoid = 0;
      // The position is all or nothing: values go into locals first, and one unreadable field
      // clears the stored position, so old and new parts are not mixed.
      if (fix && parse_utc(f[1].p, f[1].n, &utc) &&
          parse_coordinate(f[2].p, f[2].n, f[3].p, f[3].n, true, &lat) &&
          parse_coordinate(f[4].p, f[4].n, f[5].p, f[5].n, false, &lon) &&
          parse_scaled(f[9].p, f[9].n, 1000, &alt) &&
          parse_scaled(f[11].p, f[11].n, 1000, &geoid)) {
        r.utc_ms = utc;
        r.latitude_e7 = lat;
        r.longitude_e7 = lon;
        r.altitude_mm = static_cast<int32_t>(alt);
        r.geoid_mm = static_cast<int32_t>(geoid);
        r.position_valid = 1;
      } else {
        clear_position(r);
      }
      changed = true;
    }
  } else if (std::memcmp(line + 3, "GSA", 3) == 0 && count >= 6) {
    uint64_t mode = 0;
    if (parse_plain_uint(f[2].p, f[2].n, 3, &mode)) {
      r.fix_mode = static_cast<int32_t>(mode);
      if (mode >= 2) {
        uint32_t p = 0, h = 0, v = 0;
        if (parse_dop(f[count - 3].p, f[count - 3].n, &p) &&
            parse_dop(f[count - 2].p, f[count - 2].n, &h) &&
            parse_dop(f[count - 1].p, f[count - 1].n, &v)) {
          r.pdop = p;
          r.hdop = h;
          r.vdop = v;
          r.dop_valid = 1;
        } else {
          clear_dops(r);
        }
      } else {
        // A mode below 2 means no fix, so what an earlier GGA line reported is withdrawn as well.
        clear_dops(r);
        r.fix = 0;
        r.fix_quality = 0;
        r.satellites = 0;
        clear_position(r);
      }
      changed = true;
    }
  }
  if (changed) {
    r.status_parsed = 1;
    r.status_ms = now_ms;
    r.status_updates.fetch_add(1);
  }
}

void status_line_end(orvex_gnss_raw_server *s, uint64_t now_ms) {
  const char *l = s->status_line;
  const size_t n = s->status_length;
  s->status_in_line = 0;
  s->status_length = 0;
  // Requires '$', five capital letters and a comma, as in "$GPGGA,".
  bool valid = n >= 7 && l[0] == '$' && l[6] == ',';
  if (valid)
    for (size_t i = 1; i <= 5; ++i)
      if (l[i] < 'A' || l[i] > 'Z') valid = false;
  if (valid) {
    const char *star = static_cast<const char *>(std::memchr(l, '*', n));
    // The first '*' must be the one before the checksum, so a line with an earlier '*' in its body
    // is rejected.
    valid = star && static_cast<size_t>(star - l) == n - 3 && orvex_gnss_nmea_checksum_ok(l, n);
  }
  orvex_gnss_reception &r = s->reception;
  if (!valid) {
    r.rejected_sentences.fetch_add(1);
    return;
  }
  r.valid_sentences.fetch_add(1);
  // Updated for any valid sentence, unlike `status_ms`, which moves only when a GGA or GSA line
  // changed the status.
  r.sentence_ms = now_ms;
  status_line_valid(s, l, n, now_ms);
}

void status_byte(orvex_gnss_raw_server *s, uint8_t b, uint64_t now_ms) {
  if (b == '$') {
    s->status_in_line = 1;
    s->status_line[0] = '$';
    s->status_length = 1;
    return;
  }
  if (!s->status_in_line || b == '\r') return;
  if (b == '\n') {
    status_line_end(s, now_ms);
    return;
  }
  // An overlong line or one with a non-printing byte is abandoned without counting as rejected;
  // that counter covers finished lines.
  if (b < 32 || b > 126 || s->status_length >= 191) {
    s->status_in_line = 0;
    s->status_length = 0;
    return;
  }
  s->status_line[s->status_length++] = static_cast<char>(b);
}

}  // namespace

// Feeds one chunk to the raw ring and the three parsers. The parsers keep their state between
// calls, so chunks must arrive in stream order and from one thread at a time.
void orvex_gnss_raw_server_process(orvex_gnss_raw_server *s, const orvex_gnss_chunk *c,
                                   uint64_t now_ms) {
  const size_t n = c->length > 21 ? 21 : c->length;
  if (n) {
    s->reception.raw_bytes.fetch_add(n);
    s->reception.raw_ms = now_ms;
  }
  if (s->mutex_ready) {
    pthread_mutex_lock(&s->mutex);
    // A chunk without data is still recorded when it has flags, so a reported loss shows up in the
    // raw ring.
    if (n > 0 || c->flags) {
      uint32_t flags = 0;
      if (c->flags) flags |= ORVEX_GNSS_RAW_FLAG_LOSS;
      if (c->flags & 1u) flags |= ORVEX_GNSS_RAW_FLAG_SERIAL_ERROR;
      raw_append(s, ORVEX_GNSS_RAW_BOARD, c->data, n, flags, 0, now_ms);
    }
    for (size_t i = 0; i < n; ++i) observation_byte(s, c->data[i], now_ms);
    pthread_mutex_unlock(&s->mutex);
  }
  // Runs without the mutex: the line buffer belongs to the calling thread and the results are
  // atomics.
  for (size_t i = 0; i < n; ++i) status_byte(s, c->data[i], now_ms);
  if (s->mutex_ready) {
    pthread_mutex_lock(&s->mutex);
    // While nobody owns the rover queue, a partial frame is discarded, so enabling it later starts
    // at a fresh frame header.
    if (!s->rover_enabled) {
      s->rtcm_position = 0;
      s->rtcm_expected = 0;
    } else {
      for (size_t i = 0; i < n; ++i) rover_byte(s, c->data[i]);
    }
    pthread_mutex_unlock(&s->mutex);
  }
}

// ---------------------------------------------------------------------------
// Thread and lifecycle

static void accept_clients(orvex_gnss_raw_server *s) {
  for (;;) {
    unique_fd fd(accept4(s->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;
    for (int &slot : s->clients) {
      if (slot < 0) {
        slot = fd.release();
        break;
      }
    }
    // A client that found no free slot is closed here: only four at a time.
  }
}

static void send_clients(orvex_gnss_raw_server *s, const uint8_t *bytes, size_t n) {
  for (int &fd : s->clients) {
    if (fd < 0) continue;
    ssize_t w = send(fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A client that cannot take the whole chunk at once is disconnected. Waiting would stall the
    // reading thread, and skipping bytes would leave a hole in its stream.
    if (w != static_cast<ssize_t>(n)) {
      agent_close_fd(fd);
      fd = -1;
    }
  }
}

static void *raw_server_main(void *arg) {
  auto *s = static_cast<orvex_gnss_raw_server *>(arg);
  while (!s->stop.load()) {
    orvex_gnss_chunk chunk{};
    // The 20 ms limit bounds how long a stop request or a new client waits, as long as the reader
    // honours it.
    int rc = s->reader(s->reader_context, &chunk, 20);
    accept_clients(s);
    // Ends the thread but leaves `running` set, so stop must still be called to join it and free
    // the buffers.
    if (rc == -ESHUTDOWN) break;
    if (rc == -ETIMEDOUT || rc == -EAGAIN) continue;
    if (rc < 0) {
      // Pauses after other errors, so a reader that fails immediately does not spin the loop.
      struct timespec ts = {0, 20 * 1000000};
      nanosleep(&ts, nullptr);
      continue;
    }
    orvex_gnss_raw_server_process(s, &chunk, now_monotonic_ms());
    const size_t n = chunk.length > 21 ? 21 : chunk.length;
    if (n) send_clients(s, chunk.data, n);
  }
  for (int &fd : s->clients) {
    if (fd >= 0) agent_close_fd(fd);
    fd = -1;
  }
  agent_close_fd(s->listen_fd);
  s->listen_fd = -1;
  unlink(s->path);
  return nullptr;
}

static void reset_reception(orvex_gnss_reception &r) {
  r.status_parsed = 0;
  r.raw_bytes = 0;
  r.raw_ms = 0;
  r.valid_sentences = 0;
  r.sentence_ms = 0;
  r.rejected_sentences = 0;
  r.fix = 0;
  r.fix_quality = 0;
  r.fix_mode = 0;
  r.satellites = 0;
  clear_dops(r);
  clear_position(r);
  r.status_ms = 0;
  r.status_updates = 0;
}

int orvex_gnss_raw_server_start_with_reader(orvex_gnss_raw_server *s,
                                            orvex_gnss_chunk_reader reader, void *context,
                                            const char *path) {
  if (!s || !reader) return -EINVAL;
  if (!path) path = ORVEX_GNSS_RAW_SOCKET;
  // The socket address holds 108 path bytes including the terminator.
  if (std::strlen(path) > 107) return -EINVAL;
  if (s->running) return 0;
  // Clear the plain state; the atomics are reset one by one.
  s->stop = 0;
  s->link = nullptr;
  s->reader = reader;
  s->reader_context = context;
  for (int &fd : s->clients) fd = -1;
  std::snprintf(s->path, sizeof s->path, "%s", path);
  s->status_in_line = 0;
  s->status_length = 0;
  s->obs_count = 0;
  std::memset(s->obs, 0, sizeof s->obs);
  s->sentence_length = 0;
  s->in_sentence = 0;
  s->frame_kind = 0;
  s->frame_position = s->frame_expected = 0;
  s->last_byte_ms = 0;
  s->raw = nullptr;
  s->rover_enabled = 0;
  s->rover_owner = -1;
  s->rover_ring = nullptr;
  s->rover_read = 0;
  s->rover_queued = s->rover_dropped = 0;
  s->rover_reads = 0;
  s->rtcm_position = s->rtcm_expected = 0;
  reset_reception(s->reception);

  // Owned here until the server thread runs; the thread closes it at its end.
  unique_fd listen_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listen_fd) return -errno;
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s->path, std::strlen(s->path));
  // A socket file left by an earlier run would make bind fail with an address-in-use error.
  unlink(s->path);
  // Connecting needs write permission on the socket file, and the umask may have removed it at
  // bind, so the mode is set explicitly.
  if (bind(listen_fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      chmod(s->path, 0666) != 0 || listen(listen_fd.get(), 4) != 0) {
    int e = -errno;
    listen_fd.reset();
    unlink(s->path);
    return e;
  }
  int rc = pthread_mutex_init(&s->mutex, nullptr);
  if (rc) {
    listen_fd.reset();
    unlink(s->path);
    return -rc;
  }
  // The thread uses this descriptor as soon as it starts, so it is stored before creation, while
  // `listen_fd` keeps ownership for the error path.
  s->listen_fd = listen_fd.get();
  s->mutex_ready = 1;
  s->identity = now_monotonic_ns();
  s->rover_ring = static_cast<uint8_t *>(std::calloc(1, ORVEX_GNSS_ROVER_QUEUE));
  s->raw = static_cast<orvex_gnss_raw_ring *>(std::calloc(1, sizeof(orvex_gnss_raw_ring)));
  if (!s->rover_ring || !s->raw) {
    rc = -ENOMEM;
  } else {
    s->raw->identity = s->identity;
    // pthread_create returns a positive error number, negated here to match the other results.
    rc = -pthread_create(&s->thread, nullptr, raw_server_main, s);
  }
  if (rc) {
    std::free(s->rover_ring);
    std::free(s->raw);
    s->rover_ring = nullptr;
    s->raw = nullptr;
    pthread_mutex_destroy(&s->mutex);
    s->mutex_ready = 0;
    s->listen_fd = -1;
    listen_fd.reset();
    unlink(s->path);
    return rc;
  }
  (void)listen_fd.release();  // the server thread's now
  // Set last, so the quality and rover calls refuse to work until the thread exists.
  s->running = 1;
  return 0;
}

int orvex_gnss_raw_server_stop(orvex_gnss_raw_server *s) {
  if (!s || !s->running) return 0;
  // The join comes before any freeing, because the thread writes to both buffers and closes the
  // clients and the socket itself as it ends.
  s->stop = 1;
  pthread_join(s->thread, nullptr);
  s->running = 0;
  s->link = nullptr;
  pthread_mutex_lock(&s->mutex);
  s->rover_enabled = 0;
  s->rover_owner = -1;
  s->rover_queued = 0;
  std::free(s->rover_ring);
  std::free(s->raw);
  // Cleared under the mutex, which is why tap and usb_read check these pointers again after
  // locking.
  s->rover_ring = nullptr;
  s->raw = nullptr;
  pthread_mutex_unlock(&s->mutex);
  s->mutex_ready = 0;
  return -pthread_mutex_destroy(&s->mutex);
}

// All ones means never seen and is also the ceiling for huge ages. A stamp later than `now` gives
// 0, since the server thread may store one just after the caller read the clock.
static uint32_t age_of(uint64_t now, uint64_t last, bool seen) {
  if (!seen) return 0xFFFFFFFFu;
  if (now < last) return 0;
  const uint64_t age = now - last;
  return age > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(age);
}

// Loads the atomics one by one without the mutex, so the fields may straddle an update made in
// between. Null arguments also give -ENODEV.
int orvex_gnss_raw_server_get_quality(orvex_gnss_raw_server *s, orvex_gnss_raw_quality *out) {
  if (!s || !out || !s->running) return -ENODEV;
  const orvex_gnss_reception &r = s->reception;
  const uint64_t now = now_monotonic_ms();
  std::memset(out, 0, sizeof *out);
  out->raw_bytes = r.raw_bytes.load();
  out->valid_sentences = r.valid_sentences.load();
  out->rejected_sentences = r.rejected_sentences.load();
  out->raw_seen = out->raw_bytes > 0;
  out->sentence_seen = out->valid_sentences > 0;
  out->raw_age_ms = age_of(now, r.raw_ms.load(), out->raw_seen);
  out->sentence_age_ms = age_of(now, r.sentence_ms.load(), out->sentence_seen);
  // Data counts as fresh up to and including 2000 ms.
  out->raw_fresh = out->raw_seen && out->raw_age_ms <= 2000;
  out->sentence_fresh = out->sentence_seen && out->sentence_age_ms <= 2000;
  out->status_parsed = r.status_parsed.load();
  out->fix = r.fix.load();
  out->dop_valid = r.dop_valid.load();
  out->position_valid = r.position_valid.load();
  out->fix_quality = static_cast<uint8_t>(r.fix_quality.load());
  out->fix_mode = static_cast<uint8_t>(r.fix_mode.load());
  out->satellites = static_cast<uint16_t>(r.satellites.load());
  out->pdop = r.pdop.load();
  out->hdop = r.hdop.load();
  out->vdop = r.vdop.load();
  out->latitude_e7 = r.latitude_e7.load();
  out->longitude_e7 = r.longitude_e7.load();
  out->altitude_mm = r.altitude_mm.load();
  out->geoid_mm = r.geoid_mm.load();
  out->utc_ms = r.utc_ms.load();
  out->status_age_ms = age_of(now, r.status_ms.load(), true);
  const uint64_t updates = r.status_updates.load();
  out->status_updates = updates > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(updates);
  return 0;
}

void orvex_gnss_raw_server_tap(orvex_gnss_raw_server *s, uint8_t source, const void *bytes,
                               size_t length, uint32_t flags, uint64_t context) {
  if (!s || !s->mutex_ready || source > ORVEX_GNSS_RAW_MODULE) return;
  // A marker entry carries flags and context but no bytes.
  if (length > 0 && (source == ORVEX_GNSS_RAW_MARKER || !bytes)) return;
  if (length == 0 && flags == 0 && context == 0) return;
  pthread_mutex_lock(&s->mutex);
  if (s->raw)
    raw_append(s, source, static_cast<const uint8_t *>(bytes), length, flags, context,
               now_monotonic_ms());
  pthread_mutex_unlock(&s->mutex);
}

// Gives the rover queue to one session at a time. Enabling again from the owner succeeds and
// starts over with an empty queue and zeroed counters; another session gets -EBUSY.
int orvex_gnss_raw_server_usb_set_enabled(orvex_gnss_raw_server *s, int session, bool enable) {
  if (!s || !s->running || session < 0 || !s->mutex_ready) return -ENODEV;
  int rc = 0;
  pthread_mutex_lock(&s->mutex);
  if (enable) {
    if (!s->rover_enabled || s->rover_owner == session) {
      s->rover_enabled = 1;
      s->rover_owner = session;
      s->rover_read = 0;
      s->rover_queued = 0;
      s->rover_dropped = 0;
      s->rover_reads = 0;
      s->rtcm_position = s->rtcm_expected = 0;
    } else {
      rc = -EBUSY;
    }
  } else {
    // Disabling a queue nobody holds succeeds, while a session that is not the owner gets -EPERM.
    if (!s->rover_enabled || s->rover_owner == session) {
      s->rover_enabled = 0;
      s->rover_owner = -1;
      s->rover_read = 0;
      s->rover_queued = 0;
      s->rtcm_position = s->rtcm_expected = 0;
    } else {
      rc = -EPERM;
    }
  }
  pthread_mutex_unlock(&s->mutex);
  return rc;
}

int orvex_gnss_raw_server_usb_get_status(orvex_gnss_raw_server *s, int session, uint8_t *enabled,
                                         uint64_t *queued, uint64_t *dropped) {
  if (!s || !enabled || !queued || !dropped || !s->running || session < 0 || !s->mutex_ready)
    return -EINVAL;
  pthread_mutex_lock(&s->mutex);
  // A session that does not own the queue gets success with zeros, so it learns nothing about the
  // owner's data.
  const bool mine = s->rover_enabled && s->rover_owner == session;
  *enabled = mine ? 1 : 0;
  *queued = mine ? s->rover_queued : 0;
  *dropped = mine ? s->rover_dropped : 0;
  pthread_mutex_unlock(&s->mutex);
  return 0;
}

int orvex_gnss_raw_server_usb_read(orvex_gnss_raw_server *s, int session, uint8_t *buffer,
                                   size_t capacity, size_t *out_length, uint32_t *out_reads,
                                   uint64_t *out_dropped) {
  if (!s || !buffer || !capacity || !out_length || !out_reads || !out_dropped || !s->running ||
      session < 0 || !s->mutex_ready)
    return -EINVAL;
  int rc = 0;
  pthread_mutex_lock(&s->mutex);
  if (!s->rover_enabled || s->rover_owner != session || !s->rover_ring) {
    rc = -EACCES;
  } else if (s->rover_queued == 0) {
    rc = -EAGAIN;
  } else {
    // Returns what is there up to `capacity`, so a small buffer can split an RTCM3 frame across
    // reads; the remainder stays queued in order.
    const size_t n = s->rover_queued < capacity ? static_cast<size_t>(s->rover_queued) : capacity;
    // The data may wrap around the end of the ring. With 10 bytes left before the end and n = 30,
    // 10 are copied from there and 20 from the start.
    const size_t first =
        ORVEX_GNSS_ROVER_QUEUE - s->rover_read < n ? ORVEX_GNSS_ROVER_QUEUE - s->rover_read : n;
    std::memcpy(buffer, s->rover_ring + s->rover_read, first);
    if (n > first) std::memcpy(buffer + first, s->rover_ring, n - first);
    s->rover_read = (s->rover_read + n) % ORVEX_GNSS_ROVER_QUEUE;
    s->rover_queued -= n;
    *out_length = n;
    *out_reads = ++s->rover_reads;
    *out_dropped = s->rover_dropped;
  }
  pthread_mutex_unlock(&s->mutex);
  return rc;
}
