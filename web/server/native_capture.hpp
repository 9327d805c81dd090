// The seam between the device facade and the in-process native capture of
// R7I and T3X9 boards: the few operations the facade calls, and the factory
// the facade uses once such a product is confirmed. The native capture
// itself lives in its own library; a build without it fails the factory
// with a clear error instead of pretending to capture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvex_web::web {

class PreviewStore;

class NativeCapture {
 public:
  virtual ~NativeCapture() = default;
  // Starts a capture run at `periodMs` with the LiDAR selection (0 none,
  // 1 Mid-360, 2 Mid-360S, 3 XT32); refusals are HttpError.
  virtual void start(uint32_t periodMs, uint32_t lidar) = 0;
  // Ends a running capture and returns once its capture thread has ended.
  virtual void stop() = 0;
  // True while a capture, its queued work or its recording is in progress.
  virtual bool busy() const = 0;
  // The web interface's status document of the native capture.
  virtual nlohmann::json status() const = 0;
  // Starts or stops a recording of the running capture; refusals are
  // HttpError 409.
  virtual void record(bool start, bool simple) = 0;
  // The newest decoded preview of `camera` (a greyscale BMP for a RAW12
  // camera, the JPEG otherwise); `version` names the frame the caller saw.
  virtual std::vector<uint8_t> preview(unsigned camera, const std::string &version) const = 0;
  // The camera settings: a read (null) or a checked change; refusals are
  // HttpError.
  virtual nlohmann::json exposureCommand(const nlohmann::json *request) = 0;
  // The agent process was replaced by a new one of the same product: state
  // that only the gone agent's device session could clear ends with it.
  virtual void agentReplaced() = 0;
};

// kind 2 (R7I) or 3 (T3X9); throws when the native capture cannot be built.
std::unique_ptr<NativeCapture> createNativeCapture(const std::string &socket,
                                                   const std::filesystem::path &root,
                                                   uint64_t reserve, uint64_t sizeLimit, int kind,
                                                   PreviewStore &previews, bool strict);

}  // namespace orvex_web::web
