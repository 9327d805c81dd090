// The GNSS window bodies that hosts read through GNSS_OBSERVER_GET (68,
// answered as GNSS_OBSERVER_DATA 187) and through the control socket's
// "GNSS OBSERVATIONS" / "GNSS RAW" requests: a cursor-continued slice of the
// raw GNSS server's observation ring (256 sentences) or raw ring (4096 byte
// pieces), at most 32768 bytes, header included.
//
// The builders are templates over the ring entry so that they read the
// server's rings in place (call them with the server's mutex held). An
// observation entry needs `monotonic_ms`, `length` and `text`; a raw entry
// `monotonic_ms`, `context`, `flags`, `source`, `length` and `bytes`. Entry of
// sequence s lives at index (s - 1) mod capacity.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvex/common/le.hpp"

inline constexpr size_t GNSS_WINDOW_MAX = 32768;
inline constexpr size_t GNSS_OBS_HEADER = 32;
inline constexpr size_t GNSS_RAW_HEADER = 48;
inline constexpr uint64_t GNSS_OBS_CAPACITY = 256;
inline constexpr uint64_t GNSS_RAW_CAPACITY = 4096;

// Observation window into `out` (at least GNSS_WINDOW_MAX bytes); returns
// the body length.
template <class Entry>
size_t gnss_build_observation_window(const Entry *entries, uint64_t count, uint64_t identity,
                                     uint64_t cursor, uint64_t revision, uint64_t now_ms,
                                     uint8_t *out) {
  const uint64_t oldest = std::max(count, GNSS_OBS_CAPACITY) - (GNSS_OBS_CAPACITY - 1);
  uint64_t start = oldest - 1;
  bool restarted = false;
  if (revision != 0 && revision != identity) {
    restarted = true;
  } else if (cursor > count) {
    restarted = true;
  } else if (cursor == 0) {
    restarted = false;
  } else if (cursor + 1 < oldest) {
    restarted = true;
  } else {
    start = cursor;
  }
  size_t off = GNSS_OBS_HEADER;
  uint64_t last = start;
  // The caller reads the clock before it takes the ring's lock, so an entry
  // stored in between is newer than `now_ms`; the window's time is never
  // older than an entry it carries (hosts refuse such a window).
  uint64_t newest_ms = now_ms;
  for (uint64_t s = start + 1; s <= count; ++s) {
    const Entry &e = entries[(s - 1) % GNSS_OBS_CAPACITY];
    const size_t length = e.length;
    if (off + 24 + length > GNSS_WINDOW_MAX) break;
    uint8_t *r = out + off;
    orvex::le::store64(r, s);
    orvex::le::store64(r + 8, e.monotonic_ms);
    orvex::le::store16(r + 16, static_cast<uint16_t>(length));
    std::memset(r + 18, 0, 6);
    std::memcpy(r + 24, e.text, length);
    off += 24 + length;
    last = s;
    newest_ms = std::max<uint64_t>(newest_ms, e.monotonic_ms);
  }
  std::memset(out, 0, GNSS_OBS_HEADER);
  orvex::le::store16(out, 1);
  orvex::le::store16(out + 2, GNSS_OBS_HEADER);
  out[4] = restarted ? 1 : 0;
  orvex::le::store64(out + 8, last);
  orvex::le::store64(out + 16, newest_ms);
  orvex::le::store64(out + 24, identity);
  return off;
}

// Raw window into `out` (at least GNSS_WINDOW_MAX bytes); returns the body
// length. A null `entries` (no raw ring) gives an empty body.
template <class Entry>
size_t gnss_build_raw_window(const Entry *entries, uint64_t count, uint64_t identity,
                             uint64_t cursor, uint64_t revision, uint64_t now_ms, uint8_t *out) {
  if (entries == nullptr) return 0;
  const uint64_t oldest = std::max(count, GNSS_RAW_CAPACITY) - (GNSS_RAW_CAPACITY - 1);
  uint64_t start = oldest - 1;
  bool restarted = false;
  if (revision != 0 && revision == identity) {
    if (cursor > count || cursor + 1 < oldest) {
      restarted = true;
    } else {
      start = cursor;
    }
  } else if (revision != 0) {
    restarted = true;
  } else {
    // Revision 0 always reads from the oldest entry.
    restarted = cursor > count || (identity == 0 && cursor + 1 < oldest);
  }
  size_t off = GNSS_RAW_HEADER;
  uint64_t last = start;
  uint64_t newest_ms = now_ms;  // as in the observation window
  for (uint64_t s = start + 1; s <= count; ++s) {
    const Entry &e = entries[(s - 1) % GNSS_RAW_CAPACITY];
    const size_t length = e.length;
    if (off + 32 + length > GNSS_WINDOW_MAX) break;
    uint8_t *r = out + off;
    orvex::le::store64(r, s);
    orvex::le::store64(r + 8, e.monotonic_ms);
    orvex::le::store64(r + 16, e.context);
    orvex::le::store32(r + 24, e.flags);
    r[28] = e.source;
    r[29] = 0;
    orvex::le::store16(r + 30, static_cast<uint16_t>(length));
    std::memcpy(r + 32, e.bytes, length);
    off += 32 + length;
    last = s;
    newest_ms = std::max<uint64_t>(newest_ms, e.monotonic_ms);
  }
  std::memset(out, 0, GNSS_RAW_HEADER);
  orvex::le::store16(out, 2);
  orvex::le::store16(out + 2, GNSS_RAW_HEADER);
  out[4] = static_cast<uint8_t>((restarted ? 1 : 0) | (last < count ? 2 : 0));
  orvex::le::store64(out + 8, last);
  orvex::le::store64(out + 16, newest_ms);
  orvex::le::store64(out + 24, identity);
  orvex::le::store64(out + 32, oldest);
  orvex::le::store64(out + 40, count);
  return off;
}
