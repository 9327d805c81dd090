// The MPP JPEG encoder of the ISP path: set-up of a worker's encoder and
// buffers, one NV12 picture per call matched to its packet by identity, and
// the rebuild of the encoder after any failure; see raw_isp_state.h.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/agent_clock.h"
#include "base/agent_log.h"
#include "camera/raw_isp_state.h"

namespace {

constexpr int kMppEncoder = 1;
constexpr int kMppCodingMjpeg = 8;
constexpr int kInputTimeoutMs = 250;
constexpr int kOutputTimeoutMs = 20;
constexpr useconds_t kPacketPollUs = 500;

uint64_t now_us() { return agent_clock_system_us(CLOCK_MONOTONIC); }

// Destroys the encoder before its configuration and nulls both handles, so a second call, or a
// call after a set-up that stopped halfway, does nothing for whatever is already gone.
void release_encoder(raw_isp_mjpeg_state *s, raw_isp_mpp_worker &w) {
  const raw_isp_mpp_ops *ops = s->platform.mpp;
  if (ops == nullptr) return;
  if (w.mpp != nullptr) ops->destroy(ops->context, w.mpp);
  w.mpp = nullptr;
  if (w.cfg != nullptr) ops->enc_cfg_deinit(ops->context, w.cfg);
  w.cfg = nullptr;
}

}  // namespace

// Creates, configures and arms the encoder only; input and raw buffers belong to setup_mpp_worker.
// That split lets encode_nv12 rebuild a failed encoder while the buffers and their addresses stay
// as they are. On -1 the worker may keep a partly built encoder, which release_encoder destroys.
int setup_mpp_encoder(raw_isp_mjpeg_state *s, uint32_t worker) {
  const raw_isp_mpp_ops *ops = s->platform.mpp;
  raw_isp_mpp_worker &w = s->mpp[worker];
  if (ops == nullptr || ops->create(ops->context, &w.mpp) != 0 || w.mpp == nullptr ||
      ops->init(ops->context, w.mpp, kMppEncoder, kMppCodingMjpeg) != 0) {
    agent_log("raw_isp_mjpeg: mpp_create/init failed worker=%u\n", worker);
    return -1;
  }
  if (ops->enc_cfg_init(ops->context, &w.cfg) != 0 || w.cfg == nullptr) {
    // Nulled so that a later release cannot hand a configuration from a failed init to
    // enc_cfg_deinit.
    w.cfg = nullptr;
    agent_log("raw_isp_mjpeg: mpp_enc_cfg_init failed worker=%u\n", worker);
    return -1;
  }
  int timeout = kInputTimeoutMs;
  // A refused timeout is only logged and set-up goes on; the same holds for the output timeout
  // below.
  if (ops->control(ops->context, w.mpp, MPP_SET_INPUT_TIMEOUT, &timeout) != 0) {
    agent_log("raw_isp_mjpeg: MPP input timeout unsupported worker=%u\n", worker);
  }
  timeout = kOutputTimeoutMs;
  if (ops->control(ops->context, w.mpp, MPP_SET_OUTPUT_TIMEOUT, &timeout) != 0) {
    agent_log("raw_isp_mjpeg: MPP output timeout unsupported worker=%u\n", worker);
  }
  // The bit rates scale with the picture area. For 1280x1024 the area is 1310720, which gives a
  // target of 10485760, a maximum of 13107200 and a minimum of 2621440.
  const int32_t area = static_cast<int32_t>(s->width * s->height);
  const struct {
    const char *key;
    int32_t value;
  } keys[] = {
      {"prep:width", static_cast<int32_t>(s->width)},
      {"prep:height", static_cast<int32_t>(s->height)},
      {"prep:hor_stride", static_cast<int32_t>(s->aligned_width)},
      {"prep:ver_stride", static_cast<int32_t>(s->aligned_height)},
      {"prep:format", 0},
      {"rc:mode", 0},
      {"rc:fps_in_flex", 0},
      {"rc:fps_in_num", static_cast<int32_t>(s->fps)},
      {"rc:fps_in_denom", 1},
      {"rc:fps_out_flex", 0},
      {"rc:fps_out_num", static_cast<int32_t>(s->fps)},
      {"rc:fps_out_denom", 1},
      {"rc:gop", 1},
      {"rc:bps_target", area * 8},
      {"rc:bps_max", area * 10},
      {"rc:bps_min", area * 2},
      {"codec:type", 8},
      {"jpeg:q_factor", s->jpeg_quality},
  };
  // A key the library refuses is logged and skipped, so one unknown name does not stop the
  // encoder. Only the MPP_ENC_SET_CFG call after the loop, which applies the whole set, decides
  // between success and failure.
  for (const auto &k : keys) {
    int rc = ops->enc_cfg_set_s32(ops->context, w.cfg, k.key, k.value);
    if (rc != 0) agent_log("raw_isp_mjpeg: mpp cfg %s=%d failed rc=%d\n", k.key, k.value, rc);
  }
  if (ops->control(ops->context, w.mpp, MPP_ENC_SET_CFG, w.cfg) != 0) {
    agent_log("raw_isp_mjpeg: MPP_ENC_SET_CFG failed worker=%u\n", worker);
    return -1;
  }
  return 0;
}

