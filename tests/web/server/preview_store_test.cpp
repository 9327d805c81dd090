// The preview store fed the way the capture worker feeds it, over a socket
// pair with hand-built packets, and directly as the native producer does.
#include "capture_control/preview_store.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "server/http_error.hpp"

using orvex_web::web::HttpError;
using orvex_web::web::PreviewStore;
using nlohmann::json;

namespace {

// Feeds the preview store with hand-built camera, IMU and LiDAR payloads and reads them back
// through its summary and query methods. One path goes through a socket pair, where a reader
// thread parses framed packets until the channel ends; the other calls ingest directly with the
// run identifier that reset returned. That identifier ties the calls together: data or a
// disconnect carrying an older one changes nothing. The builders below write integers with the low
// byte first, as this helper does, so le32(7) gives the bytes 07 00 00 00.
std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

// "OVP1", the slot's four bytes, four reserved bytes... as the worker frames it.
std::string packet(const std::string &slot_bytes, const std::string &payload) {
  // The length counts the payload alone, without the twelve bytes of mark, slot and length before
  // it.
  return "OVP1" + slot_bytes + le32(static_cast<uint32_t>(payload.size())) + payload;
}

// Camera record: frame 7, timestamp 0x0102030405060708, exposure 5000,
// gains 1.5 and 2.0, the given size, then the JPEG.
std::string camera_record(uint16_t width, uint16_t height, const std::string &jpeg) {
  // The 64-bit timestamp is written as two words, low word first, so its eight bytes are in
  // little-endian order as a whole. Gains are in units of 1/1024: 1536 / 1024 = 1.5 and 2048 /
  // 1024 = 2.0.
  std::string r = le32(7) + le32(0x05060708) + le32(0x01020304) + le32(5000) + le32(1536) + le32(2048);
  // Two 16-bit fields, low byte first. Six words of four bytes and these four make 28 bytes ahead
  // of the JPEG.
  r += std::string{static_cast<char>(width), static_cast<char>(width >> 8), static_cast<char>(height),
                   static_cast<char>(height >> 8)};
  return r + jpeg;
}

// Only the JPEG start marker (FF D8) and end marker (FF D9), with no image between them; the store
// accepts this, so it does not decode the picture.
const std::string kJpeg = "\xFF\xD8\xFF\xD9";

// Builds n samples that alternate between sensors 0 and 1, with sample_id counting from 0 in each
// batch. Without the temperature the batch is refused, which one test relies on.
std::string imu_payload(int n, bool with_temperature = true) {
  json samples = json::array();
  for (int i = 0; i < n; ++i) {
    json s = {{"sensor", i % 2}, {"timestamp_us", 1000 + i}, {"accel", {0.1, 0.2, 9.8}},
              {"gyro", {0, 0, 1}}, {"sample_id", i}, {"synced", true}};
    if (with_temperature) s["temperature_c"] = 31.5;
    samples.push_back(s);
  }
  return json{{"samples", samples}}.dump();
}

// Turns the outcome of a call into text, so that a refusal and an acceptance can be compared in
// the same way. Only exceptions derived from std::exception are turned into their message.
template <class F>
std::string refusal(F &&f) {
  try {
    f();
  } catch (const std::exception &e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(PreviewStoreTest, WorkerChannelOverASocketPair) {
  PreviewStore store;
  const std::string run = store.reset();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::thread reader([&] { store.readFd(sv[0], run); });
  // The explicit length 4 is needed because the slot bytes contain zeros, at which a plain C
  // string would end.
  std::string stream = packet(std::string("\x02\x00\x00\x00", 4), camera_record(640, 480, kJpeg));
  // Only the slot field's low byte counts: 04 01 00 00 is slot 4.
  stream += packet(std::string("\x04\x01\x00\x00", 4), imu_payload(3));
  // 2147483648 and -2147483648 are the outermost coordinates used here; the LiDAR test below shows
  // 2147483649 refused.
  stream += packet(std::string("\x05\x00\x00\x00", 4), R"({"points":[[2147483648,-2147483648,0,0]],"timestamp_us":5})");
  // Slot 6 ends the channel; what follows is never read.
  stream += packet(std::string("\x06\x00\x00\x00", 4), "{}");
  stream += packet(std::string("\x00\x00\x00\x00", 4), camera_record(1, 1, kJpeg));
  ASSERT_EQ(write(sv[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  // The peer end is still open here, so the reader returns because of slot 6 and not because of an
  // end of file.
  reader.join();
  close(sv[1]);
  close(sv[0]);

  const json summary = store.summary();
  EXPECT_EQ(summary.at("run"), run);
  EXPECT_EQ(summary.at("active"), true);
  EXPECT_EQ(summary.at("connected"), false) << "the reader ended";
  EXPECT_TRUE(summary.at("cameras")[0].is_null()) << "the packet after slot 6 was not read";
  const json camera = summary.at("cameras")[2];
  EXPECT_EQ(camera.at("frame_id"), 7);
  EXPECT_EQ(camera.at("timestamp_us"), 0x0102030405060708ULL);
  EXPECT_EQ(camera.at("exposure_us"), 5000);
  EXPECT_EQ(camera.at("analog_gain"), 1.5);
  EXPECT_EQ(camera.at("digital_gain"), 2.0);
  EXPECT_EQ(camera.at("width"), 640);
  EXPECT_EQ(camera.at("height"), 480);
  EXPECT_GE(camera.at("age_s").get<double>(), 0.0);
  EXPECT_EQ(store.camera(2).jpeg, kJpeg);
  EXPECT_EQ(store.imu(0, run).at("samples").size(), 3u);
  EXPECT_EQ(store.lidar().at("cloud").at("sequence"), 1);
  EXPECT_EQ(summary.at("camera_preview_fps"), 5);
  EXPECT_EQ(summary.at("imu_preview_hz"), 50);
  EXPECT_EQ(summary.at("lidar_preview_hz"), 5);
}

TEST(PreviewStoreTest, BadFramingEndsTheChannel) {
  // One wrong mark, one payload length of zero, and one header announcing 4194333 bytes that never
  // come. The last must be refused from the header alone: a reader that waited for the payload
  // would block, and the join below would hang.
  for (const std::string &bad :
       {std::string("OVP2") + std::string(4, '\0') + le32(4) + kJpeg,
        packet(std::string("\x00\x00\x00\x00", 4), ""),
        "OVP1" + std::string(4, '\0') + le32(4194333)}) {
    PreviewStore store;
    const std::string run = store.reset();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::thread reader([&] { store.readFd(sv[0], run); });
    ASSERT_EQ(write(sv[1], bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
    reader.join();  // returns without the peer closing
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(store.summary().at("connected"), false);
  }
}

TEST(PreviewStoreTest, CameraRecordChecks) {
  PreviewStore store;
  const std::string run = store.reset();
  // The smallest complete record: 28 bytes of header and the 4-byte JPEG. One byte less, as in the
  // next check, is reported as too short before the JPEG is looked at.
  EXPECT_EQ(refusal([&] { store.ingest(run, 0, camera_record(1, 1, kJpeg)); }), "(accepted)")
      << "32 bytes";
  EXPECT_EQ(refusal([&] { store.ingest(run, 0, camera_record(1, 1, kJpeg).substr(0, 31)); }), "Short preview");
  // Three reasons share one message: a width of 4097, a height of 0, and data that does not finish
  // with the end marker.
  EXPECT_EQ(refusal([&] { store.ingest(run, 0, camera_record(4097, 1, kJpeg)); }), "Invalid JPEG preview");
  EXPECT_EQ(refusal([&] { store.ingest(run, 0, camera_record(1, 0, kJpeg)); }), "Invalid JPEG preview");
  EXPECT_EQ(refusal([&] { store.ingest(run, 0, camera_record(1, 1, "\xFF\xD8\xFF\xD8")); }),
            "Invalid JPEG preview");
  EXPECT_EQ(refusal([&] { store.ingest(run, 6, "x"); }), "Invalid preview slot");
  EXPECT_EQ(refusal([&] { store.ingest(run, 4, ""); }), "Invalid preview length");
  try {
    store.ingest(run, 0, "short");
  } catch (const HttpError &e) {
    EXPECT_EQ(e.status(), 400);
  }
}

TEST(PreviewStoreTest, ImuWindowAndQueries) {
  PreviewStore store;
  const std::string run = store.reset();
  // 33 samples in one batch are too many, while the batches of 30 further down pass.
  EXPECT_EQ(refusal([&] { store.ingest(run, 4, imu_payload(33)); }), "Invalid IMU preview");
  EXPECT_EQ(refusal([&] { store.ingest(run, 4, imu_payload(2, false)); }), "Invalid IMU temperature");
  EXPECT_EQ(refusal([&] { store.ingest(run, 4, R"({"samples":[{"sensor":2}]})"); }), "sensor: out of range");
  EXPECT_EQ(refusal([&] { store.ingest(run, 4, R"({"samples":[{"sensor":0,"timestamp_us":-1}]})"); }),
            "Negative integer");
  EXPECT_EQ(refusal([&] {
              store.ingest(run, 4, R"({"samples":[{"sensor":0,"timestamp_us":1,"accel":[1,2],"gyro":[0,0,0],"temperature_c":1}]})");
            }),
            "Invalid IMU vector");
  EXPECT_EQ(refusal([&] { store.ingest(run, 4, "[]"); }), "Invalid preview object");
  EXPECT_EQ(store.imu(0, run).at("sequence"), 0) << "rejected payloads use no sequence number";
  EXPECT_TRUE(store.summary().at("imu_age_s").is_null());
  store.ingest(run, 4, imu_payload(0));
  EXPECT_FALSE(store.summary().at("imu_age_s").is_null()) << "an empty batch still counts as received";

  for (int i = 0; i < 20; ++i) store.ingest(run, 4, imu_payload(30));  // 600 samples
  // A cursor of 0 asks for everything, yet only the newest 200 of the 600 samples come back: 600 -
  // 200 + 1 = 401 is the first.
  json r = store.imu(0, run);
  EXPECT_EQ(r.at("sequence"), 600);
  ASSERT_EQ(r.at("samples").size(), 200u);
  EXPECT_EQ(r.at("samples")[0].at("sequence"), 401);
  EXPECT_EQ(r.at("samples")[199].at("sequence"), 600);
  // Sequence 401 is the sample at index 400 of the whole series; 400 mod 30 = 10 is its place in
  // its batch, and so its sample_id.
  EXPECT_EQ(r.at("samples")[0].at("sample_id"), 10) << "other members are kept";
  EXPECT_TRUE(store.imu(600, run).at("samples").empty());
  // Only samples after the cursor are returned, here 591 to 600. With an unknown run, as in the
  // next check, the cursor is ignored and the whole window comes back, since sequence numbers
  // count within one run.
  EXPECT_EQ(store.imu(590, run).at("samples").size(), 10u);
  EXPECT_EQ(store.imu(590, "another-run").at("samples").size(), 200u);
}

TEST(PreviewStoreTest, LidarPoints) {
  PreviewStore store;
  const std::string run = store.reset();
  // A fractional value in the fourth place is refused with the same message as a coordinate beyond
  // the range.
  EXPECT_EQ(refusal([&] { store.ingest(run, 5, R"({"points":[[0,0,0,1.5]]})"); }), "Invalid coordinate");
  EXPECT_EQ(refusal([&] { store.ingest(run, 5, R"({"points":[[2147483649,0,0,0]]})"); }), "Invalid coordinate");
  EXPECT_EQ(refusal([&] { store.ingest(run, 5, R"({"points":[[0,0,0]]})"); }), "Invalid point");
  EXPECT_EQ(refusal([&] { store.ingest(run, 5, R"({"cloud":[]})"); }), "Invalid LiDAR preview");
  EXPECT_TRUE(store.lidar().at("cloud").is_null());
  store.ingest(run, 5, R"({"points":[[1,2,3,4]],"source_points":9})");
  const json cloud = store.lidar().at("cloud");
  EXPECT_EQ(cloud.at("source_points"), 9);
  // The four refused payloads above used up no sequence number.
  EXPECT_EQ(cloud.at("sequence"), 1);
}

TEST(PreviewStoreTest, RunsAndDisconnects) {
  PreviewStore store;
  const std::string first = store.reset();
  EXPECT_EQ(first.size(), 32u);
  store.ingest(first, 1, camera_record(8, 8, kJpeg));
  const std::string second = store.reset();
  EXPECT_NE(first, second);
  // A packet of an old run is dropped silently; an exception here would fail the test.
  store.ingest(first, 3, camera_record(8, 8, kJpeg));  // a late packet of the old run
  store.disconnect(first, true);                        // a late disconnect of the old run
  json s = store.summary();
  EXPECT_EQ(s.at("active"), true);
  EXPECT_EQ(s.at("connected"), true);
  EXPECT_TRUE(s.at("cameras")[1].is_null()) << "reset emptied the slots";
  EXPECT_TRUE(s.at("cameras")[3].is_null());

  store.ingest(second, 0, camera_record(8, 8, kJpeg));
  store.ingest(second, 4, imu_payload(5));
  // The flag decides whether the run also ends: false keeps it active with its last pictures, true
  // makes it inactive and empties the slots.
  store.disconnect(second, false);
  s = store.summary();
  EXPECT_EQ(s.at("connected"), false);
  EXPECT_FALSE(s.at("cameras")[0].is_null()) << "kept after a plain disconnect";
  store.disconnect(second, true);
  s = store.summary();
  EXPECT_EQ(s.at("run"), second);
  EXPECT_EQ(s.at("active"), false);
  for (const auto &c : s.at("cameras")) EXPECT_TRUE(c.is_null());
  EXPECT_TRUE(s.at("imu_age_s").is_null());
  EXPECT_EQ(store.imu(0, second).at("sequence"), 5) << "counters kept until the next reset";
  store.ingest(second, 0, camera_record(8, 8, kJpeg));
  EXPECT_TRUE(store.summary().at("cameras")[0].is_null()) << "dropped while inactive";
}

}  // namespace
