// The worker's self-checks: its dataset writer, its recording queue and its
// recording session driven with synthetic data in a scratch directory.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "async_recorder.hpp"
#include "capture_control/startup_gate.hpp"
#include "capture_run.hpp"
#include "orvex/records/lidar_points.hpp"
#include "recorder.hpp"
#include "recording_session.hpp"
#include "common/web_manifest.hpp"

namespace orvex::capture_worker {

namespace fs = std::filesystem;

namespace {

// An empty string in images leaves that camera without data or size while camera_count stays 4,
// which is how a fixture expresses a set with a missing image.
roziraz::FrameSet syntheticSet(uint32_t id, uint64_t time_ns, const std::array<std::string, 4> &images) {
  roziraz::FrameSet set;
  set.frame_id = id;
  set.metadata_valid = true;
  set.camera_count = 4;
  set.trigger_time_ns = time_ns;
  for (unsigned c = 0; c < 4; ++c) {
    set.exposure_us[c] = 1000;
    auto &image = set.images[c];
    image.camera = static_cast<uint8_t>(c);
    if (images[c].empty()) continue;
    image.data.reset(static_cast<uint8_t *>(std::malloc(images[c].size())));
    if (!image.data) throw std::bad_alloc();
    std::memcpy(image.data.get(), images[c].data(), images[c].size());
    image.size = static_cast<uint32_t>(images[c].size());
  }
  return set;
}

// Each image is filled with the low byte of the frame id, so a reader of the data file can tell
// from one byte which frame set was stored there. A missing value of -1 matches no camera and
// leaves the set complete.
roziraz::FrameSet filledSet(uint32_t id, uint64_t time_ns, size_t bytes, int missing = -1) {
  std::array<std::string, 4> images;
  for (int c = 0; c < 4; ++c) {
    if (c != missing) images[c] = std::string(bytes, static_cast<char>(id));
  }
  return syntheticSet(id, time_ns, images);
}

roziraz::ImuSample syntheticImu(uint32_t id, uint64_t time_us, uint16_t flags = 0) {
  roziraz::ImuSample sample;
  sample.sample_id = id;
  sample.timestamp_us = time_us;
  sample.flags = flags;
  sample.accel_mg[2] = 1000;
  return sample;
}

Frame syntheticEvent(std::vector<uint8_t> payload) {
  Frame frame;
  frame.type = FrameType::HEARTBEAT;
  frame.payload = std::move(payload);
  return frame;
}

std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The added newlines force a match on a whole line: "camera0_images=3" is not found in
// "camera0_images=30". The last line of the text matches only if it ends with a newline.
bool hasLine(const std::string &text, const std::string &line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Holds the recorder's writer on its first frame set so that the queue fills in a known way, then
// checks which sets were dropped, what reached the files and what the manifest says. The mutex,
// condition variable and flags are declared before the recorder, so they outlive it while the hook
// refers to them.
void queueSelfTest(const fs::path &dir) {
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  bool released = false;
  bool first = true;
  auto hook = [&] {
    std::unique_lock lock(mutex);
    // Only the first call blocks; later calls return at once, so the remaining queue drains freely
    // after the release. The ten second limit turns a release that never comes into an error
    // instead of a hang.
    if (!first) return;
    first = false;
    started = true;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; })) {
      throw std::runtime_error("queue fixture timed out");
    }
  };
  AsyncRecorder recorder(dir, 1, false, false, "", 40000, hook);
  Counts counts;
  auto offer = [&](roziraz::FrameSet set) {
    counts.camera(set);
    recorder.camera(std::move(set), counts);
  };
  offer(filledSet(1, 100000000, 4096));
  {
    // Frame set 1 must have left the queue before more are offered. Otherwise it would be the
    // oldest queued set and could be dropped itself, which would change every number below.
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return started; })) {
      throw std::runtime_error("queue writer did not start");
    }
  }
  const auto imu = syntheticImu(1, 100000);
  counts.sample(imu);
  recorder.imu(imu, counts, 0, "recording");
  recorder.event(syntheticEvent({7, 8, 9}), 1, counts);
  // With 4096 bytes per image, set 2 lacks camera 2 and takes 12288 bytes, and sets 3 to 5 take
  // 16384 each. Sets 2 and 3 queued make 28672; set 4 would make 45056, above the limit of 40000,
  // so set 2 goes. Set 5 would then make 49152, so set 3 goes, leaving sets 4 and 5 with 32768.
  offer(filledSet(2, 200000000, 4096, 2));
  for (uint32_t n = 3; n <= 5; ++n) offer(filledSet(n, n * 100000000ull, 4096));
  // One image of this set is already larger than the whole limit, so the set has to be refused by
  // itself without pushing out sets 4 and 5.
  offer(filledSet(6, 600000000, 40001));
  // Sets 2, 3 and 6 are lost. Camera 2 had no image in set 2 and so counts two drops where the
  // others count three, which gives the 11 in the manifest. The writer is still held here, so the
  // figures cannot move while they are read.
  const auto dropped = recorder.dropped();
  if (dropped != std::array<uint64_t, 4>{3, 3, 2, 3} || recorder.droppedFrameSets() != 3) {
    throw std::runtime_error("wrong oldest/oversize drop accounting");
  }
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  recorder.requestStop(true, "", counts, false);
  recorder.join();
  if (!recorder.error().empty()) throw std::runtime_error(recorder.error());
  const std::string info = readFile(dir / "dataset.info");
  for (const char *line : {"dropped_frames_total=11", "camera0_images=3", "camera0_received=6", "camera2_received=5",
                           "imu0_samples=1"}) {
    if (!hasLine(info, line)) throw std::runtime_error("missing queue manifest field");
  }
  const std::string images = readFile(dir / "camera-data-0000.bin");
  // Three sets of four images survive. The first image of each set starts at 0, 16384 and 32768,
  // and its fill byte must name sets 1, 4 and 5: the one in flight and the two newest.
  if (images.size() != 3 * 4 * 4096 || images[0] != 1 || images[4 * 4096] != 4 || images[8 * 4096] != 5) {
    throw std::runtime_error("discarded newest or in-flight frame");
  }
  if (fs::file_size(dir / "events-data-0000.bin") != 3) throw std::runtime_error("event discarded with camera queue");
  const auto web = orvex_web::web::parseWebManifest(info);
  // The fallback values differ from the expected ones, so a key missing after parsing fails the
  // check just like a wrong value.
  if (web.value("queue_policy", "") != "drop_oldest_queued" || web.value("dropped_frames_total", 0) != 11) {
    throw std::runtime_error("drop manifest cannot reload");
  }
}

