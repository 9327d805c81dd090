// The flat client API: the host end of the agent link.
//
// One `orvex_roziraz_client` owns one connection to the agent's local stream
// socket, a receive thread and a keepalive thread. Every status function
// returns 0 or one of the ORVEX_ROZIRAZ_E* result codes below and keeps a
// last-error text per client.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes (the same numbers as orvex::roziraz::ErrorCode).
enum {
  ORVEX_ROZIRAZ_OK = 0,
  ORVEX_ROZIRAZ_EINVAL = -1,         // invalid argument
  ORVEX_ROZIRAZ_ESYSTEM = -2,        // allocation, thread, socket, connect, write
  ORVEX_ROZIRAZ_EBADRESPONSE = -3,   // wrong type, size or contents
  ORVEX_ROZIRAZ_ETIMEOUT = -4,       // timed out
  ORVEX_ROZIRAZ_ECLOSED = -5,        // connection closed
  ORVEX_ROZIRAZ_EBUSY = -6,          // busy
  ORVEX_ROZIRAZ_EREJECTED = -7,      // rejected by the agent (ERROR frame)
  ORVEX_ROZIRAZ_EINCOMPATIBLE = -8,  // incompatible protocol or version
  ORVEX_ROZIRAZ_EDEVINFO = -9,       // device information version unsupported
};

// Waits without a time limit.
inline constexpr uint32_t ORVEX_ROZIRAZ_WAIT_FOREVER = 0xFFFFFFFFu;

struct orvex_roziraz_client;

struct orvex_roziraz_config {
  const char *socket_path;          // null: "/run/orvex/stream.sock"; else 1..107 characters
  uint32_t command_timeout_ms;      // 100..60000, default 10000
  uint32_t imu_queue_capacity;      // 1..1048576, default 8192
  uint32_t frame_set_queue_capacity;  // 1..64, default 4
  uint32_t reserved;                // not read
};

// A reply or event handed to the caller. A frame returned by
// orvex_roziraz_command_raw owns its payload (orvex_roziraz_raw_frame_release);
// a frame given to the event callback is valid only during the call.
struct orvex_roziraz_raw_frame {
  uint8_t type;
  uint16_t flags;
  uint32_t sequence;
  uint32_t length;
  uint8_t *payload;
};

struct orvex_roziraz_capture_config {
  uint32_t camera_fps;        // 0..30; 0 = the agent's persistent default
  uint32_t imu_rate_hz;       // 0 or 800
  uint32_t imu_sensor_count;  // 1 or 2
};

struct orvex_roziraz_imu_sample {
  uint8_t sensor_id;
  uint8_t format;
  uint16_t flags;
  uint32_t sample_id;
  uint64_t timestamp_us;
  int32_t accel_mg[3];
  int32_t gyro_mdps[3];
  int32_t temperature_milli_c;
};

struct orvex_roziraz_image {
  uint8_t camera;   // the slot index 0..3, also when the image is absent
  uint8_t kind;
  uint16_t flags;   // chunk flags of the image's first chunk
  uint32_t width;
  uint32_t height;
  uint64_t timestamp;  // capture time in microseconds
  uint8_t *data;       // null when absent; freed by orvex_roziraz_frame_set_release (free())
  uint32_t size;
};

struct orvex_roziraz_frame_set {
  uint32_t frame_id;
  uint64_t trigger_time_us;
  // Metadata of the set; all zero when no VIDEO_META arrived for it.
  uint8_t metadata_valid;
  uint8_t camera_count;
  uint32_t metadata_frame_id;
  uint32_t carrier_frame;
  uint32_t carrier_width;
  uint32_t carrier_height;
  uint32_t metadata_bytes;
  uint64_t trigger_time_ns;
  uint32_t exposure_us[4];
  uint32_t analog_gain[4];
  uint32_t digital_gain[4];
  uint32_t metadata_crc32;
  orvex_roziraz_image images[4];
};

