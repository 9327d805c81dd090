// The capture worker's counters, text helpers, V6N2 dataset writer,
// recording queue and session, and its program's command line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "async_recorder.hpp"
#include "counts.hpp"
#include "orvex/client.hpp"
#include "recorder.hpp"
#include "recording_session.hpp"
#include "server/datasets.hpp"
#include "support/direct_fs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using orvex::capture_worker::AsyncRecorder;
using orvex::capture_worker::Counts;
using orvex::capture_worker::Recorder;
using orvex::capture_worker::RecordingSession;
using orvex::roziraz::FrameSet;
using orvex::roziraz::ImuSample;

// A file that cannot be opened reads as an empty string, so callers that must tell missing from
// empty check for existence themselves.
std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds a four-camera set whose image bytes all equal the low byte of `id`, so the bytes of one
// frame can be told from those of its neighbours on disk. The time is in nanoseconds, while the
// IMU helper takes microseconds.
FrameSet frameSet(uint32_t id, uint64_t ns, uint32_t bytes, int missing = -1) {
  FrameSet set;
  set.frame_id = id;
  set.metadata_valid = true;
  set.camera_count = 4;
  set.trigger_time_ns = ns;
  for (int c = 0; c < 4; ++c) {
    set.exposure_us[c] = 1000;
    set.images[c].camera = static_cast<uint8_t>(c);
    // The camera number is set before this skip, so a missing camera is an empty image with the
    // right id and not a mismatch.
    if (c == missing) continue;
    set.images[c].data.reset(static_cast<uint8_t *>(std::malloc(bytes)));
    std::memset(set.images[c].data.get(), static_cast<int>(id), bytes);
    set.images[c].size = bytes;
  }
  return set;
}

// The fixed values are easy to check after conversion: 1000 mg is 9.80665 m/s2, and -1000 mdps is
// -1 degree/s or about -0.01745 rad/s.
ImuSample imu(uint32_t id, uint64_t us, uint8_t sensor = 0) {
  ImuSample s;
  s.sensor_id = sensor;
  s.sample_id = id;
  s.timestamp_us = us;
  s.accel_mg = {1000, 0, 0};
  s.gyro_mdps = {-1000, 0, 0};
  return s;
}

// Returns the text of the exception, or "no refusal" when nothing was thrown. Tests that care only
// that something failed compare against that marker.
std::string refusal(const std::function<void()> &f) {
  try {
    f();
  } catch (const std::exception &e) {
    return e.what();
  }
  return "no refusal";
}

TEST(CaptureCounts, ImuIdsWrapAndTimesMustGrow) {
  Counts c;
  // From 65535 to 0 is the 16-bit wrap and no gap; from 0 to 2 one id is missing, which makes the
  // first gap event.
  c.sample(imu(65535, 1));
  c.sample(imu(0, 2));
  EXPECT_EQ(c.imu_gap_events, 0u);
  c.sample(imu(2, 3));
  EXPECT_EQ(c.imu_gap_events, 1u);
  // The count after this pair is 3: from 2 to 65536 is one event however many ids it skips, and
  // from 65536 to 65538 is another. Ids above 65535 are thus compared without wrapping.
  c.sample(imu(65536, 4));
  c.sample(imu(65538, 5));
  EXPECT_EQ(c.imu_gap_events, 3u) << "a jump into 32-bit ids and a 32-bit gap";
  // The time must grow strictly, so a sample at the same microsecond as the one before is refused
  // even though its id follows on.
  EXPECT_EQ(refusal([&] { c.sample(imu(65539, 5)); }),
            "IMU0 timestamp discontinuity: previous=5 us, next=5 us, sample_id=65539; start a new dataset");
  // Five samples were accepted; the refused one is not counted.
  EXPECT_EQ(c.imu0, 5u);
  EXPECT_EQ(refusal([&] { c.sample(imu(1, 1, 2)); }), "invalid IMU sensor ID");
}

TEST(CaptureCounts, FrameSetsAreCheckedAndMasked) {
  Counts c;
  // The return value is the trigger time in microseconds: 1000000 ns becomes 1000.
  EXPECT_EQ(c.camera(frameSet(1, 1000000, 4)), 1000u);
  EXPECT_EQ(c.camera_mask, 15u);
  // Frame 2 is skipped, which gives one gap event. Camera 2 has no image, so its bit is cleared
  // from the mask: 15 - 4 = 11. Its received count stays at the 1 from the first set.
  c.camera(frameSet(3, 2000000, 4, 2));
  EXPECT_EQ(c.camera_mask, 11u);
  EXPECT_EQ(c.partial_camera_frames, 1u);
  EXPECT_EQ(c.frame_gap_events, 1u);
  EXPECT_EQ(c.camera_received[2], 1u);
  FrameSet wrong = frameSet(4, 3000000, 4);
  wrong.images[1].camera = 2;
  EXPECT_EQ(refusal([&] { c.camera(wrong); }), "Camera1 frame=4: camera ID mismatch (received 2)");
  // The time equals that of the last accepted set, and an equal time is refused just like an
  // earlier one.
  FrameSet late = frameSet(5, 2000000, 4);
  EXPECT_EQ(refusal([&] { c.camera(late); }), "camera timestamp discontinuity; start a new dataset");
  // Id and time would both be acceptable here, so only the missing metadata can cause the refusal.
  FrameSet bare = frameSet(6, 4000000, 4);
  bare.metadata_valid = false;
  EXPECT_EQ(refusal([&] { c.camera(bare); }), "camera metadata missing; refusing fabricated measurement timestamps");
  // Of the five sets handed in, the three refused ones leave the count alone.
  EXPECT_EQ(c.frame_sets, 2u);
}

