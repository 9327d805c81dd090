// The RAW8 ISP path's state record, its environment settings and the
// installed platform tables; see raw_isp_state.h.
#include "camera/raw_isp_state.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/agent_env.h"
#include "base/agent_text.h"

namespace {

// Each pointer is atomic alone, but the three are stored and loaded one after another, not as a
// set. A record copies them once in raw_isp_state_create, so installing other tables later leaves
// existing records as they were.
std::atomic<const raw_isp_rkaiq_ops *> g_aiq{nullptr};
std::atomic<const raw_isp_rawstream_ops *> g_rawstream{nullptr};
std::atomic<const raw_isp_mpp_ops *> g_mpp{nullptr};

// Adding 15 and clearing the low four bits rounds up to a multiple of 16: 1080 gives 1088, and
// 1920 stays 1920. Values above 0xFFFFFFF0 wrap to 0.
uint32_t align16(uint32_t v) { return (v + 15u) & ~15u; }

// The whole value must match, so "00" or " off" is not an off word. Neither is an empty string;
// the callers decide that case themselves.
bool is_off_word(const std::string &v) {
  return strcasecmp(v.c_str(), "0") == 0 || strcasecmp(v.c_str(), "false") == 0 ||
         strcasecmp(v.c_str(), "off") == 0 || strcasecmp(v.c_str(), "no") == 0;
}

}  // namespace

// A null platform clears all three tables.
void raw_isp_platform_set(const raw_isp_platform *platform) {
  g_aiq.store(platform != nullptr ? platform->aiq : nullptr);
  g_rawstream.store(platform != nullptr ? platform->rawstream : nullptr);
  g_mpp.store(platform != nullptr ? platform->mpp : nullptr);
}

raw_isp_platform raw_isp_platform_get() {
  return raw_isp_platform{g_aiq.load(), g_rawstream.load(), g_mpp.load()};
}

raw_isp_mjpeg_state *raw_isp_state_create() {
  void *mem = std::calloc(1, sizeof(raw_isp_mjpeg_state));
  if (mem == nullptr) return nullptr;
  // Zero-filled like the C record it is; the one atomic is constructed in it.
  auto *s = static_cast<raw_isp_mjpeg_state *>(mem);
  // Done before anything else is set up, so a failure here has just the memory to give back.
  if (pthread_mutex_init(&s->child_fd_mutex, nullptr) != 0) {
    std::free(mem);
    return nullptr;
  }
  new (&s->cancel) std::atomic<bool>(false);
  s->platform = raw_isp_platform_get();
  // The zero fill would leave 0, which is a valid descriptor number, so "none" has to be written
  // as -1.
  s->child_fd[0] = s->child_fd[1] = -1;
  s->black_override = -1;
  // fill_rkraw2 refuses a slot whose descriptor is negative, so a slot stays unusable until its
  // buffer is set up.
  for (auto &w : s->mpp) {
    for (auto &slot : w.raw) slot.fd = -1;
  }
  vyre_carrier_init(&s->carrier);
  return s;
}

void raw_isp_state_set_geometry(raw_isp_mjpeg_state *s, uint32_t width, uint32_t height,
                                uint32_t fps, uint32_t jpeg_capacity, int32_t quality) {
  s->width = width;
  s->height = height;
  s->fps = fps;
  s->jpeg_capacity = jpeg_capacity;
  s->jpeg_quality = quality;
  s->aligned_width = align16(width);
  s->aligned_height = align16(height);
  // One factor is widened first so that the product is formed in size_t. For 1920x1080 the aligned
  // height is 1088, which gives 2088960 luma bytes, 1044480 chroma bytes and 3133440 in all.
  s->y_size = static_cast<size_t>(s->aligned_width) * s->aligned_height;
  s->uv_size = s->y_size / 2;
  s->nv12_size = s->y_size + s->uv_size;
  // The four images are stacked at their unaligned height and the total is aligned once: 4 * 1080
  // = 4320 is already a multiple of 16, whereas four aligned images would take 4352 rows.
  s->isp_height = s->tall ? 4 * height : height;
  s->isp_aligned_height = align16(s->isp_height);
  s->isp_y_size = static_cast<size_t>(s->aligned_width) * s->isp_aligned_height;
  s->isp_uv_size = s->isp_y_size / 2;
  s->isp_nv12_size = s->isp_y_size + s->isp_uv_size;
}

int raw_isp_state_init_frame_mutex(raw_isp_mjpeg_state *s) {
  // Repeated calls are harmless. Until the first success raw_isp_next_frame_id counts without a
  // lock.
  if (s->frame_mutex_initialised) return 0;
  if (pthread_mutex_init(&s->frame_mutex, nullptr) != 0) return -1;
  s->frame_mutex_initialised = true;
  return 0;
}

