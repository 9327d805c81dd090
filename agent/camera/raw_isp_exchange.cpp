// The VYPW exchange with the ISP child processes: the two headers, the
// parent's side of one frame set, and the child's whole life.
#include "camera/raw_isp_exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/agent_log.h"
#include "camera/raw_isp.h"
#include "camera/raw_isp_path.h"
#include "camera/raw_isp_state.h"
#include "orvex/common/le.hpp"

namespace {

// Carries one frame set between the parent and its ISP child processes. In the parent,
// raw_isp_proc_frame_set sends each child a header and two images, then raw_isp_proc_receive
// collects a header and two JPEGs from each. In the child, raw_isp_mjpeg_worker_main sets up one
// worker and hands over to serve, which answers requests one at a time. Nothing but the headers
// divides the byte stream, so both ends must send and read just the amounts these announce; after
// a broken exchange the socket is given up, not resynchronised.
constexpr char kMagic[4] = {'V', 'Y', 'P', 'W'};

void put32(uint8_t *p, uint32_t v) { orvex::le::store32(p, v); }
void put64(uint8_t *p, uint64_t v) { orvex::le::store64(p, v); }
uint32_t get32(const uint8_t *p) { return orvex::le::load32(p); }
uint64_t get64(const uint8_t *p) { return orvex::le::load64(p); }

void child_log(const char *fmt, uint32_t index) {
  agent_log(fmt, index);
  std::fflush(stderr);
}

}  // namespace

// Fields go to fixed offsets, not out as a struct copy, so padding such as that before the 64-bit
// capture_us stays off the wire. The offsets, raw_isp_request_decode and RAW_ISP_REQUEST_BYTES
// must change together: the last word starts at 212 and ends at 216.
void raw_isp_request_encode(const raw_isp_request &r, uint8_t out[RAW_ISP_REQUEST_BYTES]) {
  std::memcpy(out, kMagic, 4);
  put32(out + 4, r.version);
  put32(out + 8, r.frame_id);
  put32(out + 12, r.width);
  put32(out + 16, r.height);
  put32(out + 20, r.stride);
  put32(out + 24, r.camera_count);
  put32(out + 28, r.image_bytes);
  put64(out + 32, r.capture_us);
  put32(out + 40, r.shared_awb);
  put32(out + 44, r.r_gain_x1024);
  put32(out + 48, r.b_gain_x1024);
  for (size_t c = 0; c < 4; ++c) {
    // Camera 2's B level (c = 2, k = 3) lands at 52 + 32 + 12 = 96; the table ends at 116, where
    // the metadata begins.
    for (size_t k = 0; k < 4; ++k) put32(out + 52 + 16 * c + 4 * k, r.black_levels[c][k]);
  }
  std::memcpy(out + 116, r.metadata, 88);
  put32(out + 204, r.metadata_valid);
  put32(out + 208, r.camera[0]);
  put32(out + 212, r.camera[1]);
}

bool raw_isp_request_decode(const uint8_t in[RAW_ISP_REQUEST_BYTES], raw_isp_request *r) {
  if (std::memcmp(in, kMagic, 4) != 0) return false;
  r->version = get32(in + 4);
  r->frame_id = get32(in + 8);
  r->width = get32(in + 12);
  r->height = get32(in + 16);
  r->stride = get32(in + 20);
  r->camera_count = get32(in + 24);
  r->image_bytes = get32(in + 28);
  r->capture_us = get64(in + 32);
  r->shared_awb = get32(in + 40);
  r->r_gain_x1024 = get32(in + 44);
  r->b_gain_x1024 = get32(in + 48);
  for (size_t c = 0; c < 4; ++c) {
    for (size_t k = 0; k < 4; ++k) r->black_levels[c][k] = get32(in + 52 + 16 * c + 4 * k);
  }
  std::memcpy(r->metadata, in + 116, 88);
  r->metadata_valid = get32(in + 204);
  r->camera[0] = get32(in + 208);
  r->camera[1] = get32(in + 212);
  return true;
}

void raw_isp_reply_encode(const raw_isp_reply &r, uint8_t out[RAW_ISP_REPLY_BYTES]) {
  std::memcpy(out, kMagic, 4);
  put32(out + 4, r.status);
  put32(out + 8, r.frame_id);
  put32(out + 12, r.camera_count);
  put32(out + 16, r.camera[0]);
  put32(out + 20, r.camera[1]);
  put32(out + 24, r.jpeg_bytes[0]);
  put32(out + 28, r.jpeg_bytes[1]);
  put64(out + 32, r.jpeg_us[0]);
  put64(out + 40, r.jpeg_us[1]);
}

