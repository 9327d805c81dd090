// The RAW8 cameras' black level per Bayer channel, from the sensor's ISP
// tuning (IQ) file: its pre-TNR black-level table over 13 ISO points, read
// with RapidJSON, and resolved for a camera's analog gain by interpolation.
//
// A missing or unusable IQ file is never fatal: the table then holds its
// defaults (level 13 at every ISO point) and the reason is written as one
// short text into the caller's buffer. Nothing here logs or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t ORVEX_BLACK_LEVEL_POINTS = 13;
// The largest IQ file read (bytes).
constexpr size_t ORVEX_BLACK_LEVEL_MAX_FILE = 8u * 1024u * 1024u;
// The level used when nothing better is known (8-bit sample scale).
constexpr uint32_t ORVEX_BLACK_LEVEL_DEFAULT = 13;

struct orvex_black_level_table {
  double iso[ORVEX_BLACK_LEVEL_POINTS];       // positive, strictly increasing
  double level[ORVEX_BLACK_LEVEL_POINTS][4];  // R, Gr, Gb, B on the 8-bit scale
};

// Reads `path` (at most 8 MiB) and parses it. The table is set to its
// defaults first and keeps them on failure. True when read from the file.
bool orvex_black_level_load(orvex_black_level_table *table, const char *path, char *error,
                            size_t error_size);
// Parses one IQ document of `length` bytes (a UTF-8 byte-order mark may lead).
bool orvex_black_level_parse(orvex_black_level_table *table, const char *json, size_t length,
                             char *error, size_t error_size);
// The four levels {R, Gr, Gb, B} (0..254) for an analog gain in 1/1024 (0 is
// gain 1.0, that is ISO 50). An override of 0..254 gives that level for all
// channels; any other value means none. No table gives 13.
void orvex_black_level_resolve(const orvex_black_level_table *table, uint32_t analog_gain_x1024,
                               int32_t override_level, uint32_t out[4]);
