// Frame-set processing of the RAW8 ISP path: one carrier frame's four
// images to four JPEGs in each mode (bypass, serial pipeline, sequential,
// TALL with and without pipelining, dual, proc), one camera image for the
// profile stream, and the RAW colour statistics lines.
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/agent_clock.h"
#include "base/agent_log.h"
#include "camera/raw_isp_exchange.h"
#include "camera/raw_isp_path.h"
#include "camera/raw_isp_state.h"
#include "orvex/common/le.hpp"

namespace {

// Turns one carrier frame into four JPEGs held in the state, by the mode its flags select.
// raw_isp_mjpeg_read_frame_set fetches a frame, runs the mode's path and hands out pointers and
// lengths; tall pipelining instead encodes a set rendered ahead while the next is rendered.
// Two-thread work is split by camera, worker w taking 2w and 2w + 1, and passed in items on the
// caller's stack, so the threads must be joined before that function returns.
// raw_isp_mjpeg_process_external handles a single camera of a frame its caller supplies.
uint64_t now_us() { return agent_clock_system_us(CLOCK_MONOTONIC); }

// One thread's share of a frame set. The encode threads work from `nv12`, the dual-mode threads
// from `frame`; `result` belongs to the thread until it is joined.
struct encode_item {
  raw_isp_mjpeg_state *state;
  uint32_t worker;
  int result;
  uint8_t *nv12[RAW_ISP_CAMERAS];
  const vyre_carrier_frame *frame;  // dual mode: the frame the ISP workers take
};

// A camera counts unless the metadata is valid and says exposure 0.
bool camera_present(const uint8_t *metadata, bool valid, uint32_t camera) {
  return !valid || orvex::le::load32(metadata + 36 + 4 * camera) != 0;
}

// The pointers lead into the state's JPEG buffers, which later sets reuse. They are set for absent
// cameras too, so a length of 0 is the sign of no image, whether from zero exposure or a failed
// encode.
void fill_outputs(raw_isp_mjpeg_state *s, const uint8_t *metadata, bool valid,
                  const uint8_t *data[4], uint32_t bytes[4], uint64_t times[4]) {
  for (uint32_t c = 0; c < RAW_ISP_CAMERAS; ++c) {
    data[c] = s->jpeg[c];
    if (camera_present(metadata, valid, c)) {
      bytes[c] = s->jpeg_length[c];
      times[c] = bytes[c] != 0 ? s->jpeg_time_us[c] : 0;
    } else {
      bytes[c] = 0;
      times[c] = 0;
    }
  }
}

// A camera that cannot be encoded only has its length and time zeroed; the thread goes on and
// reports 0, so the set is delivered with the JPEGs that did succeed.
void *encode_worker_thread(void *arg) {
  auto *item = static_cast<encode_item *>(arg);
  raw_isp_mjpeg_state *s = item->state;
  const uint32_t w = item->worker;
  for (uint32_t cam = 2 * w; cam < 2 * w + 2; ++cam) {
    uint8_t *nv12 = item->nv12[cam];
    // Corrects the image in place, so it has to come before the encode. The chroma plane starts
    // y_size bytes in.
    if (nv12 != nullptr && !s->bypass && s->raw_preprocess && s->shared_awb) {
      orvex_output_color_correct_nv12(nv12, nv12 + s->y_size, s->aligned_width, s->width,
                                      s->height, &s->color_feedback[cam]);
    }
    if (nv12 == nullptr || encode_nv12(s, nv12, cam, w) != 0) {
      agent_log("raw_isp_mjpeg: parallel MJPEG encode failed worker=%u cam=%u\n", w, cam);
      s->jpeg_length[cam] = 0;
      s->jpeg_time_us[cam] = 0;
    }
  }
  item->result = 0;
  return nullptr;
}

// Two worker threads, 0 and 1, started together and joined together.
struct worker_pair {
  pthread_t threads[2];
  // Set only after pthread_create succeeds, so join never waits on a handle that was not filled
  // in.
  bool started[2] = {false, false};

  // Starts `fn` for workers 0 and 1: 0, or the error of the thread that
  // could not be created (the next one is then not started).
  int start(void *(*fn)(void *), encode_item items[2]) {
    for (uint32_t w = 0; w < 2; ++w) {
      int rc = pthread_create(&threads[w], nullptr, fn, &items[w]);
      if (rc != 0) return rc;
      started[w] = true;
    }
    return 0;
  }

