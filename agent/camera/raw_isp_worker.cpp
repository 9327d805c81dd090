// The offline ISP worker of the RAW8 path: set-up of the read-back and ISP
// streams (and, for worker 0, librkaiq), one RAW image copied into a raw DMA
// slot and queued, the rendered NV12 picture taken from the library's
// callback, and the bounded wait for it; see raw_isp_state.h.
//
// Every picture is matched to its submission by the ISP sequence number (the
// image's frame id): a late picture of an abandoned image is never taken for
// the one a submitter waits for now.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "base/agent_clock.h"
#include "base/agent_log.h"
#include "camera/raw_isp_state.h"
#include "orvex/common/le.hpp"

namespace {

constexpr const char *kDefaultIqDir = "/userdata/orvex/iqfiles";
// Indexed by the state's bayer number, so the order must stay BGGR, GBRG, GRBG, RGGB and agree
// with kMediaBus below and the names in raw_isp_bayer_name.
constexpr uint32_t kFourcc[4] = {0x31384142u /* BA81 */, 0x47524247u /* GBRG */,
                                 0x47425247u /* GRBG */, 0x42474752u /* RGGB */};
constexpr uint32_t kMediaBus[4] = {0x3001, 0x3013, 0x3002, 0x3014};
constexpr uint32_t kFourccNv12 = 0x3231564Eu;  // NV12
constexpr uint32_t kDefaultExposureUs = 15000;

// Used for the durations in the timing figures; being monotonic, it is not disturbed when the wall
// clock is set.
uint64_t now_us() { return agent_clock_system_us(CLOCK_MONOTONIC); }

uint32_t meta_u32(const vyre_carrier_frame *f, size_t offset) {
  // Reads a little-endian word whatever the host order. The callers test metadata_valid first.
  return orvex::le::load32(f->metadata + offset);
}

// 'm', two digits, '_', one of b f s, '_', then at least one character.
bool entity_name_ok(const char *n) {
  // The tests run left to right and stop at the first mismatch, so a short name is not read past
  // its terminator. "m00_b_imx415" passes; "m0_b_imx415" fails at the second digit.
  return n != nullptr && n[0] == 'm' && std::isdigit(static_cast<unsigned char>(n[1])) &&
         std::isdigit(static_cast<unsigned char>(n[2])) && n[3] == '_' &&
         (n[4] == 'b' || n[4] == 'f' || n[4] == 's') && n[5] == '_' && n[6] != '\0';
}

void *aiq_context_for(raw_isp_mjpeg_state *s, uint32_t worker, bool *prepared) {
  // setup_rawstream_worker creates a librkaiq context for worker 0 alone, so worker 1 falls back
  // to that one. The result is null when worker 0 was set up for priming, and the prepared flag
  // comes from the same worker as the pointer.
  uint32_t owner = s->isp[worker].aiq != nullptr ? worker : 0;
  *prepared = s->isp[owner].aiq_prepared;
  return s->isp[owner].aiq;
}

// Copies one camera image (height rows of width bytes at the frame's stride)
// packed into `dst`, with the white-balance calibration when it is on.
void copy_image(const raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame, uint32_t camera,
                uint8_t *dst) {
  const uint8_t *src = frame->camera[camera];
  // Either flag selects the calibrated copy. With exposure_aware_iq alone the gains stay 1.0, but
  // the camera's black levels are still passed on.
  if (s->raw_preprocess || s->exposure_aware_iq) {
    float r = 1.0f;
    float b = 1.0f;
    if (s->raw_preprocess && s->shared_awb && s->awb_state.valid) {
      r = s->awb_state.r_gain;
      b = s->awb_state.b_gain;
    }
    orvex_shared_awb_copy_raw8_calibrated(dst, frame->width, src, frame->stride, frame->width,
                                          frame->height, s->bayer, s->black_levels[camera], r, b);
    return;
  }
  // Copied row by row because the source stride may exceed the width: with width 1920 and stride
  // 2048, row 1 is read at byte 2048 and written at byte 1920. The destination needs width *
  // height bytes.
  for (uint32_t y = 0; y < frame->height; ++y) {
    std::memcpy(dst + static_cast<size_t>(y) * frame->width,
                src + static_cast<size_t>(y) * frame->stride, frame->width);
  }
}

void fill_info(const raw_isp_mjpeg_state *s, rkraw2_record *r, uint32_t exposure_us,
               float isp_gain) {
  r->info.header = RKRAW2_INFO_HEADER;
  // The record's frame_id must be set before this call, as it is copied into the parameter block
  // here.
  r->info.frame_id = r->frame_id;
  // Converts microseconds to seconds, so 10000 becomes 0.01. An unknown exposure of 0 becomes
  // 0.015 s, the same time as kDefaultExposureUs.
  r->info.exposure_s = exposure_us != 0 ? static_cast<float>(exposure_us) / 1000000.0f : 0.015f;
  r->info.isp_gain = isp_gain;
  r->info.wb_r_gain = 1.0f;
  r->info.wb_b_gain = 1.0f;
  // The gains go to the ISP through the record only when copy_image has not already applied them
  // to the pixels; doing both would apply the white balance twice.
  if (!s->raw_preprocess && s->shared_awb && s->awb_state.valid) {
    r->info.wb_r_gain = s->awb_state.r_gain;
    r->info.wb_b_gain = s->awb_state.b_gain;
  }
}

uint32_t camera_exposure(const vyre_carrier_frame *frame, uint32_t camera) {
  // The exposures are four consecutive 32-bit words starting at byte 36, so camera 2 is at byte
  // 44. A result of 0 means unknown, and the callers substitute a default.
  return frame->metadata_valid ? meta_u32(frame, 36 + 4 * camera) : 0;
}

// Splits a tall NV12 frame into cameras [first, first + count).
bool split_tall(raw_isp_mjpeg_state *s, const uint8_t *tall, uint32_t first, uint32_t count) {
  const size_t pitch = s->aligned_width;
  for (uint32_t i = first; i < first + count; ++i) {
    uint8_t *dst = s->nv12[i];
    if (dst == nullptr) return false;
    // The images follow each other at the unaligned height. At 1920x1080, camera 2's luma starts
    // at row 2160, byte 4147200.
    std::memcpy(dst, tall + static_cast<size_t>(i) * s->height * pitch,
                static_cast<size_t>(s->height) * pitch);
    // Chroma has half as many rows, so camera 2 starts 1080 rows into the tall chroma plane. In
    // the destination it goes after the aligned luma plane, at y_size; the padding rows between
    // the two are left untouched.
    std::memcpy(dst + s->y_size, tall + s->isp_y_size + static_cast<size_t>(i) * (s->height / 2) * pitch,
                static_cast<size_t>(s->height / 2) * pitch);
  }
  return true;
}

bool split_tall_parallel(raw_isp_mjpeg_state *s, const uint8_t *tall) {
  bool low = false;
  try {
    // The two halves write different cameras' buffers, so they need no lock. `low` belongs to the
    // thread until join returns and is read only after that.
    std::thread t([&] { low = split_tall(s, tall, 0, 2); });
    bool high = split_tall(s, tall, 2, 2);
    t.join();
    return low && high;
  } catch (const std::system_error &) {
    // When no thread can be started, all four images are split on the calling thread instead of
    // losing the picture.
    return split_tall(s, tall, 0, 4);
  }
}

struct timespec wait_deadline() {
  // An absolute time, so wakeups that do not end a wait do not lengthen it. It must come from the
  // monotonic clock, because setup_rawstream_worker binds the condition variables to that clock.
  struct timespec deadline = agent_clock_system_monotonic_timespec();
  deadline.tv_sec += RAW_ISP_WAIT_US / 1000000;
  deadline.tv_nsec += (RAW_ISP_WAIT_US % 1000000) * 1000;
  // Carries into the seconds, as tv_nsec must stay below one billion: 10.7 s plus 1.5 s first
  // gives 11 s and 1200000000 ns, then 12 s and 200000000 ns.
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  return deadline;
}

// Waits until raw slot `slot` of `worker` is no longer queued for
// read-back: the library may still be reading the image it holds (an
// earlier wait gave up on it), and refilling it now would hand the ISP a
// half-overwritten picture. 0, or -1 after 1.5 s or on a cancel.
int wait_raw_slot_free(raw_isp_mjpeg_state *s, uint32_t worker, uint32_t slot) {
  raw_isp_isp_worker &w = s->isp[worker];
  if (!w.sync_initialised) return 0;  // no stream: nothing can be queued
  const struct timespec deadline = wait_deadline();
  pthread_mutex_lock(&w.mutex);
  int rc = 0;
  // Tested again after every wakeup, because the same condition variable also announces delivered
  // pictures, copy errors, confirmations of other slots and cancels.
  while (w.slot_queued[slot] && !s->cancel.load() && rc == 0) {
    rc = pthread_cond_timedwait(&w.cond, &w.mutex, &deadline);
  }
  // The slot's state decides, not the wait's return code: a confirmation that arrives right at the
  // deadline still counts, and a cancel fails the call only while the slot is still queued.
  const bool free = !w.slot_queued[slot];
  const uint32_t waiting = w.readbacks_submitted - w.readbacks_completed;
  pthread_mutex_unlock(&w.mutex);
  if (!free) {
    agent_log("raw_isp_mjpeg: raw slot still awaits its read-back worker=%u slot=%u queued=%u\n",
              worker, slot, waiting);
    return -1;
  }
  return 0;
}

}  // namespace

