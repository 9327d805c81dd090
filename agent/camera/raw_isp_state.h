// The RAW8 ISP path's state record: one heap record per started path (and
// one in each ISP child process), holding the geometry, the mode flags, the
// shared white balance and black levels, the picture buffers, the two MPP
// encoder workers and the two ISP workers.
//
// The functions declared here build and drive those pieces: the white-balance
// glue, the MPP JPEG encoder (one picture per call, with its identity check
// and rebuild on error) and the offline ISP worker (set-up, RAW submission,
// NV12 delivery through the library's callbacks, and the wait for it). They
// return 0 or -1 and leave the reason in errno where stated, and log one
// "raw_isp_mjpeg: " line where a failure arises.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "camera/carrier_rgb888.h"
#include "camera/iq_black_level.h"
#include "camera/raw_isp_platform.h"
#include "camera/shared_awb.h"

constexpr uint32_t RAW_ISP_CAMERAS = 4;
constexpr uint32_t RAW_ISP_WORKERS = 2;
constexpr uint32_t RAW_ISP_RAW_SLOTS = 4;
constexpr size_t RAW_ISP_DMA_GUARD = 65536;
constexpr int64_t RAW_ISP_WAIT_US = 1500000;  // each ISP, encoder and packet wait

struct raw_isp_mjpeg_state;

struct raw_isp_raw_slot {
  void *buffer;  // MPP buffer
  uint8_t *address;
  int fd;
};

struct raw_isp_mpp_worker {
  void *mpp;  // the encoder context, null when none
  void *cfg;
  void *group;
  void *input[2];
  uint8_t *input_address[2];
  uint32_t input_counter;
  uint64_t packet_counter;
  raw_isp_raw_slot raw[RAW_ISP_RAW_SLOTS];
  uint32_t raw_slots;
  uint8_t *isp_output;  // ISP NV12 size; null in bypass mode
};

struct raw_isp_callback_context {
  raw_isp_mjpeg_state *state;
  uint32_t worker;
};

// The white-balance attribute cache of one librkaiq context.
struct raw_isp_awb_cache {
  rk_aiq_wb_gain_ctrl_attrib attrib;
  bool read;
  float last_r;
  float last_b;
  uint64_t applies;
  uint64_t last_apply_us;
  uint64_t retry_not_before_us;  // 0: none
};

struct raw_isp_isp_worker {
  void *stream;  // librkrawstream context
  void *aiq;     // librkaiq context (worker 0 only)
  const char *entity;
  char entity_copy[64];  // worker 1: the sensor name
  bool aiq_started;
  bool aiq_prepared;
  bool readback_initialised;
  bool isp_initialised;
  bool readback_started;
  bool isp_started;
  // Guards every member below, which the library's callbacks change.
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // on CLOCK_MONOTONIC
  bool sync_initialised;
  uint32_t outputs_delivered;
  uint32_t outputs_expected;
  uint32_t readbacks_completed;
  uint32_t readbacks_expected;
  // The raw DMA slots whose images the read-back stream holds: a slot is
  // queued from its submission until the library confirms that image's
  // read-back, and only then refilled. Confirmations come in submission
  // order (the read-back queue is first in, first out), so `queued_slot`
  // lists the slots of the `readbacks_submitted - readbacks_completed`
  // images still in the queue, oldest at `readbacks_completed`.
  uint32_t readbacks_submitted;
  uint32_t queued_slot[RAW_ISP_RAW_SLOTS];
  bool slot_queued[RAW_ISP_RAW_SLOTS];
  bool copy_error;
  // Outside the serial pipeline: the frame id whose picture the waiter wants
  // in the ISP output buffer, and whether one is pending. Any other picture
  // is a late one of an abandoned image and is dropped.
  uint32_t pending_sequence;
  bool pending;
  uint32_t logged_output_size;
  raw_isp_callback_context callback;
  uint32_t slot_counter;  // serial pipeline
  raw_isp_awb_cache awb;
  uint64_t chroma_calls;
};

struct raw_isp_serial_slot {
  uint32_t sequence;
  uint32_t camera;
  bool active;
};

struct raw_isp_mjpeg_state {
  raw_isp_platform platform;  // the libraries, captured at start
  vyre_carrier carrier;
  std::atomic<bool> cancel;
  uint32_t frame_counter;  // the RAW frame counter, under frame_mutex
  pthread_mutex_t frame_mutex;
  bool frame_mutex_initialised;

  uint32_t width;
  uint32_t height;
  uint32_t fps;
  uint32_t jpeg_capacity;
  int32_t jpeg_quality;

