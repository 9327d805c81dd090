/*
 * Installs a firmware image on the Sensor Board through the agent's maintenance socket and reports
 * on such jobs. A start reads and hashes the whole file, then sends a begin request, the chunks in
 * ascending order and a commit, each answered by a status record. A random task number ties the
 * requests together, and the first refusal or status about another task stops the sequence. The
 * detail functions take the transport as a callable; the roziraz functions supply one that opens a
 * new socket exchange for every request.
 */
#include "orvex/records/record_io.hpp"
#include "orvex/records/update_status.hpp"
#include "orvex/sensor_board_maintenance.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "control_exchange.hpp"
#include "orvex/detail/bytes.hpp"
#include "orvex/sha256.hpp"

namespace orvex {

namespace {

constexpr size_t kVersionFieldSize = 32;

// The texts are matched by position, so their order must follow that of ControlSocketTexts.
const detail::ControlSocketTexts kMaintenanceTexts = {
    "Invalid maintenance socket or timeout",
    "Cannot create maintenance socket",
    "Agent maintenance service unavailable; no UART fallback",
    "Cannot connect Agent maintenance service",
    "Maintenance timeout; query status before retrying",
    "Maintenance socket error",
    "Maintenance disconnected; query status before retrying",
    "Maintenance refused/disconnected (starting requires root); query status before retrying"};

constexpr uint32_t kRequestTimeoutMs = 10000;

}  // namespace

SensorBoardUpdateJob parseSensorBoardUpdateJob(const Frame &frame) {
  const std::vector<uint8_t> &b = frame.payload;
  records::MaintenanceStatus r;
  // The decoded record is not used until the checks below pass. There the size is compared before
  // the raw read at byte 36, so a payload of the wrong size is refused without reaching that read.
  if (frame.type == FrameType::SENSOR_BOARD_MAINTENANCE_STATUS) records::decode(b.data(), b.size(), &r);
  // The reserved word is not a field of the record: it is checked raw.
  if (frame.type != FrameType::SENSOR_BOARD_MAINTENANCE_STATUS ||
      b.size() != records::MaintenanceStatus::kSize || r.version != 1 ||
      r.size != records::MaintenanceStatus::kSize || r.state > 6 || detail::readLe32(b, 36) != 0) {
    throw std::runtime_error("Agent does not support Sensor Board maintenance v1");
  }
  SensorBoardUpdateJob job;
  job.code = r.code;
  job.state = r.state;
  job.task = r.task;
  job.staged = r.staged;
  job.total = r.total;
  job.transferred = r.transferred;
  job.device_version = r.device_version;
  job.target_version = r.target_version;
  const size_t message_length = records::text_length(r.message);
  // Staged and transferred bytes are each bounded by the total, and a message that fills its whole
  // field is refused.
  if (job.total < job.staged || job.total < job.transferred || message_length == r.message.size()) {
    throw std::runtime_error("Malformed Sensor Board maintenance status");
  }
  job.message.assign(r.message.data(), message_length);
  return job;
}

namespace detail {

// Builds the header shared by all requests, followed by a zeroed body for the caller to fill. The
// length field counts header and body together. The value word depends on the operation: image
// size for begin, offset for a chunk, 0 for commit and status.
std::vector<uint8_t> jobRequest(uint8_t op, uint64_t task, uint32_t value, size_t body_length) {
  std::vector<uint8_t> request = {1, 0, op, 0};
  request.reserve(kMaintenanceHeaderSize + body_length);
  appendLe32(&request, static_cast<uint32_t>(kMaintenanceHeaderSize + body_length));
  appendLe64(&request, task);
  appendLe32(&request, value);
  appendLe32(&request, 0);
  request.resize(kMaintenanceHeaderSize + body_length, 0);
  return request;
}

// Accepts exactly three numeric parts within the limits, not all zero. "1.2.300" passes; "1.2",
// "256.0.1", "1..2" and "0.0.0" do not.
bool knownSensorBoardVersion(std::string_view text) {
  static constexpr uint32_t kLimits[3] = {255, 255, 65535};
  size_t part = 0;
  size_t digits = 0;
  uint32_t value = 0;
  bool any_nonzero = false;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0 || part == 2) return false;
      ++part;
      digits = 0;
      value = 0;
      continue;
    }
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps value at or below 65535 before the next multiplication, so a
    // long run of digits cannot overflow it.
    if (value > kLimits[part]) return false;
    if (value != 0) any_nonzero = true;
    ++digits;
  }
  return part == 2 && digits > 0 && any_nonzero;
}

uint64_t newMaintenanceTask() {
  std::random_device source;
  const uint64_t high = static_cast<uint32_t>(source());
  const uint64_t low = static_cast<uint32_t>(source());
  // The lowest bit is forced on so that the task is never 0, the value with which
  // sensorBoardUpdateStatus accepts a status about any task.
  return (high << 32) | low | 1u;
}

namespace {

// One request of the job: any refusal, or a status about another job, ends
// the driver with the agent's message and the task to ask about.
SensorBoardUpdateJob step(const MaintenanceTransport &transport, const std::vector<uint8_t> &request,
                          uint64_t task) {
  SensorBoardUpdateJob job = parseSensorBoardUpdateJob(transport(request));
  if (job.code != 0 || job.task != task) {
    throw std::runtime_error(job.message + "; query task " + std::to_string(task) +
                             " before retrying");
  }
  return job;
}

}  // namespace

