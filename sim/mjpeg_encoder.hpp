// The simulated MPP JPEG encoder: the agent's MPP table (raw_isp_platform.h)
// over libjpeg-turbo. Buffers are memfds (their descriptors stand in for
// DMA-bufs); a submitted NV12 frame is compressed at the configured quality
// ("jpeg:q_factor") and comes back as one packet carrying the frame's time
// stamp. One-shot faults make the next packet oversized, empty, missing or
// stamped with an earlier frame's identity.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/camera/raw_isp_platform.h"

namespace orvex::sim {

enum class SimMjpegFault {
  none,
  oversized,       // the packet is `oversize_to` bytes long
  empty,           // a packet of 0 bytes
  missing,         // no packet at all
  stale_identity,  // the packet carries the previous frame's time stamp
  submit_fails,    // the frame is refused
};

class SimMjpegEncoder {
 public:
  SimMjpegEncoder();
  ~SimMjpegEncoder();
  SimMjpegEncoder(const SimMjpegEncoder &) = delete;
  SimMjpegEncoder &operator=(const SimMjpegEncoder &) = delete;

  const raw_isp_mpp_ops *ops() const { return &ops_; }

  // Applies to the next submitted frame only.
  void inject(SimMjpegFault fault, size_t oversize_to = 0);
  // The configuration keys of the last encoder configured, as set.
  std::map<std::string, int32_t> last_config() const;
  uint32_t encoders_alive() const { return encoders_.load(); }
  uint32_t buffers_alive() const { return buffers_.load(); }
  uint64_t encoders_created() const { return created_.load(); }
  uint64_t dmabuf_syncs() const { return syncs_.load(); }
  // Frames compressed (whatever fault then befell their packet).
  uint64_t frames_encoded() const { return encoded_.load(); }

  struct Encoder;

 private:
  raw_isp_mpp_ops ops_{};
  mutable std::mutex mu_;
  SimMjpegFault fault_ = SimMjpegFault::none;
  size_t oversize_to_ = 0;
  std::map<std::string, int32_t> last_config_;
  std::atomic<uint32_t> encoders_{0};
  std::atomic<uint32_t> buffers_{0};
  std::atomic<uint64_t> created_{0};
  std::atomic<uint64_t> syncs_{0};
  std::atomic<uint64_t> encoded_{0};
};

}  // namespace orvex::sim
