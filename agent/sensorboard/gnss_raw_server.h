// The raw GNSS server: one thread that drains the Sensor Board's GNSS chunks,
// forwards the bytes to local socket clients, keeps the observation and raw
// rings that hosts read as windows, parses GGA/GSA into a reception status and
// extracts whole RTCM3 frames for the one session that asked for rover RTCM.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr const char *ORVEX_GNSS_RAW_SOCKET = "/run/orvex-gnss-raw.sock";
constexpr size_t ORVEX_GNSS_RAW_CLIENTS = 4;
constexpr size_t ORVEX_GNSS_OBS_ENTRIES = 256;
constexpr size_t ORVEX_GNSS_OBS_TEXT = 1024;  // up to 1023 characters and a NUL
constexpr size_t ORVEX_GNSS_RAW_ENTRIES = 4096;
constexpr size_t ORVEX_GNSS_RAW_PIECE = 256;
constexpr size_t ORVEX_GNSS_ROVER_QUEUE = 256 * 1024;
constexpr size_t ORVEX_GNSS_RTCM_MAX = 1029;

enum : uint8_t { ORVEX_GNSS_RAW_MARKER = 0, ORVEX_GNSS_RAW_BOARD = 1, ORVEX_GNSS_RAW_MODULE = 2 };
enum : uint32_t {
  ORVEX_GNSS_RAW_FLAG_LOSS = 1u << 0,
  ORVEX_GNSS_RAW_FLAG_RESTART = 1u << 1,
  ORVEX_GNSS_RAW_FLAG_SERIAL_ERROR = 1u << 2,
};

// One GNSS chunk as the Sensor Board link delivers it (1..21 bytes).
struct orvex_gnss_chunk {
  uint16_t sequence;
  uint8_t flags;  // bit 0 board UART error, bit 1 FIFO overflow or gap
  uint8_t length;
  uint8_t data[22];
};

// Where the server thread gets its chunks: 0 with a chunk, -ETIMEDOUT or
// -EAGAIN when none came within `timeout_ms`, -ESHUTDOWN when the source is
// gone for good (the thread ends), another -errno for a transient failure.
typedef int (*orvex_gnss_chunk_reader)(void *context, orvex_gnss_chunk *out, int timeout_ms);

struct orvex_gnss_obs_entry {
  uint64_t sequence;  // ring count after storing; the first entry is 1
  uint64_t monotonic_ms;
  uint16_t length;
  char text[ORVEX_GNSS_OBS_TEXT];
};

struct orvex_gnss_raw_entry {
  uint64_t sequence;
  uint64_t monotonic_ms;
  uint64_t context;
  uint32_t flags;
  uint16_t length;
  uint8_t source;
  uint8_t bytes[ORVEX_GNSS_RAW_PIECE];
};

struct orvex_gnss_raw_ring {
  uint64_t identity;  // the server's start time: readers notice a restart
  uint64_t count;
  orvex_gnss_raw_entry entries[ORVEX_GNSS_RAW_ENTRIES];
};

// Written by the server thread and read by any thread without a lock.
struct orvex_gnss_reception {
  std::atomic<uint8_t> status_parsed;  // a GGA or GSA changed the status
  std::atomic<uint64_t> raw_bytes;
  std::atomic<uint64_t> raw_ms;
  std::atomic<uint64_t> valid_sentences;
  std::atomic<uint64_t> sentence_ms;
  std::atomic<uint64_t> rejected_sentences;
  std::atomic<uint8_t> fix;
  std::atomic<uint8_t> dop_valid;
  std::atomic<uint8_t> position_valid;
  std::atomic<int32_t> fix_quality;
  std::atomic<int32_t> fix_mode;
  std::atomic<int32_t> satellites;
  std::atomic<uint32_t> pdop, hdop, vdop;  // thousandths
  std::atomic<int32_t> latitude_e7, longitude_e7;
  std::atomic<int32_t> altitude_mm, geoid_mm;
  std::atomic<uint32_t> utc_ms;
  std::atomic<uint64_t> status_ms;
  std::atomic<uint64_t> status_updates;
};