// All local checks and the full read come before the first request, so a bad file or version
// starts no job. The result is the agent's reply to the commit; later progress is read with
// sensorBoardUpdateStatus.
SensorBoardUpdateJob startSensorBoardUpdate(const MaintenanceTransport &transport,
                                            const std::string &image_path,
                                            const SensorBoardUpdateOptions &options) {
  // A version text with leading zeros can pass the version rule and still not
  // fit the 31 characters of the request field: it is refused, not cut.
  if (!options.version.empty() && (!knownSensorBoardVersion(options.version) ||
                                   options.version.size() >= kVersionFieldSize)) {
    throw std::invalid_argument("Invalid Sensor Board target version");
  }
  // Opening at the end makes tellg return the file size.
  std::ifstream file(image_path, std::ios::binary | std::ios::ate);
  if (!file.is_open()) throw std::runtime_error("Cannot open BOOT.BIN");
  const std::streamoff end = file.tellg();
  // tellg returns -1 on failure, so this test catches that as well as an empty file.
  if (end <= 0 || static_cast<uint64_t>(end) > kSensorBoardSlotSize) {
    throw std::invalid_argument("BOOT.BIN must fit the Sensor Board A/B slot");
  }
  std::vector<uint8_t> image(static_cast<size_t>(end));
  file.seekg(0);
  file.read(reinterpret_cast<char *>(image.data()), static_cast<std::streamsize>(image.size()));
  // A file that shrank after its size was taken gives a short read and is refused, not sent with a
  // zero tail.
  if (!file || file.gcount() != static_cast<std::streamsize>(image.size())) {
    throw std::runtime_error("Cannot read complete BOOT.BIN");
  }
  file.close();
  const auto digest = sha256(image);
  const uint64_t task = newMaintenanceTask();
  const auto size = static_cast<uint32_t>(image.size());

  // The body is a 32-byte digest and a 32-byte version field. The size check above leaves at least
  // one zero byte after the version, and an empty version leaves the field all zero.
  std::vector<uint8_t> begin = jobRequest(kMaintenanceBegin, task, size, 64);
  // Byte 3 is the header byte that jobRequest leaves at 0; only begin sets it.
  begin[3] = options.force ? 1 : 0;
  std::memcpy(&begin[kMaintenanceHeaderSize], digest.data(), digest.size());
  std::memcpy(&begin[kMaintenanceHeaderSize + 32], options.version.data(), options.version.size());
  step(transport, begin, task);

  for (uint32_t offset = 0; offset < size; offset += kMaintenanceChunkSize) {
    // The last chunk carries the remainder. If the chunk size were 1000, an image of 2500 bytes
    // would go out as 1000, 1000 and 500.
    const size_t n = std::min<size_t>(kMaintenanceChunkSize, size - offset);
    std::vector<uint8_t> chunk = jobRequest(kMaintenanceChunk, task, offset, n);
    std::memcpy(&chunk[kMaintenanceHeaderSize], image.data() + offset, n);
    step(transport, chunk, task);
  }
  return step(transport, jobRequest(kMaintenanceCommit, task, 0, 0), task);
}

SensorBoardUpdateJob sensorBoardUpdateStatus(const MaintenanceTransport &transport, uint64_t task) {
  SensorBoardUpdateJob job =
      parseSensorBoardUpdateJob(transport(jobRequest(kMaintenanceStatus, task, 0, 0)));
  // Task 0 accepts whichever job the agent reports. In states 4 and 6 a nonzero code is returned
  // in the job instead of thrown, so the caller can still read its fields.
  if ((task != 0 && job.task != task) || (job.code != 0 && job.state != 4 && job.state != 6)) {
    throw std::runtime_error(job.message);
  }
  return job;
}

}  // namespace detail

namespace roziraz {

// Sends a text line with the byte count and then the binary request, for example "SENSOR UPDATE
// 24" and a newline before 24 bytes.
Frame maintenance(const std::string &socket_path, const std::vector<uint8_t> &request,
                  uint32_t timeout_ms) {
  orvex::detail::ControlSocketExchange exchange(socket_path, timeout_ms, kMaintenanceTexts);
  const std::string line = "SENSOR UPDATE " + std::to_string(request.size()) + "\n";
  std::vector<uint8_t> buffer(line.begin(), line.end());
  buffer.insert(buffer.end(), request.begin(), request.end());
  exchange.sendAll(buffer.data(), buffer.size());
  Frame reply;
  // The type is set here and not received, so the parser's type check always passes for these
  // replies; its size, version and range checks do the real validation.
  reply.type = FrameType::SENSOR_BOARD_MAINTENANCE_STATUS;
  reply.payload.resize(orvex::detail::kMaintenanceStatusSize);
  exchange.receiveExact(reply.payload.data(), reply.payload.size());
  return reply;
}

SensorBoardUpdateJob startSensorBoardUpdate(const std::string &image_path,
                                            const SensorBoardUpdateOptions &options,
                                            const std::string &socket_path) {
  return orvex::detail::startSensorBoardUpdate(
      [&](const std::vector<uint8_t> &request) {
        // The timeout applies to each request, not to the whole update, so a large image may take
        // much longer in total.
        return maintenance(socket_path, request, kRequestTimeoutMs);
      },
      image_path, options);
}

SensorBoardUpdateJob sensorBoardUpdateStatus(uint64_t task, const std::string &socket_path,
                                             uint32_t timeout_ms) {
  return orvex::detail::sensorBoardUpdateStatus(
      [&](const std::vector<uint8_t> &request) {
        return maintenance(socket_path, request, timeout_ms);
      },
      task);
}

}  // namespace roziraz
}  // namespace orvex
