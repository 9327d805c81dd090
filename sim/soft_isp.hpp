// The simulated offline ISP: the ISP tuning library and the read-back/ISP
// streams of this build, behind the agent's tables (raw_isp_platform.h).
//
// Each stream has a thread of its own. A queued RAW8 Bayer image is read back
// (from its address, or by mapping its DMA-buf), confirmed through the
// read-back callback, then rendered: black level subtracted, white-balance
// gains (the image's own and those set through the tuning library's gain
// control) applied, demosaiced per 2x2 quad and converted to NV12 (BT.601,
// full range), and delivered through the output callback with the image's
// frame id as its sequence number. Pictures are delivered when due, not in
// submission order; knobs delay, reorder, drop, truncate or mislabel them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/camera/raw_isp_platform.h"

namespace orvex::sim {

struct SimSoftIspConfig {
  uint32_t delay_us = 2000;  // rendering time of one image
  // Images 4k + i are due (3 - i) delays later than their own, so a batch
  // of four comes back newest first.
  bool reorder = false;
  uint32_t late_every = 0;  // image k with k % late_every == late_phase ...
  uint32_t late_phase = 0;
  uint32_t late_us = 0;     // ... is due this much later
  uint32_t drop_every = 0;  // image k with k % drop_every == drop_every - 1: no picture
  bool y_only = false;      // pictures carry only their Y plane
  int32_t sequence_offset = 0;   // added to every picture's sequence number
  bool confirm_readback = true;  // false: read-backs are never confirmed
  // Image k with k % readback_late_every == readback_late_phase is read back
  // (copied from its slot, then confirmed) readback_late_us after it was
  // queued; the images queued after it wait behind it, as in a real queue.
  uint32_t readback_late_every = 0;
  uint32_t readback_late_phase = 0;
  uint32_t readback_late_us = 0;
  uint32_t black_level = 0;      // subtracted before the gains
  std::string entity = "m00_b_imx415 1-001a";  // the pre-initialisation's answer
  bool btnr_ignores_bypass = false;            // BTNR verification then fails
};

class SimSoftIsp {
 public:
  explicit SimSoftIsp(SimSoftIspConfig config = {});
  ~SimSoftIsp();
  SimSoftIsp(const SimSoftIsp &) = delete;
  SimSoftIsp &operator=(const SimSoftIsp &) = delete;

  const raw_isp_rkaiq_ops *aiq_ops() const { return &aiq_ops_; }
  const raw_isp_rawstream_ops *rawstream_ops() const { return &rawstream_ops_; }
  SimSoftIspConfig &config() { return config_; }

  // Renders one RAW8 image as the streams do (pitch = width rounded up to
  // 16, planes of that pitch and height rounded up to 16).
  // The same into a reused buffer (padding beyond the picture keeps what it
  // held).
  static void render_into(std::vector<uint8_t> *out, const uint8_t *raw, uint32_t width,
                          uint32_t height, uint32_t stride, uint32_t bayer, uint32_t black_level,
                          float r_gain, float b_gain);
  static std::vector<uint8_t> render(const uint8_t *raw, uint32_t width, uint32_t height,
                                     uint32_t stride, uint32_t bayer, uint32_t black_level,
                                     float r_gain, float b_gain);

  // Digest of an image's bytes as a read-back sees them (CRC-64/ECMA,
  // reflected, as ISA-L computes it).
  static uint64_t image_digest(const uint8_t *data, size_t bytes);
  // One read-back: the image's frame id, its raw slot and the digest of the
  // bytes read from that slot.
  struct Readback {
    uint32_t frame_id;
    uint32_t slot;
    uint64_t digest;
  };
  // The last read-backs (at most 64), oldest first.
  std::vector<Readback> readbacks() const;

  uint64_t images_queued() const { return queued_.load(); }
  uint64_t pictures_delivered() const { return delivered_.load(); }
  uint32_t streams_alive() const { return streams_alive_.load(); }
  uint32_t contexts_alive() const { return contexts_alive_.load(); }
  // Frame ids handed to parameter generation, in call order.
  std::vector<uint32_t> params_frames() const;
  // The last white-balance gain quadruple set through the gain control.
  std::array<float, 4> wb_gains() const;
  uint64_t wb_sets() const { return wb_sets_.load(); }
  // The names the pre-initialisation was given.
  std::string last_driver() const;
  std::string last_sensor() const;
  std::map<std::string, int> lens_by_isp() const;

  struct Stream;
  struct Aiq;

 private:
  static void stream_main(SimSoftIsp *isp, Stream *st);

  SimSoftIspConfig config_;
  raw_isp_rkaiq_ops aiq_ops_{};
  raw_isp_rawstream_ops rawstream_ops_{};
  mutable std::mutex mu_;
  std::vector<uint32_t> params_;
  std::deque<Readback> readbacks_;
  std::array<float, 4> wb_{1.0f, 1.0f, 1.0f, 1.0f};
  std::string driver_;
  std::string sensor_;
  std::map<std::string, int> lens_;
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> wb_sets_{0};
  std::atomic<uint32_t> streams_alive_{0};
  std::atomic<uint32_t> contexts_alive_{0};
  std::atomic<uint64_t> image_index_{0};
  rk_aiq_btnr_attrib btnr_{};
};

}  // namespace orvex::sim