// Builds everything one worker needs and returns -1 at the first failure without undoing earlier
// steps. The handles already obtained stay in the worker for raw_isp_mpp_release_worker, which is
// why each failed get below nulls its own field.
int setup_mpp_worker(raw_isp_mjpeg_state *s, uint32_t worker) {
  const raw_isp_mpp_ops *ops = s->platform.mpp;
  raw_isp_mpp_worker &w = s->mpp[worker];
  if (!s->bypass) {
    w.isp_output = static_cast<uint8_t *>(std::calloc(1, s->isp_nv12_size));
    if (w.isp_output == nullptr) return -1;
  }
  if (setup_mpp_encoder(s, worker) != 0) return -1;
  // ops needs no null check here, because setup_mpp_encoder has already failed if the table is
  // absent.
  if (ops->buffer_group_get(ops->context, &w.group, 3, 0, "setup_mpp_worker") != 0 ||
      w.group == nullptr) {
    w.group = nullptr;
    agent_log("raw_isp_mjpeg: mpp buffer group failed worker=%u\n", worker);
    return -1;
  }
  // Two input buffers, because encode_nv12 alternates between them from one picture to the next.
  for (int i = 0; i < 2; ++i) {
    if (ops->buffer_get(ops->context, w.group, &w.input[i], s->nv12_size, "setup_mpp_worker") !=
            0 ||
        w.input[i] == nullptr) {
      w.input[i] = nullptr;
      agent_log("raw_isp_mjpeg: mpp input buffer failed worker=%u\n", worker);
      return -1;
    }
    w.input_address[i] =
        static_cast<uint8_t *>(ops->buffer_get_ptr(ops->context, w.input[i], "setup_mpp_worker"));
    if (w.input_address[i] == nullptr) {
      agent_log("raw_isp_mjpeg: mpp input buffer failed worker=%u\n", worker);
      return -1;
    }
  }
  // Raw slots feed an ISP. Bypass has none, and worker 1 gets its own only in dual mode, so in
  // both cases the encoder and its input buffers are enough.
  if (s->bypass || (worker == 1 && !s->dual)) return 0;
  w.raw_slots = s->serial_pipeline ? RAW_ISP_RAW_SLOTS : 1;
  // One byte per RAW8 pixel: a 1280x1024 image takes 1310720 bytes. In TALL mode the slot holds
  // the full ISP height instead of one image's height.
  const size_t payload = static_cast<size_t>(s->width) * (s->tall ? s->isp_height : s->height);
  for (uint32_t i = 0; i < w.raw_slots; ++i) {
    raw_isp_raw_slot &slot = w.raw[i];
    if (ops->buffer_get(ops->context, w.group, &slot.buffer, payload + RAW_ISP_DMA_GUARD,
                        "setup_mpp_worker") != 0 ||
        slot.buffer == nullptr) {
      slot.buffer = nullptr;
      agent_log("raw_isp_mjpeg: raw DMA buffer allocation failed worker=%u slot=%u\n", worker, i);
      return -1;
    }
    slot.address =
        static_cast<uint8_t *>(ops->buffer_get_ptr(ops->context, slot.buffer, "setup_mpp_worker"));
    slot.fd = ops->buffer_get_fd(ops->context, slot.buffer, "setup_mpp_worker");
    if (slot.address == nullptr || slot.fd < 0) {
      agent_log("raw_isp_mjpeg: invalid raw DMA buffer worker=%u slot=%u ptr=%p fd=%d\n", worker,
                i, static_cast<void *>(slot.address), slot.fd);
      return -1;
    }
    // The CPU write to the guard is bracketed by a begin and an end sync on the descriptor, so
    // that the device sees the zeroes and not stale cache contents. Either sync failing fails the
    // set-up.
    if (ops->dmabuf_sync(ops->context, slot.fd, RAW_ISP_DMA_BUF_SYNC_START_WRITE) != 0) {
      agent_log(
          "raw_isp_mjpeg: raw guard DMA sync begin failed worker=%u slot=%u fd=%d errno=%d\n",
          worker, i, slot.fd, errno);
      return -1;
    }
    // Only the guard behind the payload is cleared, once per slot. Code that fills a slot must
    // stay within the payload to keep it zero.
    std::memset(slot.address + payload, 0, RAW_ISP_DMA_GUARD);
    if (ops->dmabuf_sync(ops->context, slot.fd, RAW_ISP_DMA_BUF_SYNC_END_WRITE) != 0) {
      agent_log("raw_isp_mjpeg: raw guard DMA sync end failed worker=%u slot=%u fd=%d errno=%d\n",
                worker, i, slot.fd, errno);
      return -1;
    }
    agent_log("raw_isp_mjpeg: raw DMA buffer worker=%u slot=%u payload=%zu mapped=%zu guard=%u fd=%d\n",
              worker, i, payload, payload + RAW_ISP_DMA_GUARD,
              static_cast<unsigned>(RAW_ISP_DMA_GUARD), slot.fd);
  }
  return 0;
}