std::array<std::string, 4> jpegWords() { return {"JPEG", "JPEG", "JPEG", "JPEG"}; }

}  // namespace

// Runs the checks in sequence and reports most failures by a distinct return code from 2 to 8,
// others by an exception. dir must not exist yet, because the first recorder would refuse it in
// the way tested near the end; the later fixtures use subdirectories of it.
int selfTest(const std::string &dir_text) {
  const fs::path dir(dir_text);
  {
    Recorder recorder(dir, 1073741824, 1, false, false, "", nullptr);
    Counts counts;
    auto set = syntheticSet(1, 1000000000, jpegWords());
    counts.camera(set);
    recorder.camera(set);
    const auto imu = syntheticImu(1, 1000000);
    counts.sample(imu);
    recorder.imu(imu, 0, "recording");
    recorder.event(syntheticEvent({1, 2, 3}), 100, 0);
    recorder.syncAll();
    recorder.manifest(counts, true, "");
    recorder.finish(counts, true, "", false);
  }
  {
    // The chunk limit of 16 bytes is just filled by one set of four 4-byte images. Two events of
    // 12 bytes would need 24, so both the second set and the second event have to open file 0001,
    // with 16 and 12 bytes in it.
    Recorder recorder(dir / "chunked", 16, 1, false, false, "", nullptr);
    Counts counts;
    for (uint32_t n = 1; n <= 2; ++n) {
      auto set = syntheticSet(n, n * 1000000000ull, jpegWords());
      counts.camera(set);
      recorder.camera(set);
      recorder.event(syntheticEvent(std::vector<uint8_t>(12, 1)), n, 0);
    }
    recorder.finish(counts, false, "chunk rollover fixture", false);
    if (fs::file_size(dir / "chunked" / "camera-data-0001.bin") != 16 ||
        fs::file_size(dir / "chunked" / "events-data-0001.bin") != 12) {
      return 4;
    }
  }
  {
    AsyncRecorder recorder(dir / "async", 1, false, false, "", 134217728);
    Counts counts;
    auto set = syntheticSet(1, 1000000000, jpegWords());
    counts.camera(set);
    recorder.camera(std::move(set), counts);
    const auto imu = syntheticImu(1, 1000000);
    counts.sample(imu);
    recorder.imu(imu, counts, 0, "recording");
    recorder.event(syntheticEvent({1, 2, 3}), 100, counts);
    recorder.requestStop(true, "", counts, false);
    recorder.join();
    if (!recorder.error().empty()) throw std::runtime_error(recorder.error());
  }
  queueSelfTest(dir / "queue-oldest");
  {
    Counts counts;
    // Sample ids wrap at 16 bits, so 65535 followed by 0 is no gap. Going from 0 to 2 skips one
    // id, and the time step of 2500 instead of 1250 agrees with one lost sample. The three samples
    // share one Counts because each is judged against the one before.
    counts.sample(syntheticImu(65535, 1));
    counts.sample(syntheticImu(0, 1251));
    if (counts.imu_gap_events != 0) return 5;
    counts.sample(syntheticImu(2, 3751));
    if (counts.imu_gap_events != 1) return 6;
  }
  {
    Recorder recorder(dir / "startup", 1073741824, 1, false, false, "", nullptr);
    Counts counts;
    StartupGate gate{};
    gate.imu_count = 1;
    uint64_t host = 0;
    uint32_t id = 1;
    // Samples that the gate turns away are still written, labelled "startup", but are not counted.
    // The recorded file can therefore hold more samples than the counts show.
    auto pass = [&](const roziraz::ImuSample &sample) {
      const bool accepted = gate.imu(0, sample.timestamp_us, sample.sample_id, sample.flags, host);
      if (accepted) counts.sample(sample);
      recorder.imu(sample, host, accepted ? "recording" : "startup");
    };
    pass(syntheticImu(id++, 9387000637));
    // This sample is 12 microseconds earlier than the one before it, which must register as the
    // single backwards step checked below.
    pass(syntheticImu(id++, 9387000625));
    uint64_t t = 9388000000;
    roziraz::ImuSample last;
    // Sensor time and host time advance together by 1250 per sample, so the last of the 202
    // samples arrives at host time 251250. Exactly one sample of the whole run has to be accepted,
    // which fixes the point where the gate opens.
    for (int n = 0; n < 202; ++n) {
      last = syntheticImu(id++, t, 0x88);
      pass(last);
      t += 1250;
      host += 1250;
    }
    if (!gate.synchronized || counts.imu0 != 1 || gate.backwards[0] != 1) return 7;
    // Once recording has begun, a sample 12 microseconds before the last accepted one must make
    // counts.sample() throw. The caller then counts the rejection itself and still stores the
    // sample under its own label.
    const auto regression = syntheticImu(id, last.timestamp_us - 12, 0x88);
    try {
      counts.sample(regression);
      return 8;
    } catch (const std::runtime_error &) {
    }
    ++counts.rejected_imu_samples;
    recorder.imu(regression, 255000, "rejected");
    recorder.finish(counts, true, "post-start regression fixture", false);
  }
  // The directory now holds a finished dataset, and opening a second recorder on it must throw
  // rather than write over it.
  try {
    Recorder again(dir, 1073741824, 1, false, false, "", nullptr);
    return 2;
  } catch (const std::runtime_error &) {
  }
  {
    Counts counts;
    auto set = syntheticSet(1, 1000000000, jpegWords());
    set.metadata_valid = false;
    try {
      counts.camera(set);
      return 3;
    } catch (const std::runtime_error &) {
    }
  }
  std::cout << "recorder self-test passed\n";
  return 0;
}

