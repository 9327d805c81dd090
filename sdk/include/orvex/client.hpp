// The client class through which host programs talk to the agent: one flat
// client (orvex/roziraz.h) plus a bounded queue of raw event frames, result
// codes turned into exceptions, and bookkeeping of the streams this client
// started so that closing it stops them.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvex/camera_control.hpp"
#include "orvex/device.hpp"
#include "orvex/error.hpp"
#include "orvex/exposure.hpp"
#include "orvex/device_info.hpp"
#include "orvex/frame.hpp"
#include "orvex/roziraz.h"
#include "orvex/sensor_board_maintenance.hpp"
#include "orvex/status.hpp"
#include "orvex/time_sync.hpp"
#include "orvex/upgrade.hpp"

namespace orvex {

// The SDK version this library sends in HELLO ("1.3.0").
std::string hostSdkVersion();

namespace detail {

// The agent refused a version-5 DEVICE_INFO request (the caller may fall back
// to version 4).
class DeviceInfoVersionUnsupported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The agent refused CAMERA_CONTROL_IDLE_GET with an ERROR frame or as busy;
// the text is the flat client's last-error text.
class IdleControlReadRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace detail

namespace roziraz {

struct ClientOptions {
  std::string socket_path = "/run/orvex/stream.sock";  // not empty, no zero byte, <= 107 chars
  uint32_t command_timeout_ms = 10000;                 // 100..60000
  uint32_t imu_queue_capacity = 8192;                  // 1..1048576
  uint32_t frame_set_queue_capacity = 4;               // 1..64
  uint32_t raw_queue_frames = 256;                     // 1..65536
  uint32_t raw_queue_bytes = 16777216;                 // 1024..268435456
  // When false, IMU_SAMPLE, VIDEO_CHUNK and VIDEO_META events stay out of the
  // raw queue (they still reach the frame-set assembler and IMU queue).
  bool queue_stream_frames = false;
};

// Aggregate capture of a V6N2 board.
struct CaptureConfiguration {
  uint32_t camera_fps = 0;  // 0..30; 0 = the agent's persistent default
  uint32_t imu_rate_hz = 0;  // 0 or 800
  uint32_t imu_sensor_count = 1;  // 1 or 2
};

struct ImuSample {
  uint8_t sensor_id = 0;
  uint8_t format = 0;
  uint16_t flags = 0;
  uint32_t sample_id = 0;
  uint64_t timestamp_us = 0;
  std::array<int32_t, 3> accel_mg{};
  std::array<int32_t, 3> gyro_mdps{};
  int32_t temperature_milli_c = 0;
};

// Frees an image block with the allocator the frame-set assembler used.
struct ImageBufferDeleter {
  void operator()(uint8_t *data) const noexcept { std::free(data); }
};
using ImageBuffer = std::unique_ptr<uint8_t[], ImageBufferDeleter>;

struct FrameSetImage {
  uint8_t camera = 0;  // slot index 0..3, also when absent
  uint8_t kind = 0;
  uint16_t flags = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t timestamp = 0;  // capture time in µs
  ImageBuffer data;        // null when the camera is absent
  uint32_t size = 0;
};

struct FrameSet {
  uint32_t frame_id = 0;
  uint64_t trigger_time_us = 0;
  bool metadata_valid = false;
  uint8_t camera_count = 0;
  uint32_t metadata_frame_id = 0;
  uint32_t carrier_frame = 0;
  uint32_t carrier_width = 0;
  uint32_t carrier_height = 0;
  uint32_t metadata_bytes = 0;
  uint64_t trigger_time_ns = 0;
  std::array<uint32_t, 4> exposure_us{};
  std::array<uint32_t, 4> analog_gain{};
  std::array<uint32_t, 4> digital_gain{};
  uint32_t metadata_crc32 = 0;
  std::array<FrameSetImage, 4> images{};
};

namespace detail {
// Reaches a client's private state from SDK code outside the class (defined
// in the SDK's internal header).
struct ClientAccess;
}  // namespace detail
}  // namespace roziraz

// Records of the GNSS reception, RTK module and TimeSync port calls below
// (orvex/timesync.hpp).
struct GnssReceptionStatus;
struct GnssObservations;
struct GnssRawBatch;
struct TimeSyncCorsStatus;
struct TimeSyncCorsConfiguration;
struct RtkStartOptions;
struct TimeSyncRtkStatus;
struct RtkModuleVersions;
struct TimeSyncPortStatus;
enum class TimeSyncPortMode : uint32_t;

namespace roziraz {

class Client {
 public:
  struct Impl;

