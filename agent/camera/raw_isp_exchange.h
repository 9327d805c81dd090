// The exchange between the ISP path and its two child processes (proc
// mode): over one AF_UNIX stream socket per child, the parent sends a
// 216-byte "VYPW" request header followed by two RAW8 images, the child
// answers with a 48-byte "VYPW" reply header followed by two JPEGs. All
// fields little-endian.
//
// The child is the agent itself started as
//   orvex-agent --raw-isp-worker <fd> <index> <width> <height> <fps> <capacity> <quality>
// and lives until its socket closes, a request is malformed or a camera fails.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t RAW_ISP_REQUEST_BYTES = 216;
constexpr size_t RAW_ISP_REPLY_BYTES = 48;
constexpr uint32_t RAW_ISP_EXCHANGE_VERSION = 1;

struct raw_isp_request {
  uint32_t version;
  uint32_t frame_id;
  uint32_t width;
  uint32_t height;
  uint32_t stride;
  uint32_t camera_count;
  uint32_t image_bytes;
  uint64_t capture_us;
  uint32_t shared_awb;
  uint32_t r_gain_x1024;
  uint32_t b_gain_x1024;
  uint32_t black_levels[4][4];  // cameras 0..3: R, Gr, Gb, B
  uint8_t metadata[88];
  uint32_t metadata_valid;
  uint32_t camera[2];
};

struct raw_isp_reply {
  uint32_t status;  // 0 success, 1 failure
  uint32_t frame_id;
  uint32_t camera_count;
  uint32_t camera[2];
  uint32_t jpeg_bytes[2];
  uint64_t jpeg_us[2];
};

void raw_isp_request_encode(const raw_isp_request &r, uint8_t out[RAW_ISP_REQUEST_BYTES]);
// False when the magic is not "VYPW" (the other fields are then undefined).
bool raw_isp_request_decode(const uint8_t in[RAW_ISP_REQUEST_BYTES], raw_isp_request *r);
void raw_isp_reply_encode(const raw_isp_reply &r, uint8_t out[RAW_ISP_REPLY_BYTES]);
bool raw_isp_reply_decode(const uint8_t in[RAW_ISP_REPLY_BYTES], raw_isp_reply *r);

// A request header the child accepts: version 1, two cameras, its own
// geometry (stride = width) and image bytes = width x height.
bool raw_isp_request_acceptable(const raw_isp_request &r, uint32_t width, uint32_t height);
// The parent's check of a reply to request `frame_id` sent to child `child`
// (cameras 2 child and 2 child + 1): status 0, two cameras, the echoed frame
// id and camera pair, each byte count 1..capacity. A reply that fails it
// (a stale or foreign one included) means the child is out of step.
bool raw_isp_reply_acceptable(const raw_isp_reply &r, uint32_t frame_id, uint32_t child,
                              uint32_t jpeg_capacity);
// The AWB gain as sent: 256 below 0.25, 4096 above 4, else rounded x1024.
uint32_t raw_isp_gain_to_x1024(float gain);
// The gain as the child takes it: x1024 / 1024 within 0.25..4, 0 gives 1.
float raw_isp_gain_from_x1024(uint32_t value);

// Whole-length socket I/O: send with MSG_NOSIGNAL / read, retried after
// EINTR; 0, or -1 on an error or end of file.
int raw_isp_send_all(int fd, const void *data, size_t length);
int raw_isp_read_all(int fd, void *data, size_t length);

struct raw_isp_mjpeg_state;
struct vyre_carrier_frame;

// The parent's side of one frame set: both requests sent (the carrier frame
// released once both children hold their images), then both replies read
// into the state's JPEG buffers. A child whose send or reply fails is
// treated as dead: its socket is shut down and closed, so no reply of it is
// ever read again and every later set fails until the path is restarted.
int raw_isp_proc_frame_set(raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame);
// Its second half: both replies to request `frame_id` read (child 0 first)
// into the JPEG buffers; 0, or -1 with the failing child dead.
int raw_isp_proc_receive(raw_isp_mjpeg_state *s, uint32_t frame_id);