// Drives RecordingSession through refused starts, two complete recordings, a start on an existing
// directory and a final shutdown. create_directory() returns false for an existing directory, so
// leftovers of an earlier run stop the test at once.
int recordingSelfTest(const std::string &dir_text) {
  const fs::path dir(dir_text);
  if (!fs::create_directory(dir)) throw std::runtime_error("fixture already exists");
  queueSelfTest(dir / "queue-oldest");
  Counts capture;
  capture.startup_ready = true;
  capture.recording_start_us = 1000000;
  RecordingSession session;
  session.imu_sensor_count = 1;
  for (const uint32_t fps : {0u, 11u, 20u, 30u}) {
    capture.camera_fps = fps;
    try {
      session.start(dir / "must-not-create-high-fps", 1000000, capture);
      // logic_error and runtime_error are unrelated types, so a start that wrongly succeeds cannot
      // be mistaken for the expected refusal.
      throw std::logic_error("accepted");
    } catch (const std::runtime_error &e) {
      if (std::string(e.what()) !=
              "Web recording supports camera rates of 1-10 FPS; stop capture and restart at 10 FPS or lower" ||
          session.hasRecorder() || fs::exists(dir / "must-not-create-high-fps")) {
        throw std::runtime_error("recording FPS limit changed state or created files");
      }
    } catch (const std::logic_error &) {
      throw std::runtime_error("recording FPS limit changed state or created files");
    }
  }
  capture.camera_fps = 10;
  // Only tick() collects a finished recorder here, so the session is polled until the recorder is
  // gone. The disk check is switched off, which makes the reserve of 0 irrelevant.
  auto saveAll = [&session](uint64_t now) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (session.hasRecorder()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fixture save timeout");
      session.tick(now, 0, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  for (uint64_t r = 0; r < 2; ++r) {
    const uint64_t S = 1000000 + r * 10000000;
    const uint64_t U = 1900000 + r * 10000000;
    session.start(dir / ("capture-" + std::to_string(r)), S, capture);
    // In the first round this set is stamped 1000000 microseconds, while the boundary is at least
    // 1000001, so the session has to ignore it.
    session.camera(filledSet(1, (U - 900000) * 1000, 4));
    for (uint32_t j = 500; j <= 502; ++j) {
      const auto imu = syntheticImu(j, U + (j - 500) * 1250);
      // IMU samples and events go to the recorder directly, not through the session. The active
      // test, the boundary test and the counting that camera() does for frame sets must therefore
      // be done by the caller.
      if (session.active && imu.timestamp_us >= session.counts.recording_start_us) {
        session.counts.sample(imu);
        session.recorder()->imu(imu, session.counts, 0, "recording");
      }
      session.camera(filledSet(j + 300, (U - 800000 + (j - 500) * 100000) * 1000, 4));
      if (session.active) {
        ++session.counts.events;
        session.recorder()->event(syntheticEvent({1, 2, 3}), 0, session.counts);
      }
    }
    session.stop(S + 500000);
    if (session.active) throw std::runtime_error("stop did not close recording boundary");
    // stop() clears active immediately although the recorder is still saving, so this late set is
    // ignored. The start that follows must be refused for as long as that recorder exists.
    session.camera(filledSet(900, U * 1000, 4));
    try {
      session.start(dir / "must-not-exist", S + 500000, capture);
      throw std::logic_error("accepted");
    } catch (const std::runtime_error &) {
    } catch (const std::logic_error &) {
      throw std::runtime_error("allowed a start before save acknowledgement");
    }
    saveAll(S + 500000);
  }
  // The directory is left from the first round. start() itself returns normally, and the failure
  // appears only through tick(), which has to leave the session in the "error" state.
  session.start(dir / "capture-0", 30000000, capture);
  saveAll(30000000);
  if (session.json(30000000).find("\"recording_state\":\"error\"") == std::string::npos) {
    throw std::runtime_error("existing directory failure was hidden");
  }
  session.start(dir / "capture-final-stop", 31000000, capture);
  // Shutdown stops and joins in a single call, so no ticks are needed afterwards.
  session.shutdown(31000000, "capture failed fixture");
  return 0;
}

namespace {

// A two-point LIDAR_POINTS batch: Mid-360S (version 2, Livox points) or XT32
// (version 3, points with their own time offsets).
Frame lidarBatch(bool xt32, uint32_t sequence, uint64_t time_us, bool synced) {
  records::LidarPointsHeader h;
  h.version = xt32 ? records::LidarPointsHeader::kXt32Version : records::LidarPointsHeader::kLivoxResolvedVersion;
  h.header_size = records::LidarPointsHeader::kSize;
  h.model = xt32 ? 3 : 2;
  h.device_type = xt32 ? 0 : 35;
  h.time_type = xt32 ? 3 : 0;
  h.point_format = xt32 ? records::LidarPointsHeader::kXt32PointFormat : records::LidarPointsHeader::kLivoxPointFormat;
  h.batch_sequence = sequence;
  h.point_count = 2;
  h.record_size = xt32 ? records::LidarPointsHeader::kXt32RecordSize : records::LidarPointsHeader::kLivoxRecordSize;
  h.raw_timestamp_ns = time_us * 1000;
  // Livox points share one interval in the header, while XT32 points carry their own offsets of 0
  // and 5000 ns, so the header interval stays 0 for them.
  h.time_interval = xt32 ? 0 : 100;
  h.timestamp_flags = synced ? 1 : 0;
  h.resolved_timestamp_us = time_us;
  Frame frame;
  frame.type = FrameType::LIDAR_POINTS;
  frame.sequence = sequence;
  // The payload is sized for the header and both records before encoding, since the encoders write
  // through raw pointers into it.
  frame.payload.assign(h.header_size + 2 * h.record_size, 0);
  records::encode(h, frame.payload.data());
  for (int n = 0; n < 2; ++n) {
    uint8_t *out = frame.payload.data() + h.header_size + n * h.record_size;
    if (xt32) {
      records::Xt32PointRecord p;
      p.x_mm = 1000 + n * 100;
      p.y_mm = 200;
      p.z_mm = -50;
      p.reflectivity = 40;
      p.channel = static_cast<uint16_t>(n);
      p.time_offset_ns = n * 5000;
      p.return_code = 1;
      records::encode(p, out);
    } else {
      records::LivoxPointRecord p;
      p.x_mm = 1000 + n * 100;
      p.y_mm = 200;
      p.z_mm = -50;
      p.reflectivity = 40;
      p.line = static_cast<uint8_t>(n);
      p.source_flag = 1;
      records::encode(p, out);
    }
  }
  return frame;
}

// A LIDAR_IMU_SAMPLE of a Mid-360S: 56 bytes, little-endian.
Frame lidarImu(uint32_t sequence, uint64_t time_us, bool synced) {
  Frame frame;
  frame.type = FrameType::LIDAR_IMU_SAMPLE;
  frame.sequence = sequence;
  std::vector<uint8_t> &p = frame.payload;
  p.assign(56, 0);
  // Writes the low bytes of v starting with the least significant one, whatever the byte order of
  // the host: 56 in two bytes becomes 56, 0.
  auto put = [&p](size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, 1, 2);
  put(2, 56, 2);
  p[4] = 2;
  p[5] = 35;
  p[6] = 0;
  p[7] = synced ? 1 : 0;
  put(8, sequence, 4);
  put(16, time_us * 1000, 8);
  put(24, time_us, 8);
  const float values[6] = {0.0f, 0.0f, 1.0f, 0.01f, -0.02f, 0.0f};
  for (int i = 0; i < 6; ++i) {
    uint32_t bits;
    // Copying the bits gives the float's exact pattern as an integer without breaking aliasing
    // rules. Six values of four bytes from offset 32 end exactly at 56.
    std::memcpy(&bits, &values[i], 4);
    put(32 + 4 * i, bits, 4);
  }
  return frame;
}

}  // namespace

// Writes a small dataset with three steps 100 ms apart, each with a frame set, an IMU sample and
// LiDAR data. A Mid-360S run adds 4 batches and 4 LiDAR IMU frames, 8 events in all; an XT32 run
// adds only the 4 batches.
int viewerFixture(const std::string &dir, const std::string &jpeg_path, bool utc, bool xt32) {
  std::string jpeg;
  {
    std::ifstream in(jpeg_path, std::ios::binary);
    // A file that cannot be opened leaves jpeg empty and ends in the same error as an empty file
    // or one above 16777216 bytes.
    if (in) {
      std::ostringstream out;
      out << in.rdbuf();
      jpeg = out.str();
    }
  }
  if (jpeg.empty() || jpeg.size() > (16u << 20)) throw std::runtime_error("invalid fixture JPEG");
  Recorder recorder(dir, 1048576, 1, true, !xt32, "", nullptr);
  Counts counts;
  const uint64_t base_us = utc ? 1800000000ull * 1000000 : 1000000;
  for (uint32_t k = 0; k < 3; ++k) {
    const uint64_t t = base_us + k * 100000;
    auto set = syntheticSet(k + 1, t * 1000, {jpeg, jpeg, jpeg, jpeg});
    counts.camera(set);
    recorder.camera(set);
    const auto sample = syntheticImu(k + 1, t);
    counts.sample(sample);
    recorder.imu(sample, 0, "recording");
    auto write = [&](Frame frame, bool batch) {
      ++counts.events;
      if (batch) {
        ++counts.lidar_batches;
        // The 2 has to match the point count that lidarBatch() puts in every batch.
        counts.lidar_points += 2;
      }
      recorder.event(frame, k * 100000, 0);
    };
    // The first step also carries an unsynchronized copy with the same sequence and time, so the
    // dataset contains both states of the flag.
    if (k == 0) write(lidarBatch(xt32, k + 1, t, false), true);
    write(lidarBatch(xt32, k + 1, t, true), true);
    if (!xt32) {
      if (k == 0) write(lidarImu(k + 1, t, false), false);
      write(lidarImu(k + 1, t, true), false);
    }
  }
  recorder.finish(counts, true, "", true);
  return 0;
}

}  // namespace orvex::capture_worker
