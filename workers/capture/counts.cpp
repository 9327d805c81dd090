/*
 * Tallies what a capture run receives and turns the tallies into text. An IMU sample or camera
 * frame set is checked against the last accepted one, which the struct remembers, so items must
 * come in delivery order. A clock that stands still or runs backwards throws, while a jump in the
 * IDs is just counted as a gap and the run goes on. json() prints the counters as object members,
 * using the small formatting helpers that the recorder shares.
 */
#include "counts.hpp"

#include <sys/statvfs.h>

#include <cstdio>
#include <stdexcept>

namespace orvex_web {
std::string jsonQuote(const std::string &text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up (UTF-8 text) would compare as negative and be taken
    // for control characters without this cast.
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (byte < 0x20) {
      out += "\\u00";
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}
}  // namespace orvex_web

namespace orvex::capture_worker {

std::string quote(const std::string &text) { return orvex_web::jsonQuote(text); }

std::string stamp(uint64_t us) {
  char buf[48];
  // The remainder is padded to six digits: 5000042 splits into 5 and 42 and prints as 5.000042.
  // Integer arithmetic avoids the rounding a double would bring.
  std::snprintf(buf, sizeof buf, "%llu.%06llu", static_cast<unsigned long long>(us / 1000000),
                static_cast<unsigned long long>(us % 1000000));
  return buf;
}

std::string formatG6(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

uint64_t freeBytes(const std::string &path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) throw std::runtime_error("cannot check recording disk space");
  // f_bavail counts in units of f_frsize; both are widened first so that the product is computed
  // in 64 bits.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

void Counts::sample(const roziraz::ImuSample &s) {
  const unsigned sensor = s.sensor_id;
  // The ID indexes the two-element arrays below, so it is checked before use.
  if (sensor > 1) throw std::runtime_error("invalid IMU sensor ID");
  uint64_t &count = sensor == 0 ? imu0 : imu1;
  // A zero count means there is no earlier sample to compare with. After that an equal timestamp
  // is refused as well as an earlier one.
  if (count != 0 && last_imu_us[sensor] >= s.timestamp_us) {
    throw std::runtime_error("IMU" + std::to_string(sensor) +
                             " timestamp discontinuity: previous=" + std::to_string(last_imu_us[sensor]) +
                             " us, next=" + std::to_string(s.timestamp_us) +
                             " us, sample_id=" + std::to_string(s.sample_id) + "; start a new dataset");
  }
  if (count != 0) {
    const uint32_t previous = last_imu_sample_id[sensor];
    uint32_t difference;
    // If both IDs fit in 16 bits, the step is taken modulo 65536: 65535 followed by 0 gives 1, no
    // gap. Otherwise it wraps at 32 bits.
    if (previous <= 65535 && s.sample_id <= 65535) {
      difference = (s.sample_id - previous) & 0xFFFFu;
    } else {
      difference = s.sample_id - previous;
    }
    // One event per jump, however many samples are missing; a repeated ID (difference 0) counts
    // too.
    if (difference != 1) ++imu_gap_events;
  }
  last_imu_sample_id[sensor] = s.sample_id;
  last_imu_us[sensor] = s.timestamp_us;
  ++count;
}

uint64_t Counts::camera(const roziraz::FrameSet &set) {
  if (!set.metadata_valid || set.trigger_time_ns == 0 || set.camera_count != 4) {
    throw std::runtime_error("camera metadata missing; refusing fabricated measurement timestamps");
  }
  // Cut to whole microseconds, so two triggers within the same microsecond are refused below as no
  // progress.
  const uint64_t t = set.trigger_time_ns / 1000;
  if (frame_sets != 0) {
    if (t <= last_camera_us) throw std::runtime_error("camera timestamp discontinuity; start a new dataset");
    if (set.frame_id != static_cast<uint32_t>(last_frame_id + 1)) ++frame_gap_events;
  }
  uint32_t mask = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const auto &image = set.images[i];
    if (!image.data || image.size == 0) continue;
    const std::string prefix = "Camera" + std::to_string(i) + " frame=" + std::to_string(set.frame_id);
    if (image.camera != i) {
      throw std::runtime_error(prefix + ": camera ID mismatch (received " + std::to_string(image.camera) + ")");
    }
    if (set.exposure_us[i] == 0) throw std::runtime_error(prefix + ": invalid exposure metadata");
    mask |= 1u << i;
  }
  // A second pass, after all four images were checked, so that a throw halfway leaves the
  // per-camera counts alone.
  for (unsigned i = 0; i < 4; ++i) {
    if (mask & (1u << i)) ++camera_received[i];
  }
  camera_mask = mask;
  // 15 is all four bits; images from cameras 0, 1 and 3 alone give 1 + 2 + 8 = 11, a partial set.
  if (mask != 15) ++partial_camera_frames;
  ++frame_sets;
  last_camera_us = t;
  last_frame_id = set.frame_id;
  return t;
}

std::string Counts::json() const {
  std::string o;
  auto num = [&o](const char *key, uint64_t value) {
    o += '"';
    o += key;
    o += "\":";
    o += std::to_string(value);
    o += ',';
  };
  num("camera_fps", camera_fps);
  num("frame_sets", frame_sets);
  num("imu0", imu0);
  num("imu1", imu1);
  num("events", events);
  num("lidar_batches", lidar_batches);
  num("lidar_points", lidar_points);
  num("frame_gap_events", frame_gap_events);
  num("imu_gap_events", imu_gap_events);
  num("raw_drops", raw_drops);
  o += "\"queue_policy\":\"drop_oldest_queued\",";
  num("dropped_frames_total", camera_dropped[0] + camera_dropped[1] + camera_dropped[2] + camera_dropped[3]);
  num("camera_queue_dropped_frame_sets", camera_queue_dropped_frame_sets);
  num("camera0_dropped", camera_dropped[0]);
  num("camera1_dropped", camera_dropped[1]);
  num("camera2_dropped", camera_dropped[2]);
  num("camera3_dropped", camera_dropped[3]);
  o += "\"warning\":" + quote(warning) + ',';
  num("partial_camera_frames", partial_camera_frames);
  num("camera_mask", camera_mask);
  o += std::string("\"startup_ready\":") + (startup_ready ? "true" : "false") + ',';
  num("startup_ready_mask", startup_ready_mask);
  num("recording_start_us", recording_start_us);
  o += "\"startup_elapsed_s\":" + formatG6(static_cast<double>(startup_elapsed_us) / 1000000.0) + ',';
  num("startup_imu0", startup_imu0);
  num("startup_imu1", startup_imu1);
  num("startup_camera_frames", startup_camera_frames);
  num("startup_events", startup_events);
  num("startup_imu0_backwards", startup_imu0_backwards);
  num("startup_imu1_backwards", startup_imu1_backwards);
  num("startup_imu0_resets", startup_imu0_resets);
  num("startup_imu1_resets", startup_imu1_resets);
  num("rejected_imu_samples", rejected_imu_samples);
  // Each member above ends in a comma; the last one goes so that the caller can close the object
  // directly.
  o.pop_back();
  return o;
}

}  // namespace orvex::capture_worker
