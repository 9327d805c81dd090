// DEVICE_INFO: one snapshot of the whole device (USB link, Sensor Board,
// IMUs, cameras, Wi-Fi hotspot, serial number, time source and a short error
// summary) as the 256-byte DEVICE_INFO_RESPONSE.
//
// The filler works on a snapshot of its sources that the runtime gathers
// (device_info_sources), so it needs nothing above this layer; the USB speed
// and the serial number are read from the kernel files under the host path
// table's /sys and /proc roots.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sensorboard/sensor_board_link.h"
#include "services/wifi_ap_manager.h"

struct device_info_sources {
  // Sensor Board status snapshot (board_valid: the link exists and answered).
  bool board_valid;
  sensor_board_status board;
  // Hotspot status (hotspot_valid: the manager started and answered).
  bool hotspot_valid;
  wifi_ap_status hotspot;
  // Stream state.
  bool video_streaming;
  bool imu_streaming;
  bool carrier_running;
  uint64_t video_start_ms;      // monotonic
  int32_t video_ack_window;     // 0: not set
  uint64_t last_frame_ms[4];    // per camera, monotonic; 0 never
  uint8_t latest_set_mask;      // cameras of the latest frame set
  uint16_t imu_rate_hz;
  uint16_t camera_fps;
  uint64_t now_ms;              // monotonic
  // The previous stalled-camera mask, swapped on every fill (may be null).
  std::atomic<uint8_t> *stalled_mask;
  // Version 5: the product code (1..3, 0 when not confirmed).
  uint8_t product;
};

// Fills the 256-byte reply for a request of `request_length` bytes (0, or 2
// holding u16 4 or 5). 0, or -EINVAL for another request. `product` is put
// in only for a version-5 request while the Sensor Board is online.
int fill_device_info_response(const device_info_sources *sources, const uint8_t *request,
                              size_t request_length, uint8_t reply[256]);

// The payload of version 4 (the caller sets the version and product).
int fill_device_info_payload(const device_info_sources *sources, uint8_t reply[256]);

// USB link speed of the gadget's controller: 0 unknown, 1 low .. 5
// SuperSpeed Plus.
uint8_t device_info_usb_speed();

// The device serial number (at most 32 characters), "unknown" when no source
// can be read.
void device_info_serial(char out[33]);

// The error code of the Sensor Board error flags: 0 none, 1..10 one kind of
// failure, 11 several.
uint8_t device_info_error_code(uint32_t error_flags);

// The error summary for `error_flags` and the camera present mask.
void device_info_summary(uint32_t error_flags, uint8_t camera_present_mask, char out[64]);
