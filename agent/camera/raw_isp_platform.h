// The platform libraries of the RAW8 ISP path, as narrow tables of our own:
// the offline ISP's tuning library (`librkaiq`), its read-back and output
// streams (`librkrawstream`), and the MPP hardware JPEG encoder
// (`librockchip_mpp`) with its DMA-buf buffers. Each table holds exactly the
// calls the path makes, with the library's meaning (0 or a non-negative value
// on success unless said otherwise); `context` is passed first to every call.
//
// None of these libraries exists on an ordinary machine. The tables the path
// uses are installed at run time (`raw_isp_platform_set`); until then there
// is none, and every ISP or encoder set-up fails with its log line. The
// software ISP and the libjpeg-turbo encoder in sim/ provide them in this
// build.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- librkaiq -------------------------------------------------------------

struct rk_aiq_frame_info {  // the raw re-processing pre-initialisation
  float integration_time_s;
  float gain;
  uint32_t reserved[8];
};

struct rk_aiq_rawstream_info {
  uint32_t width;
  uint32_t height;
  uint32_t fourcc;
  uint32_t mode;  // 2
};

struct rk_aiq_btnr_attrib {
  uint32_t enable;
  uint32_t bypass;
  uint8_t other[56];  // the library's; passed back as read
};

struct rk_aiq_wb_gain_ctrl_attrib {
  uint8_t mode;
  uint8_t reserved[3];
  int32_t field1;
  int32_t field2;
  float gain[4];  // R, Gr, Gb, B
  uint8_t other[32];
};

struct rkraw2_frame_info;

struct raw_isp_rkaiq_ops {
  void *context;
  // The entity name (owned by the library), or null.
  const char *(*raw_reproc_pre_init)(void *context, const char *driver, const char *sensor,
                                     const rk_aiq_frame_info *info);
  int (*pre_init_rkrawstream_info)(void *context, const char *entity,
                                   const rk_aiq_rawstream_info *info);
  void *(*init)(void *context, const char *entity, const char *iq_dir);  // null on failure
  int (*prepare)(void *context, void *aiq, uint32_t width, uint32_t height, int mode);
  int (*start)(void *context, void *aiq);
  int (*stop)(void *context, void *aiq, bool keep_ext_hw);
  void (*deinit)(void *context, void *aiq);
  int (*btnr_get)(void *context, void *aiq, rk_aiq_btnr_attrib *attrib);
  int (*btnr_set)(void *context, void *aiq, const rk_aiq_btnr_attrib *attrib);
  int (*awb_get_gain_ctrl)(void *context, void *aiq, rk_aiq_wb_gain_ctrl_attrib *attrib);
  int (*awb_set_gain_ctrl)(void *context, void *aiq, const rk_aiq_wb_gain_ctrl_attrib *attrib);
  int (*gen_isp_params)(void *context, void *aiq, uint32_t frame_id, const rkraw2_frame_info *info,
                        int count);
};

// ---- librkrawstream ------------------------------------------------------

constexpr uint64_t RKRAW2_BLOCK_HEADER = 0x000200000059FF01ull;
constexpr uint64_t RKRAW2_INFO_HEADER = 0x000200000054FF06ull;
constexpr uint32_t RKRAW2_MEMORY_DMABUF = 0;
constexpr uint32_t RKRAW2_MEMORY_ADDRESS = 1;

// The per-frame block the ISP parameters are generated from.
struct rkraw2_frame_info {
  uint64_t header;  // RKRAW2_INFO_HEADER
  uint32_t frame_id;
  float exposure_s;
  float isp_gain;
  float wb_r_gain;
  float wb_b_gain;
};

// One RAW image queued for read-back.
struct rkraw2_record {
  uint64_t header;  // RKRAW2_BLOCK_HEADER
  char sensor[32];
  char mode[32];
  uint32_t frame_id;
  uint16_t width;
  uint16_t height;
  uint8_t bits;
  uint8_t bayer;  // 0 BGGR, 1 GBRG, 2 GRBG, 3 RGGB
  uint16_t reserved0;
  uint16_t stride;
  uint16_t line_width;
  uint32_t reserved1;
  uint32_t memory;  // RKRAW2_MEMORY_*
  uint32_t slot;
  int32_t fd;        // DMA-buf memory
  uint32_t length;   // bytes readable at fd or address
  uint8_t *address;  // address memory
  uint64_t timestamp_us;
  rkraw2_frame_info info;
};

struct rkrawstream_config {
  const char *entity;
  void *user;  // handed back to the callbacks
  int flag;    // 1
};