float frame_isp_noise_gain(const raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame,
                           uint32_t camera) {
  // Checked before the per-camera brightness and metadata are indexed.
  if (camera > 3) return 1.0f;
  float base = 1.0f;
  if (s->exposure_aware_iq) {
    uint32_t e = camera_exposure(frame, camera);
    if (e == 0) e = kDefaultExposureUs;
    // The exposure and the camera's measured brightness give the starting gain; without
    // exposure_aware_iq it stays 1.0.
    base = orvex_scene_noise_gain(e, s->awb_stats.brightness[camera]);
  }
  if (frame->metadata_valid) {
    uint32_t a = meta_u32(frame, 52 + 4 * camera);
    uint32_t d = meta_u32(frame, 68 + 4 * camera);
    // The metadata gains are in units of 1/1024, and 0 stands for a missing value and counts as
    // 1.0. With words of 2048 and 1536, a base of 1.0 becomes 2.0 and then 3.0.
    base *= static_cast<float>(a != 0 ? a : 1024) / 1024.0f;
    base *= static_cast<float>(d != 0 ? d : 1024) / 1024.0f;
  }
  return base;
}

int configure_offline_btnr(raw_isp_mjpeg_state *s, void *aiq) {
  const raw_isp_rkaiq_ops *ops = s->platform.aiq;
  // Unset or 0 requests the bypass, and 1 to 8 all turn it off. The enable state is left as the
  // library reports it.
  uint32_t request = raw_isp_env_number("ORVEX_RKISP_BTNR", 0, 8, 0);
  rk_aiq_btnr_attrib attrib{};
  int rc = ops->btnr_get(ops->context, aiq, &attrib);
  if (rc != 0) {
    agent_log("raw_isp_mjpeg: RKAIQ BTNR get failed worker=%u ret=%d\n", 0u, rc);
    return -1;
  }
  const uint32_t enable = attrib.enable;
  const uint32_t bypass = request == 0 ? 1 : 0;
  attrib.bypass = bypass;
  rc = ops->btnr_set(ops->context, aiq, &attrib);
  if (rc != 0) {
    agent_log("raw_isp_mjpeg: RKAIQ BTNR set failed worker=%u enable=%u ret=%d\n", 0u, enable, rc);
    return -1;
  }
  // A successful set is not taken as proof: the attributes are read again, and set-up fails unless
  // the library reports both the requested bypass and the unchanged enable state.
  rk_aiq_btnr_attrib check{};
  rc = ops->btnr_get(ops->context, aiq, &check);
  if (rc != 0) {
    agent_log("raw_isp_mjpeg: RKAIQ BTNR verify failed worker=%u ret=%d\n", 0u, rc);
    return -1;
  }
  if (check.enable != enable || check.bypass != bypass) {
    agent_log(
        "raw_isp_mjpeg: RKAIQ BTNR verify mismatch worker=%u requested_bypass=%u configured_en=%u "
        "actual_en=%u actual_bypass=%u\n",
        0u, bypass, enable, check.enable, check.bypass);
    return -1;
  }
  agent_log("raw_isp_mjpeg: RKAIQ BTNR worker=%u enabled=%u bypass=%u\n", 0u, check.enable,
            check.bypass);
  return 0;
}