TEST(CaptureText, QuoteStampAndStatusMembers) {
  using orvex::capture_worker::quote;
  using orvex::capture_worker::stamp;
  EXPECT_EQ(quote("a\tb\"c\\\n\xc3\x7f"), "\"a\\u0009b\\\"c\\\\\\u000a\xc3\x7f\"");
  EXPECT_EQ(orvex_web::jsonQuote("x\x1f"), "\"x\\u001f\"");
  // stamp turns microseconds into seconds with six digits after the point and keeps the leading
  // zeros of the fraction.
  EXPECT_EQ(stamp(0), "0.000000");
  EXPECT_EQ(stamp(1234567), "1.234567");
  EXPECT_EQ(stamp(5), "0.000005");
  Counts c;
  // This is 1000000 s, one digit more than the default stream precision of six, so it is printed
  // as 1e+06. The expected text pins that form for the status readers.
  c.startup_elapsed_us = 1000000000000;
  // The text has no braces around it, because callers place the members inside an object of their
  // own, as the session does for recording_counts.
  EXPECT_EQ(c.json(),
            "\"camera_fps\":10,\"frame_sets\":0,\"imu0\":0,\"imu1\":0,\"events\":0,\"lidar_batches\":0,"
            "\"lidar_points\":0,\"frame_gap_events\":0,\"imu_gap_events\":0,\"raw_drops\":0,"
            "\"queue_policy\":\"drop_oldest_queued\",\"dropped_frames_total\":0,"
            "\"camera_queue_dropped_frame_sets\":0,\"camera0_dropped\":0,\"camera1_dropped\":0,"
            "\"camera2_dropped\":0,\"camera3_dropped\":0,\"warning\":\"\",\"partial_camera_frames\":0,"
            "\"camera_mask\":0,\"startup_ready\":false,\"startup_ready_mask\":0,\"recording_start_us\":0,"
            "\"startup_elapsed_s\":1e+06,\"startup_imu0\":0,\"startup_imu1\":0,\"startup_camera_frames\":0,"
            "\"startup_events\":0,\"startup_imu0_backwards\":0,\"startup_imu1_backwards\":0,"
            "\"startup_imu0_resets\":0,\"startup_imu1_resets\":0,\"rejected_imu_samples\":0");
}

// The first manifest of a fresh dataset, byte for byte.
TEST(V6n2Dataset, FreshManifestBytesAndFiles) {
  orvex::test::TempDir tmp;
  const fs::path dir = tmp.path() / "capture-x";
  {
    // The recorder is destroyed without finish. The manifest it leaves must still say complete=0
    // and "recording", which is how a reader recognises an interrupted dataset.
    Recorder r(dir, 1073741824, 1, true, false, "", nullptr);
  }
  std::string expected =
      "format=orvex-dataset-v6\ndevice_model=V6N2\ncomplete=0\nrecording_mode=full\nimage_storage=chunk-v1\n"
      "camera_index=chunk-v2-with-actual-exposure\nlidar_storage=cartesian-mm-chunk-v3-with-point-time\n"
      "lidar_imu_storage=none\ntime_domain=sensor-board-clock\ntimestamp_epoch=boot\n"
      "alignment=common-device-time-domain\ntimestamp_resolution_us=1\n"
      "camera_timestamp_reference=trig0-rising-edge\nlidar_timestamp_reference=batch-base\npoint_deskew=none\n"
      "recording_source=rk-local-web\nchunk_bytes=1073741824\n";
  for (int c = 0; c < 4; ++c) {
    const std::string n = std::to_string(c);
    expected += "camera" + n + "_images=0\ncamera" + n + "_received=0\ncamera" + n + "_dropped=0\n";
  }
  // After the fixed lines come the web. members in key order. The SDK version is taken from the
  // client, so an SDK update does not change this expectation.
  expected +=
      "queue_policy=drop_oldest_queued\ndropped_frames_total=0\ncamera_queue_dropped_frame_sets=0\n"
      "written_frame_sets=0\nframes_complete=0\nimu0_samples=0\nimu1_samples=0\nlidar_batches=0\nlidar_points=0\n"
      "lidar_imu_samples=0\nunsynced_lidar_batches_skipped=0\nunsynced_lidar_imu_samples_skipped=0\n"
      "recording_start_us=0\ngnss_storage=receiver-observations-v1\ngnss_observations=0\n"
      "gnss_receiver_samples=0\ngnss_receiver_rtk_samples=0\ngnss_quality_samples=0\ngnss_cache_gap_events=0\n"
      "gnss_query_errors=0\ngnss_raw_storage=receiver-cors-bytes-v1\ngnss_raw_bytes=0\ncors_rtcm_bytes=0\n"
      "gnss_raw_records=0\ngnss_raw_gap_events=0\ngnss_raw_query_errors=0\n"
      "web.camera0_dropped=0\nweb.camera1_dropped=0\nweb.camera2_dropped=0\nweb.camera3_dropped=0\n"
      "web.camera_fps=10\nweb.camera_mask=0\nweb.camera_queue_dropped_frame_sets=0\nweb.chunk_bytes=1073741824\n"
      "web.complete=0\nweb.device_model=V6N2\nweb.dropped_frames_total=0\nweb.events=0\n"
      "web.format=orvex-web-dataset-v1\nweb.frame_gap_events=0\nweb.frame_sets=0\nweb.frames_complete=0\n"
      "web.gnss.cache_gap_events=0\nweb.gnss.format=receiver-observations-v1\nweb.gnss.invalid_checksums=0\n"
      "web.gnss.observations=0\nweb.gnss.position_samples=0\nweb.gnss.quality_samples=0\n"
      "web.gnss.query_errors=0\nweb.gnss.rtk_samples=0\nweb.gnss_raw.cors_rtcm_bytes=0\n"
      "web.gnss_raw.format=receiver-cors-bytes-v1\nweb.gnss_raw.gap_events=0\nweb.gnss_raw.query_errors=0\n"
      "web.gnss_raw.receiver_bytes=0\nweb.gnss_raw.records=0\nweb.imu0=0\nweb.imu1=0\nweb.imu_gap_events=0\n"
      "web.imu_rate_hz=800\nweb.imu_sensor_count=1\nweb.lidar_batches=0\nweb.lidar_points=0\n"
      "web.message=recording\nweb.partial_camera_frames=0\nweb.prestart_lidar_batches_skipped=0\n"
      "web.prestart_lidar_imu_samples_skipped=0\nweb.queue_policy=drop_oldest_queued\nweb.raw_drops=0\n"
      "web.recording_start_us=0\nweb.rejected_imu_samples=0\nweb.sdk_version=" +
      orvex::roziraz::Client::sdkVersion() +
      "\nweb.startup_camera_frames=0\nweb.startup_elapsed_s=0\nweb.startup_events=0\nweb.startup_imu0=0\n"
      "web.startup_imu0_backwards=0\nweb.startup_imu0_resets=0\nweb.startup_imu1=0\n"
      "web.startup_imu1_backwards=0\nweb.startup_imu1_resets=0\n"
      "web.startup_policy=imu-internal-sync-250ms-common-boundary\nweb.startup_ready=0\n"
      "web.startup_ready_mask=0\nweb.timestamp_policy=original-sensor-time-no-host-fallback\n"
      "web.unsynced_lidar_batches_skipped=0\nweb.unsynced_lidar_imu_samples_skipped=0\nweb.utc_guaranteed=0\n"
      "web.viewer_format=orvex-dataset-v6\nweb.viewer_lidar_batches=0\nweb.viewer_lidar_imu_samples=0\n"
      "web.warning=\nweb.write_buffer_bytes=4194304\n";
  EXPECT_EQ(slurp(dir / "dataset.info"), expected);
  for (const char *name : {"cam0.tum", "imu1.tum", "imu_metadata.csv", "camera_metadata.csv", "events.csv",
                           "lidar.tum", "camera-data-0000.bin", "events-data-0000.bin", "gnss_raw.bin"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~static_cast<unsigned>(::umask(::umask(0)))) << name;
  }
  // Matches lidar_imu_storage=none in the manifest: no file is created for data that is not
  // stored.
  EXPECT_FALSE(fs::exists(dir / "lidar_imu.tum"));
  // The manifest is written under the .next name and then renamed, so nothing of that name may
  // remain after a success.
  EXPECT_FALSE(fs::exists(dir / "dataset.info.next"));
  // An existing directory is refused, so a second recorder cannot write into an earlier dataset.
  EXPECT_EQ(refusal([&] { Recorder again(dir, 16, 1, false, false, "", nullptr); }),
            "dataset directory already exists");
}

