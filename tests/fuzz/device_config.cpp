// The device configuration readers: the persistent configuration file
// (key=value text) and the configured product word file.
//
// Invariants: a rejected file leaves the configuration exactly as it was; an
// accepted one holds only supported values and survives a write and a
// re-read unchanged; the product word is -1, 0 or a product 1..3.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/runtime/persistent_config.h"
#include "core/runtime/product.h"
#include "fuzz_check.h"

namespace {

bool same(const device_config &a, const device_config &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  const char *text = reinterpret_cast<const char *>(data);

  device_config defaults;
  std::memset(&defaults, 0, sizeof defaults);
  persistent_config_defaults(&defaults, 20, 200, 80);
  device_config cfg = defaults;
  errno = 0;
  const int rc = persistent_config_parse(text, size, &cfg);
  if (rc != 0) {
    FUZZ_CHECK(rc == -1);
    FUZZ_CHECK(same(cfg, defaults));
  } else {
    FUZZ_CHECK(cfg.loaded == 1);
    FUZZ_CHECK(persistent_config_camera_fps_supported(cfg.camera_fps));
    FUZZ_CHECK(persistent_config_imu_rate_supported(cfg.imu_rate_hz));
    FUZZ_CHECK(persistent_config_mjpeg_quality_supported(cfg.mjpeg_quality));
    FUZZ_CHECK(persistent_config_timesync_port_mode_supported(cfg.timesync_port_mode));
    FUZZ_CHECK(persistent_config_gnss_uart_baud_supported(cfg.gnss_uart_baud));
    char buf[1024];
    const int n = persistent_config_format(&cfg, buf, sizeof buf);
    FUZZ_CHECK(n > 0);
    device_config again = defaults;
    FUZZ_CHECK(persistent_config_parse(buf, static_cast<size_t>(n), &again) == 0);
    FUZZ_CHECK(same(again, cfg));
  }

  // The product word file.
  static const std::string path = "/tmp/orvex-fuzz-product-" + std::to_string(getpid());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, data, size) == static_cast<ssize_t>(size));
  close(fd);
  const int word = orvex_product_read_config(path.c_str());
  FUZZ_CHECK(word >= -1 && word <= 3);
  if (word >= 0) FUZZ_CHECK(size > 0 && size < 31 && std::memchr(data, 0, size) == nullptr);
  return 0;
}
