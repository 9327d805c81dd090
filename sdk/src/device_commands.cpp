// Synchronous device and capture commands: HELLO, versions, board time,
// ping, network information, persistent configuration, video, IMU and LiDAR
// start and stop, LiDAR status and network settings.
#include <array>
#include <stdexcept>
#include <string>

#include "client_impl.hpp"
#include "orvex/common/value_sets.hpp"
#include "orvex/detail/bytes.hpp"
#include "orvex/records/device_replies.hpp"
#include "orvex/records/network_info.hpp"
#include "orvex/records/record_io.hpp"

namespace orvex::roziraz {

namespace {

using orvex::detail::appendFixedString;
using orvex::detail::appendLe16;
using orvex::detail::appendLe32;
using orvex::detail::fixedString;
using orvex::detail::readLe16;
using orvex::detail::readLe32;
using orvex::detail::readLe64;
using Bytes = std::vector<uint8_t>;

// Time limits in milliseconds handed to command with each request; starting video, switching LiDAR
// and probing its network get more than the plain queries.
constexpr uint32_t kHelloTimeoutMs = 3000;
constexpr uint32_t kTimeTimeoutMs = 3000;
constexpr uint32_t kPingTimeoutMs = 3000;
constexpr uint32_t kNetworkTimeoutMs = 3000;
constexpr uint32_t kConfigTimeoutMs = 5000;
constexpr uint32_t kVideoStartTimeoutMs = 15000;
constexpr uint32_t kVideoStopTimeoutMs = 5000;
constexpr uint32_t kImuTimeoutMs = 5000;
constexpr uint32_t kLidarStartStopTimeoutMs = 10000;
constexpr uint32_t kLidarStatusTimeoutMs = 5000;
constexpr uint32_t kLidarNetworkTimeoutMs = 5000;
constexpr uint32_t kLidarProbeTimeoutMs = 8000;

// Replies are compared with these sizes for equality before a field is read, so a longer reply is
// refused just as a short one is.
constexpr size_t kHelloResponseSize = records::HelloResponse::kSize;
constexpr size_t kNetworkInfoSize = records::NetworkInfoReply::kSize;
constexpr size_t kConfigSize = records::DeviceConfig::kSize;
constexpr size_t kVideoStatusSize = 20;
constexpr size_t kImuStatusSize = records::ImuStatus::kSize;

// The text of a fixed-width field of a decoded record.
template <size_t N>
std::string fieldText(const std::array<char, N> &field) {
  return std::string(field.data(), records::text_length(field));
}

// Fails before a request is sent. The stop methods test isOpen themselves instead, because
// stopping on a closed client counts as already done.
void requireOpen(const Client &client) {
  if (!client.isOpen()) throw std::runtime_error("client is not open");
}

// Decodes only after the size matches. The reply must be version 4, repeat its own size and have
// all four low mask bits set, meaning every setting is present; higher mask bits are ignored.
bool isConfigResponse(const Frame &f) {
  if (f.type != FrameType::CONFIG_RESPONSE || f.payload.size() != kConfigSize) return false;
  records::DeviceConfig r;
  records::decode(f.payload.data(), f.payload.size(), &r);
  return r.version == 4 && r.size == kConfigSize && (r.field_mask & 0xF) == 0xF;
}

// Expects a frame that isConfigResponse has accepted, since it checks nothing itself. Only bit 0
// of persisted counts.
DeviceConfiguration decodeConfig(const Frame &f) {
  records::DeviceConfig r;
  records::decode(f.payload.data(), f.payload.size(), &r);
  DeviceConfiguration c;
  c.camera_fps = r.camera_fps;
  c.imu_rate_hz = r.imu_rate_hz;
  c.generation = r.generation;
  c.persisted = (r.persisted & 1u) != 0;
  c.mjpeg_quality = r.mjpeg_quality;
  c.gnss_uart_baud = r.gnss_uart_baud;
  return c;
}

bool baudSupported(uint32_t baud) { return values::gnss_uart_baud_supported(baud); }

// Reads fixed offsets without checks, so callers must first establish that the payload has
// kVideoStatusSize bytes. Bytes 16 to 19 are not decoded here; startVideo1280x1024 tests them
// itself.
VideoStatus decodeVideoStatus(const Frame &f) {
  VideoStatus s;
  s.active = f.payload[0] != 0;
  s.camera_count = f.payload[1];
  s.rate = readLe16(f.payload, 2);
  s.width = readLe32(f.payload, 4);
  s.height = readLe32(f.payload, 8);
  s.byte_budget = readLe32(f.payload, 12);
  return s;
}

// Callers check the frame type and size first. Any non-zero active value counts as running.
ImuStatus decodeImuStatus(const Frame &f) {
  records::ImuStatus r;
  records::decode(f.payload.data(), f.payload.size(), &r);
  ImuStatus s;
  s.active = r.active != 0;
  s.sensor_count = r.sensor_count;
  s.rate_hz = r.rate_hz;
  s.sample_size = r.sample_size;
  return s;
}

}  // namespace

// Exchanges versions and accepts only an agent that matches this SDK exactly. A mismatch throws
// instead of returning the info, so a caller that gets a result may rely on the protocol constants
// being equal on both sides.
HelloInfo Client::hello() {
  const std::string sdk = sdkVersion();
  Bytes payload;
  // Layout version 1, then the total size: 2 + 2 + 16 bytes of SDK version make 20.
  appendLe16(&payload, 1);
  appendLe16(&payload, 20);
  appendFixedString(&payload, sdk, 16);
  const Frame reply = command(FrameType::HELLO, payload, kHelloTimeoutMs);
  if (reply.type != FrameType::HELLO_RESPONSE || reply.payload.size() != kHelloResponseSize)
    throw std::runtime_error("unexpected HELLO response");
  records::HelloResponse r;
  records::decode(reply.payload.data(), reply.payload.size(), &r);
  HelloInfo info;
  info.protocol_version = r.protocol_version;
  info.header_size = r.header_size;
  info.max_payload = r.max_payload;
  info.agent_name = fieldText(r.agent_name);
  info.agent_version = fieldText(r.agent_version);
  info.agent_pid = r.pid;
  info.agent_start_us = r.agent_start_us;
  info.last_update_result = r.update_status;
  info.last_update_version = fieldText(r.update_version);
  info.sensor_board_version = fieldText(r.sensor_board_version);
  // Wire constants, agent name and version must all match; versions are compared as whole strings,
  // so even a differing patch number is refused. The one message serves each of these cases.
  if (info.protocol_version != 1 || info.header_size != wire::kHeaderSize ||
      info.max_payload != wire::kMaxPayload || info.agent_name != "orvex-agent" ||
      info.agent_version != sdk)
    throw std::runtime_error("Host SDK " + sdk + " does not match agent " + info.agent_version);
  return info;
}

// Runs a full hello, so it also throws when the agent does not match the SDK. An empty
// sensor-board version is reported as "unknown", which keeps the summary readable.
DeviceVersions Client::deviceVersions() {
  const HelloInfo info = hello();
  DeviceVersions v;
  v.agent = info.agent_version.empty() ? "unknown" : info.agent_version;
  v.sensor_board = info.sensor_board_version.empty() ? "unknown" : info.sensor_board_version;
  v.summary = "agent " + v.agent + " / sensor-board " + v.sensor_board;
  return v;
}

// The reply is a single 64-bit value, returned as it arrives without conversion to host time.
uint64_t Client::boardTime() {
  const Frame reply = command(FrameType::TIME, {}, kTimeTimeoutMs);
  if (reply.type != FrameType::TIME_RESPONSE || reply.payload.size() != 8)
    throw std::runtime_error("unexpected TIME response");
  return readLe64(reply.payload, 0);
}

// A PONG holds 16 bytes, of which the first 8 are returned; the rest only count towards the size
// check.
uint64_t Client::ping() {
  const Frame reply = command(FrameType::PING, {}, kPingTimeoutMs);
  if (reply.type != FrameType::PONG || reply.payload.size() != 16)
    throw std::runtime_error("unexpected PING response");
  return readLe64(reply.payload, 0);
}

// Text fields have a fixed width in the record and are cut to their text length by fieldText.
// Flags and counts are passed on without range checks.
NetworkInfo Client::networkInfo() {
  const Frame reply = command(FrameType::NETWORK_INFO, {}, kNetworkTimeoutMs);
  if (reply.type != FrameType::NETWORK_INFO_RESPONSE || reply.payload.size() != kNetworkInfoSize)
    throw std::runtime_error("unexpected NETWORK response");
  records::NetworkInfoReply r;
  records::decode(reply.payload.data(), reply.payload.size(), &r);
  NetworkInfo n;
  n.flags = r.flags;
  n.interface_count = r.interface_count;
  n.hostname = fieldText(r.hostname);
  n.interface = fieldText(r.interface);
  n.ipv4 = fieldText(r.ipv4);
  n.netmask = fieldText(r.netmask);
  n.gateway = fieldText(r.gateway);
  n.mac = fieldText(r.mac);
  n.dns = fieldText(r.dns);
  n.interfaces = fieldText(r.interfaces);
  return n;
}

// Reads the settings without changing them. Unlike a save, it does not insist that they are
// persisted; the caller finds that in the persisted field.
DeviceConfiguration Client::deviceConfiguration() {
  requireOpen(*this);
  const Frame reply = command(FrameType::CONFIG_GET, {}, kConfigTimeoutMs);
  if (!isConfigResponse(reply)) throw std::runtime_error("unexpected CONFIG_GET response");
  return decodeConfig(reply);
}

// Writes the settings named by field_mask and returns what the agent stored. State is checked
// first, then the mask, then the values, all before anything is sent. After the request, the reply
// must prove that the values were persisted and match, so an exception from that stage does not
// mean the agent's settings are unchanged.
DeviceConfiguration Client::saveDeviceConfiguration(const DeviceConfiguration &configuration,
                                                    uint32_t field_mask) {
  requireOpen(*this);
  const bool streaming = streamTransferActive();
  // Only rates and MJPEG quality are tied to stopped streams; a mask with just the GNSS baud rate
  // passes while streaming.
  if (streaming && (field_mask & (kConfigCameraFps | kConfigImuRate)) != 0)
    throw std::logic_error("camera/IMU rates can only be saved while streams are stopped");
  if (streaming && (field_mask & kConfigMjpegQuality) != 0)
    throw std::logic_error("MJPEG quality can only be saved while streams are stopped");
  // Four settings give masks 1 to 15. Zero would save nothing and is refused as well.
  if (field_mask == 0 || field_mask > 15)
    throw std::invalid_argument("invalid device configuration field mask");
  if ((field_mask & kConfigCameraFps) != 0 &&
      !orvex::detail::cameraFpsSupported(configuration.camera_fps))
    throw std::invalid_argument("camera_fps must be an integer from 1 through 30");
  // Unlike startImu, 0 is no shorthand for the default here: a masked IMU rate must be given as
  // 800.
  if ((field_mask & kConfigImuRate) != 0 && configuration.imu_rate_hz != values::kImuRateHz)
    throw std::invalid_argument("imu_rate_hz must be 800");
  if ((field_mask & kConfigMjpegQuality) != 0 &&
      !values::mjpeg_quality_supported(configuration.mjpeg_quality))
    throw std::invalid_argument("mjpeg_quality must be 1..99");
  if ((field_mask & kConfigGnssUartBaud) != 0 && !baudSupported(configuration.gnss_uart_baud))
    throw std::invalid_argument("unsupported GNSS UART baud rate");

  // The request carries the reply's layout: the fields named by the mask,
  // generation and persisted 0.
  records::DeviceConfig request;
  // All four values are copied whether masked or not; the mask tells the agent which of them to
  // take. Values outside it have not been validated.
  request.field_mask = field_mask;
  request.camera_fps = configuration.camera_fps;
  request.imu_rate_hz = configuration.imu_rate_hz;
  request.mjpeg_quality = configuration.mjpeg_quality;
  request.gnss_uart_baud = configuration.gnss_uart_baud;
  Bytes payload(kConfigSize);
  records::encode(request, payload.data());

  const Frame reply = command(FrameType::CONFIG_SET, payload, kConfigTimeoutMs);
  if (!isConfigResponse(reply)) throw std::runtime_error("unexpected CONFIG_SET response");
  const DeviceConfiguration stored = decodeConfig(reply);
  // A well-formed reply is not enough: the agent must also confirm that the settings were
  // persisted.
  if (!stored.persisted) throw std::runtime_error("agent did not persist device configuration");
  // Compares masked settings only. If just camera_fps is saved, a stored baud rate that differs
  // from the argument is no error, because the caller did not ask for it.
  const bool same =
      ((field_mask & kConfigCameraFps) == 0 || stored.camera_fps == configuration.camera_fps) &&
      ((field_mask & kConfigImuRate) == 0 || stored.imu_rate_hz == configuration.imu_rate_hz) &&
      ((field_mask & kConfigMjpegQuality) == 0 ||
       stored.mjpeg_quality == configuration.mjpeg_quality) &&
      ((field_mask & kConfigGnssUartBaud) == 0 ||
       stored.gnss_uart_baud == configuration.gnss_uart_baud);
  if (!same)
    throw std::runtime_error("agent acknowledged different persistent configuration values");
  return stored;
}

// Frame size is fixed and only the rate can be chosen; fps 0 leaves it to the agent's stored
// setting. A reply with active false is returned, not thrown, so callers must look at the status.
VideoStatus Client::startVideo1280x1024(uint32_t fps) {
  if (fps != 0 && !orvex::detail::cameraFpsSupported(fps))
    throw std::invalid_argument(
        "video fps must be 0 (persistent default), or an integer from 1 through 30");
  // Five 32-bit values, 20 bytes in all; their order is the wire layout.
  Bytes payload;
  appendLe32(&payload, 1280);
  appendLe32(&payload, 1024);
  appendLe32(&payload, fps);
  appendLe32(&payload, 0x400000);
  appendLe32(&payload, 0);
  const Frame reply = command(FrameType::VIDEO_START, payload, kVideoStartTimeoutMs);
  // `command` returns only the reply matched by sequence, never a stream
  // event, so there are no video chunks or metadata to skip here; reading
  // the raw queue instead would swallow unrelated completions.
  if (reply.type != FrameType::VIDEO_STATUS || reply.payload.size() != kVideoStatusSize)
    throw std::runtime_error("unexpected VIDEO_START response");
  // The request sends 0 as its last value and the reply must have 0 in its last four bytes, so an
  // option this code does not know stops the start here.
  if (readLe32(reply.payload, 16) != 0)
    throw std::runtime_error("agent returned unsupported video options");
  const VideoStatus status = decodeVideoStatus(reply);
  // The flags change only once the reply has passed every check; an exception before this point
  // leaves them as they were.
  impl_->stream_active.store(status.active ? 1 : 0);
  impl_->transfer_active.store(status.active ? 1 : 0);
  return status;
}

// Does nothing on a closed client, which makes it usable in cleanup. Otherwise it returns only
// after the agent has confirmed the stop.
void Client::stopVideo() {
  if (!isOpen()) return;
  const Frame reply = command(FrameType::VIDEO_STOP, {}, kVideoStopTimeoutMs);
  if (reply.type != FrameType::VIDEO_STATUS || reply.payload.size() != kVideoStatusSize)
    throw std::runtime_error("unexpected VIDEO_STOP response");
  // Thrown before the flags are cleared, so a stream the agent still reports as active stays
  // marked as active here.
  if (reply.payload[0] != 0) throw std::runtime_error("agent did not stop video stream");
  impl_->stream_active.store(0);
  impl_->transfer_active.store(0);
}

// Accepts one or two sensors and either 800 Hz or 0 for the stored default. Unlike the video
// start, a reply that says inactive is an error, so a returned status always has active set.
ImuStatus Client::startImu(uint32_t sensor_count, uint32_t nominal_rate_hz) {
  if (sensor_count != 1 && sensor_count != 2)
    throw std::invalid_argument("IMU sensor_count must be 1..2");
  if (nominal_rate_hz != 0 && nominal_rate_hz != values::kImuRateHz)
    throw std::invalid_argument("IMU nominal_rate_hz must be 0 (persistent default) or 800");
  requireOpen(*this);
  Bytes payload;
  appendLe32(&payload, sensor_count);
  appendLe32(&payload, nominal_rate_hz);
  appendLe32(&payload, 0);
  const Frame reply = command(FrameType::IMU_START, payload, kImuTimeoutMs);
  if (reply.type != FrameType::IMU_STATUS || reply.payload.size() != kImuStatusSize)
    throw std::runtime_error("unexpected IMU_START response");
  // The third request value is sent as 0, and this reply word must be 0 too. It is read from the
  // raw payload because decodeImuStatus does not pass it on.
  if (readLe32(reply.payload, 8) != 0)
    throw std::runtime_error("agent returned unsupported IMU options");
  const ImuStatus status = decodeImuStatus(reply);
  if (!status.active) throw std::runtime_error("agent did not enable IMU stream");
  impl_->stream_active.store(1);
  impl_->transfer_active.store(1);
  return status;
}

// On a closed client it returns a default-constructed status without contacting the agent. The
// flags are cleared only after the agent reports the stream inactive.
ImuStatus Client::stopImu() {
  if (!isOpen()) return {};
  const Frame reply = command(FrameType::IMU_STOP, {}, kImuTimeoutMs);
  if (reply.type != FrameType::IMU_STATUS || reply.payload.size() != kImuStatusSize)
    throw std::runtime_error("unexpected IMU_STOP response");
  if (readLe32(reply.payload, 8) != 0)
    throw std::runtime_error("agent returned unsupported IMU options");
  const ImuStatus status = decodeImuStatus(reply);
  if (status.active) throw std::runtime_error("agent did not stop IMU stream");
  impl_->stream_active.store(0);
  impl_->transfer_active.store(0);
  return status;
}

// The model has no default: the caller must name one, and the agent must echo it.
LidarStatus Client::startLidar(LidarModel model) {
  requireOpen(*this);
  // An enum can hold a number outside its named values through a cast, so the range is tested on
  // the raw byte.
  const auto m = static_cast<uint8_t>(model);
  if (m < 1 || m > 3)
    throw std::invalid_argument("LiDAR model must be explicitly set to Mid360, Mid360S or Xt32");
  // Layout version 1 and size 12: two 16-bit values, the model byte, three zero bytes and a 32-bit
  // option word.
  Bytes payload;
  appendLe16(&payload, 1);
  appendLe16(&payload, 12);
  payload.push_back(m);
  payload.insert(payload.end(), 3, 0);
  // XT32: deliver its IMU samples and take explicit per-point times.
  appendLe32(&payload, model == LidarModel::Xt32 ? 3 : 1);
  const LidarStatus status =
      parseLidarStatus(command(FrameType::LIDAR_START, payload, kLidarStartStopTimeoutMs));
  // Being enabled is not enough; if the agent reports another model, the start fails and
  // lidar_active keeps its value.
  if (!status.enabled || status.model != m)
    throw std::runtime_error("agent acknowledged a different LiDAR state");
  impl_->lidar_active.store(1);
  return status;
}

// Returns a default-constructed status on a closed client. LiDAR has a flag of its own, so
// stopping it leaves the video and IMU flags alone.
LidarStatus Client::stopLidar() {
  if (!isOpen()) return {};
  const LidarStatus status =
      parseLidarStatus(command(FrameType::LIDAR_STOP, {}, kLidarStartStopTimeoutMs));
  if (status.enabled) throw std::runtime_error("agent did not stop LiDAR stream");
  impl_->lidar_active.store(0);
  return status;
}

// Only reports; it neither compares the model nor updates lidar_active.
LidarStatus Client::lidarStatus() {
  requireOpen(*this);
  return parseLidarStatus(command(FrameType::LIDAR_STATUS, {}, kLidarStatusTimeoutMs));
}

// Even reading the network settings is refused while streams run, unlike lidarStatus, which may be
// called at any time on an open client.
LidarNetworkStatus Client::lidarNetworkStatus() {
  requireOpen(*this);
  if (streamTransferActive())
    throw std::logic_error("LiDAR network status is only available while streams are stopped");
  return parseLidarNetworkStatus(
      command(FrameType::LIDAR_NETWORK_GET, {}, kLidarNetworkTimeoutMs));
}

// The addresses are not checked for form here; they go to the agent as text. The parsed reply is
// returned without comparing it with the request, so callers who need certainty must compare it
// themselves.
LidarNetworkStatus Client::saveLidarNetworkConfiguration(
    const LidarNetworkConfiguration &configuration) {
  requireOpen(*this);
  if (streamTransferActive())
    throw std::logic_error("stop camera, IMU, and LiDAR streams before changing end0");
  // The size 56 is 2 + 2 + 4 bytes for version, size and the enabled word, plus three 16-byte
  // address fields.
  Bytes payload;
  appendLe16(&payload, 1);
  appendLe16(&payload, 56);
  appendLe32(&payload, configuration.enabled ? 1 : 0);
  appendFixedString(&payload, configuration.host_ip, 16);
  appendFixedString(&payload, configuration.netmask, 16);
  appendFixedString(&payload, configuration.lidar_ip, 16);
  return parseLidarNetworkStatus(
      command(FrameType::LIDAR_NETWORK_SET, payload, kLidarNetworkTimeoutMs));
}

// Sends no settings of its own, only the request to probe. It gets 8000 ms where reading or saving
// the settings gets 5000.
LidarNetworkStatus Client::probeLidarNetwork() {
  requireOpen(*this);
  if (streamTransferActive())
    throw std::logic_error("stop camera, IMU, and LiDAR streams before probing end0");
  return parseLidarNetworkStatus(
      command(FrameType::LIDAR_NETWORK_PROBE, {}, kLidarProbeTimeoutMs));
}

}  // namespace orvex::roziraz
