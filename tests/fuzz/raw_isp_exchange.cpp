// The VYPW exchange with the ISP child processes, both directions: the
// request header a child reads from its parent and the replies (headers and
// JPEGs) the parent reads from its children.
//
// Invariants: a request header the child accepts has version 1, two
// cameras, the child's geometry with stride = width and image bytes =
// width x height, and encodes back to the same 216 bytes. The parent takes
// a set only when both replies answer its request: each JPEG length within
// 1..capacity, each time and byte as the child sent it, at the camera pair
// of that child; otherwise the failing child is dead (its descriptor closed)
// and no JPEG length beyond the capacity was ever stored.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "camera/raw_isp_exchange.h"
#include "camera/raw_isp_state.h"
#include "fuzz_check.h"

namespace {

constexpr uint32_t kCapacity = 1024;
constexpr uint32_t kFrameId = 0x2A;

void check_request(const uint8_t *data, size_t size) {
  if (size < RAW_ISP_REQUEST_BYTES) return;
  raw_isp_request r{};
  if (!raw_isp_request_decode(data, &r)) {
    FUZZ_CHECK(std::memcmp(data, "VYPW", 4) != 0);
    return;
  }
  uint8_t again[RAW_ISP_REQUEST_BYTES];
  raw_isp_request_encode(r, again);
  FUZZ_CHECK(std::memcmp(again, data, RAW_ISP_REQUEST_BYTES) == 0);
  if (raw_isp_request_acceptable(r, 1280, 1024)) {
    FUZZ_CHECK(r.version == 1 && r.camera_count == 2 && r.width == 1280 && r.height == 1024 &&
               r.stride == 1280 && r.image_bytes == 1280u * 1024u);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return 0;
  check_request(data, size);
  if (size < 1) return 0;

  // The replies: the first byte splits the rest between child 0 and child 1.
  const size_t split = size > 1 ? 1 + data[0] * (size - 1) / 255 : 1;
  raw_isp_mjpeg_state *s = raw_isp_state_create();
  if (s == nullptr) return 0;
  s->proc = true;
  raw_isp_state_set_geometry(s, 16, 8, 30, kCapacity, 88);
  if (raw_isp_state_alloc_buffers(s, false) != 0) {
    raw_isp_state_destroy(s);
    return 0;
  }
  int peer[2] = {-1, -1};
  bool ready = true;
  for (uint32_t c = 0; c < 2; ++c) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      ready = false;
      break;
    }
    s->child_fd[c] = sv[0];
    peer[c] = sv[1];
  }
  if (ready) {
    const uint8_t *part[2] = {data + 1, data + split};
    const size_t length[2] = {split - 1, size - split};
    for (uint32_t c = 0; c < 2; ++c) {
      if (length[c] > 0) raw_isp_send_all(peer[c], part[c], length[c]);
      shutdown(peer[c], SHUT_WR);
    }
    const int rc = raw_isp_proc_receive(s, kFrameId);
    for (uint32_t cam = 0; cam < 4; ++cam) FUZZ_CHECK(s->jpeg_length[cam] <= kCapacity);
    if (rc == 0) {
      FUZZ_CHECK(s->child_fd[0] >= 0 && s->child_fd[1] >= 0);
      for (uint32_t c = 0; c < 2; ++c) {
        raw_isp_reply rep{};
        FUZZ_CHECK(length[c] >= RAW_ISP_REPLY_BYTES && raw_isp_reply_decode(part[c], &rep));
        FUZZ_CHECK(rep.status == 0 && rep.frame_id == kFrameId && rep.camera_count == 2);
        size_t at = RAW_ISP_REPLY_BYTES;
        for (uint32_t i = 0; i < 2; ++i) {
          const uint32_t cam = 2 * c + i;
          FUZZ_CHECK(rep.camera[i] == cam);
          FUZZ_CHECK(s->jpeg_length[cam] == rep.jpeg_bytes[i] && rep.jpeg_bytes[i] >= 1);
          FUZZ_CHECK(s->jpeg_time_us[cam] == rep.jpeg_us[i]);
          FUZZ_CHECK(at + rep.jpeg_bytes[i] <= length[c]);
          FUZZ_CHECK(std::memcmp(s->jpeg[cam], part[c] + at, rep.jpeg_bytes[i]) == 0);
          at += rep.jpeg_bytes[i];
        }
      }
    } else {
      FUZZ_CHECK(s->child_fd[0] < 0 || s->child_fd[1] < 0);
    }
  }
  for (uint32_t c = 0; c < 2; ++c) {
    if (peer[c] >= 0) close(peer[c]);
    if (s->child_fd[c] >= 0) close(s->child_fd[c]);
    s->child_fd[c] = -1;
  }
  raw_isp_state_destroy(s);
  return 0;
}