// Rows, roll-over, epochs and the completeness rule of a finished dataset.
TEST(V6n2Dataset, RowsRollOverAndCompleteness) {
  orvex::test::TempDir tmp;
  const fs::path dir = tmp.path() / "capture-rows";
  // With 16-byte containers, the first set's four 3-byte images fill 12 bytes. The second set has
  // three images, and 12 + 9 = 21 no longer fits, so the whole set moves to container 0001. A
  // single image would have fitted (12 + 3 = 15), so the choice is made per set.
  Recorder r(dir, 16, 1, false, false, "", nullptr);
  Counts c;
  FrameSet a = frameSet(1, 1000, 3);
  c.camera(a);
  r.camera(a);
  FrameSet b = frameSet(2, 2000000, 3, 2);
  r.camera(b);
  c.camera(b);
  EXPECT_EQ(slurp(dir / "camera-data-0000.bin").size(), 12u);
  EXPECT_EQ(r.imagesWritten()[2], 1u);
  EXPECT_EQ(r.writtenFrameSets(), 2u);
  const ImuSample s = imu(1, 1500000);
  c.sample(s);
  r.imu(s, 7, "recording");
  // A sample without a sensor time cannot be placed on the time axis. It appears in
  // imu_metadata.csv with its host time 8 and the phase "startup", but gets no row in imu0.tum.
  r.imu(imu(2, 0), 8, "startup");
  // 999 ns is less than one microsecond and truncates to 0, which is not accepted as a measurement
  // time.
  EXPECT_EQ(refusal([&] { r.camera(frameSet(3, 999, 1)); }), "zero measurement timestamp");
  // That is 1800000000 s, the size of a Unix time, while the times so far count from boot. Mixing
  // the two in one dataset would make its time axis useless, so the recorder refuses.
  EXPECT_EQ(refusal([&] { r.camera(frameSet(3, 1800000000000000000ull, 1)); }),
            "sensor time epoch changed; start a new dataset");
  // The caller asks for a complete dataset, but the recorder has the last word: the set without
  // camera 2 makes it write complete=0.
  r.finish(c, true, "", false);
  EXPECT_EQ(slurp(dir / "cam0.tum"),
            "# sensor_timestamp_s container byte_offset byte_size actual_exposure_us\n"
            "0.000001 camera-data-0000.bin 0 3 1000\n0.002000 camera-data-0001.bin 0 3 1000\n");
  // Camera 2 comes after cameras 0 and 1 in the container, so its image starts at 2 * 3 = 6. The
  // second set adds no row here.
  EXPECT_EQ(slurp(dir / "cam2.tum"),
            "# sensor_timestamp_s container byte_offset byte_size actual_exposure_us\n"
            "0.000001 camera-data-0000.bin 6 3 1000\n");
  EXPECT_EQ(slurp(dir / "imu0.tum"),
            "# sensor_timestamp_s ax_m_s2 ay_m_s2 az_m_s2 gx_rad_s gy_rad_s gz_rad_s\n"
            "1.500000 9.80665 0 0 -0.0174532925199 0 0\n");
  const std::string meta = slurp(dir / "imu_metadata.csv");
  EXPECT_NE(meta.find("\n0,2,0,0,0,0,startup,8,1000,0,0,-1000,0,0\n"), std::string::npos) << meta;
  const std::string info = slurp(dir / "dataset.info");
  EXPECT_NE(info.find("\ncomplete=0\n"), std::string::npos) << "a partial frame set";
  EXPECT_NE(info.find("\nweb.message=missing samples or gaps; inspect counters\n"), std::string::npos);
}

