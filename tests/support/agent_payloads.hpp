// Encoders of the agent's stream events and status replies. The replies
// that the agent and the SDK share go through the one layout in common
// (orvex/records/), itself checked against hand-written golden bytes in
// tests/common; the others are written field by field here. Parser tests
// build their payloads with them; agent reply-builder tests compare against
// them. Every
// record's defaults encode a valid payload, and every field that a reader
// checks (versions, sizes, reserved words) is a member so that a test can
// break exactly one rule.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvex/frame.hpp"

namespace orvex::test {

using Bytes = std::vector<uint8_t>;

// A frame as the agent sends it: flags 0, sequence 0 for events.
Frame frameOf(FrameType type, Bytes payload, uint32_t sequence = 0, uint16_t flags = 0);

// Raw stores for tests that poke a single field of an encoded payload.
void put8(Bytes &b, size_t offset, uint8_t v);
void put16(Bytes &b, size_t offset, uint16_t v);
void put32(Bytes &b, size_t offset, uint32_t v);
void put64(Bytes &b, size_t offset, uint64_t v);
void putF32(Bytes &b, size_t offset, float v);
// Writes `text` into a zero-filled field of `width` bytes (truncated to width).
void putText(Bytes &b, size_t offset, const std::string &text, size_t width);

// ---- Stream events ------------------------------------------------------

// HEARTBEAT (132): u64 UTC µs.
Bytes encodeHeartbeat(uint64_t utc_us);

// VIDEO_CHUNK (139): 36-byte header and the data; `length` defaults to the
// data size.
struct VideoChunkWire {
  uint8_t camera = 1;
  uint8_t kind = 2;
  uint16_t flags = 0x3;
  uint32_t width = 1280;
  uint32_t height = 1024;
  uint32_t frame_id = 77;
  uint32_t total_size = 5;
  uint32_t offset = 0;
  std::optional<uint32_t> length{};
  uint64_t capture_us = 1'700'000'000'123'456ull;
  Bytes data = {1, 2, 3, 4, 5};
};
Bytes encodeVideoChunk(const VideoChunkWire &w);

// VIDEO_META (140), 84 bytes.
struct VideoMetaWire {
  uint8_t metadata_valid = 1;
  uint8_t camera_count = 4;
  uint16_t reserved2 = 0;
  uint32_t frame_id = 77;
  uint32_t carrier_frame = 9001;
  uint32_t carrier_width = 3840;
  uint32_t carrier_height = 1024;
  uint32_t metadata_bytes = 2560;
  uint64_t trigger_time_ns = 123'456'789'012ull;
  std::array<uint32_t, 4> exposure_us{1000, 2000, 3000, 4000};
  std::array<uint32_t, 4> analog_gain{1024, 2048, 3072, 4096};
  std::array<uint32_t, 4> digital_gain{1025, 1026, 1027, 1028};
  uint32_t metadata_crc32 = 0xDEADBEEF;
};
Bytes encodeVideoMeta(const VideoMetaWire &w);

// IMU_SAMPLE (137), 44 bytes.
struct ImuSampleWire {
  uint8_t sensor_id = 1;
  uint8_t record_version = 1;
  uint16_t flags = 0x87;
  uint32_t sample_id = 65535;
  uint64_t timestamp_us = 42'000'001ull;
  std::array<int32_t, 3> accel_mg{-1000, 0, 999};
  std::array<int32_t, 3> gyro_mdps{30487, -30487, 1};
  int32_t temperature_milli_c = 25483;
};
Bytes encodeImuSample(const ImuSampleWire &w);

// LIDAR_IMU_SAMPLE (148), 56 bytes.
struct LidarImuSampleWire {
  uint16_t version = 1;
  uint16_t size = 56;
  uint8_t model = 2;
  uint8_t sample_byte = 0x11;
  uint8_t sample_byte2 = 0x22;
  uint8_t time_flags = 1;
  uint32_t value_a = 0xA0A0A0A0;
  uint32_t value_b = 0xB0B0B0B0;
  uint64_t time_a = 0x0102030405060708ull;
  uint64_t time_b = 0x1112131415161718ull;
  std::array<float, 3> acceleration{0.5f, -0.25f, 1.0f};
  std::array<float, 3> angular_rate{-3.5f, 0.0f, 100.125f};
};
Bytes encodeLidarImuSample(const LidarImuSampleWire &w);

// One 16-byte Livox point record as the point encoder copies it.
struct LivoxPointWire {
  int32_t x = 0, y = 0, z = 0;
  uint8_t reflectivity = 0;
  uint8_t tag = 0;
  uint8_t line = 0;
  uint8_t flag = 0;
};

// One 24-byte XT32 point record.
struct Xt32PointWire {
  int32_t x = 0, y = 0, z = 0;
  uint8_t reflectivity = 0;
  uint8_t byte13 = 0;
  uint16_t channel = 0;
  uint32_t word16 = 0;
  uint8_t kind = 1;
  uint8_t byte21 = 0;
  uint16_t reserved22 = 0;
};

// LIDAR_POINTS (146) header. `count` and `record_size` default to the points
// given and the form's record size.
struct LidarPointsHeaderWire {
  uint16_t version = 2;             // 1 or 2 Livox, 3 XT32
  std::optional<uint16_t> header_size{};  // default: 40 for version 1, else 48
  uint8_t model = 1;
  uint8_t byte5 = 0x15;
  uint8_t byte6 = 0x16;
  std::optional<uint8_t> point_format{};  // default: 2 for version 3, else 1
  uint32_t word8 = 0x08080808;
  uint32_t batch_sequence = 7;
  std::optional<uint32_t> count{};
  std::optional<uint32_t> record_size{};
  uint64_t batch_time = 0x2424242424242424ull;
  uint16_t half32 = 0x3232;
  uint8_t timestamp_flags = 1;  // not written for version 1
  uint64_t timestamp = 0x4040404040404040ull;  // not written for version 1
};
// A Livox batch (versions 1 and 2): header and 16-byte points.
Bytes encodeLivoxPoints(const LidarPointsHeaderWire &h, const std::vector<LivoxPointWire> &points);
// An XT32 batch as `orvex_xt32_encode` writes it: u16 3, u16 48, model 3,
// 0, 3, point format 2, ... and 24-byte points.
Bytes encodeXt32Points(const LidarPointsHeaderWire &h, const std::vector<Xt32PointWire> &points);
// The XT32 header defaults (version 3, model 3, byte5 0, byte6 3, half32 0).
LidarPointsHeaderWire xt32Header();

// ROVER_RTCM (152): 24-byte header and the RTCM bytes.
struct RoverRtcmWire {
  uint16_t version = 1;
  uint16_t header_size = 24;
  uint32_t chunk_sequence = 12;
  uint32_t overflow = 1;
  std::optional<uint32_t> length{};
  uint64_t overflow_count = 3;
  Bytes data = {0xD3, 0x00, 0x13, 0x3E};
};
Bytes encodeRoverRtcm(const RoverRtcmWire &w);

// ---- Status replies -----------------------------------------------------

// LIDAR_STATUS_RESPONSE (145), 136 bytes.
struct LidarStatusWire {
  uint16_t version = 1;
  uint16_t size = 136;
  uint8_t running = 1;
  uint8_t connected = 1;
  uint8_t receiving = 0;
  uint8_t model = 2;
  uint8_t device_type = 9;
  uint8_t valid = 1;
  uint32_t sdk_handle = 0x0301A8C0;
  uint64_t packets = 1000;
  uint64_t points = 96000;
  uint64_t dropped_points = 5;
  std::string serial = "47MDL9A0010203";
  std::string address = "192.168.1.3";
  std::string error_text = "";
};
Bytes encodeLidarStatus(const LidarStatusWire &w);

// LIDAR_NETWORK_STATUS (147), 208 bytes.
struct LidarNetworkStatusWire {
  uint16_t version = 1;
  uint16_t size = 208;
  uint32_t flags = 0x5F;
  int32_t error_code = -110;
  uint32_t generation = 4;
  std::string interface_name = "end0";
  std::string host_ip = "10.0.0.5";
  std::string netmask = "255.255.0.0";
  std::string lidar_ip = "10.0.0.3";
  std::string message = "probe timed out";
};
Bytes encodeLidarNetworkStatus(const LidarNetworkStatusWire &w);

// ROVER_RTCM_STATUS (183), 24 bytes.
struct RoverRtcmStatusWire {
  uint16_t version = 1;
  uint16_t size = 24;
  uint32_t enabled = 1;
  uint32_t queued_bytes = 812;
  uint32_t event_capacity = 4096;
  uint64_t dropped_bytes = 17;
};
Bytes encodeRoverRtcmStatus(const RoverRtcmStatusWire &w);

// UPGRADE_STATUS (160), 76 bytes.
struct UpgradeStatusWire {
  uint16_t code = 0;
  uint16_t state = 1;
  uint32_t transferred = 65536;
  uint32_t total = 1048576;
  std::string message = "receiving";
};
Bytes encodeUpgradeStatus(const UpgradeStatusWire &w);

// SENSOR_BOARD_UPGRADE_STATUS (161), 76 bytes.
struct SensorBoardUpgradeStatusWire {
  uint16_t code = 0;
  uint16_t state = 5;
  uint32_t transferred = 300000;
  uint32_t total = 300000;
  uint32_t detail = 131072;
  std::string message = "QSPI programming";
};
Bytes encodeSensorBoardUpgradeStatus(const SensorBoardUpgradeStatusWire &w);

// GNSS_TIMING_STATUS_RESPONSE (182). The defaults are a consistent version-5
// reply of an online, GNSS-synchronised board with a position fix.
struct GnssTimingStatusWire {
  uint16_t version = 5;
  std::optional<uint16_t> size{};  // default: the version's size (32, 76, 96, 104)
  uint32_t flags = 0x7FF;
  uint64_t nmea_age_us = 250000;
  uint64_t last_pps_utc_us = 1'700'000'000'000'000ull;
  uint32_t pps_qualifier = 9000;
  uint32_t pps_qualifier_threshold = 5000;
  int64_t refclock_offset_ns = -1200;
  uint64_t refclock_max_abs_offset_ns = 5400;
  uint32_t refclock_sample_count = 64;
  uint32_t reception_age_ms = 120;
  uint32_t pdop = 1500, hdop = 900, vdop = 1200;
  uint16_t satellites = 14;
  uint8_t fix_quality = 4;
  uint8_t fix_mode = 3;
  uint32_t reception_updates = 3210;
  int32_t latitude_e7 = 481234567;
  int32_t longitude_e7 = -1163456789;
  int32_t altitude_mm = 523400;
  int32_t geoid_separation_mm = 47100;
  uint32_t utc_time_of_day_ms = 45296789;
  uint32_t refclock_out_of_target = 3;
  uint32_t refclock_consecutive_out_of_target = 1;
};
// Writes the fields that the version carries: 32 bytes for version 2, 76 for
// 3, 96 for 4, 104 for 5 (and for any other version).
Bytes encodeGnssTimingStatus(const GnssTimingStatusWire &w);
size_t gnssTimingStatusSize(uint16_t version);

// ---- Exposure and video status replies ---------------------------------

// EXPOSURE_RESPONSE (179), 44 bytes.
struct ExposureResponseWire {
  uint16_t version = 3;
  uint16_t size = 44;
  uint32_t mask = 63;
  uint8_t automatic_mask = 15;
  uint8_t target = 35;
  uint16_t unified = 0;
  std::array<uint32_t, 4> exposure_us{200, 200, 200, 200};
  std::array<uint32_t, 4> gain_x1024{1024, 1024, 1024, 1024};
};
Bytes encodeExposureResponse(const ExposureResponseWire &w);

// EXPOSURE_LIMITS_RESPONSE (180), 28 bytes.
struct ExposureLimitsResponseWire {
  uint16_t version = 2;
  uint16_t size = 28;
  uint32_t mask = 15;
  uint32_t min_exposure_us = 50;
  uint32_t max_exposure_us = 995000;
  uint32_t effective_max_exposure_us = 495000;
  uint32_t min_gain_x1024 = 1024;
  uint32_t max_gain_x1024 = 126976;
};
Bytes encodeExposureLimitsResponse(const ExposureLimitsResponseWire &w);

// VIDEO_STATUS (136), 20 bytes. The defaults are the R7I thumbnail preview
// at 2000 milli-FPS.
struct VideoStatusWire {
  uint8_t active = 1;
  uint8_t camera_count = 4;
  uint16_t rate = 2000;
  uint32_t width = 640;
  uint32_t height = 384;
  uint32_t byte_budget = 26214400;
  uint32_t mode = 47;
};
Bytes encodeVideoStatus(const VideoStatusWire &w);

// ---- Camera row/gain control replies ------------------------------------

// One 20-byte row/gain configuration as both replies and the SET request
// carry it.
struct RowGainConfigWire {
  uint16_t min_rows = 3;
  uint16_t max_rows = 4096;
  uint16_t rows = 100;
  uint16_t min_gain = 16;
  uint16_t max_gain = 900;
  uint16_t gain = 16;
  uint16_t target = 1433;
  uint16_t tolerance = 100;
  uint8_t flags = 0;
  uint8_t byte17 = 0;
  uint16_t reserved18 = 0;
};
void putRowGainConfig(Bytes &b, size_t offset, const RowGainConfigWire &c);

// One 32-byte per-camera observation.
struct RowGainObservationWire {
  uint32_t source_frame_id = 500;
  uint16_t rows = 100;
  uint16_t gain = 16;
  uint64_t frame_monotonic_us = 9'000'000;
  uint64_t config_revision = 6;
  uint32_t flags = 3;
  uint32_t reserved28 = 0;
};

// CAMERA_CONTROL_RESPONSE (196), 256 bytes.
struct CameraControlResponseWire {
  uint16_t version = 1;
  uint16_t size = 256;
  uint32_t status_flags = 1;
  uint64_t capture_epoch = 3;
  uint64_t config_revision = 7;
  uint32_t control_context = 0xC0DE;
  int32_t control_error = 0;
  uint64_t snapshot_monotonic_us = 10'000'000;
  uint64_t reserved40 = 0;
  std::array<RowGainConfigWire, 4> configs{};
  std::array<RowGainObservationWire, 4> cameras{};
};
Bytes encodeCameraControlResponse(const CameraControlResponseWire &w);

// CAMERA_CONTROL_IDLE_RESPONSE (197), 112 bytes.
struct CameraControlIdleResponseWire {
  uint16_t version = 1;
  uint16_t size = 112;
  uint32_t word4 = 1;
  uint64_t capture_epoch = 3;
  uint64_t staged_revision = 2;
  uint64_t reserved24 = 0;
  std::array<RowGainConfigWire, 4> configs{};
};
Bytes encodeCameraControlIdleResponse(const CameraControlIdleResponseWire &w);

}  // namespace orvex::test