struct rkrawstream_format {
  uint32_t width;
  uint32_t height;
  uint32_t fourcc;
  uint32_t memory;  // 1 memory-mapped, 4 DMA-buf
  uint32_t buffers;
};

// One rendered picture, as the output callback receives it.
struct rkrawstream_buffer {
  uint32_t sequence;  // the frame id of the image it was rendered from
  int fd;
  uint32_t size;
  const uint8_t *data;
  void *user;
};

using rkrawstream_output_fn = int (*)(const rkrawstream_buffer *buffer);
using rkrawstream_readback_fn = void (*)(void *user);

struct raw_isp_rawstream_ops {
  void *context;
  void *(*uapi_init)(void *context);  // null on failure
  void (*uapi_deinit)(void *context, void *stream);
  int (*fakesns_mode)(void *context, void *stream, int isp_index, const char *lens);
  int (*readback_init)(void *context, void *stream, const rkrawstream_config *config);
  int (*isp_init)(void *context, void *stream, const rkrawstream_config *config);
  int (*readback_prepare)(void *context, void *stream, const rkrawstream_format *format);
  int (*setup_pipline_fmt)(void *context, void *stream, uint32_t width, uint32_t height,
                           uint32_t media_bus_code);
  int (*isp_prepare)(void *context, void *stream, const rkrawstream_format *format);
  int (*isp_start)(void *context, void *stream, rkrawstream_output_fn output);
  int (*readback_start)(void *context, void *stream, rkrawstream_readback_fn done);
  int (*readback_stop)(void *context, void *stream);
  int (*isp_stop)(void *context, void *stream);
  int (*readback_set_rkraw2)(void *context, void *stream, const rkraw2_record *record);
};

// ---- librockchip_mpp -----------------------------------------------------

constexpr uint32_t MPP_SET_INPUT_TIMEOUT = 0x200006;
constexpr uint32_t MPP_SET_OUTPUT_TIMEOUT = 0x200007;
constexpr uint32_t MPP_ENC_SET_CFG = 0x320001;
constexpr uint64_t RAW_ISP_DMA_BUF_SYNC_START_WRITE = 2;
constexpr uint64_t RAW_ISP_DMA_BUF_SYNC_END_WRITE = 6;

struct mpp_frame_setup {
  uint32_t width;
  uint32_t height;
  uint32_t hor_stride;
  uint32_t ver_stride;
  uint32_t format;  // 0: NV12
  void *buffer;
  int64_t pts;
};

struct raw_isp_mpp_ops {
  void *context;
  int (*create)(void *context, void **mpp);
  int (*init)(void *context, void *mpp, int type, int coding);
  int (*control)(void *context, void *mpp, uint32_t command, void *param);
  void (*destroy)(void *context, void *mpp);
  int (*enc_cfg_init)(void *context, void **cfg);
  int (*enc_cfg_set_s32)(void *context, void *cfg, const char *key, int32_t value);
  void (*enc_cfg_deinit)(void *context, void *cfg);
  int (*buffer_group_get)(void *context, void **group, int type, int mode, const char *tag);
  void (*buffer_group_put)(void *context, void *group);
  int (*buffer_get)(void *context, void *group, void **buffer, size_t size, const char *tag);
  void *(*buffer_get_ptr)(void *context, void *buffer, const char *caller);
  int (*buffer_get_fd)(void *context, void *buffer, const char *caller);
  void (*buffer_put)(void *context, void *buffer, const char *caller);
  // DMA_BUF_IOCTL_SYNC on a buffer's descriptor: 0, or -1 with errno.
  int (*dmabuf_sync)(void *context, int fd, uint64_t flags);
  int (*frame_init)(void *context, void **frame);
  void (*frame_setup)(void *context, void *frame, const mpp_frame_setup *setup);
  void (*frame_deinit)(void *context, void **frame);
  int (*put_frame)(void *context, void *mpp, void *frame);
  // 0 with *packet set when one is ready, 0 with null when not yet.
  int (*get_packet)(void *context, void *mpp, void **packet);
  int64_t (*packet_get_pts)(void *context, void *packet);
  size_t (*packet_get_length)(void *context, void *packet);
  const uint8_t *(*packet_get_pos)(void *context, void *packet);
  void (*packet_deinit)(void *context, void **packet);
};

struct raw_isp_platform {
  const raw_isp_rkaiq_ops *aiq;
  const raw_isp_rawstream_ops *rawstream;
  const raw_isp_mpp_ops *mpp;
};

// Installs the tables states started from now on use (null: none). They
// must outlive every state that uses them.
void raw_isp_platform_set(const raw_isp_platform *platform);
// The installed tables; members are null where no library is installed.
raw_isp_platform raw_isp_platform_get();