  bool dual;
  bool proc;
  bool tall;
  bool bypass;
  bool readback_dmabuf;
  bool serial_pipeline;
  bool prime_only;
  bool proc_child;
  uint32_t child_index;
  uint32_t bayer;  // 0 BGGR, 1 GBRG, 2 GRBG, 3 RGGB
  bool trace_timing;  // ORVEX_TRACE_TIMING
  bool trace_color;   // ORVEX_TRACE_COLOR
  bool tall_pipeline;  // ORVEX_RKISP_TALL_PIPELINE

  bool shared_awb;
  bool raw_preprocess;
  bool exposure_aware_iq;
  orvex_shared_awb_config awb_config;
  orvex_shared_awb_state awb_state;
  orvex_shared_awb_stats awb_stats;
  orvex_color_feedback color_feedback[RAW_ISP_CAMERAS];

  orvex_black_level_table black_table;
  bool black_table_loaded;
  uint32_t black_levels[RAW_ISP_CAMERAS][4];  // R, Gr, Gb, B
  int32_t black_override;                     // -1: none

  uint32_t aligned_width;
  uint32_t aligned_height;
  size_t y_size;
  size_t uv_size;
  size_t nv12_size;
  uint32_t isp_height;
  uint32_t isp_aligned_height;
  size_t isp_y_size;
  size_t isp_uv_size;
  size_t isp_nv12_size;

  uint8_t *nv12[RAW_ISP_CAMERAS];
  uint8_t *tall_nv12[RAW_ISP_CAMERAS];
  uint8_t *jpeg[RAW_ISP_CAMERAS];
  uint32_t jpeg_length[RAW_ISP_CAMERAS];
  uint64_t jpeg_time_us[RAW_ISP_CAMERAS];

  bool tall_prefetch_ready;
  bool tall_prefetch_metadata_valid;
  uint8_t tall_prefetch_metadata[88];

  raw_isp_mpp_worker mpp[RAW_ISP_WORKERS];
  raw_isp_isp_worker isp[RAW_ISP_WORKERS];
  raw_isp_serial_slot serial[RAW_ISP_CAMERAS];
  bool serial_ready[RAW_ISP_CAMERAS];
  // The first frame id of the latest serial batch (its four are
  // consecutive); a picture older than it belongs to an abandoned batch.
  // Under worker 0's mutex.
  uint32_t serial_first_sequence;
  bool serial_started;

  pid_t child_pid[RAW_ISP_WORKERS];
  // A child's descriptor is closed (and set to -1) only under this mutex,
  // which a cancel from another thread holds while it shuts the descriptors
  // down: a cancel never reaches a closed descriptor or the number reused
  // for another file. The reading thread reads its descriptors without it.
  int child_fd[RAW_ISP_WORKERS];
  pthread_mutex_t child_fd_mutex;

  uint64_t raw_stats_calls;
};

// ---- state record --------------------------------------------------------

// A zero-filled record with the installed platform tables, no children
// (descriptors -1) and no override; null when out of memory.
raw_isp_mjpeg_state *raw_isp_state_create();
// Stores the geometry and derives the aligned and ISP sizes (the ISP frame
// is four images high in TALL mode, so set `tall` first).
void raw_isp_state_set_geometry(raw_isp_mjpeg_state *s, uint32_t width, uint32_t height,
                                uint32_t fps, uint32_t jpeg_capacity, int32_t quality);
// Initialises the frame-counter mutex; 0 or -1.
int raw_isp_state_init_frame_mutex(raw_isp_mjpeg_state *s);
// Allocates the four JPEG buffers (JPEG capacity each) and, with `nv12`,
// the four per-camera NV12 buffers; 0 or -1 (what was allocated stays for
// raw_isp_state_destroy).
int raw_isp_state_alloc_buffers(raw_isp_mjpeg_state *s, bool nv12);
// Releases the ISP workers, then the MPP workers (streams stopped first,
// library contexts last), then the picture buffers and the record.
void raw_isp_state_destroy(raw_isp_mjpeg_state *s);
// The next RAW frame counter value, under the frame-counter mutex.
uint32_t raw_isp_next_frame_id(raw_isp_mjpeg_state *s);

// ---- configuration from the environment ----------------------------------