bool raw_isp_reply_decode(const uint8_t in[RAW_ISP_REPLY_BYTES], raw_isp_reply *r) {
  if (std::memcmp(in, kMagic, 4) != 0) return false;
  r->status = get32(in + 4);
  r->frame_id = get32(in + 8);
  r->camera_count = get32(in + 12);
  r->camera[0] = get32(in + 16);
  r->camera[1] = get32(in + 20);
  r->jpeg_bytes[0] = get32(in + 24);
  r->jpeg_bytes[1] = get32(in + 28);
  r->jpeg_us[0] = get64(in + 32);
  r->jpeg_us[1] = get64(in + 40);
  return true;
}

bool raw_isp_request_acceptable(const raw_isp_request &r, uint32_t width, uint32_t height) {
  // serve relies on this when it reads two images and takes their rows as unpadded. The 64-bit
  // product keeps a huge geometry from wrapping round to a small byte count.
  return r.version == RAW_ISP_EXCHANGE_VERSION && r.camera_count == 2 && r.width == width &&
         r.height == height && r.stride == width &&
         static_cast<uint64_t>(r.image_bytes) == static_cast<uint64_t>(width) * height;
}

bool raw_isp_reply_acceptable(const raw_isp_reply &r, uint32_t frame_id, uint32_t child,
                              uint32_t jpeg_capacity) {
  if (r.status != 0 || r.camera_count != 2 || r.frame_id != frame_id) return false;
  // Child 1 must name cameras 2 and 3, in that order. With the pair fixed and the size capped
  // here, raw_isp_proc_receive can use them as buffer index and read length without further tests.
  for (uint32_t i = 0; i < 2; ++i) {
    if (r.camera[i] != 2 * child + i) return false;
    if (r.jpeg_bytes[i] == 0 || r.jpeg_bytes[i] > jpeg_capacity) return false;
  }
  return true;
}

uint32_t raw_isp_gain_to_x1024(float gain) {
  // The negated >= also catches a NaN, which then gives 256 and never reaches the integer cast.
  // Within the range, 1.9 gives 1945.6 + 0.5, cut to 1946.
  if (!(gain >= 0.25f)) return 256;
  if (gain > 4.0f) return 4096;
  return static_cast<uint32_t>(gain * 1024.0f + 0.5f);
}

float raw_isp_gain_from_x1024(uint32_t value) {
  // Tested before the clamp, which would turn 0 into 0.25.
  if (value == 0) return 1.0f;
  float g = static_cast<float>(value) / 1024.0f;
  if (g < 0.25f) return 0.25f;
  if (g > 4.0f) return 4.0f;
  return g;
}