// A clean recording through the queue with drops completes with the drop
// message; a message with a line feed stays on one line.
TEST(V6n2Dataset, CompleteWithDropsAndEscapedMessage) {
  orvex::test::TempDir tmp;
  Counts c;
  c.sample(imu(1, 1000000));
  FrameSet a = frameSet(1, 1000000000, 4);
  c.camera(a);
  // The drop is entered in the counters by hand. Dropped queue frames do not spoil completeness:
  // complete stays 1, while frames_complete goes to 0 and the message says what was lost.
  c.camera_dropped = {1, 0, 0, 0};
  {
    Recorder r(tmp.path() / "drops", 1 << 20, 1, false, false, "", nullptr);
    r.camera(a);
    r.finish(c, true, "", false);
  }
  const std::string info = slurp(tmp.path() / "drops" / "dataset.info");
  EXPECT_NE(info.find("\ncomplete=1\n"), std::string::npos);
  EXPECT_NE(info.find("\nframes_complete=0\n"), std::string::npos);
  EXPECT_NE(info.find("\nweb.message=completed_with_drops: oldest queued camera frames discarded\n"),
            std::string::npos);
  {
    Recorder r(tmp.path() / "msg", 1 << 20, 1, false, false, "", nullptr);
    // The manifest holds one member per line, so a raw line feed would start a false member. It is
    // written as \n, and the backslash is doubled so that the two can be told apart.
    r.finish(c, false, "line1\nline2\\x", false);
  }
  EXPECT_NE(slurp(tmp.path() / "msg" / "dataset.info").find("\nweb.message=line1\\nline2\\\\x\n"), std::string::npos);
  EXPECT_EQ(orvex_web::web::parseWebManifest(info).value("queue_policy", ""), "drop_oldest_queued");
}

// IMU samples whose ids follow each other but whose times jump by seconds
// (a board that paused and resumed) leave a hole: the dataset is not
// complete. Steps at the IMU's rate keep it complete.
TEST(V6n2Dataset, TimeHoleWithContinuousIdsIsNotComplete) {
  orvex::test::TempDir tmp;
  for (const bool hole : {false, true}) {
    const fs::path dir = tmp.path() / (hole ? "hole" : "steady");
    Counts c;
    FrameSet a = frameSet(1, 1000000000, 4);
    c.camera(a);
    {
      Recorder r(dir, 1 << 20, 1, false, false, "", nullptr);
      r.camera(a);
      uint64_t t = 1000000;
      for (uint32_t id = 1; id <= 100; ++id) {
        // 1250 us is one step at 800 samples a second. At id 50 the hole case jumps 4.75 s, well
        // over the 1 s named in the message.
        t += (hole && id == 50) ? 4750000 : 1250;
        const ImuSample s = imu(id, t);
        c.sample(s);
        r.imu(s, id, "recording");
      }
      // The ids run on without a break, so the gap counter sees nothing and only the times can
      // reveal the hole.
      EXPECT_EQ(c.imu_gap_events, 0u);
      r.finish(c, true, "", false);
    }
    const std::string info = slurp(dir / "dataset.info");
    EXPECT_NE(info.find(hole ? "\ncomplete=0\n" : "\ncomplete=1\n"), std::string::npos) << info;
    if (hole) {
      EXPECT_NE(info.find("\nweb.message=measurement time hole of more than 1 s in the IMU or LiDAR stream; "
                          "inspect imu0.tum and lidar.tum\n"),
                std::string::npos)
          << info;
    }
  }
}