  Client() noexcept;
  ~Client();
  Client(Client &&other) noexcept;
  // The target's previous connection is closed after the move.
  Client &operator=(Client &&other) noexcept;
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  static Client open(const ClientOptions &options);
  void openDevice(const ClientOptions &options);
  bool isOpen() const noexcept;
  void close() noexcept;
  void closeDevice() noexcept;

  static std::string sdkVersion();
  std::wstring path() const;
  std::wstring serialNumber() const;

  // The flat client; a closed client throws Error -5 "client is not open".
  orvex_roziraz_client *connected() const;

  // One synchronous request and its reply (the reply type is not checked).
  Frame command(FrameType type, const std::vector<uint8_t> &payload, uint32_t timeout_ms);

  // The next deferred or queued raw event frame. 0xFFFFFFFF waits forever.
  Frame readFrame(uint32_t timeout_ms);
  uint64_t droppedRawFrames() const noexcept;

  void setKeepaliveEnabled(bool enabled, uint32_t interval_ms);
  bool keepaliveEnabled() const;

  // Aggregate capture (V6N2).
  void startCapture(const CaptureConfiguration &configuration);
  void stopCapture();
  std::optional<FrameSet> readFrameSet(uint32_t timeout_ms);
  std::optional<ImuSample> readImu(uint32_t timeout_ms);
  void sendVideoAck(uint32_t frame_id);

  GnssTimingStatus gnssTimingStatus();

  // --- R7I video, thumbnail preview and recording switches ---
  // Requests answered among the stream frames: a begin call sends without
  // waiting and returns the sequence number; the caller hands the frames it
  // reads with readFrame to the finish call until it returns true or throws.
  // An outcome that is not known leaves the client refusing further such
  // requests (and every command but the stops) until it is reopened.
  // Full-resolution strict capture: {1, 5120, 3072, 26214400}. Needs a client
  // opened with queue_stream_frames (the profile chunks reach only the raw
  // queue).
  std::array<uint32_t, 4> startOrvexk7mVideo();
  // Thumbnail preview at 2000 milli-FPS: {1, 640, 384, 26214400}.
  std::array<uint32_t, 4> startOrvexk7mPreview();
  uint32_t beginOrvexk7mRecording(bool recording);
  bool finishOrvexk7mRecording(const Frame &frame, bool &recording);
  // `drained`: the closed recording has been fully written and synced.
  uint32_t beginOrvexk7mPreviewRestore(bool drained);
  bool finishOrvexk7mPreviewRestore(const Frame &frame);
  bool orvexk7mRecordingPending() const;
  uint16_t orvexk7mSourceMilliFps() const;

  // --- exposure configuration and limits ---
  ExposureConfiguration cameraExposure();
  ExposureConfiguration setExposureConfiguration(const ExposureConfiguration &configuration,
                                                 uint32_t field_mask);
  ExposureConfiguration setAutoExposureTargetBrightness(uint32_t target);
  ExposureConfiguration setCameraExposure(uint32_t camera_index,
                                          const CameraExposureConfiguration &camera);
  ExposureLimits cameraExposureLimits();
  ExposureLimits setCameraExposureLimits(const ExposureLimits &limits, uint32_t field_mask);
  // Live integer-row exposure while video streams (asynchronous pair).
  uint32_t beginLiveExposureRows(uint8_t camera_mask, const std::array<uint16_t, 4> &rows);
  bool liveExposureRowsPending() const noexcept;
  bool finishLiveExposureRows(const Frame &frame, ExposureConfiguration &configuration);