int raw_isp_state_alloc_buffers(raw_isp_mjpeg_state *s, bool nv12) {
  for (uint32_t c = 0; c < RAW_ISP_CAMERAS; ++c) {
    // Buffers that already exist are kept, so a repeated call fills the gaps but does not resize
    // anything after a geometry change.
    if (s->jpeg[c] == nullptr) s->jpeg[c] = static_cast<uint8_t *>(std::malloc(s->jpeg_capacity));
    if (s->jpeg[c] == nullptr) return -1;
    if (nv12 && s->nv12[c] == nullptr) {
      s->nv12[c] = static_cast<uint8_t *>(std::calloc(1, s->nv12_size));
      if (s->nv12[c] == nullptr) return -1;
    }
  }
  return 0;
}

void raw_isp_state_destroy(raw_isp_mjpeg_state *s) {
  if (s == nullptr) return;
  // Set before the broadcasts below: a waiter tests the flag under its worker's mutex, so it
  // either sees the flag or is already waiting when the broadcast comes.
  s->cancel.store(true);
  for (uint32_t w = 0; w < RAW_ISP_WORKERS; ++w) {
    raw_isp_isp_worker &iw = s->isp[w];
    if (iw.sync_initialised) {
      pthread_mutex_lock(&iw.mutex);
      pthread_cond_broadcast(&iw.cond);
      pthread_mutex_unlock(&iw.mutex);
    }
  }
  if (s->frame_mutex_initialised) {
    pthread_mutex_destroy(&s->frame_mutex);
    s->frame_mutex_initialised = false;
  }
  // The ISP workers go first because their callbacks write into the encoder workers' ISP output
  // buffers and the NV12 buffers, and their read-back streams use the raw slots; all of those are
  // released further down.
  for (uint32_t w = 0; w < RAW_ISP_WORKERS; ++w) raw_isp_isp_release_worker(s, w);
  vyre_carrier_stop(&s->carrier);
  for (uint32_t w = 0; w < RAW_ISP_WORKERS; ++w) raw_isp_mpp_release_worker(s, w);
  for (uint32_t c = 0; c < RAW_ISP_CAMERAS; ++c) {
    std::free(s->nv12[c]);
    std::free(s->tall_nv12[c]);
    std::free(s->jpeg[c]);
  }
  // Ends the lifetime begun by the placement new in raw_isp_state_create, since free runs no
  // destructor.
  s->cancel.~atomic();
  pthread_mutex_destroy(&s->child_fd_mutex);
  std::free(s);
}

uint32_t raw_isp_next_frame_id(raw_isp_mjpeg_state *s) {
  if (s->frame_mutex_initialised) pthread_mutex_lock(&s->frame_mutex);
  // The first id of a zeroed record is 1, and the counter wraps to 0 after 4294967295. The value
  // is copied while the lock is held, so two threads cannot get the same id.
  uint32_t id = ++s->frame_counter;
  if (s->frame_mutex_initialised) pthread_mutex_unlock(&s->frame_mutex);
  return id;
}

bool raw_isp_env_flag(const char *name) {
  std::string v;
  if (agent_getenv_string(name, &v) != 0 || v.empty()) return false;
  return !is_off_word(v);
}

bool raw_isp_env_flag_default_on(const char *name) {
  std::string v;
  // A variable that is set but empty counts as on here, whereas raw_isp_env_flag takes it as off.
  if (agent_getenv_string(name, &v) != 0) return true;
  return !is_off_word(v);
}

uint32_t raw_isp_env_number(const char *name, uint32_t min, uint32_t max, uint32_t fallback) {
  std::string v;
  uint64_t out = 0;
  if (agent_getenv_string(name, &v) != 0 || v.empty()) return fallback;
  // A number outside the range is not clamped: with 0..8 a value of 9 gives the fallback, which is
  // itself not checked against the range.
  if (!agent_text_number(v.c_str(), min, max, &out)) return fallback;
  return static_cast<uint32_t>(out);
}

const char *raw_isp_env_text(const char *name, const char *fallback, char *out, size_t size) {
  std::string v;
  // The fallback must not be null, because it is assigned to a std::string. Text longer than size
  // - 1 is cut, and the result is still terminated.
  if (agent_getenv_string(name, &v) != 0 || v.empty()) v = fallback;
  std::snprintf(out, size, "%s", v.c_str());
  return out;
}

const char *raw_isp_bayer_name(uint32_t bayer) {
  static const char *const kNames[4] = {"BGGR8", "GBRG8", "GRBG8", "RGGB8"};
  // An unknown number is named as entry 0, the same choice setup_rawstream_worker makes for the
  // pixel formats.
  return bayer <= 3 ? kNames[bayer] : kNames[0];
}