// A failed manifest removes its own dataset.info.next, so the dataset can
// still be finished; a link planted where a data file goes is never followed.
TEST(V6n2Dataset, FailedManifestLeavesNoNextAndLinksAreNotFollowed) {
  orvex::test::TempDir tmp;
  const fs::path dir = tmp.path() / "capture-mend";
  // The containers hold 4 bytes and each set has 16. The first set still goes whole into the empty
  // container 0000; the second one then has to create 0001.
  Recorder r(dir, 4, 1, false, false, "", nullptr);
  Counts c;
  // A file cannot be renamed onto a directory, so this makes the last step of writing the manifest
  // fail after the .next file exists.
  fs::remove(dir / "dataset.info");
  fs::create_directory(dir / "dataset.info");  // the rename onto it fails
  EXPECT_NE(refusal([&] { r.manifest(c, false, "recording"); }), "no refusal");
  EXPECT_FALSE(fs::exists(dir / "dataset.info.next"));
  fs::remove(dir / "dataset.info");
  // The same recorder succeeds once the obstacle is gone, so the earlier failure left it usable.
  r.manifest(c, false, "recording");
  EXPECT_TRUE(fs::is_regular_file(dir / "dataset.info"));

  std::ofstream(tmp.path() / "victim") << "keep";
  fs::create_symlink(tmp.path() / "victim", dir / "camera-data-0001.bin");
  FrameSet a = frameSet(1, 1000000, 4);
  r.camera(a);
  // The refusal comes from creating container 0001, where the link stands. Had the link been
  // followed, the image bytes would have overwritten the victim.
  EXPECT_NE(refusal([&] { r.camera(frameSet(2, 2000000, 4)); }).find("create "), std::string::npos);
  EXPECT_EQ(slurp(tmp.path() / "victim"), "keep");

  // A link swapped in for the dataset directory itself is not followed
  // either: the files stay in the directory the recorder made.
  fs::rename(dir, tmp.path() / "moved");
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", dir);
  // The path now leads to another directory, yet the manifest lands in the moved one, so the
  // recorder does not look the path up again for each file.
  r.manifest(c, false, "recording");
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
  EXPECT_NE(slurp(tmp.path() / "moved" / "dataset.info").find("web.message=recording\n"), std::string::npos);
}