int raw_isp_send_all(int fd, const void *data, size_t length) {
  const auto *p = static_cast<const uint8_t *>(data);
  // The socket may take only part of the data, so pointer and length advance by what was accepted.
  // With MSG_NOSIGNAL a peer that has gone gives an error here, not a SIGPIPE that would end the
  // process.
  while (length > 0) {
    ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

int raw_isp_read_all(int fd, void *data, size_t length) {
  auto *p = static_cast<uint8_t *>(data);
  while (length > 0) {
    ssize_t n = ::read(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

namespace {

// The child will never be read from again: shut it down and close it so its
// loop ends and no reply of it can be taken for a later frame set.
void mark_child_dead(raw_isp_mjpeg_state *s, uint32_t child) {
  pthread_mutex_lock(&s->child_fd_mutex);
  // Test and reset under one lock make a second call for the same child do nothing, instead of
  // closing a descriptor number that may have been reused.
  if (s->child_fd[child] >= 0) {
    ::shutdown(s->child_fd[child], SHUT_RDWR);
    ::close(s->child_fd[child]);
    s->child_fd[child] = -1;
  }
  pthread_mutex_unlock(&s->child_fd_mutex);
}

}  // namespace

// Both children get their work before a reply is awaited, so they can process their camera pairs
// at the same time. The images are sent straight from the frame's own pointers, which is why the
// carrier frame is held until the second child's send is done or a send has failed.
int raw_isp_proc_frame_set(raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame) {
  const uint32_t frame_id = raw_isp_next_frame_id(s);
  const uint32_t image_bytes = frame->width * frame->height;
  for (uint32_t child = 0; child < RAW_ISP_WORKERS; ++child) {
    raw_isp_request req{};
    req.version = RAW_ISP_EXCHANGE_VERSION;
    req.frame_id = frame_id;
    req.width = frame->width;
    req.height = frame->height;
    req.stride = frame->stride;
    req.camera_count = 2;
    req.image_bytes = image_bytes;
    req.capture_us = frame->dequeue_us;
    req.shared_awb = s->shared_awb ? 1 : 0;
    req.r_gain_x1024 = raw_isp_gain_to_x1024(s->awb_state.r_gain);
    req.b_gain_x1024 = raw_isp_gain_to_x1024(s->awb_state.b_gain);
    std::memcpy(req.black_levels, s->black_levels, sizeof(req.black_levels));
    std::memcpy(req.metadata, frame->metadata, 88);
    req.metadata_valid = frame->metadata_valid ? 1 : 0;
    req.camera[0] = 2 * child;
    req.camera[1] = 2 * child + 1;
    uint8_t header[RAW_ISP_REQUEST_BYTES];
    raw_isp_request_encode(req, header);
    bool ok = s->child_fd[child] >= 0 &&
              raw_isp_send_all(s->child_fd[child], header, sizeof(header)) == 0;
    for (uint32_t i = 0; ok && i < 2; ++i) {
      const uint32_t cam = req.camera[i];
      // The header has already promised two images, so a missing one counts as a failed send: the
      // child is waiting for those bytes and would read whatever came next as pixels.
      ok = cam <= 3 && frame->camera[cam] != nullptr &&
           raw_isp_send_all(s->child_fd[child], frame->camera[cam], image_bytes) == 0;
    }
    if (!ok) {
      agent_log("raw_isp_mjpeg: proc ISP send failed worker=%u\n", child);
      mark_child_dead(s, child);
      vyre_carrier_release_frame(&s->carrier);
      // Set last, since logging, closing and releasing may change errno.
      errno = EIO;
      return -1;
    }
  }
  if (vyre_carrier_release_frame(&s->carrier) != 0) return -1;
  return raw_isp_proc_receive(s, frame_id);
}

int raw_isp_proc_receive(raw_isp_mjpeg_state *s, uint32_t frame_id) {
  for (uint32_t child = 0; child < RAW_ISP_WORKERS; ++child) {
    uint8_t header[RAW_ISP_REPLY_BYTES];
    raw_isp_reply rep{};
    bool ok = s->child_fd[child] >= 0 &&
              raw_isp_read_all(s->child_fd[child], header, sizeof(header)) == 0 &&
              raw_isp_reply_decode(header, &rep) &&
              raw_isp_reply_acceptable(rep, frame_id, child, s->jpeg_capacity);
    for (uint32_t i = 0; ok && i < 2; ++i) {
      const uint32_t cam = rep.camera[i];
      ok = raw_isp_read_all(s->child_fd[child], s->jpeg[cam], rep.jpeg_bytes[i]) == 0;
      if (ok) {
        s->jpeg_length[cam] = rep.jpeg_bytes[i];
        s->jpeg_time_us[cam] = rep.jpeg_us[i];
      }
    }
    if (!ok) {
      agent_log("raw_isp_mjpeg: proc ISP recv failed worker=%u\n", child);
      mark_child_dead(s, child);
      errno = s->cancel.load() ? ECANCELED : EIO;
      return -1;
    }
  }
  return 0;
}

// ---- the child ------------------------------------------------------------

namespace {

// Returns 0 when no complete header arrives or the header is refused, and -1 once an accepted
// request cannot be carried through. `images` must hold two images of the state's geometry and is
// reused by each request.
int serve(raw_isp_mjpeg_state *s, int fd, uint8_t *images) {
  const size_t image_bytes = static_cast<size_t>(s->width) * s->height;
  for (;;) {
    uint8_t header[RAW_ISP_REQUEST_BYTES];
    raw_isp_request req{};
    if (raw_isp_read_all(fd, header, sizeof(header)) != 0) return 0;
    if (!raw_isp_request_decode(header, &req) ||
        !raw_isp_request_acceptable(req, s->width, s->height)) {
      return 0;
    }
    if (raw_isp_read_all(fd, images, 2 * image_bytes) != 0) return -1;
    vyre_carrier_frame frame{};
    frame.dmabuf_fd = -1;
    frame.dmabuf_index = -1;
    for (uint32_t i = 0; i < 2; ++i) {
      if (req.camera[i] <= 3) frame.camera[req.camera[i]] = images + i * image_bytes;
    }
    frame.width = req.width;
    frame.height = req.height;
    frame.stride = req.stride;
    frame.dequeue_us = req.capture_us;
    std::memcpy(frame.metadata, req.metadata, 88);
    frame.metadata_valid = req.metadata_valid != 0;

    // The parent's black levels, AWB switch and gains replace the child's own before either image
    // is submitted, so both cameras start from the same values. If the AWB update fails, the
    // request is still served.
    std::memcpy(s->black_levels, req.black_levels, sizeof(s->black_levels));
    s->shared_awb = req.shared_awb != 0;
    s->awb_state.r_gain = raw_isp_gain_from_x1024(req.r_gain_x1024);
    s->awb_state.b_gain = raw_isp_gain_from_x1024(req.b_gain_x1024);
    s->awb_state.valid = true;
    if (apply_shared_awb_to_aiq(s, 0, false) != 0) {
      agent_log(
          "raw_isp_mjpeg: proc worker RKAIQ AWB update failed; keeping the previous ISP "
          "state\n");
    }

    raw_isp_reply rep{};
    rep.status = 0;
    rep.frame_id = req.frame_id;
    rep.camera_count = req.camera_count;
    for (uint32_t i = 0; i < 2; ++i) {
      const uint32_t cam = req.camera[i];
      rep.camera[i] = cam;
      // Worker 0 is the one this process sets up, and its output buffer is shared by both cameras,
      // so the first is encoded before the second is submitted.
      bool ok = cam <= 3 && raw_isp_submit_and_wait(s, &frame, cam, 0) == 0;
      if (ok && encode_nv12(s, s->mpp[0].isp_output, cam, 0) != 0) {
        agent_log("raw_isp_mjpeg: MJPEG encode failed worker=%u cam=%u frame=%u\n", 0u, cam,
                  req.frame_id);
        ok = false;
      }
      if (!ok) {
        rep.status = 1;
        break;
      }
      rep.jpeg_bytes[i] = s->jpeg_length[cam];
      rep.jpeg_us[i] = s->jpeg_time_us[cam];
    }
    // If the second camera fails, the first one's size and time are already filled in; they are
    // cleared because no JPEG follows a failed reply.
    if (rep.status != 0) rep.jpeg_bytes[0] = rep.jpeg_bytes[1] = 0;
    if (rep.status != 0) rep.jpeg_us[0] = rep.jpeg_us[1] = 0;
    uint8_t out[RAW_ISP_REPLY_BYTES];
    raw_isp_reply_encode(rep, out);
    if (raw_isp_send_all(fd, out, sizeof(out)) != 0) return -1;
    if (rep.status != 0) return -1;
    for (uint32_t i = 0; i < 2; ++i) {
      if (raw_isp_send_all(fd, s->jpeg[rep.camera[i]], rep.jpeg_bytes[i]) != 0) return -1;
    }
  }
}

}  // namespace

// Owns `fd` and closes it on each path out, so a failed start shows up at the other end as a
// closed socket. The state is filled in first, then each setup stage runs only if the one before
// succeeded; `result` stays -1 unless serve is reached.
int raw_isp_mjpeg_worker_main(int fd, uint32_t worker_index, uint32_t width, uint32_t height,
                              uint32_t fps, uint32_t max_output_bytes, uint32_t jpeg_quality) {
  child_log("raw_isp_mjpeg: proc worker %u child starting\n", worker_index);
  raw_isp_mjpeg_handle h{};
  raw_isp_mjpeg_init(&h);
  raw_isp_mjpeg_state *s = raw_isp_state_create();
  if (s == nullptr) {
    ::close(fd);
    return -1;
  }
  h.state = s;
  h.started = true;
  s->proc_child = true;
  s->child_index = worker_index;
  s->readback_dmabuf = raw_isp_env_flag("ORVEX_RKISP_READBACK_DMABUF");
  s->bayer = raw_isp_env_bayer();
  s->trace_timing = raw_isp_env_flag("ORVEX_TRACE_TIMING");
  s->trace_color = raw_isp_env_flag_default_on("ORVEX_TRACE_COLOR");
  raw_isp_state_set_geometry(s, width, height, fps, max_output_bytes,
                             static_cast<int32_t>(jpeg_quality));
  configure_shared_awb(s);
  int result = -1;
  uint8_t *images = nullptr;
  if (raw_isp_state_init_frame_mutex(s) == 0 && raw_isp_state_alloc_buffers(s, false) == 0) {
    child_log("raw_isp_mjpeg: proc worker %u setup mpp\n", worker_index);
    if (setup_mpp_worker(s, 0) == 0) {
      child_log("raw_isp_mjpeg: proc worker %u setup rawstream\n", worker_index);
      if (setup_rawstream_worker(s, 0, false) == 0) {
        child_log("raw_isp_mjpeg: proc worker %u ready\n", worker_index);
        const long page_size = sysconf(_SC_PAGESIZE);
        const size_t page = page_size > 0 ? static_cast<size_t>(page_size) : 4096;
        // Rounded up to whole pages because aligned_alloc wants a multiple of the alignment. With
        // 4096-byte pages, 1280 x 1023 needs 2618880 bytes and gets 2621440, which is 640 pages.
        size_t bytes = 2 * static_cast<size_t>(width) * height;
        bytes = (bytes + page - 1) / page * page;
        images = static_cast<uint8_t *>(std::aligned_alloc(page, bytes));
        if (images != nullptr) result = serve(s, fd, images);
      }
    }
  }
  raw_isp_mjpeg_stop(&h);
  std::free(images);
  ::close(fd);
  return result;
}