struct orvex_roziraz_gnss_status {
  uint16_t version;
  uint32_t flags;  // bit 6 (reference clock) cleared
  uint8_t sensor_board_online;
  uint8_t board_time_valid;
  uint8_t external_synced;
  uint8_t nmea_fresh;
  uint64_t nmea_age_us;
  uint64_t last_pps_utc_us;
  uint8_t pps_detected;
  uint8_t pps_valid;
  uint8_t nmea_status_parsed;
  uint8_t fix;
  uint8_t dop_valid;
  uint8_t position_valid;
  uint32_t pps_qualifier;
  uint32_t pps_qualifier_threshold;
  uint32_t nmea_status_age_ms;
  uint32_t pdop;
  uint32_t hdop;
  uint32_t vdop;
  uint16_t satellites;
  uint8_t fix_quality;
  uint8_t fix_mode;
  uint32_t nmea_status_updates;
  int32_t latitude_e7;
  int32_t longitude_e7;
  int32_t altitude_mm;
  int32_t geoid_separation_mm;
  uint32_t utc_time_of_day_ms;
};

struct orvex_roziraz_rtk_correction_status {
  uint16_t version;
  uint32_t status_flags;
  uint8_t flag_bit0;
  uint8_t flag_bit1;
  uint8_t flag_bit2;
  uint8_t flag_bit3;
  uint8_t flag_bit4;
  uint8_t flag_bit5;
  uint8_t flag_bit6;
  uint32_t status_value;
  uint32_t enum_a;
  uint32_t enum_c;
  uint32_t enum_b;
  uint64_t counters[9];
};

// Called on the receive thread with the client's state mutex held, for every
// stream event, every asynchronous completion, stray ERROR frames in credit
// mode, and once with a null frame when the connection ends. It must not call
// back into this API.
using orvex_roziraz_event_callback = void (*)(const orvex_roziraz_raw_frame *frame, void *user);

orvex_roziraz_config *orvex_roziraz_config_default(orvex_roziraz_config *config);
const char *orvex_roziraz_sdk_version();

int orvex_roziraz_open(orvex_roziraz_client **out, const orvex_roziraz_config *config);
void orvex_roziraz_close(orvex_roziraz_client *client);
const char *orvex_roziraz_last_error(const orvex_roziraz_client *client);

int orvex_roziraz_command_raw(orvex_roziraz_client *client, uint8_t type, const void *payload,
                              uint32_t length, uint32_t timeout_ms, orvex_roziraz_raw_frame *out);
void orvex_roziraz_raw_frame_release(orvex_roziraz_raw_frame *frame);
int orvex_roziraz_send_async_raw(orvex_roziraz_client *client, uint8_t type, const void *payload,
                                 uint32_t length, uint32_t *out_sequence);

void orvex_roziraz_set_event_callback(orvex_roziraz_client *client,
                                      orvex_roziraz_event_callback callback, void *user);
void orvex_roziraz_set_streaming(orvex_roziraz_client *client, int streaming);
void orvex_roziraz_set_keepalive(orvex_roziraz_client *client, int enabled, uint32_t interval_ms);
int orvex_roziraz_keepalive_enabled(orvex_roziraz_client *client);

int orvex_roziraz_start(orvex_roziraz_client *client, const orvex_roziraz_capture_config *config);
int orvex_roziraz_stop(orvex_roziraz_client *client);

int orvex_roziraz_read_imu(orvex_roziraz_client *client, orvex_roziraz_imu_sample *out,
                           uint32_t timeout_ms);
int orvex_roziraz_read_frame_set(orvex_roziraz_client *client, orvex_roziraz_frame_set *out,
                                 uint32_t timeout_ms);
void orvex_roziraz_frame_set_release(orvex_roziraz_frame_set *set);

int orvex_roziraz_get_gnss_status(orvex_roziraz_client *client, orvex_roziraz_gnss_status *out);

int orvex_roziraz_get_rtk_correction_status(orvex_roziraz_client *client,
                                            orvex_roziraz_rtk_correction_status *out);
int orvex_roziraz_begin_rtk_corrections(orvex_roziraz_client *client,
                                        orvex_roziraz_rtk_correction_status *out);
int orvex_roziraz_end_rtk_corrections(orvex_roziraz_client *client,
                                      orvex_roziraz_rtk_correction_status *out);
int orvex_roziraz_send_rtk_corrections(orvex_roziraz_client *client, const void *data,
                                       uint32_t length, orvex_roziraz_rtk_correction_status *out);
