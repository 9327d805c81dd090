// The native dataset: admission, directory and files, the status object and
// its publication as dataset.info.
#include "recording/recording.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <system_error>

#include "recording/storage_space.hpp"
#include "server/helpers.hpp"

namespace orvexk7m {

namespace {

using nlohmann::json;
using orvex_web::web::HttpError;

// O_EXCL makes an existing name an error instead of overwriting it, so each dataset file can be
// created only once.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

int openDirectoryAt(int at, const char *path) {
  return orvex_web::web::checkedFd(::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The name has a resolution of one second, so the constructor adds a random suffix to tell apart
// datasets started together.
std::string utcName() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

// Keeps each value on one line of dataset.info. The backslash is escaped too, so a real line break
// and a literal "\n" in the text stay distinguishable.
std::string escape(const std::string &value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

json perCamera(const uint64_t (&v)[4]) { return json::array({v[0], v[1], v[2], v[3]}); }
json perCamera(const uint32_t (&v)[4]) { return json::array({v[0], v[1], v[2], v[3]}); }

}  // namespace

Recording::Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

bool Recording::rawCameraOf(unsigned camera) const { return rawCamera(kind_, camera); }

// The move assignment swaps descriptors, so whatever `out` held before is closed by the temporary.
void Recording::createFile(Fd &out, const std::string &name, bool direct) {
  out = Fd(orvex_web::web::checkedFd(::openat(dir_.fd, name.c_str(), kCreateFlags | (direct ? O_DIRECT : 0), 0600)));
}

// Checks the whole configuration before touching storage, so a rejected request leaves no
// directory behind. After that the order matters: directory, first dataset.info, streams and
// indexes, sub-recorders, and last the writer thread.
Recording::Recording(const std::filesystem::path &root, uint64_t reserveBytes, uint64_t sizeLimitBytes,
                     unsigned periodMs, int productKind, bool recordImu, bool recordAuxiliary, int lidarModel,
                     const std::string &controlSocketPath, bool strictDelivery, bool encodedOnly,
                     unsigned sourceMilliFps, const SubRecorderFactories &factories)
    : reserve_(reserveBytes),
      sizeLimit_(sizeLimitBytes),
      period_(periodMs),
      kind_(productKind),
      recordImu_(recordImu),
      strict_(strictDelivery),
      encodedOnly_(encodedOnly),
      source_(sourceMilliFps == kSourceMilliFps) {
  // 500 / 1000 would give a stride of 0, and snapshotLocked() divides by the stride, so that
  // period is set to 1. Periods of 1000, 2000 and 4000 give 1, 2 and 4.
  stride_ = (periodMs == 500 || sourceMilliFps != 0) ? 1 : periodMs / 1000;
  // A nonzero source rate must be exactly 1500 and needs period 0, strict delivery and
  // encoded-only mode together.
  if (sourceMilliFps != 0 && !(source_ && periodMs == 0 && strictDelivery && encodedOnly))
    throw HttpError("Unsupported source recording cadence", 400);
  // Strict delivery exists only for kind 2, at 500 ms or, with the source cadence, at period 0.
  const bool periodOk = strictDelivery ? (productKind == 2 && periodMs == (source_ ? 0u : 500u))
                                       : (periodMs == 1000 || periodMs == 2000 || periodMs == 4000);
  if (!periodOk) throw HttpError("Unsupported recording period", 400);
  if (encodedOnly && !strictDelivery) throw HttpError("Encoded-only writer requires new strictR7I delivery", 400);
  // Kind 3 is limited to 1000 ms, which the check above allows only without strict delivery.
  if (!(productKind == 2 || (productKind == 3 && periodMs == 1000)))
    throw HttpError("Unsupported product recording cadence", 400);
  if (reserveBytes < kMinReserve) throw HttpError("Storage reserve too small", 400);
  if (source_ && reserveBytes < kSourceReserve) throw HttpError("1.5FPS recording requires 8GiB reserve", 400);

  std::filesystem::create_directories(root);
  Fd rootFd(openDirectoryAt(AT_FDCWD, root.c_str()));
  uint64_t free = 0;
  if (!storageFreeBytes(rootFd.fd, free) || free <= reserveBytes + kCreateMargin)
    throw HttpError("Insufficient recording space", 507);
  id_ = "capture-" + utcName() + "-" + orvex_web::web::randomHex(6);
  if (::mkdirat(rootFd.fd, id_.c_str(), 0700) != 0) throw HttpError("Cannot create unique dataset", 503);
  dir_ = Fd(openDirectoryAt(rootFd.fd, id_.c_str()));
  path_ = root / id_;

  // Written before any stream is created, so the directory describes itself with state "recording"
  // until the final version replaces it.
  publishInfo(false);
  for (unsigned c = 0; c < 4; ++c) {
    const std::string base = "camera" + std::to_string(c);
    // In source mode the streams are opened with O_DIRECT because DirectChunks writes them; the
    // index files stay buffered.
    createFile(streams_[c], base + (rawCameraOf(c) ? ".ovg-stream" : ".mjpg-stream"), source_);
    createFile(indexes_[c], base + ".jsonl", false);
  }
  // Receives the raw descriptors while streams_ keeps ownership. direct_ is declared after
  // streams_, so it is destroyed before they close.
  if (source_)
    direct_ = std::make_unique<DirectChunks>(
        std::vector<int>{streams_[0].fd, streams_[1].fd, streams_[2].fd, streams_[3].fd}, reserveBytes, 1ull << 20,
        16);
  // If the constructor throws, ~Recording() does not run, so the handler below has to stop any
  // sub-recorder already started.
  try {
    if (recordImu) {
      if (factories.imu) {
        imu_ = factories.imu(path_, reserveBytes, 4096);
      } else {
        // Cleared so that the status reports a recording without IMU rather than one that was
        // asked for but never made.
        recordImu_ = false;
        std::fprintf(stderr, "orvex-web-server: %s: IMU recording is not available in this build; recording without IMU\n",
                     id_.c_str());
      }
    }
    if (recordAuxiliary && lidarModel != 0) {
      if (factories.lidar)
        lidar_ = factories.lidar(path_, reserveBytes, lidarModel);
      else
        std::fprintf(stderr, "orvex-web-server: %s: LiDAR recording is not available in this build\n", id_.c_str());
    }
    if (recordAuxiliary) {
      if (factories.gnss) {
        struct timespec ts {};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Monotonic microseconds, the same clock and unit that stampWindowEnd() expects for the
        // end of the window.
        const uint64_t startUs = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
        gnss_ = factories.gnss(path_, controlSocketPath, startUs);
      } else {
        std::fprintf(stderr, "orvex-web-server: %s: GNSS recording is not available in this build\n", id_.c_str());
      }
    }
    // Started last and inside the try block, so a failure to create the thread also stops the
    // sub-recorders.
    writer_ = std::thread([this] { run(); });
  } catch (...) {
    // An exception from finish() is swallowed here so that the original error is the one rethrown.
    if (gnss_) {
      try {
        gnss_->finish();
      } catch (...) {
      }
    }
    for (auto *sub : {lidar_.get(), imu_.get()}) {
      if (!sub) continue;
      // join() needs the stop request first, or it could wait for a thread that was never told to
      // end; the empty text adds no error.
      sub->requestStop("");
      sub->join();
    }
    throw;
  }
}

// The caller must hold mutex_. Later blocks deliberately overwrite keys set earlier, so the source
// mode, kind 3 and sub-recorder sections must stay after the general ones.
json Recording::snapshotLocked() const {
  static const char *const kModels[] = {"unknown", "V6N2", "R7I", "T3X9"};
  const bool finished = finished_;
  const bool ok = error_.empty();
  uint64_t totalDropped = 0;
  for (const auto d : dropped_) totalDropped += d;
  json sampledOut = json::array();
  // The first frame of each stride is kept. With 5 received and a stride of 2, (5 - 1) / 2 + 1 = 3
  // are kept and 2 are sampled out; zero is handled apart because r - 1 would wrap.
  for (const auto r : received_) sampledOut.push_back(r == 0 ? 0 : r - ((r - 1) / stride_ + 1));
  json s;
  s["id"] = id_;
  // An error shows as "failed" only once finished_ is set; until then it reads "finalizing", the
  // same as a requested stop.
  s["state"] = finished ? (!ok ? "failed" : totalDropped ? "completed_with_drops" : "completed")
                        : (stop_ || !ok ? "finalizing" : "recording");
  s["frames"] = perCamera(frames_);
  s["bytes"] = bytes_;
  s["error"] = error_;
  s["device_model"] = kModels[(kind_ >= 1 && kind_ <= 3) ? kind_ : 0];
  s["sampling"] = source_ ? "source_cadence" : "frame_stride";
  s["frame_stride"] = stride_;
  if (!source_) s["period_ms"] = period_;
  s["source_fps_per_camera"] = strict_ ? 2 : 1;
  // Period 0 belongs to source mode, where this placeholder of 0 is replaced by 1.5 below.
  s["fps_per_camera"] = period_ ? 1000.0 / period_ : 0.0;
  s["sampled_out"] = sampledOut;
  s["drop_accounting"] = 1;
  s["received"] = perCamera(received_);
  s["dropped"] = perCamera(dropped_);
  s["dropped_tail"] = perCamera(pendingDrops_);
  s["dropped_frames_total"] = totalDropped;
  s["first_received_frame"] = perCamera(firstReceived_);
  s["last_received_frame"] = perCamera(lastReceived_);
  s["has_drops"] = totalDropped != 0;
  s["frames_complete"] = totalDropped == 0 && ok;
  s["queue_policy"] = strict_ ? "fail_closed_no_eviction" : kind_ == 2 ? "drop_oldest_queued" : "drop_incoming";
  s["warning"] = totalDropped ? "Recording disk queue full; whole frames dropped (see per-camera counts and indexes)"
                              : "";
  s["queued_frames"] = queue_.size();
  s["queued_bytes"] = queuedBytes_;
  // The completeness and checked flags depend on this, so they stay false while recording and
  // after any error. Dropped frames do not clear it; they show in has_drops and frames_complete.
  const bool good = finished && ok;
  s["complete"] = good;
  s["codec"] = kind_ == 3 ? "per-camera-jpeg-and-raw12-rice" : "raw12-rice-lossless";
  s["decoded_crc_checked"] = kind_ == 2 && !encodedOnly_ && good;
  s["raw12_decoded_crc_checked"] = !encodedOnly_ && good;
  s["encoded_bytes_checked"] = good;
  s["verification"] = encodedOnly_ ? "encoded-only" : "full-pixel-crc";
  s["timing"] = kind_ == 3 ? "independent-camera-timestamps-not-a-synchronized-set"
                           : "per-image-discriminator-device-clock";
  if (source_) {
    s["source_fps_per_camera"] = 1.5;
    s["fps_per_camera"] = 1.5;
    s["source_milli_fps"] = 1500;
    s["source_clock_hz"] = 25000000;
    // 25000000 / 16666667 is about 1.5, matching the frame rate given above.
    s["source_period_cycles"] = 16666667;
    s["writer"] = "direct-chunks-1MiB-depth16";
    s["direct_inflight"] = directCounters_.inflight;
    s["direct_high_watermark"] = directCounters_.highWatermark;
    s["direct_submitted_bytes"] = directCounters_.submittedBytes;
    s["direct_completed_bytes"] = directCounters_.completedBytes;
    s["imu_window"] = "sink-created-through-four-lane-close-continuous-superset";
  }
  if (kind_ == 3) {
    s["jpeg_payload_crc_checked"] = good;
    // The numbers become arrays with one entry per camera, which infoText() writes out as camera0_
    // to camera3_ lines.
    s["source_fps_per_camera"] = json::array({20, 1, 1, 20});
    s["fps_per_camera"] = json::array({20, 1, 1, 20});
  }
  const bool auxiliary = lidar_ || gnss_;
  s["recording_scope"] = !recordImu_ ? "camera-only" : auxiliary ? "full-sensors" : "camera-imu";
  s["imu_recorded"] = recordImu_;
  s["lidar_recorded"] = lidar_ != nullptr;
  s["gnss_recorded"] = gnss_ != nullptr;
  uint64_t auxiliaryBytes = 0;
  if (imu_) {
    // status() takes the sub-recorder's mutex while the recording's is held, so a sub-recorder
    // must not call back into the recording under its own lock. The named copy also keeps the
    // object alive while items() walks it.
    const json imu = imu_->status();
    for (const auto &[k, v] : imu.items()) s[k] = v;
    auxiliaryBytes += imu.value("imu_bytes", uint64_t{0});
  }
  if (lidar_) {
    const json lidar = lidar_->status();
    for (const auto &[k, v] : lidar.items()) s[k] = v;
    auxiliaryBytes += lidar.value("lidar_bytes", uint64_t{0});
  }
  if (gnss_) {
    const auto g = gnss_->counters();
    const uint64_t gaps = g.observationGaps + g.rawGaps, errors = g.observationQueryErrors + g.rawQueryErrors;
    s["gnss_observations"] = g.observations;
    s["gnss_raw_records"] = g.rawRecords;
    s["gnss_gap_events"] = gaps;
    s["gnss_query_errors"] = errors;
    // Any gap or query error makes the data "partial", even when no record arrived; "no-data"
    // means nothing arrived and nothing went wrong.
    s["gnss_data_status"] = (gaps || errors) ? "partial" : (g.observations || g.rawRecords) ? "available" : "no-data";
    s["gnss_control_policy"] = "read-only-existing-streams-no-auto-rtk-start";
    auxiliaryBytes += g.bytes;
  }
  s["auxiliary_bytes"] = auxiliaryBytes;
  s["total_bytes"] = auxiliaryBytes + bytes_;
  // The key is left out while the digest is empty, so readers must treat it as optional.
  if (!auxiliaryDigest_.empty()) s["auxiliary_sha256"] = auxiliaryDigest_;
  return s;
}

json Recording::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshotLocked();
}

// Turns a status snapshot into key=value lines without reading guarded state, so it runs without
// the mutex. It works on a copy and leaves the caller's status unchanged.
std::string Recording::infoText(const json &status, bool final) const {
  json s = status;
  s["model"] = "Orvex-" + s.value("device_model", std::string("unknown"));
  s["schema"] = 1;
  s["width"] = 5120;
  s["height"] = 3072;
  s["source_bits"] = 12;
  s["camera_count"] = 4;
  // The final text is composed as if the recording had finished, since the snapshot may still say
  // "finalizing". The outcome comes from the error and drop flags alone.
  if (final) {
    const bool ok = s.value("error", std::string()).empty();
    s["state"] = !ok ? "failed" : s.value("has_drops", false) ? "completed_with_drops" : "completed";
    s["complete"] = ok;
    s["decoded_crc_checked"] = ok && !encodedOnly_ && kind_ == 2;
    s["raw12_decoded_crc_checked"] = ok && !encodedOnly_;
    s["encoded_bytes_checked"] = ok;
    if (kind_ == 3) s["jpeg_payload_crc_checked"] = ok;
  }
  // Replaces the single width, height and bit depth set above with one value per camera.
  if (kind_ == 3) {
    s["profile"] = json::array({1, 2, 2, 1});
    s["width"] = json::array({1280, 5120, 5120, 1280});
    s["height"] = json::array({1024, 3072, 3072, 1024});
    s["source_bits"] = json::array({8, 12, 12, 8});
    s["decoded_crc_checked"] = false;
  }
  std::string text = kind_ == 3 ? "format=orvex-mixed-dataset-v1\n" : "format=orvex-raw12-dataset-v1\n";
  for (const auto &[name, value] : s.items()) {  // object members in ascending order
    if (value.is_array()) {
      // The "frames" array is written under another name, for example camera0_images=12.
      const std::string member = name == "frames" ? "images" : name;
      for (size_t i = 0; i < 4 && i < value.size(); ++i)
        text += "camera" + std::to_string(i) + "_" + member + "=" + value[i].dump() + "\n";
    } else if (value.is_string()) {
      text += name + "=" + escape(value.get<std::string>()) + "\n";
    } else if (value.is_boolean()) {
      text += name + "=" + (value.get<bool>() ? "1" : "0") + "\n";
    } else if (name == "fps_per_camera") {
      // Written as fixed text because dump() would print 2.0 and 1.0 where the file has 2 and 1.
      // Kind 3 does not get here, as its value is an array.
      text += "fps_per_camera=";
      text += source_ ? "1.5" : period_ == 500 ? "2" : period_ == 1000 ? "1" : period_ == 2000 ? "0.5" : "0.25";
      text += "\n";
    } else {
      text += name + "=" + value.dump() + "\n";
    }
  }
  return text;
}

// Must be called without mutex_ held, since it locks it for the snapshot. The lock is released
// before any file is touched, so slow storage does not block delivery.
void Recording::publishInfo(bool final) {
  json status;
  {
    std::lock_guard lock(mutex_);
    status = snapshotLocked();
  }
  const std::string text = infoText(status, final);
  // The final text goes to a separate name because dataset.info already exists and is created
  // exclusively.
  const char *name = final ? "dataset.info.final" : "dataset.info";
  Fd file(orvex_web::web::checkedFd(::openat(dir_.fd, name, kCreateFlags, 0600)));
  orvex_web::web::writeAll(file.fd, text);
  // Flushed before the rename, so dataset.info cannot come to name a file whose content has not
  // reached storage.
  if (::fsync(file.fd) != 0) throw HttpError("Dataset metadata flush failed", 503);
  // The rename replaces the first version in one step, so a reader sees either the old or the new
  // text in full.
  if (final && ::renameat(dir_.fd, "dataset.info.final", dir_.fd, "dataset.info") != 0)
    throw HttpError("Metadata publish failed", 503);
  // Makes the new or renamed directory entry itself durable; syncing the file alone does not cover
  // it.
  if (::fsync(dir_.fd) != 0) throw HttpError("Dataset directory flush failed", 503);
}

}  // namespace orvexk7m