// The drop-oldest queue: the in-flight set is kept, the oldest queued camera
// sets go first, oversized sets are dropped on arrival, IMU and events stay.
TEST(AsyncRecorderQueue, NonCameraJobsAreNeverDiscarded) {
  orvex::test::TempDir tmp;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The writer thread runs this hook and blocks in it until `release` is set, so the jobs behind
  // it pile up against the 3000-byte limit.
  AsyncRecorder q(tmp.path() / "q", 1, false, false, "", 3000, [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  });
  Counts c;
  q.imu(imu(1, 1), c, 0, "recording");  // taken by the writer, held in the hook
  while (!q.started()) std::this_thread::yield();
  // The first job may still be queued; either way only IMU/event jobs remain.
  orvex::Frame e;
  e.type = orvex::FrameType::HEARTBEAT;
  e.payload = {1};
  q.event(orvex::Frame(e), 0, c);
  q.event(orvex::Frame(e), 0, c);
  EXPECT_EQ(refusal([&] {
              // The loop allows for the first job still being queued, which shifts the moment of
              // refusal. The payloads are one byte each, so a job is charged with much more than
              // its payload for the limit to be reached here.
              for (int n = 0; n < 4; ++n) q.event(orvex::Frame(e), 0, c);
            }),
            "recording queue full of non-camera data; cannot discard IMU/events");
  // A job that exceeds the limit alone could never be queued, whatever else was removed, so it
  // gets a text of its own.
  EXPECT_EQ(refusal([&] {
              orvex::Frame big = e;
              big.payload.assign(3000, 0);
              q.event(std::move(big), 0, c);
            }),
            "non-camera recording job exceeds queue limit");
  // The writer is still held in the hook, so this call must return without waiting for it. From
  // here on new jobs are refused.
  q.requestStop(true, "", c, false);
  EXPECT_EQ(refusal([&] { q.event(orvex::Frame(e), 0, c); }), "recorder is already stopping");
  {
    // `release` changes under the mutex so that the waiting hook cannot miss it between its check
    // and its wait. This must come before join, which would otherwise wait for ever.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  q.join();
  // The refusals went to the producer and are not recorded as errors of the recorder itself.
  EXPECT_EQ(q.error(), "");
}

TEST(RecordingSessionTest, RateLimitAndExistingDirectory) {
  orvex::test::TempDir tmp;
  RecordingSession s;
  EXPECT_EQ(s.json(0),
            "\"recording\":false,\"recording_state\":\"idle\",\"recording_error\":\"\",\"dataset\":null,"
            "\"recording_elapsed_s\":0,\"bytes\":0,\"recording_counts\":{" + Counts().json() + "}");
  Counts capture;
  capture.camera_fps = 11;
  // The rate is checked before anything is created: no directory appears and the session stays
  // idle, ready for another start.
  EXPECT_EQ(refusal([&] { s.start(tmp.path() / "capture-hi", 0, capture); }),
            "Web recording supports camera rates of 1-10 FPS; stop capture and restart at 10 FPS or lower");
  EXPECT_FALSE(fs::exists(tmp.path() / "capture-hi"));
  EXPECT_EQ(s.state, "idle");
  capture.camera_fps = 10;
  fs::create_directory(tmp.path() / "capture-old");
  // start itself does not throw for the existing directory. The failure shows up only through
  // later ticks, which is why the test polls until the session has let go of its recorder.
  s.start(tmp.path() / "capture-old", 0, capture);
  for (int n = 0; n < 5000 && s.hasRecorder(); ++n) {
    s.tick(0, 0, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "dataset directory already exists");
  EXPECT_FALSE(fs::exists(tmp.path() / "capture-old" / "dataset.info"));
}

// Reaching the disk reserve ends only the recording, incomplete, with the
// reserve's text in its manifest and in the session's error.
TEST(RecordingSessionTest, DiskReserveEndsTheRecording) {
  orvex::test::TempDir tmp;
  RecordingSession s;
  Counts capture;
  // Without a finished startup in the counters the session would have no synchronised capture to
  // record from.
  capture.startup_ready = true;
  s.start(tmp.path() / "capture-full", 0, capture);
  for (int n = 0; n < 5000 && s.state != "recording"; ++n) {
    s.tick(1000, 0, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(s.state, "recording");
  // No disk can have UINT64_MAX bytes free, so this reserve counts as reached whatever machine the
  // test runs on.
  s.tick(2000, UINT64_MAX, true);
  EXPECT_FALSE(s.active);
  // active is already false, but the recorder may still be writing its final manifest. Ticks must
  // go on until it is gone, and only then are state and error final.
  for (int n = 0; n < 5000 && s.hasRecorder(); ++n) {
    s.tick(3000, UINT64_MAX, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "disk reserve reached; recording stopped, capture continues");
  const std::string info = slurp(tmp.path() / "capture-full" / "dataset.info");
  EXPECT_NE(info.find("\ncomplete=0\n"), std::string::npos);
  EXPECT_NE(info.find("\nweb.message=disk reserve reached; recording stopped, capture continues\n"),
            std::string::npos);
  // The elapsed time stands still once the recording has ended: asked at 5000, the session reports
  // 2000 us, which is 0.002 s.
  EXPECT_NE(s.json(5000).find("\"recording_elapsed_s\":0.002,"), std::string::npos) << s.json(5000);
}

// A dataset read back as a reader would: every camera index row must name
// bytes of its container that are on disk (the images of these cases are one
// byte value repeated), every events.csv row bytes inside its container, and
// no file may end inside a row.
struct ReadBack {
  std::map<std::string, std::string> info;
  std::array<uint64_t, 4> images{};
  // The images of one set share its timestamp, so the distinct stamps over all four indexes give
  // the number of sets that have at least one row.
  std::set<std::string> frame_sets;
  uint64_t imu_rows = 0;
  // Problems are collected instead of failing at once, so a test can show them all together.
  std::vector<std::string> faults;
};

ReadBack readBack(const fs::path &dir) {
  ReadBack b;
  std::istringstream info(slurp(dir / "dataset.info"));
  for (std::string line; std::getline(info, line);) {
    // Only the first equals sign separates key and value, so a value may contain more of them.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) b.info[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const auto rows = [&](const std::string &name) {
    const std::string text = slurp(dir / name);
    // A missing or empty file is no fault here and yields no rows. A last line without its line
    // feed is reported here and left out of the rows below.
    if (!text.empty() && text.back() != '\n') b.faults.push_back(name + " ends inside a row");
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line) && !in.eof()) out.push_back(line);
    return out;
  };
  std::map<std::string, std::string> containers;
  // Checks that a row's byte range lies inside its container. Each container is read once and
  // kept, because hundreds of rows may name the same one.
  const auto named = [&](const std::string &index, const std::string &container, uint64_t offset, uint64_t size,
                         bool uniform) {
    if (!containers.count(container)) containers[container] = slurp(dir / container);
    const std::string &data = containers[container];
    if (size == 0 || offset + size > data.size()) {
      b.faults.push_back(index + " names " + container + " @" + std::to_string(offset) + "+" + std::to_string(size) +
                         " past its " + std::to_string(data.size()) + " bytes");
      return;
    }
    // Finds the first byte that differs from the image's first one. A position inside the range
    // means that the image is mixed, for example with bytes of a neighbour or zeros that were
    // never filled in; npos is larger than any range and passes.
    if (uniform && data.find_first_not_of(data[offset], offset) < offset + size) {
      b.faults.push_back(index + " names mixed bytes at " + container + " @" + std::to_string(offset));
    }
  };
  for (unsigned c = 0; c < 4; ++c) {
    const std::string index = "cam" + std::to_string(c) + ".tum";
    for (const std::string &row : rows(index)) {
      std::istringstream words(row);
      std::string stamp, container;
      uint64_t offset = 0, size = 0, exposure = 0;
      if (!(words >> stamp >> container >> offset >> size >> exposure)) {
        b.faults.push_back(index + ": malformed row " + row);
        continue;
      }
      named(index, container, offset, size, true);
      // Each well-formed row counts, even one whose bytes were just reported as a fault.
      ++b.images[c];
      b.frame_sets.insert(stamp);
    }
  }
  for (const std::string &row : rows("events.csv")) {
    std::vector<std::string> f;
    std::istringstream cells(row);
    for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
    if (f.size() != 7) {
      b.faults.push_back("events.csv: malformed row " + row);
      // The later accesses to cells 4 to 6 rely on this check of the cell count.
      continue;
    }
    // Event payloads are arbitrary bytes, so only their position is checked and not their
    // uniformity.
    named("events.csv", f[4], std::stoull(f[5]), std::stoull(f[6]), false);
  }
  for (const std::string &row : rows("imu0.tum")) {
    std::istringstream words(row);
    double v[7];
    if (!(words >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6])) {
      b.faults.push_back("imu0.tum: malformed row " + row);
    }
    ++b.imu_rows;
  }
  // The rows are not used; the calls are made for the check that the file does not end inside a
  // row.
  rows("imu_metadata.csv");
  rows("camera_metadata.csv");
  return b;
}

std::string faults(const ReadBack &b) {
  std::string out;
  for (const std::string &f : b.faults) out += f + "\n";
  return out;
}

// One frame period at the board's rates (10 frame sets, 800 IMU samples a
// second), the images of JPEG size.
void feedPeriod(AsyncRecorder &recorder, Counts &counts, uint32_t n, uint32_t &imu_id, uint32_t image_bytes) {
  // 800 samples a second over 10 frames a second gives 80 per period. `imu_id` belongs to the
  // caller and runs on across calls, so ids and times have no gaps.
  for (unsigned k = 0; k < 80; ++k) {
    ++imu_id;
    const ImuSample s = imu(imu_id, 1000000 + uint64_t{imu_id} * 1250);
    counts.sample(s);
    recorder.imu(s, counts, 0, "recording");
  }
  // Frames and samples share one clock: for n = 1 the frame lies at 1100000 us, exactly the time
  // of sample 80. The factor 1000 turns microseconds into nanoseconds.
  FrameSet set = frameSet(n, (1000000 + uint64_t{n} * 100000) * 1000, image_bytes);
  // Must come before the next line, which moves the images out of the set.
  counts.camera(set);
  recorder.camera(std::move(set), counts);
}

// A worker killed (SIGKILL) 1.7 s into a recording at the real rate, before
// its first 2 s checkpoint: what it was handed more than about a second
// before leaves readable rows whose bytes are all on disk.
TEST(RecordingDurability, KilledWriterLeavesAReadablePrefix) {
  orvex::test::TempDir tmp;
  const fs::path dir = tmp.path() / "capture-killed";
  // The child reports each period it has handed over through this pipe, so the parent kills it by
  // progress and not by a guessed delay.
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(progress[0]);
    try {
      // Created after the fork, because a writer thread started earlier would not exist in the
      // child.
      AsyncRecorder recorder(dir, 1, false, false, "", 134217728);
      Counts counts;
      uint32_t imu_id = 0;
      const auto start = std::chrono::steady_clock::now();
      for (uint32_t n = 1;; ++n) {
        feedPeriod(recorder, counts, n, imu_id, 150000);
        // _exit ends the child without running the test program's own exit handlers a second time.
        if (::write(progress[1], &n, sizeof n) != sizeof n) ::_exit(1);
        // Sleeping until a point counted from the start keeps the mean rate at ten periods a
        // second, however long the feeding takes.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100) * n);
      }
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(progress[1]);
  uint32_t handed = 0;
  // The parent has closed its own write end, so a child that dies early ends the loop with end of
  // file and the test fails on the count below instead of hanging.
  while (handed < 17 && ::read(progress[0], &handed, sizeof handed) == sizeof handed) {
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(progress[0]);
  ASSERT_EQ(handed, 17u);
  // Confirms that the signal ended the child and that it did not leave through one of its own
  // exits.
  ASSERT_TRUE(WIFSIGNALED(status));
  ReadBack b = readBack(dir);
  EXPECT_TRUE(b.faults.empty()) << faults(b);
  EXPECT_EQ(b.info["complete"], "0");
  EXPECT_EQ(b.info["web.message"], "recording");
  // Of the 17 periods handed over, about one second, or 10 periods, may be lost. That leaves 7
  // images per camera and 7 * 80 = 560 IMU rows.
  for (unsigned c = 0; c < 4; ++c) EXPECT_GE(b.images[c], 7u) << "camera " << c;
  EXPECT_GE(b.imu_rows, 560u);
}

// The recordings' file system fills during a recording (a size-limited file
// system of its own, filled to `leave` bytes once the first rows are on
// disk): the recording fails with the system's text, its indexes name only
// bytes on disk, and its final manifest says so and counts what is there,
// room for it being made when the disk has none.
struct DiskFullCase {
  const char *name;
  // Bytes given back after the file system has been filled to the brim; 0 leaves nothing.
  uint64_t leave;
};

class RecordingDiskFull : public ::testing::TestWithParam<DiskFullCase> {};

// Writes until the system refuses, then shortens the file to give `leave` bytes back. Short writes
// are added at their real length, so the final size is exact. If `leave` exceeds what was written,
// the file is cut to 0.
void fillUp(const fs::path &path, uint64_t leave) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::vector<char> block(65536, 0x33);
  off_t size = 0;
  for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
  if (leave > 0) (void)::ftruncate(fd, size > static_cast<off_t>(leave) ? size - static_cast<off_t>(leave) : 0);
  ::close(fd);
}

TEST_P(RecordingDiskFull, EndsWithATrustworthyManifest) {
  orvex::test::DirectFs space{16u << 20, false};
  if (!space.ok()) GTEST_SKIP() << space.reason();
  const fs::path dir = space.path() / "capture-full";
  // Set by the test thread and read by the hook on the writer thread, so it is atomic. `filled`
  // belongs to the hook alone until join, after which the test may read it.
  std::atomic<bool> fill{false};
  bool filled = false;
  const uint64_t leave = GetParam().leave;
  AsyncRecorder recorder(dir, 1, false, false, "", 134217728, [&] {
    if (fill.load() && !filled) {
      fillUp(space.path() / "filler", leave);
      filled = true;
    }
  });
  Counts counts;
  uint32_t imu_id = 0;
  const std::string header = "# sensor_timestamp_s container byte_offset byte_size actual_exposure_us\n";
  try {
    // The loop ends when the recorder reports its error or when a call throws it; the bound of
    // 2000 only stops a run in which neither happens.
    for (uint32_t n = 1; n < 2000 && recorder.error().empty(); ++n) {
      // Ten periods of 4 * 100000 bytes make about 4 MB, which leaves room in the 16 MiB file
      // system until the filler takes it.
      feedPeriod(recorder, counts, n, imu_id, 100000);
      if (n == 10) {
        // The first rows reach the disk by themselves (no checkpoint yet).
        const auto rows = [&] {
          struct stat st {};
          // A file longer than its header holds at least the beginning of a row.
          return ::stat((dir / "cam0.tum").c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > header.size();
        };
        for (int w = 0; w < 500 && !rows(); ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(rows());
        fill = true;
      }
      // Slows the producer down once the disk is being filled, so the writer has time to run into
      // the error.
      if (fill) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), "recording write failed: No space left on device");  // reported to the producer
  }
  // A complete recording is asked for, but the write error must win: the manifest checked below
  // carries complete=0 and the error text.
  recorder.requestStop(true, "", counts, false);
  recorder.join();
  EXPECT_TRUE(filled) << space.kind() << " " << recorder.error();
  EXPECT_EQ(recorder.error(), "recording write failed: No space left on device");
  ReadBack b = readBack(dir);
  EXPECT_TRUE(b.faults.empty()) << faults(b);
  EXPECT_EQ(b.info["complete"], "0");
  EXPECT_EQ(b.info["web.message"], "recording write failed: No space left on device");
  EXPECT_FALSE(fs::exists(dir / "dataset.info.next"));
  for (unsigned c = 0; c < 4; ++c) {
    EXPECT_GT(b.images[c], 0u);
    // The manifest's count must equal the rows really found, so an image whose write failed may
    // not be counted.
    EXPECT_EQ(b.info["camera" + std::to_string(c) + "_images"], std::to_string(b.images[c])) << "camera " << c;
  }
  EXPECT_EQ(b.info["written_frame_sets"], std::to_string(b.frame_sets.size()));
}

// 300000 bytes are less than the 400000 of one frame set, so in the second case space runs out
// within a set, while in the first there is none at all.
INSTANTIATE_TEST_SUITE_P(Cases, RecordingDiskFull,
                         ::testing::Values(DiskFullCase{"NoRoomLeft", 0}, DiskFullCase{"SomeRoomLeft", 300000}),
                         [](const auto &info) { return std::string(info.param.name); });

// Runs the built program through the shell and returns its exit status, or -1 if a signal ended
// it. Standard error is merged into `out`. The arguments are put in single quotes, so they must
// not contain one themselves.
int runWorker(const std::vector<std::string> &args, std::string *out = nullptr) {
  std::string command = std::string(ORVEX_BUILD_DIR) + "/web/orvex-web-capture";
  for (const auto &a : args) command += " '" + a + "'";
  command += " 2>&1";
  FILE *p = ::popen(command.c_str(), "r");
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CaptureWorkerProgram, SelfChecksAndUsage) {
  orvex::test::TempDir tmp;
  std::string out;
  EXPECT_EQ(runWorker({"--self-test", (tmp.path() / "st").string()}, &out), 0) << out;
  EXPECT_EQ(out, "recorder self-test passed\n");
  EXPECT_EQ(runWorker({"--recording-self-test", (tmp.path() / "rt").string()}, &out), 0) << out;
  EXPECT_EQ(out, "");
  // The first run left its directory behind, and a second run must refuse it and not write over
  // it. This failure exits with 1, while wrong usage exits with 2.
  EXPECT_EQ(runWorker({"--recording-self-test", (tmp.path() / "rt").string()}, &out), 1);
  EXPECT_EQ(out, "fixture already exists\n");
  const std::string usage =
      "usage: orvex-web-capture SOCKET DIRECTORY|- LIDAR(0/1/2/3=XT32) RESERVE_BYTES IMU_COUNT(1/2) "
      "[CAMERA_FPS(1..30)]\n";
  EXPECT_EQ(runWorker({"--self-test"}, &out), 2);
  EXPECT_EQ(out, usage);
  // The usage allows six arguments at most, so seven are refused.
  EXPECT_EQ(runWorker({"a", "b", "c", "d", "e", "f", "g"}, &out), 2);
  // Viewer fixtures: an empty JPEG is refused, a 1-byte one is written as
  // the images of a complete dataset with LiDAR data of either form.
  std::ofstream(tmp.path() / "empty.jpg");
  EXPECT_EQ(runWorker({"--viewer-fixture", (tmp.path() / "vf0").string(), (tmp.path() / "empty.jpg").string(), "utc"},
                      &out),
            1);
  EXPECT_EQ(out, "invalid fixture JPEG\n");
  std::ofstream(tmp.path() / "one.jpg") << "J";
  EXPECT_EQ(runWorker({"--viewer-fixture", (tmp.path() / "vf").string(), (tmp.path() / "one.jpg").string(), "utc"},
                      &out),
            0)
      << out;
  std::string info = slurp(tmp.path() / "vf" / "dataset.info");
  EXPECT_NE(info.find("\ncomplete=1\n"), std::string::npos) << info;
  // The "utc" argument makes the fixture's times count from the Unix epoch; the fixture further
  // down is made with "boot".
  EXPECT_NE(info.find("\ntimestamp_epoch=unix\n"), std::string::npos);
  EXPECT_NE(info.find("\nlidar_imu_samples=3\nunsynced_lidar_batches_skipped=1\nunsynced_lidar_imu_samples_skipped=1\n"),
            std::string::npos);
  // The one-byte image appears 12 times, which is three frame sets of four cameras.
  EXPECT_EQ(slurp(tmp.path() / "vf" / "camera-data-0000.bin"), std::string(12, 'J'));
  EXPECT_EQ(runWorker({"--xt32-viewer-fixture", (tmp.path() / "vx").string(), (tmp.path() / "one.jpg").string(),
                       "boot"},
                      &out),
            0)
      << out;
  info = slurp(tmp.path() / "vx" / "dataset.info");
  EXPECT_NE(info.find("\ncomplete=1\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\nlidar_imu_storage=none\n"), std::string::npos);
  EXPECT_NE(info.find("\nlidar_batches=3\nlidar_points=6\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp.path() / "vx" / "lidar_imu.tum"));

  // 31 is just above the highest rate in the usage text. The socket does not exist either, but the
  // error names the configuration, so the arguments are judged before any connection is tried.
  EXPECT_EQ(runWorker({"/nonexistent/stream.sock", "-", "0", "0", "1", "31"}, &out), 1);
  EXPECT_NE(out.find("\"state\":\"stopping\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"recording\":false,\"record_command_id\":0,\"error\":\"invalid capture configuration\"}"),
            std::string::npos)
      << out;
}

}  // namespace
