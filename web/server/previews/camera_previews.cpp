// One camera's current preview image for the browser: the JPEG of a V6N2
// camera from the preview store (fresh for 2 s), and the native capture's
// own decoded previews of R7I and T3X9 cameras.
#include "capture_control/camera_items.hpp"
#include "server/controller.hpp"
#include "server/helpers.hpp"

namespace orvex_web::web {

namespace {

constexpr double kJpegFreshSeconds = 2.0;
const char *const kNotReady = "Capture is not ready or Agent changed; inspect Device Info and camera diagnostics";

std::string bytes(const std::vector<uint8_t> &image) { return std::string(image.begin(), image.end()); }

}  // namespace

std::string Controller::jpegPreview(unsigned camera) {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  requireProduct();
  if (native) {
    require(product == 3 && (camera == 0 || camera == 3), "JPEG camera unavailable", 404);
    return bytes(native->preview(camera, ""));
  }
  // The store's mutex is taken after the facade's.
  return previews.freshJpeg(camera, kJpegFreshSeconds);
}

std::string Controller::rawPreview(unsigned camera, const std::string &version) {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  require(productReady(), kNotReady, 409);
  require(native && orvexk7m::rawCamera(product, camera), "RAW12 camera preview is unavailable", 404);
  return bytes(native->preview(camera, version));
}

}  // namespace orvex_web::web