// On when set, non-empty and none of "0", "false", "off", "no" (any case).
bool raw_isp_env_flag(const char *name);
// Off only for one of those four words.
bool raw_isp_env_flag_default_on(const char *name);
// The whole value as a C-notation number within min..max, else `fallback`.
uint32_t raw_isp_env_number(const char *name, uint32_t min, uint32_t max, uint32_t fallback);
// The value when set and non-empty, else `fallback` (copied into `out`).
const char *raw_isp_env_text(const char *name, const char *fallback, char *out, size_t size);
// "BGGR8", "GBRG8", "GRBG8", "RGGB8".
const char *raw_isp_bayer_name(uint32_t bayer);
// ORVEX_RKISP_BAYER ("bggr", "gbrg", "grbg", "rggb", any case); RGGB when
// empty or unset, and with a log line when not one of those.
uint32_t raw_isp_env_bayer();

// ---- shared white balance glue -------------------------------------------

// Reads the white-balance and black-level settings, initialises the AWB
// state and statistics, loads the IQ black-level table and resolves every
// camera at analog gain 1.0.
void configure_shared_awb(raw_isp_mjpeg_state *s);
// Resolves each camera's black levels for this frame and measures it.
void update_shared_awb_from_frame(raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame);
// Writes the gains into librkaiq's gain control; 0 or -1.
int apply_shared_awb_to_aiq(raw_isp_mjpeg_state *s, uint32_t worker, bool force);

// ---- MPP JPEG encoder -----------------------------------------------------

int setup_mpp_worker(raw_isp_mjpeg_state *s, uint32_t worker);
int setup_mpp_encoder(raw_isp_mjpeg_state *s, uint32_t worker);
// Encodes one NV12 picture of the state's geometry into the camera's JPEG
// buffer; -1 with errno ECANCELED, EIO, EOVERFLOW, EPROTO or ETIMEDOUT after
// the encoder has been rebuilt (a failed rebuild sets `cancel`).
int encode_nv12(raw_isp_mjpeg_state *s, const uint8_t *nv12, uint32_t camera, uint32_t worker);
void raw_isp_mpp_release_worker(raw_isp_mjpeg_state *s, uint32_t worker);

// ---- offline ISP worker ---------------------------------------------------

// `priming`: only the read-back and ISP streams, no librkaiq.
int setup_rawstream_worker(raw_isp_mjpeg_state *s, uint32_t worker, bool priming);
void raw_isp_isp_release_worker(raw_isp_mjpeg_state *s, uint32_t worker);
int configure_offline_btnr(raw_isp_mjpeg_state *s, void *aiq);
// Copies one camera image into the worker's next raw DMA slot and fills its
// record; a slot still queued for read-back is waited for first (1.5 s at
// most, ended by a cancel), never overwritten.
int fill_rkraw2(raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame, uint32_t camera,
                uint32_t worker, rkraw2_record *out);
// Queues a filled record for read-back on worker `worker`, marking its slot
// queued until the library confirms its read-back; 0 with the read-back
// count that confirms this image in `expected_readbacks`, or -1 (slot not
// marked) when the library refuses it.
int raw_isp_queue_readback(raw_isp_mjpeg_state *s, uint32_t worker, const rkraw2_record *record,
                           uint32_t *expected_readbacks);
float frame_isp_noise_gain(const raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame,
                           uint32_t camera);
int isp_output_cb(const rkrawstream_buffer *buffer);
void readback_done_cb(void *user);
// Waits on worker `worker` until both counts are reached (1.5 s at most).
int wait_isp_frame(raw_isp_mjpeg_state *s, uint32_t worker, uint32_t expected_outputs,
                   uint32_t expected_readbacks);
// Submits one camera through ISP worker `worker` and waits for its NV12
// picture in the worker's ISP output buffer; 0 or -1.
int raw_isp_submit_and_wait(raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame,
                            uint32_t camera, uint32_t worker);
// The same, telling the frame id and how long preparation with parameter
// generation, the submission and the wait took (µs).
struct raw_isp_submit_times {
  uint32_t frame_id;
  uint64_t params_us;
  uint64_t set_us;
  uint64_t wait_us;
};
int raw_isp_submit_and_wait_timed(raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame,
                                  uint32_t camera, uint32_t worker, raw_isp_submit_times *times);
// TALL mode's one ISP pass over the four images stacked; releases the
// carrier frame before the ISP runs.
int process_tall_isp_once(raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame);
// RAW colour statistics log lines of one carrier frame (call sampling
// inside; nothing with ORVEX_TRACE_COLOR off).
void log_raw_bayer_stats(raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame);
// Chroma statistics log line of one rendered picture (call sampling inside).
void log_nv12_chroma_stats(raw_isp_mjpeg_state *s, uint32_t worker, const uint8_t *nv12,
                           uint32_t sequence);