  void join() {
    for (uint32_t w = 0; w < 2; ++w) {
      if (started[w]) pthread_join(threads[w], nullptr);
    }
  }
};

// Runs `fn` for workers 0 and 1 on two threads and joins them. -1 (with
// errno) when a thread cannot be created; the other one is still joined.
int run_two(void *(*fn)(void *), encode_item items[2]) {
  worker_pair pair;
  const int err = pair.start(fn, items);
  pair.join();
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

encode_item make_item(raw_isp_mjpeg_state *s, uint32_t worker, uint8_t *const nv12[4]) {
  encode_item item{s, worker, -1, {}, nullptr};
  for (uint32_t c = 0; c < RAW_ISP_CAMERAS; ++c) item.nv12[c] = nv12[c];
  return item;
}

// 0 means only that both threads ran: a camera that failed to encode shows up as a zero
// jpeg_length, not here.
int encode_frame_set_parallel(raw_isp_mjpeg_state *s, uint8_t *const nv12[4]) {
  encode_item items[2] = {make_item(s, 0, nv12), make_item(s, 1, nv12)};
  return run_two(encode_worker_thread, items);
}

// Worker w has its own ISP and output buffer, and encodes its first camera before the second is
// rendered over it. Unlike in encode_worker_thread, the first failure ends the thread with result
// -1, which fails the whole set.
void *process_worker_thread(void *arg) {
  auto *item = static_cast<encode_item *>(arg);
  raw_isp_mjpeg_state *s = item->state;
  const uint32_t w = item->worker;
  const vyre_carrier_frame *frame = item->frame;
  item->result = 0;
  for (uint32_t cam = 2 * w; cam < 2 * w + 2; ++cam) {
    if (raw_isp_submit_and_wait(s, frame, cam, w) != 0) {
      item->result = -1;
      return nullptr;
    }
    if (encode_nv12(s, s->mpp[w].isp_output, cam, w) != 0) {
      agent_log("raw_isp_mjpeg: MJPEG encode failed worker=%u cam=%u frame=%u\n", w, cam,
                s->isp[w].pending_sequence);
      item->result = -1;
      return nullptr;
    }
  }
  return nullptr;
}

// Encodes its two cameras as each becomes ready, while later ones may still be in the ISP. Both
// threads wait on ISP worker 0's mutex and condition, since one ISP serves the batch; w picks the
// cameras and the encoder. An error, a cancel or a timeout ends the thread with result -1.
void *serial_encode_worker_thread(void *arg) {
  auto *item = static_cast<encode_item *>(arg);
  raw_isp_mjpeg_state *s = item->state;
  const uint32_t w = item->worker;
  raw_isp_isp_worker &iw = s->isp[0];
  item->result = 0;
  for (uint32_t cam = 2 * w; cam < 2 * w + 2; ++cam) {
    struct timespec deadline;
    // pthread_cond_timedwait takes an absolute time on the condition's own clock, so iw.cond has
    // to be set to CLOCK_MONOTONIC as well. Each camera gets a fresh deadline.
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += RAW_ISP_WAIT_US / 1000000;
    deadline.tv_nsec += (RAW_ISP_WAIT_US % 1000000) * 1000;
    // tv_nsec must stay below one second: 1200000000 becomes one more second and 200000000.
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
    pthread_mutex_lock(&iw.mutex);
    bool expired = false;
    while (!s->serial_ready[cam] && !iw.copy_error && !s->cancel.load() && !expired) {
      expired = pthread_cond_timedwait(&iw.cond, &iw.mutex, &deadline) == ETIMEDOUT;
    }
    // Tested again instead of going by `expired`, so an image that turned up just as the wait ran
    // out is still encoded. The encode runs unlocked and does not hold up the other thread.
    const bool ready = s->serial_ready[cam] && !iw.copy_error && !s->cancel.load();
    pthread_mutex_unlock(&iw.mutex);
    if (!ready || encode_nv12(s, s->nv12[cam], cam, w) != 0) {
      agent_log("raw_isp_mjpeg: pipelined MJPEG encode failed worker=%u cam=%u\n", w, cam);
      item->result = -1;
      return nullptr;
    }
  }
  return nullptr;
}

// The error flag and the broadcast wake both encode threads, so a join after this call need not
// sit out their deadlines. Clearing the slots keeps the next batch from failing serial_pipeline's
// stale-output test.
void abort_serial_batch(raw_isp_mjpeg_state *s) {
  raw_isp_isp_worker &w = s->isp[0];
  pthread_mutex_lock(&w.mutex);
  w.copy_error = true;
  for (uint32_t i = 0; i < RAW_ISP_CAMERAS; ++i) {
    s->serial[i].active = false;
    s->serial_ready[i] = false;
  }
  pthread_cond_broadcast(&w.cond);
  pthread_mutex_unlock(&w.mutex);
}

// Renders four cameras on ISP worker 0 while two threads encode those already done. The raw
// records are prepared first, after which the carrier frame is no longer needed and goes back.
// Slots and targets are then reset before the encoders start, or a leftover serial_ready would let
// them encode an old image; the read-backs are queued last.
int serial_pipeline(raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame) {
  const uint64_t start = now_us();
  raw_isp_isp_worker &w = s->isp[0];
  rkraw2_record records[RAW_ISP_CAMERAS];
  for (uint32_t c = 0; c < RAW_ISP_CAMERAS; ++c) {
    if (fill_rkraw2(s, frame, c, 0, &records[c]) != 0) {
      agent_log("raw_isp_mjpeg: serial raw prepare failed worker=%u cam=%u\n", 0u, c);
      vyre_carrier_release_frame(&s->carrier);
      return -1;
    }
  }
  const uint64_t prepared = now_us();
  if (vyre_carrier_release_frame(&s->carrier) != 0) {
    agent_log("raw_isp_mjpeg: serial carrier release failed worker=%u\n", 0u);
    return -1;
  }
  pthread_mutex_lock(&w.mutex);
  for (uint32_t i = 0; i < RAW_ISP_CAMERAS; ++i) {
    if (s->serial[i].active) {
      agent_log("raw_isp_mjpeg: stale serial ISP output worker=%u slot=%u seq=%u\n", 0u, i,
                s->serial[i].sequence);
      pthread_mutex_unlock(&w.mutex);
      return -1;
    }
  }
  for (uint32_t i = 0; i < RAW_ISP_CAMERAS; ++i) {
    s->serial[i] = raw_isp_serial_slot{records[i].frame_id, i, true};
    s->serial_ready[i] = false;
  }
  s->serial_first_sequence = records[0].frame_id;
  s->serial_started = true;
  // An earlier abort leaves this set, and the new encode threads would give up at once.
  w.copy_error = false;
  const uint32_t expected_outputs = w.outputs_delivered + 4;
  // The four images' own read-backs: images of an abandoned batch may
  // still be ahead of them in the read-back queue.
  const uint32_t expected_readbacks = w.readbacks_submitted + 4;
  w.outputs_expected = expected_outputs;
  // Both targets are running totals. With 42 read-backs submitted and 40 completed, the target is
  // 46; counting from the completed ones would give 44, met while two of this batch are still
  // queued.
  w.readbacks_expected = expected_readbacks;
  pthread_mutex_unlock(&w.mutex);

  encode_item items[2] = {make_item(s, 0, s->nv12), make_item(s, 1, s->nv12)};
  pthread_t threads[2];
  for (uint32_t t = 0; t < 2; ++t) {
    if (pthread_create(&threads[t], nullptr, serial_encode_worker_thread, &items[t]) != 0) {
      agent_log("raw_isp_mjpeg: unable to start pipelined JPEG worker=%u\n", t);
      abort_serial_batch(s);
      // Thread 0 already runs with a pointer into `items`, so it must end before this function
      // does.
      if (t == 1) pthread_join(threads[0], nullptr);
      return -1;
    }
  }
  // Aborts before joining, or the threads would wait for images that no longer come. Only for use
  // while both threads are started and not yet joined.
  auto fail_joined = [&]() {
    abort_serial_batch(s);
    pthread_join(threads[0], nullptr);
    pthread_join(threads[1], nullptr);
    return -1;
  };
  const raw_isp_rkaiq_ops *aiq = s->platform.aiq;
  for (uint32_t c = 0; c < RAW_ISP_CAMERAS; ++c) {
    if (w.aiq != nullptr && w.aiq_prepared) {
      aiq->gen_isp_params(aiq->context, w.aiq, records[c].frame_id, &records[c].info, 1);
    }
    if (raw_isp_queue_readback(s, 0, &records[c], nullptr) != 0) {
      agent_log("raw_isp_mjpeg: serial readback submit failed worker=%u cam=%u frame=%u\n", 0u,
                c, records[c].frame_id);
      return fail_joined();
    }
  }
  const uint64_t submitted = now_us();
  if (wait_isp_frame(s, 0, expected_outputs, expected_readbacks) != 0) {
    pthread_mutex_lock(&w.mutex);
    agent_log(
        "raw_isp_mjpeg: serial ISP batch wait failed worker=%u output=%u/%u readback=%u/%u "
        "copy_error=%d\n",
        0u, w.outputs_delivered, expected_outputs, w.readbacks_completed, expected_readbacks,
        w.copy_error ? 1 : 0);
    pthread_mutex_unlock(&w.mutex);
    return fail_joined();
  }
  pthread_join(threads[0], nullptr);
  pthread_join(threads[1], nullptr);
  const uint64_t end = now_us();
  if (s->trace_timing) {
    agent_log(
        "raw_isp_mjpeg: timing serial_isp_batch worker=%u prepare=%lldus submit=%lldus "
        "wait=%lldus total=%lldus\n",
        0u, static_cast<long long>(prepared - start), static_cast<long long>(submitted - prepared),
        static_cast<long long>(end - submitted), static_cast<long long>(end - start));
  }
  return items[0].result < 0 || items[1].result < 0 ? -1 : 0;
}

int sequential(raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame) {
  for (uint32_t c = 0; c < RAW_ISP_CAMERAS; ++c) {
    const uint64_t t0 = now_us();
    raw_isp_submit_times times{};
    if (raw_isp_submit_and_wait_timed(s, frame, c, 0, &times) != 0) return -1;
    const uint64_t t1 = now_us();
    if (s->nv12[c] == nullptr || s->mpp[0].isp_output == nullptr) return -1;
    // The next camera is rendered into the same ISP output buffer, so each image is copied out;
    // the caller then has all four to encode in parallel.
    std::memcpy(s->nv12[c], s->mpp[0].isp_output, s->nv12_size);
    const uint64_t t2 = now_us();
    if (s->trace_timing) {
      agent_log(
          "raw_isp_mjpeg: timing camera_isp worker=%u cam=%u frame=%u params=%lldus set=%lldus "
          "wait=%lldus copy=%lldus total=%lldus\n",
          0u, c, times.frame_id, static_cast<long long>(times.params_us),
          static_cast<long long>(times.set_us), static_cast<long long>(times.wait_us),
          static_cast<long long>(t2 - t1), static_cast<long long>(t2 - t0));
    }
  }
  return 0;
}

// Shows raw pixels as grey: the RAW8 bytes become luma, and chroma is set to the neutral 128. Rows
// are copied one by one because the strides may differ; with width 1270 and aligned width 1280,
// the last 10 bytes of each row stay 0. Once all four are copied, the carrier frame goes back
// before the encode.
int bypass_convert(raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame) {
  for (uint32_t c = 0; c < RAW_ISP_CAMERAS; ++c) {
    uint8_t *dst = s->nv12[c];
    const uint8_t *src = frame->camera[c];
    if (src == nullptr || dst == nullptr || frame->width < s->width || s->width > frame->stride ||
        frame->height < s->height) {
      agent_log("raw_isp_mjpeg: RAW8 bypass conversion failed cam=%u\n", c);
      vyre_carrier_release_frame(&s->carrier);
      return -1;
    }
    std::memset(dst, 0, s->y_size);
    for (uint32_t y = 0; y < s->height; ++y) {
      std::memcpy(dst + static_cast<size_t>(y) * s->aligned_width,
                  src + static_cast<size_t>(y) * frame->stride, s->width);
    }
    std::memset(dst + s->y_size, 128, s->uv_size);
  }
  if (vyre_carrier_release_frame(&s->carrier) != 0) return -1;
  return encode_frame_set_parallel(s, s->nv12);
}

// Called after a set has been rendered, so new gains are for later sets. A failure is logged and
// does not fail the set.
void deferred_awb(raw_isp_mjpeg_state *s, uint32_t worker) {
  if (apply_shared_awb_to_aiq(s, worker, false) != 0) {
    agent_log(
        "raw_isp_mjpeg: deferred shared AWB update failed worker=%u; keeping previous gains\n",
        worker);
  }
}

// The carrier's next frame; a stream cancelled meanwhile releases it again.
// 0, or -1 with errno.
int read_carrier_frame(raw_isp_mjpeg_state *s, vyre_carrier_frame *frame) {
  if (vyre_carrier_read_frame(&s->carrier, frame) != 0) return -1;
  // The cancel may have come while the read was waiting.
  if (s->cancel.load()) {
    vyre_carrier_release_frame(&s->carrier);
    errno = ECANCELED;
    return -1;
  }
  return 0;
}

// Renders the next set ahead of time and keeps its metadata in the state, since `frame` ends with
// this call. The ready flag is cleared first and set last, so a failure at any step leaves no
// half-made set to be encoded.
int prepare_tall_prefetch(raw_isp_mjpeg_state *s) {
  s->tall_prefetch_ready = false;
  vyre_carrier_frame frame{};
  if (read_carrier_frame(s, &frame) != 0) return -1;
  if (frame.width != s->width || frame.height != s->height) {
    vyre_carrier_release_frame(&s->carrier);
    errno = EINVAL;
    return -1;
  }
  log_raw_bayer_stats(s, &frame);
  update_shared_awb_from_frame(s, &frame);
  if (process_tall_isp_once(s, &frame) != 0) {
    errno = s->cancel.load() ? ECANCELED : EIO;
    return -1;
  }
  deferred_awb(s, 0);
  std::memcpy(s->tall_prefetch_metadata, frame.metadata, 88);
  s->tall_prefetch_metadata_valid = frame.metadata_valid;
  s->tall_prefetch_ready = true;
  return 0;
}

// Encodes the set rendered by the previous call while the ISP renders the next one. The first
// call, or one after a failure, finds nothing ready and renders two sets. The caller's arguments
// are written only if both threads started, the prefetch succeeded and no cancel came.
int tall_pipelined(raw_isp_mjpeg_state *s, const uint8_t *data[4], uint32_t bytes[4],
                   uint64_t times[4], uint8_t *metadata, bool *metadata_valid) {
  const uint64_t start = now_us();
  for (uint32_t c = 0; c < RAW_ISP_CAMERAS; ++c) {
    if (s->tall_nv12[c] == nullptr) {
      s->tall_nv12[c] = static_cast<uint8_t *>(std::calloc(1, s->nv12_size));
      if (s->tall_nv12[c] == nullptr) {
        errno = ENOMEM;
        return -1;
      }
    }
  }
  if (!s->tall_prefetch_ready && prepare_tall_prefetch(s) != 0) return -1;
  uint8_t set_metadata[88];
  // Copied out before the prefetch below replaces it with the next set's metadata.
  std::memcpy(set_metadata, s->tall_prefetch_metadata, 88);
  const bool set_valid = s->tall_prefetch_metadata_valid;
  s->tall_prefetch_ready = false;
  // The ISP rendered the prefetched set into the ISP group (`nv12`); it
  // becomes the encoding group and the ISP's next output goes to the other.
  for (uint32_t c = 0; c < RAW_ISP_CAMERAS; ++c) std::swap(s->nv12[c], s->tall_nv12[c]);
  uint8_t *encoding[RAW_ISP_CAMERAS];
  for (uint32_t c = 0; c < RAW_ISP_CAMERAS; ++c) encoding[c] = s->tall_nv12[c];

  const uint64_t encode_start = now_us();
  encode_item items[2] = {make_item(s, 0, encoding), make_item(s, 1, encoding)};
  worker_pair workers;
  const int thread_error = workers.start(encode_worker_thread, items);
  int prefetch_rc = 0;
  int prefetch_errno = 0;
  if (thread_error == 0) {
    prefetch_rc = prepare_tall_prefetch(s);
    // Kept because the join that follows may change errno.
    prefetch_errno = errno;
  }
  const uint64_t prefetch_end = now_us();
  workers.join();
  if (s->cancel.load()) {
    s->tall_prefetch_ready = false;
    errno = ECANCELED;
    return -1;
  }
  // A failed prefetch drops the current set too, although its JPEGs may be complete; the next call
  // starts afresh.
  if (thread_error != 0 || prefetch_rc != 0) {
    s->tall_prefetch_ready = false;
    errno = thread_error != 0 ? thread_error : prefetch_errno;
    return -1;
  }
  if (metadata != nullptr) std::memcpy(metadata, set_metadata, 88);
  if (metadata_valid != nullptr) *metadata_valid = set_valid;
  fill_outputs(s, set_metadata, set_valid, data, bytes, times);
  const uint64_t end = now_us();
  if (s->trace_timing) {
    agent_log(
        "raw_isp_mjpeg: timing tall_overlap carrier=%u prime=%lldus next_isp=%lldus "
        "encode_tail=%lldus total=%lldus next_ready=%d\n",
        orvex::le::load32(set_metadata + 8), static_cast<long long>(encode_start - start),
        static_cast<long long>(prefetch_end - encode_start),
        static_cast<long long>(end - prefetch_end), static_cast<long long>(end - start),
        s->tall_prefetch_ready ? 1 : 0);
  }
  return 0;
}

}  // namespace

void log_raw_bayer_stats(raw_isp_mjpeg_state *s, const vyre_carrier_frame *frame) {
  if (!s->trace_color) return;
  const uint64_t call = ++s->raw_stats_calls;
  // Calls 1 to 8 are logged, then 120, 240 and so on; calls made with colour tracing off are not
  // counted.
  if (!(call <= 8 || call % 120 == 0)) return;
  if (frame->height <= 1) return;
  uint32_t step = s->awb_config.step;
  // An even step keeps each sample on the same corner of the Bayer quad: 15 becomes 16, while 0
  // stays 0 and then takes the default 16.
  step += step & 1u;
  if (step < 2) step = 16;
  // The quad index (0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right)
  // of B, first-row G, second-row G and R for each pattern.
  static const uint32_t kChannel[4][4] = {
      {0, 1, 2, 3},  // BGGR
      {1, 0, 3, 2},  // GBRG: B top-right, G0 top-left, G1 bottom-right, R bottom-left
      {2, 0, 3, 1},  // GRBG: B bottom-left, G0 top-left, G1 bottom-right, R top-right
      {3, 1, 2, 0},  // RGGB
  };
  const uint32_t pattern = s->bayer <= 3 ? s->bayer : 3;
  for (uint32_t c = 0; c < RAW_ISP_CAMERAS; ++c) {
    const uint8_t *img = frame->camera[c];
    if (img == nullptr) continue;
    double sum[4] = {0, 0, 0, 0};
    uint32_t n = 0;
    for (uint32_t y = 0; y + 1 < frame->height; y += step) {
      const uint8_t *r0 = img + static_cast<size_t>(y) * frame->stride;
      const uint8_t *r1 = r0 + frame->stride;
      for (uint32_t x = 0; x + 1 < frame->width; x += step) {
        const uint8_t q[4] = {r0[x], r0[x + 1], r1[x], r1[x + 1]};
        // For RGGB the row {3, 1, 2, 0} adds the bottom-right pixel to sum[0] (B) and the top-left
        // one to sum[3] (R).
        for (uint32_t k = 0; k < 4; ++k) sum[k] += q[kChannel[pattern][k]];
        ++n;
      }
    }
    if (n == 0) continue;
    const double b = sum[0] / n;
    const double g0 = sum[1] / n;
    const double g1 = sum[2] / n;
    const double r = sum[3] / n;
    const double g = (g0 + g1) / 2.0;
    agent_log(
        "raw_isp_mjpeg: RAW %s cam=%u B=%.1f G0=%.1f G1=%.1f R=%.1f R/G=%.3f B/G=%.3f "
        "samples=%u\n",
        raw_isp_bayer_name(s->bayer), c, b, g0, g1, r, g != 0 ? r / g : 0.0,
        g != 0 ? b / g : 0.0, n);
  }
}

// With several mode flags set, bypass wins, then tall pipelining, proc, dual, plain tall and
// serial pipeline; sequential is what remains. `metadata` is written before the size test, so it
// may hold a frame's data even when -1 is returned.
int raw_isp_mjpeg_read_frame_set(raw_isp_mjpeg_handle *h, const uint8_t *data[4],
                                 uint32_t bytes[4], uint64_t times_us[4], uint8_t *metadata,
                                 bool *metadata_valid) {
  raw_isp_mjpeg_state *s = h->state;
  if (!h->started || s == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (s->cancel.load()) {
    errno = ECANCELED;
    return -1;
  }
  // Has to branch off before the carrier read below: tall_pipelined reads its own frames, and one
  // taken here would be lost to it.
  if (s->tall && !s->bypass && s->tall_pipeline) {
    return tall_pipelined(s, data, bytes, times_us, metadata, metadata_valid);
  }
  const uint64_t start = now_us();
  vyre_carrier_frame frame{};
  if (read_carrier_frame(s, &frame) != 0) return -1;
  const uint64_t carrier_time = now_us();
  if (metadata != nullptr) std::memcpy(metadata, frame.metadata, 88);
  if (metadata_valid != nullptr) *metadata_valid = frame.metadata_valid;
  if (frame.width != s->width || frame.height != s->height) {
    agent_log("raw_isp_mjpeg: carrier raw size %ux%u, expected %ux%u\n", frame.width,
              frame.height, s->width, s->height);
    vyre_carrier_release_frame(&s->carrier);
    errno = EINVAL;
    return -1;
  }
  int rc = 0;
  if (s->bypass) {
    rc = bypass_convert(s, &frame);
  } else {
    log_raw_bayer_stats(s, &frame);
    update_shared_awb_from_frame(s, &frame);
    if (s->proc) {
      rc = raw_isp_proc_frame_set(s, &frame);
    } else if (s->dual) {
      encode_item items[2];
      for (uint32_t w = 0; w < 2; ++w) {
        items[w] = encode_item{s, w, -1, {}, &frame};
      }
      rc = run_two(process_worker_thread, items);
      // run_two reports only threads that could not be started; ISP and encode failures are in the
      // items.
      if (rc == 0 && (items[0].result < 0 || items[1].result < 0)) rc = -1;
    } else if (s->tall) {
      rc = process_tall_isp_once(s, &frame);
      if (rc == 0) rc = encode_frame_set_parallel(s, s->nv12);
    } else if (s->serial_pipeline) {
      rc = serial_pipeline(s, &frame);
    } else {
      rc = sequential(s, &frame);
      if (rc == 0) rc = encode_frame_set_parallel(s, s->nv12);
    }
  }
  if (rc != 0) {
    errno = s->cancel.load() ? ECANCELED : EIO;
    return -1;
  }
  // Proc children apply the gains that come with each request themselves, and bypass does not use
  // the ISP. Dual mode has a second ISP worker to update.
  if (!s->bypass && !s->proc) {
    deferred_awb(s, 0);
    if (s->dual) deferred_awb(s, 1);
  }
  const uint64_t end = now_us();
  fill_outputs(s, frame.metadata, frame.metadata_valid, data, bytes, times_us);
  if (s->trace_timing) {
    agent_log(
        "raw_isp_mjpeg: timing frame_set carrier=%lldus process_encode=%lldus total=%lldus "
        "tall=%d dual=%d proc=%d\n",
        static_cast<long long>(carrier_time - start), static_cast<long long>(end - carrier_time),
        static_cast<long long>(end - start), s->tall ? 1 : 0, s->dual ? 1 : 0, s->proc ? 1 : 0);
  }
  return 0;
}

// Runs one camera image through worker 0. The caller supplies the frame, which must be 1280 x 1024
// whatever the state's geometry. The gains are applied after the encode, for later images, and a
// failure to do so is ignored. `*jpeg` points into the state's buffer for that camera, so it holds
// only until the buffer is written again; `jpeg` and `bytes` may each be null.
int raw_isp_mjpeg_process_external(raw_isp_mjpeg_handle *h, const vyre_carrier_frame *frame,
                                   uint32_t camera, const uint8_t **jpeg, uint32_t *bytes) {
  raw_isp_mjpeg_state *s = h->state;
  if (!h->started || s == nullptr || frame == nullptr || camera > 3 ||
      frame->camera[camera] == nullptr || frame->width != 1280 || frame->height != 1024) {
    errno = EINVAL;
    return -1;
  }
  update_shared_awb_from_frame(s, frame);
  if (raw_isp_submit_and_wait(s, frame, camera, 0) != 0) return -1;
  if (encode_nv12(s, s->mpp[0].isp_output, camera, 0) != 0) {
    agent_log("raw_isp_mjpeg: MJPEG encode failed worker=%u cam=%u frame=%u\n", 0u, camera,
              s->isp[0].pending_sequence);
    return -1;
  }
  apply_shared_awb_to_aiq(s, 0, false);
  if (jpeg != nullptr) *jpeg = s->jpeg[camera];
  if (bytes != nullptr) *bytes = s->jpeg_length[camera];
  return 0;
}
