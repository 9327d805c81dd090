// The profile stream's RAW8 cameras through the ISP path, started in its
// external mode (no carrier of its own): each assembled RAW8 frame is handed
// over as the only camera of a carrier frame record.
#include <cerrno>
#include <new>

#include "camera/profile_stream_internal.h"
#include "camera/raw_isp_path.h"
#include "orvex/records/vymt_trailer.hpp"

struct profile_isp {
  raw_isp_mjpeg_handle handle;
};

int profile_isp_start(profile_isp **isp, uint32_t fps) {
  auto *p = new (std::nothrow) profile_isp();
  if (p == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  raw_isp_mjpeg_init(&p->handle);
  if (raw_isp_mjpeg_start_external(&p->handle, fps) != 0) {
    raw_isp_mjpeg_stop(&p->handle);
    delete p;
    return -1;
  }
  *isp = p;
  return 0;
}

void profile_isp_cancel(profile_isp *isp) {
  if (isp != nullptr) raw_isp_mjpeg_request_cancel(&isp->handle);
}

void profile_isp_stop(profile_isp **isp) {
  if (*isp == nullptr) return;
  raw_isp_mjpeg_stop(&(*isp)->handle);
  delete *isp;
  *isp = nullptr;
}

int profile_isp_process(profile_isp *isp, const orvex_raw_chunk *desc, uint8_t *image,
                        const uint8_t **jpeg, uint32_t *jpeg_bytes) {
  if (isp == nullptr || desc == nullptr || image == nullptr || desc->camera > 3) {
    errno = EINVAL;
    return -1;
  }
  const unsigned cam = desc->camera;
  vyre_carrier_frame f{};
  f.data = image;
  f.camera[cam] = image;
  f.dmabuf_fd = -1;
  f.dmabuf_index = -1;
  f.width = 1280;
  f.height = 1024;
  f.stride = 1280;
  f.dequeue_us = profile_now_us();
  // Metadata as the carrier trailer would carry it for this one camera.
  orvex::records::VymtTrailer t;
  t.frame_counter = desc->source;
  t.exposure_us[cam] = desc->exposure_us;
  t.analog_gain_x1024[cam] = desc->analog_gain_x1024;
  t.digital_gain_x1024[cam] = 1024;
  orvex::records::encode(t, f.metadata);
  f.metadata_valid = true;
  return raw_isp_mjpeg_process_external(&isp->handle, &f, cam, jpeg, jpeg_bytes);
}