struct orvex_gnss_raw_quality {
  uint8_t raw_seen, raw_fresh, sentence_seen, sentence_fresh;
  uint32_t raw_age_ms, sentence_age_ms;
  uint64_t raw_bytes, valid_sentences, rejected_sentences;
  uint8_t status_parsed, fix, dop_valid, position_valid, fix_quality, fix_mode;
  uint16_t satellites;
  uint32_t pdop, hdop, vdop;
  int32_t latitude_e7, longitude_e7, altitude_mm, geoid_mm;
  uint32_t utc_ms;
  uint32_t status_age_ms;
  uint32_t status_updates;
};

struct orvex_gnss_raw_server {
  pthread_t thread;
  uint8_t running;
  std::atomic<uint8_t> stop;
  void *link;  // the Sensor Board link (only read through `reader`)
  orvex_gnss_chunk_reader reader;
  void *reader_context;
  int listen_fd;
  int clients[ORVEX_GNSS_RAW_CLIENTS];
  char path[108];

  // Status-parser line (server thread only).
  char status_line[192];
  uint8_t status_in_line;
  size_t status_length;
  orvex_gnss_reception reception;

  // Everything below is guarded by `mutex`.
  pthread_mutex_t mutex;
  uint8_t mutex_ready;
  uint64_t identity;
  uint64_t obs_count;
  orvex_gnss_obs_entry obs[ORVEX_GNSS_OBS_ENTRIES];
  // Observation parser.
  char sentence[ORVEX_GNSS_OBS_TEXT];
  size_t sentence_length;
  uint8_t in_sentence;
  uint8_t frame_kind;  // 0 none, 1 binary (0xAA 0x44 0xB5), 2 RTCM3
  size_t frame_position, frame_expected;
  uint8_t frame_head[8];
  uint64_t last_byte_ms;
  orvex_gnss_raw_ring *raw;
  // Rover RTCM queue.
  uint8_t rover_enabled;
  int rover_owner;
  uint8_t *rover_ring;
  size_t rover_read;
  uint64_t rover_queued, rover_dropped;
  uint32_t rover_reads;
  uint8_t rtcm[ORVEX_GNSS_RTCM_MAX];
  size_t rtcm_position, rtcm_expected;
};

// Starts the server on the Sensor Board link's GNSS ring. A null path means
// ORVEX_GNSS_RAW_SOCKET. -EINVAL for a null server or link or a path over 107
// characters; 0 at once when running; socket errors as -errno; -ENOMEM.
struct sensor_board_uart_sdk;
int orvex_gnss_raw_server_start(orvex_gnss_raw_server *server, sensor_board_uart_sdk *link, const char *path);
// The same with any chunk source (the link adapter above uses it).
int orvex_gnss_raw_server_start_with_reader(orvex_gnss_raw_server *server, orvex_gnss_chunk_reader reader,
                                            void *context, const char *path);
int orvex_gnss_raw_server_stop(orvex_gnss_raw_server *server);
int orvex_gnss_raw_server_get_quality(orvex_gnss_raw_server *server, orvex_gnss_raw_quality *out);
void orvex_gnss_raw_server_tap(orvex_gnss_raw_server *server, uint8_t source, const void *bytes, size_t length,
                               uint32_t flags, uint64_t context);
int orvex_gnss_raw_server_usb_set_enabled(orvex_gnss_raw_server *server, int session, bool enable);
int orvex_gnss_raw_server_usb_get_status(orvex_gnss_raw_server *server, int session, uint8_t *enabled,
                                         uint64_t *queued, uint64_t *dropped);
int orvex_gnss_raw_server_usb_read(orvex_gnss_raw_server *server, int session, uint8_t *buffer, size_t capacity,
                                   size_t *out_length, uint32_t *out_reads, uint64_t *out_dropped);

// One chunk through the whole pipeline except the clients (what the thread
// does per chunk); `now_ms` is the monotonic time. Exposed for benchmarks.
void orvex_gnss_raw_server_process(orvex_gnss_raw_server *server, const orvex_gnss_chunk *chunk, uint64_t now_ms);

// Sentence checks used by the observation parser.
bool orvex_gnss_nmea_checksum_ok(const char *sentence, size_t length);
bool orvex_gnss_adrnav_checksum_ok(const char *sentence, size_t length);
// CRC-32 with the reflected polynomial 0xEDB88320, initial 0, no final xor.
uint32_t orvex_gnss_crc32_plain(const void *data, size_t length);
