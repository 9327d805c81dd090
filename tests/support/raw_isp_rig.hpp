// The RAW8 ISP path on the simulated rig: the simulated carrier (with a
// count of the carrier frames taken from it), the software ISP and the
// libjpeg-turbo encoder installed as the path's platform, environment
// variables restored after each test, and JPEG decoding to check results.
#pragma once

#include <linux/videodev2.h>
#include <turbojpeg.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "camera/raw_isp_path.h"
#include "camera/raw_isp_state.h"
#include "sim/carrier_device.hpp"
#include "sim/mjpeg_encoder.hpp"
#include "sim/soft_isp.hpp"
#include "support/agent_runtime_fixture.hpp"  // ScopedEnv
#include "support/sim_carrier_ops.hpp"

namespace orvex::test {

// A decoded JPEG (8-bit grey or RGB); empty when it does not decode.
struct DecodedJpeg {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

inline DecodedJpeg decode_jpeg(const uint8_t *data, uint32_t length, bool grey) {
  DecodedJpeg out;
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return out;
  int w = 0, h = 0, sub = 0, space = 0;
  if (tjDecompressHeader3(tj, data, length, &w, &h, &sub, &space) == 0 && w > 0 && h > 0) {
    const int format = grey ? TJPF_GRAY : TJPF_RGB;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * tjPixelSize[format]);
    if (tjDecompress2(tj, data, length, px.data(), w, 0, h, format, 0) == 0) {
      out.width = w;
      out.height = h;
      out.pixels = std::move(px);
    }
  }
  tjDestroy(tj);
  return out;
}

// The simulated carrier behind the path, counting the frames taken (DQBUF).
struct CountingCarrier {
  explicit CountingCarrier(sim::SimCarrierConfig config = {})
      : device(std::move(config)), inner(sim_carrier_ops(device)) {
    ops = inner;
    ops.context = this;
    ops.open = [](void *c, const char *p, int f) {
      auto *self = static_cast<CountingCarrier *>(c);
      return self->inner.open(self->inner.context, p, f);
    };
    ops.close = [](void *c, int fd) {
      auto *self = static_cast<CountingCarrier *>(c);
      return self->inner.close(self->inner.context, fd);
    };
    ops.ioctl = [](void *c, int fd, unsigned long request, void *arg) {
      auto *self = static_cast<CountingCarrier *>(c);
      int rc = self->inner.ioctl(self->inner.context, fd, request, arg);
      if (rc == 0 && request == VIDIOC_DQBUF) self->taken.fetch_add(1);
      return rc;
    };
    ops.mmap = [](void *c, size_t l, int p, int f, int fd, off_t o) {
      auto *self = static_cast<CountingCarrier *>(c);
      return self->inner.mmap(self->inner.context, l, p, f, fd, o);
    };
    ops.munmap = [](void *c, void *a, size_t l) {
      auto *self = static_cast<CountingCarrier *>(c);
      return self->inner.munmap(self->inner.context, a, l);
    };
    ops.poll = [](void *c, struct pollfd *fds, nfds_t n, int t) {
      auto *self = static_cast<CountingCarrier *>(c);
      return self->inner.poll(self->inner.context, fds, n, t);
    };
  }
  sim::SimCarrierDevice device;
  vyre_carrier_ops inner;
  vyre_carrier_ops ops;
  std::atomic<int> taken{0};
};

// One frame set's outputs.
struct FrameSet {
  const uint8_t *data[4] = {};
  uint32_t bytes[4] = {};
  uint64_t times[4] = {};
  uint8_t metadata[88] = {};
  bool metadata_valid = false;
};

// The path on the simulated platform: start() installs the tables, starts
// the handle on the simulated carrier; the destructor stops everything.
class RawIspRig {
 public:
  explicit RawIspRig(sim::SimSoftIspConfig isp = {}, sim::SimCarrierConfig carrier = {})
      : isp_(std::make_unique<sim::SimSoftIsp>(std::move(isp))),
        carrier_(std::make_unique<CountingCarrier>(std::move(carrier))) {
    raw_isp_mjpeg_init(&handle);
    platform_ = raw_isp_platform{isp_->aiq_ops(), isp_->rawstream_ops(), encoder_.ops()};
    raw_isp_platform_set(&platform_);
    vyre_carrier_set_ops(&carrier_->ops);
  }
  ~RawIspRig() {
    raw_isp_mjpeg_stop(&handle);
    vyre_carrier_set_ops(nullptr);
    raw_isp_platform_set(nullptr);
  }
  int start() { return raw_isp_mjpeg_start(&handle, "/dev/video11", 1280, 1024, 30, 4u << 20); }
  // One frame set; a call that took no carrier frame (a poll time-out: no
  // frame within 200 ms, which a loaded machine may see) is retried for up
  // to 10 s, any other failure is returned at once.
  int read(FrameSet *set) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const int before = carrier_->taken.load();
      int rc = raw_isp_mjpeg_read_frame_set(&handle, set->data, set->bytes, set->times,
                                            set->metadata, &set->metadata_valid);
      if (rc == 0 || errno == ECANCELED || carrier_->taken.load() != before ||
          std::chrono::steady_clock::now() > end) {
        return rc;
      }
    }
  }
  raw_isp_mjpeg_state *state() { return handle.state; }
  sim::SimSoftIsp &isp() { return *isp_; }
  sim::SimMjpegEncoder &encoder() { return encoder_; }
  CountingCarrier &carrier() { return *carrier_; }

  raw_isp_mjpeg_handle handle{};

 private:
  sim::SimMjpegEncoder encoder_;
  std::unique_ptr<sim::SimSoftIsp> isp_;
  std::unique_ptr<CountingCarrier> carrier_;
  raw_isp_platform platform_{};
};

}  // namespace orvex::test