// Accepts a worker in any state of set-up, since each handle is tested and then nulled; a repeated
// call finds nothing to do. Buffers go back before the group they were taken from, and the encoder
// goes last.
void raw_isp_mpp_release_worker(raw_isp_mjpeg_state *s, uint32_t worker) {
  raw_isp_mpp_worker &w = s->mpp[worker];
  const raw_isp_mpp_ops *ops = s->platform.mpp;
  if (ops != nullptr) {
    for (auto &slot : w.raw) {
      if (slot.buffer != nullptr) ops->buffer_put(ops->context, slot.buffer, "raw_isp_mjpeg_stop");
      // The descriptor is reset to -1 because 0 would be a valid one. It is not closed here; it
      // was obtained from the buffer, which has just been put back.
      slot = raw_isp_raw_slot{nullptr, nullptr, -1};
    }
    for (int i = 0; i < 2; ++i) {
      if (w.input[i] != nullptr) ops->buffer_put(ops->context, w.input[i], "raw_isp_mjpeg_stop");
      w.input[i] = nullptr;
      w.input_address[i] = nullptr;
    }
    if (w.group != nullptr) ops->buffer_group_put(ops->context, w.group);
    w.group = nullptr;
    release_encoder(s, w);
  }
  std::free(w.isp_output);
  w.isp_output = nullptr;
}