// Builds a worker in a fixed order: settings, mutex and condition, librkaiq for worker 0, then the
// two streams. An error return leaves what was built in place, with a flag or pointer for each
// finished step, so that raw_isp_isp_release_worker can undo exactly that much. Call it on a
// worker that is not set up, since it initialises the mutex unconditionally.
int setup_rawstream_worker(raw_isp_mjpeg_state *s, uint32_t worker, bool priming) {
  const raw_isp_rkaiq_ops *aiq_ops = s->platform.aiq;
  const raw_isp_rawstream_ops *rs = s->platform.rawstream;
  raw_isp_isp_worker &w = s->isp[worker];
  if (aiq_ops == nullptr || rs == nullptr) {
    agent_log("raw_isp_mjpeg: offline ISP libraries unavailable worker=%u\n", worker);
    return -1;
  }
  // True for the first child process and for worker 0 in dual mode, which use the RKISP0 settings.
  // A single worker in one process takes the other branch and so runs on rkisp1 by default.
  const bool first_role = (s->proc_child && s->child_index == 0) || (s->dual && worker == 0);
  char driver[128];
  if (first_role) {
    raw_isp_env_text("ORVEX_RKISP0_DRIVER", "rkisp0", driver, sizeof(driver));
  } else {
    raw_isp_env_text("ORVEX_RKISP_DRIVER", "rkisp1", driver, sizeof(driver));
    char replaced[128];
    // The more specific variable wins: ORVEX_RKISP1_DRIVER, then ORVEX_RKISP_DRIVER, then
    // "rkisp1". The ISP index below follows the same order, with 1 as its last resort.
    raw_isp_env_text("ORVEX_RKISP1_DRIVER", driver, replaced, sizeof(replaced));
    std::snprintf(driver, sizeof(driver), "%s", replaced);
  }
  char iq_dir[1024];
  raw_isp_env_text("ORVEX_RKAIQ_IQPATH", kDefaultIqDir, iq_dir, sizeof(iq_dir));
  // This is not the opposite of first_role: worker 0 outside dual mode and outside a child process
  // uses the second ISP but the first sensor name.
  const bool second_sensor = s->proc_child ? s->child_index != 0 : worker != 0;
  char sensor[64];
  if (second_sensor) {
    raw_isp_env_text("ORVEX_RKAIQ_SENSOR1", "imx415b", sensor, sizeof(sensor));
  } else {
    raw_isp_env_text("ORVEX_RKAIQ_SENSOR0", "imx415", sensor, sizeof(sensor));
  }
  char chosen[64];
  // When set, this overrides the per-sensor choice for both workers.
  raw_isp_env_text("ORVEX_RKAIQ_SENSOR", sensor, chosen, sizeof(chosen));
  std::snprintf(sensor, sizeof(sensor), "%s", chosen);
  char lens[64];
  raw_isp_env_text("ORVEX_RKAIQ_LENS", "default", lens, sizeof(lens));
  int isp_index;
  if (first_role) {
    isp_index = static_cast<int>(raw_isp_env_number("ORVEX_RKISP0_INDEX", 0, 8, 0));
  } else {
    isp_index = static_cast<int>(raw_isp_env_number("ORVEX_RKISP_INDEX", 0, 8, 1));
    isp_index = static_cast<int>(
        raw_isp_env_number("ORVEX_RKISP1_INDEX", 0, 8, static_cast<uint32_t>(isp_index)));
  }
  // A priming worker has no librkaiq context, so the setting is ignored for it.
  const bool aiq_start = !priming && raw_isp_env_number("ORVEX_RKAIQ_START", 0, 8, 0) != 0;

  if (pthread_mutex_init(&w.mutex, nullptr) != 0) return -1;
  pthread_condattr_t attr;
  bool cond_ok = pthread_condattr_init(&attr) == 0;
  // The monotonic clock must be chosen before the condition is created. The default clock would
  // not match the deadlines from wait_deadline, and the timed waits would end at the wrong time.
  if (cond_ok) {
    cond_ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
              pthread_cond_init(&w.cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  if (!cond_ok) {
    pthread_mutex_destroy(&w.mutex);
    return -1;
  }
  // Set once both objects exist. The release, the queueing and the broadcast in
  // raw_isp_state_destroy rely on this flag before they touch the mutex or the condition.
  w.sync_initialised = true;
  // Kept in the state record, not on the stack, because the library hands this pointer back to the
  // callbacks after this function has returned.
  w.callback = raw_isp_callback_context{s, worker};

  // A bayer number above 3 falls back to entry 0 here and in the media bus format below, so the
  // two stay consistent.
  const uint32_t fourcc = kFourcc[s->bayer <= 3 ? s->bayer : 0];
  if (worker == 0) {
    rk_aiq_frame_info info{};
    info.integration_time_s = 0.001f;
    info.gain = 1.0f;
    w.entity = aiq_ops->raw_reproc_pre_init(aiq_ops->context, driver, sensor, &info);
    if (w.entity == nullptr) {
      agent_log("raw_isp_mjpeg: rawReproc_preInit failed worker=%u driver=%s sensor=%s\n", worker,
                driver, sensor);
      return -1;
    }
    // Rejected here, before the name is used for the stream information and the librkaiq context.
    if (!entity_name_ok(w.entity)) {
      agent_log(
          "raw_isp_mjpeg: incompatible RKAIQ entity worker=%u name=%s; expected "
          "mXX_[bfs]_<sensor> ...\n",
          worker, w.entity);
      return -1;
    }
    // Uses the ISP height, which in tall mode covers all four images; the later prepare and stream
    // formats use the same size.
    rk_aiq_rawstream_info rinfo{s->width, s->isp_height, fourcc, 2};
    if (aiq_ops->pre_init_rkrawstream_info(aiq_ops->context, w.entity, &rinfo) != 0) {
      agent_log("raw_isp_mjpeg: rawstream preInit info failed worker=%u entity=%s\n", worker,
                w.entity);
      return -1;
    }
    if (!priming) {
      w.aiq = aiq_ops->init(aiq_ops->context, w.entity, iq_dir);
      if (w.aiq == nullptr) {
        agent_log("raw_isp_mjpeg: rk_aiq sysctl init failed worker=%u entity=%s iqpath=%s\n",
                  worker, w.entity, iq_dir);
        return -1;
      }
      if (aiq_ops->prepare(aiq_ops->context, w.aiq, s->width, s->isp_height, 0) != 0) {
        agent_log("raw_isp_mjpeg: rk_aiq prepare failed worker=%u entity=%s\n", worker, w.entity);
        return -1;
      }
      w.aiq_prepared = true;
      if (configure_offline_btnr(s, w.aiq) != 0) {
        agent_log("raw_isp_mjpeg: RKAIQ BTNR configuration failed worker=%u entity=%s\n", worker,
                  w.entity);
        return -1;
      }
      // Unlike the BTNR step above, a failure here is logged and set-up goes on.
      if (apply_shared_awb_to_aiq(s, worker, true) != 0) {
        agent_log(
            "raw_isp_mjpeg: RKAIQ AWB setup failed worker=%u entity=%s; continuing with the "
            "current ISP state\n",
            worker, w.entity);
      }
      if (aiq_start) {
        if (aiq_ops->start(aiq_ops->context, w.aiq) != 0) {
          agent_log("raw_isp_mjpeg: rk_aiq start failed worker=%u entity=%s\n", worker, w.entity);
          return -1;
        }
        w.aiq_started = true;
      }
    }
  } else {
    // `sensor` is a local buffer while w.entity is kept in the state, so the name is copied into
    // the worker first.
    std::snprintf(w.entity_copy, sizeof(w.entity_copy), "%s", sensor);
    w.entity = w.entity_copy;
  }

  w.stream = rs->uapi_init(rs->context);
  if (w.stream == nullptr) {
    agent_log("raw_isp_mjpeg: rkrawstream_uapi_init failed worker=%u\n", worker);
    return -1;
  }
  rs->fakesns_mode(rs->context, w.stream, isp_index, lens);
  rkrawstream_config config{w.entity, &w.callback, 1};
  if (rs->readback_init(rs->context, w.stream, &config) < 0) {
    agent_log("raw_isp_mjpeg: readback init failed worker=%u entity=%s\n", worker, w.entity);
    return -1;
  }
  w.readback_initialised = true;
  if (rs->isp_init(rs->context, w.stream, &config) < 0) {
    agent_log("raw_isp_mjpeg: isp init failed worker=%u entity=%s\n", worker, w.entity);
    return -1;
  }
  w.isp_initialised = true;
  // For `memory`, 4 selects DMA buffers and 1 selects mapped memory, as the log line below spells
  // out. Tall mode is tested first and so takes precedence over readback_dmabuf.
  uint32_t memory;
  uint32_t buffers;
  uint32_t guard;
  if (s->tall) {
    memory = 4;
    buffers = 4;
    guard = 0;
  } else if (s->readback_dmabuf) {
    memory = 4;
    buffers = 1;
    guard = RAW_ISP_DMA_GUARD;
  } else {
    memory = 1;
    // The serial pipeline can have four images queued, one for each raw slot; otherwise one buffer
    // is enough.
    buffers = s->serial_pipeline ? 4 : 1;
    guard = RAW_ISP_DMA_GUARD;
  }
  agent_log(
      "raw_isp_mjpeg: readback mapping worker=%u active=%ux%u queue=%ux%u memory=%s "
      "dmabuf_guard=%u\n",
      worker, s->width, s->isp_height, s->width, s->isp_height, memory == 4 ? "dmabuf" : "mmap",
      guard);
  rkrawstream_format rb{s->width, s->isp_height, fourcc, memory, buffers};
  if (rs->readback_prepare(rs->context, w.stream, &rb) < 0) {
    agent_log("raw_isp_mjpeg: readback prepare failed worker=%u\n", worker);
    return -1;
  }
  rs->setup_pipline_fmt(rs->context, w.stream, s->width, s->isp_height,
                        kMediaBus[s->bayer <= 3 ? s->bayer : 0]);
  rkrawstream_format out{s->width, s->isp_height, kFourccNv12, 1, 4};
  if (rs->isp_prepare(rs->context, w.stream, &out) < 0) {
    agent_log("raw_isp_mjpeg: isp prepare failed worker=%u\n", worker);
    return -1;
  }
  // The ISP stream is started ahead of the read-back stream that feeds it, so it is running before
  // the first image can arrive. The release stops the two in the opposite order.
  if (rs->isp_start(rs->context, w.stream, isp_output_cb) < 0) {
    agent_log("raw_isp_mjpeg: isp stream start failed worker=%u\n", worker);
    return -1;
  }
  w.isp_started = true;
  if (rs->readback_start(rs->context, w.stream, readback_done_cb) < 0) {
    agent_log("raw_isp_mjpeg: readback stream start failed worker=%u\n", worker);
    return -1;
  }
  w.readback_started = true;
  agent_log(
      "raw_isp_mjpeg: started carrier->ISP worker=%u driver=%s entity=%s isp_index=%d iq=%s "
      "aiq_start=%d aiq_ctx=%d raw_fmt=%s isp_fmt=NV12\n",
      worker, driver, w.entity, isp_index, iq_dir, aiq_start ? 1 : 0, w.aiq != nullptr ? 1 : 0,
      raw_isp_bayer_name(s->bayer));
  return 0;
}

// Works on a worker that is complete, half built or not built at all, because each step depends on
// its own flag or pointer. These are cleared afterwards, so a second call does nothing.
void raw_isp_isp_release_worker(raw_isp_mjpeg_state *s, uint32_t worker) {
  raw_isp_isp_worker &w = s->isp[worker];
  const raw_isp_rawstream_ops *rs = s->platform.rawstream;
  const raw_isp_rkaiq_ops *aiq_ops = s->platform.aiq;
  if (rs != nullptr && w.stream != nullptr) {
    // Stopping the streams joins the library's callback threads, so no
    // callback runs once they return.
    if (w.readback_started) rs->readback_stop(rs->context, w.stream);
    if (w.isp_started) rs->isp_stop(rs->context, w.stream);
    rs->uapi_deinit(rs->context, w.stream);
  }
  w.stream = nullptr;
  w.readback_started = w.isp_started = false;
  w.readback_initialised = w.isp_initialised = false;
  // Comes after the streams are gone, so no stream is still running when the context is stopped
  // and released.
  if (aiq_ops != nullptr && w.aiq != nullptr) {
    if (w.aiq_started) aiq_ops->stop(aiq_ops->context, w.aiq, false);
    aiq_ops->deinit(aiq_ops->context, w.aiq);
  }
  w.aiq = nullptr;
  w.aiq_started = w.aiq_prepared = false;
  // The callbacks lock this mutex, so it may be destroyed only after the streams have stopped.
  if (w.sync_initialised) {
    pthread_cond_destroy(&w.cond);
    pthread_mutex_destroy(&w.mutex);
    w.sync_initialised = false;
  }
}

// Chooses a raw slot, waits until the read-back stream has let go of it, copies the image between
// the two DMA sync calls and then describes it in `out`. The record is not queued here; the caller
// passes it to raw_isp_queue_readback. An error before the record is cleared leaves `out`
// untouched.
int fill_rkraw2(raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame, uint32_t camera,
                uint32_t worker, rkraw2_record *out) {
  if (worker >= RAW_ISP_WORKERS || camera > 3 || frame == nullptr ||
      frame->camera[camera] == nullptr || out == nullptr) {
    return -1;
  }
  raw_isp_mpp_worker &m = s->mpp[worker];
  uint32_t slot_index = 0;
  // The serial pipeline goes round the slots 0, 1, 2, 3, 0 and so on, and the counter advances
  // even if a later step fails. Outside it slot 0 is used every time, so one image must be read
  // back before the next is copied.
  if (s->serial_pipeline) slot_index = s->isp[worker].slot_counter++ % RAW_ISP_RAW_SLOTS;
  raw_isp_raw_slot &slot = m.raw[slot_index];
  if (slot.buffer == nullptr || slot.address == nullptr || slot.fd < 0) return -1;
  if (wait_raw_slot_free(s, worker, slot_index) != 0) return -1;
  const raw_isp_mpp_ops *ops = s->platform.mpp;
  // The CPU writes must lie between the start and end calls, so that the device reading the buffer
  // through its descriptor sees the finished image and not stale cache contents.
  if (ops->dmabuf_sync(ops->context, slot.fd, RAW_ISP_DMA_BUF_SYNC_START_WRITE) != 0) {
    agent_log("raw_isp_mjpeg: raw DMA sync begin failed worker=%u slot=%u fd=%d errno=%d\n",
              worker, slot_index, slot.fd, errno);
    return -1;
  }
  copy_image(s, frame, camera, slot.address);
  if (ops->dmabuf_sync(ops->context, slot.fd, RAW_ISP_DMA_BUF_SYNC_END_WRITE) != 0) {
    agent_log("raw_isp_mjpeg: raw DMA sync end failed worker=%u slot=%u fd=%d errno=%d\n", worker,
              slot_index, slot.fd, errno);
    return -1;
  }
  std::memset(out, 0, sizeof(*out));
  const size_t image_bytes = static_cast<size_t>(frame->width) * frame->height;
  out->header = RKRAW2_BLOCK_HEADER;
  std::snprintf(out->sensor, sizeof(out->sensor), "%s", "imx415");
  std::snprintf(out->mode, sizeof(out->mode), "%s", "normal");
  // Drawn after the copy has succeeded, so a failed preparation uses up no id. This is the number
  // isp_output_cb later compares with the picture's sequence.
  out->frame_id = raw_isp_next_frame_id(s);
  out->width = static_cast<uint16_t>(s->width);
  out->height = static_cast<uint16_t>(s->height);
  out->bits = 8;
  out->bayer = static_cast<uint8_t>(s->bayer);
  out->stride = static_cast<uint16_t>(frame->stride);
  out->line_width = static_cast<uint16_t>(frame->width);
  out->slot = slot_index;
  if (s->readback_dmabuf) {
    out->memory = RKRAW2_MEMORY_DMABUF;
    out->fd = slot.fd;
    // The length includes the guard, so 1920x1080 gives 2073600 + 65536 = 2139136 bytes, and the
    // slot's buffer must be at least that large. The address variant below passes the image bytes
    // alone.
    out->length = static_cast<uint32_t>(image_bytes + RAW_ISP_DMA_GUARD);
  } else {
    out->memory = RKRAW2_MEMORY_ADDRESS;
    out->fd = 0;
    out->length = static_cast<uint32_t>(image_bytes);
    out->address = slot.address;
  }
  out->timestamp_us = frame->dequeue_us;
  // Runs last because fill_info copies the frame_id set above.
  fill_info(s, out, camera_exposure(frame, camera), frame_isp_noise_gain(s, frame, camera));
  return 0;
}

int raw_isp_queue_readback(raw_isp_mjpeg_state *s, uint32_t worker, const rkraw2_record *record,
                           uint32_t *expected_readbacks) {
  // The slot number comes from the record and indexes two arrays below, so it is checked first.
  if (worker >= RAW_ISP_WORKERS || record == nullptr || record->slot >= RAW_ISP_RAW_SLOTS) return -1;
  raw_isp_isp_worker &w = s->isp[worker];
  const raw_isp_rawstream_ops *rs = s->platform.rawstream;
  if (!w.sync_initialised || w.stream == nullptr || rs == nullptr) return -1;
  pthread_mutex_lock(&w.mutex);
  // A slot holds one queued image at most (fill_rkraw2 waits for it), so
  // the queue never holds more images than there are slots.
  if (w.slot_queued[record->slot] ||
      w.readbacks_submitted - w.readbacks_completed >= RAW_ISP_RAW_SLOTS) {
    pthread_mutex_unlock(&w.mutex);
    return -1;
  }
  // Marked before the library sees the record: its confirmation may come
  // before readback_set_rkraw2 returns.
  w.queued_slot[w.readbacks_submitted % RAW_ISP_RAW_SLOTS] = record->slot;
  w.slot_queued[record->slot] = true;
  w.readbacks_submitted += 1;
  // The value readbacks_completed will have once this image is confirmed. With 5 submitted and 3
  // completed, this image uses list entry 5 % 4 = 1 and becomes number 6, so its submitter waits
  // for 6 and not merely for the next confirmation.
  const uint32_t expected = w.readbacks_submitted;
  pthread_mutex_unlock(&w.mutex);
  // Called without the mutex, because readback_done_cb takes that mutex and may run before this
  // call returns.
  if (rs->readback_set_rkraw2(rs->context, w.stream, record) < 0) {
    // Refused, so never confirmed: this worker's submitter is the only one,
    // and the record is still the newest in the list.
    pthread_mutex_lock(&w.mutex);
    w.readbacks_submitted -= 1;
    w.slot_queued[record->slot] = false;
    // The slot is free again, so anyone waiting for it in wait_raw_slot_free has to be woken.
    pthread_cond_broadcast(&w.cond);
    pthread_mutex_unlock(&w.mutex);
    return -1;
  }
  if (expected_readbacks != nullptr) *expected_readbacks = expected;
  return 0;
}

void readback_done_cb(void *user) {
  auto *ctx = static_cast<raw_isp_callback_context *>(user);
  if (ctx == nullptr || ctx->state == nullptr || ctx->worker >= RAW_ISP_WORKERS) return;
  raw_isp_isp_worker &w = ctx->state->isp[ctx->worker];
  pthread_mutex_lock(&w.mutex);
  if (w.readbacks_submitted == w.readbacks_completed) {
    // Nothing of ours is queued: counting it would release a slot (and end
    // a wait) before that image's own read-back.
    pthread_mutex_unlock(&w.mutex);
    agent_log("raw_isp_mjpeg: read-back confirmed with no image queued worker=%u\n", ctx->worker);
    return;
  }
  // Confirmations carry no slot number; the oldest entry is found by counting. With 6 completed it
  // is entry 6 % 4 = 2.
  const uint32_t slot = w.queued_slot[w.readbacks_completed % RAW_ISP_RAW_SLOTS];
  w.slot_queued[slot] = false;
  w.readbacks_completed += 1;
  // Wakes both kinds of waiter: one waiting to refill this slot and one in wait_isp_frame waiting
  // for the count.
  pthread_cond_broadcast(&w.cond);
  pthread_mutex_unlock(&w.mutex);
}

// Finds out whose picture this is, copies it out of the library's buffer and wakes the waiter.
// Once the context is known the return value is 0 even for a failed copy; the waiter learns of
// that through copy_error. -1 is returned only when the buffer or its context is unusable.
int isp_output_cb(const rkrawstream_buffer *buf) {
  if (buf == nullptr) return -1;
  auto *ctx = static_cast<raw_isp_callback_context *>(buf->user);
  if (ctx == nullptr || ctx->state == nullptr || ctx->worker >= RAW_ISP_WORKERS) return -1;
  raw_isp_mjpeg_state *s = ctx->state;
  const uint32_t worker = ctx->worker;
  raw_isp_isp_worker &w = s->isp[worker];
  // Held during the whole copy, so a waiter that sees the raised count also finds the complete
  // picture.
  pthread_mutex_lock(&w.mutex);
  uint8_t *dst = nullptr;
  int serial_slot = -1;
  bool ok = false;
  if (s->serial_pipeline) {
    for (uint32_t i = 0; i < RAW_ISP_CAMERAS; ++i) {
      if (s->serial[i].active && s->serial[i].sequence == buf->sequence) {
        serial_slot = static_cast<int>(i);
        break;
      }
    }
    if (serial_slot < 0) {
      agent_log("raw_isp_mjpeg: unexpected ISP output worker=%u seq=%u\n", worker, buf->sequence);
      // A late picture of an abandoned batch is dropped: failing the batch
      // now waiting for its own would leave that batch's pictures to fail
      // the next one in turn, and so on for good.
      if (s->serial_started &&
          static_cast<int32_t>(buf->sequence - s->serial_first_sequence) < 0) {
        // Age is judged by the signed difference, which survives the wrap of the id counter: with
        // a batch starting at 2, sequence 0xFFFFFFFF gives -3 and is old. An unknown sequence that
        // is not older falls through and fails the batch.
        pthread_mutex_unlock(&w.mutex);
        return 0;
      }
      goto copy_error;
    }
    dst = s->nv12[s->serial[serial_slot].camera];
    // Cleared at once, so a second picture with the same sequence finds no match.
    s->serial[serial_slot].active = false;
  } else {
    // A picture that is not the one waited for (a late one of an abandoned
    // image, or one nobody waits for) is dropped: counting it would hand the
    // next submitter somebody else's picture.
    if (!w.pending || buf->sequence != w.pending_sequence) {
      agent_log("raw_isp_mjpeg: unexpected ISP output worker=%u seq=%u\n", worker, buf->sequence);
      pthread_mutex_unlock(&w.mutex);
      return 0;
    }
    dst = s->mpp[worker].isp_output;
  }
  // Logs the size the first time and whenever it changes, not for every picture.
  if (buf->size != w.logged_output_size) {
    w.logged_output_size = buf->size;
    agent_log(
        "raw_isp_mjpeg: ISP output worker=%u size=%u expected_y=%zu expected_nv12=%zu fd=%u "
        "seq=%u\n",
        worker, buf->size, s->isp_y_size, s->isp_nv12_size, static_cast<unsigned>(buf->fd),
        buf->sequence);
  }
  if (dst == nullptr || buf->data == nullptr) goto copy_error;
  // Without a complete luma plane there is nothing usable, so the copy fails before a byte is
  // written.
  if (buf->size < s->isp_y_size) {
    agent_log("raw_isp_mjpeg: short ISP output buffer worker=%u %u/%zu\n", worker, buf->size,
              s->isp_y_size);
    goto copy_error;
  }
  // Luma is complete but chroma is not. A tall picture fails, while any other is delivered in
  // grey, 128 being the neutral chroma value. At 1920x1088 this covers sizes from 2088960 up to
  // 3133439.
  if (buf->size < s->isp_nv12_size) {
    if (s->tall) {
      agent_log("raw_isp_mjpeg: tall ISP output has no complete UV plane worker=%u size=%u/%zu\n",
                worker, buf->size, s->isp_nv12_size);
      goto copy_error;
    }
    std::memcpy(dst, buf->data, s->isp_y_size);
    std::memset(dst + s->isp_y_size, 128, s->isp_uv_size);
    ok = true;
  } else {
    // Outside the serial pipeline a tall picture is not copied as a whole; it is split straight
    // into the four cameras' NV12 buffers.
    if (!s->tall || s->serial_pipeline) {
      std::memcpy(dst, buf->data, s->isp_nv12_size);
    } else if (!split_tall_parallel(s, buf->data)) {
      agent_log("raw_isp_mjpeg: unable to split tall ISP output seq=%u\n", buf->sequence);
      goto copy_error;
    }
    log_nv12_chroma_stats(s, worker, buf->data, buf->sequence);
    ok = true;
  }
  if (ok) {
    if (serial_slot >= 0) s->serial_ready[s->serial[serial_slot].camera] = true;
    // With the request closed, a repeated picture of the same sequence is dropped and not counted.
    if (!s->serial_pipeline) w.pending = false;
    w.outputs_delivered += 1;
    pthread_cond_broadcast(&w.cond);
    pthread_mutex_unlock(&w.mutex);
    return 0;
  }
copy_error:
  // Ends the wait at once instead of letting it run into its deadline. The flag stays set until
  // the next submission clears it.
  w.copy_error = true;
  pthread_cond_broadcast(&w.cond);
  pthread_mutex_unlock(&w.mutex);
  return 0;
}

// Both counts are needed: the picture must have arrived, and the raw slot that held its image must
// have been read back.
int wait_isp_frame(raw_isp_mjpeg_state *s, uint32_t worker, uint32_t expected_outputs,
                   uint32_t expected_readbacks) {
  raw_isp_isp_worker &w = s->isp[worker];
  const struct timespec deadline = wait_deadline();
  pthread_mutex_lock(&w.mutex);
  int rc = 0;
  // The signed difference keeps the comparison right when a counter wraps: 4294967295 delivered
  // with 0 expected gives -1, so the wait goes on.
  while (static_cast<int32_t>(w.outputs_delivered - expected_outputs) < 0 ||
         static_cast<int32_t>(w.readbacks_completed - expected_readbacks) < 0) {
    // The counts are checked before the return code, so work that completes right at the deadline
    // is still accepted.
    if (w.copy_error || s->cancel.load() || rc != 0) break;
    rc = pthread_cond_timedwait(&w.cond, &w.mutex, &deadline);
  }
  // A copy error or a cancel fails the call even when both counts have been reached.
  bool ok = static_cast<int32_t>(w.outputs_delivered - expected_outputs) >= 0 &&
            static_cast<int32_t>(w.readbacks_completed - expected_readbacks) >= 0 &&
            !w.copy_error && !s->cancel.load();
  pthread_mutex_unlock(&w.mutex);
  return ok ? 0 : -1;
}

int raw_isp_submit_and_wait(raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame,
                            uint32_t camera, uint32_t worker) {
  return raw_isp_submit_and_wait_timed(s, frame, camera, worker, nullptr);
}

// One image at a time per worker: the call claims the worker's single pending request, so two
// submitters must not share a worker. When preparation fails, `times` is left unwritten.
int raw_isp_submit_and_wait_timed(raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame,
                                  uint32_t camera, uint32_t worker, raw_isp_submit_times *times) {
  const uint64_t t_start = now_us();
  raw_isp_isp_worker &w = s->isp[worker];
  rkraw2_record record;
  if (worker >= RAW_ISP_WORKERS || !w.sync_initialised || w.stream == nullptr ||
      fill_rkraw2(s, frame, camera, worker, &record) != 0) {
    agent_log("raw_isp_mjpeg: raw DMA prepare failed worker=%u cam=%u\n", worker, camera);
    return -1;
  }
  pthread_mutex_lock(&w.mutex);
  // The expected count and the pending id are set before the image is queued, because the picture
  // may be delivered before the queueing call returns and would otherwise be dropped as
  // unexpected.
  const uint32_t expected_outputs = w.outputs_delivered + 1;
  w.copy_error = false;
  w.pending_sequence = record.frame_id;
  w.pending = true;
  pthread_mutex_unlock(&w.mutex);
  bool prepared = false;
  void *aiq = aiq_context_for(s, worker, &prepared);
  // Parameters are generated under this image's frame id before the image is queued, so they are
  // not late for it. A worker without a prepared context goes on without them.
  if (aiq != nullptr && prepared) {
    s->platform.aiq->gen_isp_params(s->platform.aiq->context, aiq, record.frame_id, &record.info,
                                    1);
  }
  const uint64_t t_params = now_us();
  // This image's own read-back, not merely one more: an abandoned earlier
  // image may still be ahead of it in the read-back queue.
  uint32_t expected_readbacks = 0;
  int rc = raw_isp_queue_readback(s, worker, &record, &expected_readbacks);
  const uint64_t t_set = now_us();
  if (times != nullptr) {
    times->frame_id = record.frame_id;
    times->params_us = t_params - t_start;
    times->set_us = t_set - t_params;
  }
  if (rc < 0) {
    agent_log("raw_isp_mjpeg: readback set failed worker=%u cam=%u frame=%u\n", worker, camera,
              record.frame_id);
  } else {
    rc = wait_isp_frame(s, worker, expected_outputs, expected_readbacks);
    if (rc != 0) {
      pthread_mutex_lock(&w.mutex);
      agent_log(
          "raw_isp_mjpeg: ISP wait failed worker=%u cam=%u frame=%u output=%u/%u readback=%u/%u "
          "copy_error=%d\n",
          worker, camera, record.frame_id, w.outputs_delivered, expected_outputs,
          w.readbacks_completed, expected_readbacks, w.copy_error ? 1 : 0);
      pthread_mutex_unlock(&w.mutex);
    }
  }
  // After a failed wait this withdraws the request, so a picture that still arrives is dropped
  // instead of being written into the output buffer later. After a success it is already false.
  pthread_mutex_lock(&w.mutex);
  w.pending = false;
  pthread_mutex_unlock(&w.mutex);
  // Counted from the end of the submission, so for a refused image it is close to zero.
  if (times != nullptr) times->wait_us = now_us() - t_set;
  return rc < 0 ? -1 : 0;
}

int process_tall_isp_once(raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame) {
  const uint64_t start = now_us();
  raw_isp_raw_slot &slot = s->mpp[0].raw[0];
  const raw_isp_mpp_ops *ops = s->platform.mpp;
  // Each failure before the explicit release below leaves through this helper, which hands the
  // carrier frame back. The caller therefore must not release the frame, whatever this function
  // returns.
  auto fail_build = [&]() {
    agent_log("raw_isp_mjpeg: unable to build contiguous tall RAW frame\n");
    vyre_carrier_release_frame(&s->carrier);
    return -1;
  };
  // The order matters: the slot must be free before its DMA write begins, and a failure in any of
  // these tests leaves no write open that would need ending.
  if (slot.buffer == nullptr || slot.address == nullptr || slot.fd < 0 ||
      frame->width < s->width || frame->height < s->height || wait_raw_slot_free(s, 0, 0) != 0 ||
      ops->dmabuf_sync(ops->context, slot.fd, RAW_ISP_DMA_BUF_SYNC_START_WRITE) != 0) {
    return fail_build();
  }
  bool all = true;
  for (uint32_t c = 0; c < RAW_ISP_CAMERAS; ++c) all = all && frame->camera[c] != nullptr;
  if (!all) {
    // The write was already begun above, so it has to be ended before leaving.
    ops->dmabuf_sync(ops->context, slot.fd, RAW_ISP_DMA_BUF_SYNC_END_WRITE);
    return fail_build();
  }
  // The images lie one behind the other without padding: at 1920x1080 each takes 2073600 bytes and
  // camera 3 starts at byte 6220800.
  const size_t image = static_cast<size_t>(s->width) * s->height;
  auto copy_range = [&](uint32_t first, uint32_t count) {
    for (uint32_t c = first; c < first + count; ++c) {
      copy_image(s, frame, c, slot.address + c * image);
    }
  };
  // A second thread is used only for the calibrated copy, which works on pixel values; the plain
  // row copy stays on one thread.
  if (s->raw_preprocess || s->exposure_aware_iq) {
    try {
      std::thread t([&] { copy_range(0, 2); });
      copy_range(2, 2);
      t.join();
    } catch (const std::system_error &) {
      // No thread could be started, so all four images are copied here.
      copy_range(0, 4);
    }
  } else {
    copy_range(0, 4);
  }
  if (ops->dmabuf_sync(ops->context, slot.fd, RAW_ISP_DMA_BUF_SYNC_END_WRITE) != 0) {
    return fail_build();
  }
  rkraw2_record r{};
  r.header = RKRAW2_BLOCK_HEADER;
  std::snprintf(r.sensor, sizeof(r.sensor), "%s", "imx415");
  std::snprintf(r.mode, sizeof(r.mode), "%s", "normal");
  r.frame_id = raw_isp_next_frame_id(s);
  r.width = static_cast<uint16_t>(s->width);
  r.height = static_cast<uint16_t>(s->isp_height);
  r.bits = 8;
  r.bayer = static_cast<uint8_t>(s->bayer);
  r.stride = static_cast<uint16_t>(s->width);
  r.line_width = static_cast<uint16_t>(s->width);
  r.memory = RKRAW2_MEMORY_DMABUF;
  r.slot = 0;
  r.fd = slot.fd;
  // Four images plus the guard: 1920 * 4320 + 65536 = 8359936 bytes, which the slot's buffer must
  // hold.
  r.length = static_cast<uint32_t>(static_cast<size_t>(s->width) * s->isp_height + RAW_ISP_DMA_GUARD);
  r.timestamp_us = frame->dequeue_us;
  // The stacked picture gets one set of ISP parameters, so the largest gain of the four cameras is
  // used, together with the exposure of camera 0.
  float gain = 0.0f;
  for (uint32_t c = 0; c < RAW_ISP_CAMERAS; ++c) {
    float g = frame_isp_noise_gain(s, frame, c);
    if (g > gain) gain = g;
  }
  fill_info(s, &r, camera_exposure(frame, 0), gain);
  // The pixels, exposure and gains have been taken by now, so the carrier can have its frame back
  // while the ISP works. `frame` must not be read after this line.
  if (vyre_carrier_release_frame(&s->carrier) != 0) {
    agent_log("raw_isp_mjpeg: tall carrier release failed frame=%u\n", r.frame_id);
    return -1;
  }
  raw_isp_isp_worker &w = s->isp[0];
  pthread_mutex_lock(&w.mutex);
  const uint32_t expected_outputs = w.outputs_delivered + 1;
  w.copy_error = false;
  // Armed before queueing, as in raw_isp_submit_and_wait_timed, so that a fast callback finds the
  // request.
  w.pending_sequence = r.frame_id;
  w.pending = true;
  pthread_mutex_unlock(&w.mutex);
  const uint64_t params_start = now_us();
  bool prepared = false;
  void *aiq = aiq_context_for(s, 0, &prepared);
  if (aiq != nullptr && prepared) {
    s->platform.aiq->gen_isp_params(s->platform.aiq->context, aiq, r.frame_id, &r.info, 1);
  }
  const uint64_t set_start = now_us();
  uint32_t expected_readbacks = 0;
  int rc = raw_isp_queue_readback(s, 0, &r, &expected_readbacks);
  const uint64_t wait_start = now_us();
  if (rc != 0) {
    agent_log("raw_isp_mjpeg: tall readback set failed frame=%u\n", r.frame_id);
  } else if ((rc = wait_isp_frame(s, 0, expected_outputs, expected_readbacks)) != 0) {
    pthread_mutex_lock(&w.mutex);
    agent_log(
        "raw_isp_mjpeg: tall ISP wait failed frame=%u output=%u/%u readback=%u/%u "
        "copy_error=%d\n",
        r.frame_id, w.outputs_delivered, expected_outputs, w.readbacks_completed,
        expected_readbacks, w.copy_error ? 1 : 0);
    pthread_mutex_unlock(&w.mutex);
  }
  pthread_mutex_lock(&w.mutex);
  // Withdraws the request after a failure, so that a late tall picture cannot overwrite the
  // cameras' buffers.
  w.pending = false;
  pthread_mutex_unlock(&w.mutex);
  if (rc != 0) return -1;
  const uint64_t end = now_us();
  // The total also covers the wait for the slot and the copying, so it is larger than the sum of
  // the other three times.
  if (s->trace_timing) {
    agent_log(
        "raw_isp_mjpeg: timing tall_isp frame=%u params=%lldus set=%lldus wait=%lldus "
        "total=%lldus rc=%d\n",
        r.frame_id, static_cast<long long>(set_start - params_start),
        static_cast<long long>(wait_start - set_start), static_cast<long long>(end - wait_start),
        static_cast<long long>(end - start), rc);
  }
  return 0;
}

void log_nv12_chroma_stats(raw_isp_mjpeg_state *s, uint32_t worker, const uint8_t *nv12,
                           uint32_t sequence) {
  if (!s->trace_color || nv12 == nullptr || worker >= RAW_ISP_WORKERS) return;
  uint64_t call = ++s->isp[worker].chroma_calls;
  // Logs the first eight calls and then every 120th, so 1 to 8, 120, 240 and so on. A height below
  // 2 has no chroma row.
  if (!(call <= 8 || call % 120 == 0) || s->isp_height < 2) return;
  // A sparse grid keeps this cheap, as isp_output_cb calls it with the mutex held. For 1920x1080
  // it takes 34 rows of 60 pairs, 2040 samples. The column steps are even, so x lands on a U byte
  // and x + 1 on its V.
  const uint32_t row_step = s->isp_height <= 32 ? 2 : 16;
  const uint32_t col_step = s->width < 65 ? 2 : 32;
  const uint8_t *uv = nv12 + s->isp_y_size;
  double su = 0;
  double sv = 0;
  double du = 0;
  double dv = 0;
  uint32_t n = 0;
  for (uint32_t r = 0; r < s->isp_height / 2; r += row_step) {
    const uint8_t *row = uv + static_cast<size_t>(r) * s->aligned_width;
    for (uint32_t x = 0; x + 1 < s->width; x += col_step) {
      su += row[x];
      sv += row[x + 1];
      // The mean distance from neutral shows colour that the plain mean hides: U values of 118 and
      // 138 average 128 but lie 10 away from it.
      du += row[x] > 128 ? row[x] - 128 : 128 - row[x];
      dv += row[x + 1] > 128 ? row[x + 1] - 128 : 128 - row[x + 1];
      ++n;
    }
  }
  // A picture less than two bytes wide gives no sample, and the divisions below need at least one.
  if (n == 0) return;
  agent_log(
      "raw_isp_mjpeg: ISP chroma worker=%u seq=%u U=%.1f V=%.1f |U-128|=%.1f |V-128|=%.1f "
      "samples=%u\n",
      worker, sequence, su / n, sv / n, du / n, dv / n, n);
}