  // --- R7I row/gain camera control ---
  // Idle settings, while this client's streams are stopped (synchronous).
  CameraControlIdleStatus cameraControlIdle();
  CameraControlIdleStatus stageCameraControlIdle(const CameraControlIdleStatus &idle,
                                                 const CameraRowGainConfigs &configs);
  // During this client's capture (asynchronous pair).
  uint32_t beginCameraControlGet();
  uint32_t beginCameraControlSet(const CameraControlStatus &status,
                                 const CameraRowGainConfigs &configs);
  bool finishCameraControl(const Frame &frame, CameraControlStatus &status);
  bool cameraControlPending() const noexcept;

  // --- device information ---
  DeviceInfo deviceInfo();

  // --- device and capture commands ---
  HelloInfo hello();
  DeviceVersions deviceVersions();
  uint64_t boardTime();
  uint64_t ping();
  NetworkInfo networkInfo();
  DeviceConfiguration deviceConfiguration();
  DeviceConfiguration saveDeviceConfiguration(const DeviceConfiguration &configuration,
                                              uint32_t field_mask);
  VideoStatus startVideo1280x1024(uint32_t fps);
  void stopVideo();
  ImuStatus startImu(uint32_t sensor_count, uint32_t nominal_rate_hz);
  ImuStatus stopImu();
  LidarStatus startLidar(LidarModel model);
  LidarStatus stopLidar();
  LidarStatus lidarStatus();
  LidarNetworkStatus lidarNetworkStatus();
  LidarNetworkStatus saveLidarNetworkConfiguration(const LidarNetworkConfiguration &configuration);
  LidarNetworkStatus probeLidarNetwork();
  bool streamTransferActive() const noexcept;

  // --- host time synchronisation ---
  DeviceTimeMapping synchronizeTimeNtpLike(uint32_t sample_count, uint32_t timeout_ms);
  DeviceTimeSetResult synchronizeSystemTime(uint32_t sample_count,
                                            uint32_t verification_sample_count,
                                            uint32_t timeout_ms);
  DeviceTimeSetResult setDeviceTime(uint64_t utc_us, uint32_t timeout_ms);

  // --- Sensor Board maintenance job over this connection ---
  SensorBoardUpdateJob startSensorBoardUpdate(const std::string &image_path,
                                              const SensorBoardUpdateOptions &options);
  SensorBoardUpdateJob sensorBoardUpdateStatus(uint64_t task);

  // --- GNSS reception, RTK module and TimeSync port ---
  // Their records and reply parsers are in orvex/timesync.hpp.
  GnssReceptionStatus gnssReceptionStatus();
  GnssObservations gnssObservations(uint64_t cursor, uint64_t revision);
  GnssRawBatch gnssRaw(uint64_t cursor, uint64_t revision);
  TimeSyncCorsStatus timeSyncCorsConfiguration();
  TimeSyncCorsStatus saveTimeSyncCorsConfiguration(const TimeSyncCorsConfiguration &configuration);
  TimeSyncRtkStatus startRtk(const RtkStartOptions &options);
  TimeSyncRtkStatus stopRtk(uint32_t timeout_ms);
  TimeSyncRtkStatus timeSyncRtkStatus();
  RtkModuleVersions timeSyncRtkVersions();
  TimeSyncPortStatus timeSyncPortStatus();
  TimeSyncPortStatus setTimeSyncPortMode(TimeSyncPortMode mode);

  // --- software updates ---
  // With verify_restart the connection is closed before the agent restarts
  // and, on success or a reported roll-back or rejection, replaced by one to
  // the new agent; after a time-out the client stays closed.
  UpgradeStatus upgradeAgentImage(const std::vector<uint8_t> &image, const UpgradeOptions &options,
                                  const std::function<void(const UpgradeStatus &)> &progress = {},
                                  bool full_package = false);
  SensorBoardUpgradeStatus upgradeSensorBoardImage(
      const std::vector<uint8_t> &image, const UpgradeOptions &options,
      const std::function<void(const SensorBoardUpgradeStatus &)> &progress = {});
  SystemUpgradeResult upgradeSystem(
      const std::string &package_path, const UpgradeOptions &options,
      const std::function<void(const SystemUpgradeProgress &)> &progress = {});

 private:
  friend struct detail::ClientAccess;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roziraz
}  // namespace orvex
