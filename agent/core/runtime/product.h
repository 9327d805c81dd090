// Product detection and the product-state file.
//
// One agent serves three camera products: V6N2 (1: four RAW8 cameras), R7I
// (2: four RAW12 cameras) and T3X9 (3: cameras 0 and 3 RAW8, 1 and 2 RAW12).
// The product is decided from the camera profiles that the Sensor Board
// reports, the product it claims in its heartbeat and an optional configured
// product word; the decision is published as one line in the product-state
// file that the web server reads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct agent_runtime;
struct sensor_board_camera_profile;

inline constexpr int ORVEX_PRODUCT_NONE = 0;
inline constexpr int ORVEX_PRODUCT_V6N2 = 1;
inline constexpr int ORVEX_PRODUCT_R7I = 2;
inline constexpr int ORVEX_PRODUCT_T3X9 = 3;
inline constexpr int ORVEX_PRODUCT_UNKNOWN = -1;  // configured word missing or invalid

// The normalised camera profile the product rule works on.
struct product_camera_profile {
  uint32_t kind;  // 1 RAW8, 2 RAW12, 0 absent
  uint32_t width;
  uint32_t height;
  uint32_t source_bits;
  uint32_t stored_bits;
  uint32_t bayer;
  uint32_t timing;
  uint32_t flags;
  uint32_t frame_bytes;
};

// The product rule over cameras 0..3 → 0..3.
int orvex_product_detect(const product_camera_profile profiles[4]);

// True when camera `camera`'s profile, on its own, fits candidate product
// 1..3 (the rule over four copies of it with flags forced to 0x13).
bool orvex_product_camera_expected(int candidate, unsigned camera,
                                   const product_camera_profile &profile);

// A valid RAW8 camera of the V6N2 geometry (rule step 2).
bool orvex_product_raw8_valid(const product_camera_profile &profile);

// Reads the product word file: 0 "auto", 1..3 the product, -1 for anything
// else (missing, unreadable, not a regular file, empty, 31 bytes or more, a
// zero byte, an unknown word).
int orvex_product_read_config(const char *path);

// The agent process's start time in clock ticks since boot (field 22 of
// /proc/<pid>/stat); 0 when unreadable, for pid <= 1 or a dead/zombie process.
unsigned long long orvex_product_start_ticks(long pid);

// Formats the product-state line; returns its length or -1 when it does not fit.
int orvex_product_format_line(char *buf, size_t size, long pid, unsigned long long start_ticks,
                              int kind, unsigned long long monotonic_ms);

// Atomically replaces the product-state file at `path` with the line for
// `kind`. 0, or -1 (the previous file stays).
int orvex_product_publish(const char *path, int kind);

// Runtime side (the runtime and Sensor Board link must exist).
int runtime_confirm_product(agent_runtime *rt);
int runtime_require_cached_product(agent_runtime *rt);
int runtime_reconfirm_product_after_restart(agent_runtime *rt);
int runtime_product_claim(agent_runtime *rt);
// The periodic republication (at least every second while tracking): the
// confirmed kind while the cached profiles are consistent, else 0. A failed
// write blocks the product. 0, or -EIO after a failed write.
int runtime_product_republish(agent_runtime *rt);

// Normalises a Sensor Board profile record for the product rule.
product_camera_profile product_profile_from_sensor(const sensor_board_camera_profile &p);