// Encodes one picture synchronously and leaves the JPEG, its length and its time in the state
// under the camera's index. The checks up to frame_init return without touching the encoder; any
// failure from put_frame onwards discards the encoder and builds a new one.
int encode_nv12(raw_isp_mjpeg_state *s, const uint8_t *nv12, uint32_t camera, uint32_t worker) {
  if (s->cancel.load()) {
    errno = ECANCELED;
    return -1;
  }
  const raw_isp_mpp_ops *ops = s->platform.mpp;
  raw_isp_mpp_worker &w = s->mpp[worker];
  if (ops == nullptr || w.mpp == nullptr || nv12 == nullptr || camera >= RAW_ISP_CAMERAS ||
      s->jpeg[camera] == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Alternates 0, 1, 0, 1 over the two input buffers. The picture is copied, so the caller may
  // reuse nv12 as soon as this returns.
  uint32_t in = w.input_counter++ % 2;
  std::memcpy(w.input_address[in], nv12, s->nv12_size);
  void *frame = nullptr;
  if (ops->frame_init(ops->context, &frame) != 0 || frame == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  // The counter is raised first, so camera 2 on a fresh counter of 0 gets 1 * 4 + 2 = 6 and its
  // next picture 2 * 4 + 2 = 10. The camera takes the low two bits, so no two pictures of a worker
  // share a value. It travels as the pts and must come back on the packet.
  const int64_t identity = static_cast<int64_t>(++w.packet_counter * 4 + camera);
  mpp_frame_setup setup{s->width,  s->height, s->aligned_width, s->aligned_height,
                        0,         w.input[in], identity};
  ops->frame_setup(ops->context, frame, &setup);
  int code = 0;
  int rc = ops->put_frame(ops->context, w.mpp, frame);
  if (rc != 0) {
    agent_log(
        "raw_isp_mjpeg: MPP submission failed worker=%u cam=%u token=%lld rc=%d; rebuilding "
        "encoder\n",
        worker, camera, static_cast<long long>(identity), rc);
    code = EIO;
  } else {
    // The time limit starts after submission and is tested only after a poll, so the encoder is
    // asked at least once however late this thread runs.
    const uint64_t deadline = now_us() + RAW_ISP_WAIT_US;
    for (;;) {
      if (s->cancel.load()) {
        code = ECANCELED;
        break;
      }
      void *packet = nullptr;
      rc = ops->get_packet(ops->context, w.mpp, &packet);
      // An error from get_packet does not end the wait. A packet delivered with it is dropped,
      // polling continues until the deadline, and the last rc appears in the timeout log.
      if (rc != 0) {
        if (packet != nullptr) ops->packet_deinit(ops->context, &packet);
        packet = nullptr;
      }
      if (packet != nullptr) {
        int64_t pts = ops->packet_get_pts(ops->context, packet);
        if (pts == identity) {
          size_t len = ops->packet_get_length(ops->context, packet);
          // The destination holds jpeg_capacity bytes, so the length is checked before the copy.
          // An empty packet is refused with the same code as one that is too large.
          if (len == 0 || len > s->jpeg_capacity) {
            ops->packet_deinit(ops->context, &packet);
            code = EOVERFLOW;
            break;
          }
          std::memcpy(s->jpeg[camera], ops->packet_get_pos(ops->context, packet), len);
          s->jpeg_length[camera] = static_cast<uint32_t>(len);
          // The time is taken when the finished JPEG has been copied, not when the picture was
          // captured or submitted.
          s->jpeg_time_us[camera] = agent_clock_system_us(CLOCK_MONOTONIC);
          ops->packet_deinit(ops->context, &packet);
          ops->frame_deinit(ops->context, &frame);
          return 0;
        }
        agent_log(
            "raw_isp_mjpeg: MPP identity mismatch worker=%u cam=%u expected=%lld received=%lld; "
            "rebuilding encoder\n",
            worker, camera, static_cast<long long>(identity), static_cast<long long>(pts));
        ops->packet_deinit(ops->context, &packet);
        // A foreign pts means the encoder is out of step with the submissions. Skipping the packet
        // could let later pictures inherit the shift, so the wait ends and the encoder is
        // replaced.
        code = EPROTO;
        break;
      }
      if (now_us() >= deadline) {
        agent_log("raw_isp_mjpeg: MPP packet timeout worker=%u cam=%u timeout=%dms rc=%d\n",
                  worker, camera, static_cast<int>(RAW_ISP_WAIT_US / 1000), rc);
        code = ETIMEDOUT;
        break;
      }
      usleep(kPacketPollUs);
    }
  }
  // Rebuild: the encoder may hold frames or packets of this picture.
  s->jpeg_length[camera] = 0;
  // The encoder is destroyed before the frame is released, because it may still refer to that
  // frame after a timeout or a cancel.
  if (w.mpp != nullptr) ops->destroy(ops->context, w.mpp);
  w.mpp = nullptr;
  ops->frame_deinit(ops->context, &frame);
  if (w.cfg != nullptr) ops->enc_cfg_deinit(ops->context, w.cfg);
  w.cfg = nullptr;
  // A cancelled path gets no new encoder. If the rebuild itself fails, the cancel flag is set:
  // further encodes then end with ECANCELED, and raw_isp_mjpeg_needs_restart reports true.
  if (!s->cancel.load() && setup_mpp_encoder(s, worker) != 0) s->cancel.store(true);
  // Set last, since the clean-up and rebuild calls above may change errno.
  errno = code;
  return -1;
}
