// The RAW8 ISP MJPEG path: four 1280x1024 RAW8 camera images per carrier
// frame rendered to NV12 by the offline ISP and compressed to JPEG by the
// MPP encoder, one frame set (four JPEGs) per read; or, started without a
// carrier, one camera image per call for the profile stream.
//
// The mode is settled at each start from the environment: bypass (no ISP),
// the serial pipeline (default), sequential (DMA-buf read-back), TALL (one
// ISP pass over the four images stacked, pipelined by default), dual (two
// ISPs) and proc (two child processes, see raw_isp_exchange.h).
//
// The handle has no lock: start, stop, flush, the queries and reads come
// from one thread at a time; raw_isp_mjpeg_request_cancel may be called from
// any thread while a read runs and makes every wait end promptly.
#pragma once

#include <cstdint>

#include "camera/carrier_rgb888.h"

struct raw_isp_mjpeg_state;

struct raw_isp_mjpeg_handle {
  bool started;
  raw_isp_mjpeg_state *state;  // owned; created by a start, freed by stop
};

constexpr uint32_t RAW_ISP_EXTERNAL_JPEG_CAPACITY = 4194304;

void raw_isp_mjpeg_init(raw_isp_mjpeg_handle *h);
int raw_isp_mjpeg_available();
// 0 at once when started; -1 on failure (the handle is then stopped).
int raw_isp_mjpeg_start(raw_isp_mjpeg_handle *h, const char *device, uint32_t width,
                        uint32_t height, uint32_t fps, uint32_t jpeg_capacity);
int raw_isp_mjpeg_start_external(raw_isp_mjpeg_handle *h, uint32_t fps);
// In TALL mode first builds and tears down the tall ISP streams once.
int raw_isp_mjpeg_start_cold_tall(raw_isp_mjpeg_handle *h, const char *device, uint32_t width,
                                  uint32_t height, uint32_t fps, uint32_t jpeg_capacity);
void raw_isp_mjpeg_stop(raw_isp_mjpeg_handle *h);
void raw_isp_mjpeg_request_cancel(raw_isp_mjpeg_handle *h);
int raw_isp_mjpeg_flush_completed_carrier_frames(raw_isp_mjpeg_handle *h, uint32_t *flushed);
// True for a started path that can deliver nothing more until it is stopped
// and started again: it was cancelled (a stalled read, a failed encoder
// rebuild), or in proc mode a child has ended. May be asked while a read
// runs (the read may then still end it).
bool raw_isp_mjpeg_needs_restart(raw_isp_mjpeg_handle *h);
bool raw_isp_mjpeg_is_bypass(const raw_isp_mjpeg_handle *h);
bool raw_isp_mjpeg_is_tall(const raw_isp_mjpeg_handle *h);

// One frame set: 0, or -1 with errno (ECANCELED after a cancel, the
// carrier's code after a failed carrier read, EINVAL for a wrong frame size
// in the TALL prefetch, else EIO). On failure the outputs keep what they
// held, except the optional metadata outputs (null: skipped), which are
// written as soon as a carrier frame was read.
int raw_isp_mjpeg_read_frame_set(raw_isp_mjpeg_handle *h, const uint8_t *data[4],
                                 uint32_t bytes[4], uint64_t times_us[4], uint8_t *metadata,
                                 bool *metadata_valid);
// One camera of an exactly 1280x1024 frame through ISP worker 0 and MPP
// worker 0; the JPEG stays in the state until the next call for the camera.
int raw_isp_mjpeg_process_external(raw_isp_mjpeg_handle *h, const vyre_carrier_frame *frame,
                                   uint32_t camera, const uint8_t **jpeg, uint32_t *bytes);

// The JPEG quality (1..99) of the starts that follow: the agent sets the
// quality in effect (its device configuration) before it starts the path.
// 0, the initial value, takes ORVEX_MJPEG_Q (else 88) at each start.
void raw_isp_mjpeg_set_quality(uint32_t quality);

// The program started as the ISP child ("/proc/self/exe" unless set; a test
// that is not the agent points it at the agent). Copied; null restores.
void raw_isp_mjpeg_set_worker_program(const char *path);
