// The profile stream: start, receive thread, reads, record operations and
// stop; see profile_stream.h. The lane encoders are in profile_lane.cpp.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/agent_clock.h"
#include "base/agent_env.h"
#include "base/agent_log.h"
#include "base/mutex_lock.h"
#include "camera/profile_stream_internal.h"
#include "camera/raw12_pack.h"

namespace {

constexpr size_t kCopyBytes = VYRE_CARRIER_FRAME_BYTES;
// Shared by all lanes together, not granted to each in turn.
constexpr uint64_t kInitWaitMs = 20000;
constexpr uint64_t kReadWaitMs = 1000;
constexpr uint32_t kIspFps = 20;

// Returns null when the allocation fails. The memory comes from malloc and is released with free.
uint8_t *alloc_touched(size_t bytes) {
  auto *p = static_cast<uint8_t *>(std::malloc(bytes));
  if (p == nullptr) return nullptr;
  // Touch every page now, so that capture never takes a page fault.
  for (size_t i = 0; i < bytes; i += 4096) p[i] = 0;
  // The block need not start on a page boundary, so the steps can miss its last page. With 5000
  // bytes starting 4000 into a page, the steps touch two pages and the last byte lies in a third.
  if (bytes != 0) p[bytes - 1] = 0;
  return p;
}

// One condition serves the lanes, the reader and the starter, so every waiter is woken and has to
// test its own condition again.
void broadcast(orvex_profile_stream *s) { pthread_cond_broadcast(&s->cond); }

// A packed 12-bit lane gets room for 16-bit samples, since the zstd path widens the frame in
// place: 5120x3072 needs 31457280 bytes instead of 23592960.
size_t lane_frame_bytes(const camera_stream_plan_camera &c) {
  if (c.stored_bits == 12) return size_t{c.width} * c.height * 2;
  return c.frame_bytes;
}

// Looks at all four plan entries, whatever the camera mask says.
bool plan_all_raw12(const camera_stream_plan &p) {
  for (const auto &c : p.camera)
    if (c.kind != 2) return false;
  return true;
}

// Each of the four entries must be a packed frame of this one geometry; 0x1680000 is 5120 * 3072 *
// 3 / 2 bytes.
bool plan_thumbnail_ready(const camera_stream_plan &p) {
  for (const auto &c : p.camera)
    if (c.kind != 2 || c.source_bits != 12 || c.stored_bits != 12 || c.width != 5120 ||
        c.height != 3072 || c.frame_bytes != 0x1680000 || c.timing != 2)
      return false;
  return true;
}

// All four lanes get -2004 (those without a fault), lose their pending and
// ready work, and the waiters learn it. Stream mutex held.
void fail_all_lanes_locked(orvex_profile_stream *s) {
  // The fault call keeps a code that is already set, so a lane that failed earlier still reports
  // its own reason.
  for (auto &l : s->lane)
    if (l.present) profile_lane_fault_locked(&l, ORVEX_PROFILE_FAULT_BAD_FRAME);
  for (auto &l : s->lane) {
    l.pending = false;
    l.ready = false;
  }
  broadcast(s);
}

// A descriptor number can be reused after a close, so the two generations have to match as well.
bool same_token(const capture_token &a, const capture_token &b) {
  return a.fd == b.fd && a.session_generation == b.session_generation &&
         a.capture_generation == b.capture_generation;
}

// The record guard: stream mutex held.
int record_guard_locked(orvex_profile_stream *s, const capture_token *token, uint64_t now_us) {
  // The refusals up to the cancel check leave no trace. A failure found after them is latched in
  // the boundary and stops all lanes, so a stale caller cannot spoil a recording but a real fault
  // ends it.
  if (!s->record_bound) return -EOPNOTSUPP;
  if (token == nullptr || !same_token(*token, s->binding.token)) return -ESTALE;
  if (s->cancel.load() || s->quiesce.load()) return -ECANCELED;
  // The callback runs with the stream mutex held and therefore must not call back into the stream.
  int error = s->binding.guard(s->binding.context, token);
  if (error == 0) {
    for (const auto &l : s->lane)
      if (l.fault != 0) error = -EIO;
  }
  if (error == 0) error = orvex_record_boundary_check(&s->boundary, token, now_us);
  if (error == 0) return 0;
  // The caller gets the code that the boundary returns, which need not be the error found just
  // now.
  const int stored = orvex_record_boundary_fail(&s->boundary, error);
  fail_all_lanes_locked(s);
  return stored;
}

// An unset variable or exactly 0 leaves the trace off. A read error other than -ENOENT turns it
// on.
int read_env_flag_producer_crc() {
  char value[64];
  const int r = agent_getenv_copy("ORVEX_TRACE_PRODUCER_CRC", value, sizeof value);
  if (r == -ENOENT) return 0;
  if (r == 0 && std::strcmp(value, "0") == 0) return 0;
  return 1;  // anything else, the empty value included
}

// After a failed carrier read that came back at once (a device stuck on an
// error answers every poll at once), the receiver waits before it reads
// again, 1 ms at first and doubling up to 100 ms while the reads keep
// failing; a time-out that already waited its poll does not add to it. The
// wait ends early for a cancel or quiesce.
constexpr uint64_t kReadBackoffMaxUs = 100000;

void receive_backoff(orvex_profile_stream *s, uint64_t read_started_us, uint64_t *backoff_us) {
  // Successive failures wait 1, 2, 4, 8, 16, 32, 64 and then 100 ms; a good read sets the value
  // back to 0.
  const uint64_t doubled = *backoff_us * 2 < kReadBackoffMaxUs ? *backoff_us * 2 : kReadBackoffMaxUs;
  *backoff_us = *backoff_us == 0 ? 1000 : doubled;
  // Counted from the start of the read, so a read that already took longer than this adds no
  // sleep.
  const uint64_t until = read_started_us + *backoff_us;
  for (;;) {
    if (s->cancel.load() || s->quiesce.load()) return;
    const uint64_t now = monotonic_us();
    if (now >= until) return;
    // Sleeps in steps of 5 ms at most, so a cancel or quiesce is noticed soon.
    const uint64_t step = until - now < 5000 ? until - now : 5000;
    usleep(static_cast<useconds_t>(step));
  }
}

// The stream's own thread: carrier frames in, assembled frames to the lanes.
void *receive_main(void *arg) {
  auto *s = static_cast<orvex_profile_stream *>(arg);
  uint64_t backoff_us = 0;
  while (!s->cancel.load() && !s->quiesce.load()) {
    vyre_carrier_frame f{};
    const uint64_t read_started_us = monotonic_us();
    if (vyre_carrier_read_frame(&s->carrier, &f) != 0) {
      receive_backoff(s, read_started_us, &backoff_us);
      continue;
    }
    backoff_us = 0;
    // All checks and the assembly work on this copy. The carrier's own buffer stays held until the
    // release, so the two can be compared when a CRC fails.
    std::memcpy(s->carrier_copy, f.data, kCopyBytes);
    // The counter is compared after the feed to tell whether this very chunk failed its CRC.
    const uint64_t crc_failures = s->assembler.chunk_crc_failures;
    orvex_raw_chunk desc{};
    const uint8_t *frame = nullptr;
    const int fed =
        orvex_raw_assembler_feed(&s->assembler, s->carrier_copy, kCopyBytes, &desc, &frame);
    if (s->assembler.chunk_crc_failures != crc_failures) {
      orvex_raw_chunk h{};
      if (orvex_raw_chunk_decode_sized(s->carrier_copy + kCopyBytes - ORVEX_RAW_TRAILER_BYTES,
                                       ORVEX_RAW_TRAILER_BYTES, &h) == 0) {
        // The chunk failed its check, so its length is not relied on: one that would reach past
        // the payload area counts as 0 and the CRCs below stay inside the buffers.
        const size_t n = h.bytes <= kCopyBytes - ORVEX_RAW_TRAILER_BYTES ? h.bytes : 0;
        agent_log(
            "profile CARRIER_CRC camera=%u source=%u sequence=%u offset=%u bytes=%u "
            "expected=%08x copy=%08x held=%08x held_same=%d v4l2_sequence=%u buffer=%u "
            "flags=%08x\n",
            h.camera, h.source, h.sequence, h.offset, h.bytes, h.chunk_crc,
            orvex_raw_crc32(s->carrier_copy, n), orvex_raw_crc32(f.data, n),
            std::memcmp(s->carrier_copy, f.data, kCopyBytes) == 0 ? 1 : 0, f.sequence,
            f.buffer_index, f.buffer_flags);
        // A payload CRC failure stops the camera's lane even without strict delivery.
        if (h.camera < 4 && s->lane[h.camera].present) {
          agent_lock lock(&s->mutex);
          profile_lane_fault_locked(&s->lane[h.camera], ORVEX_PROFILE_FAULT_BAD_FRAME);
        }
        // Saved once per stream, from the first failure, and before the carrier buffer is given
        // back.
        if (!s->evidence_saved) {
          s->evidence_saved = true;
          profile_evidence_save("carrier-copy.bin", s->carrier_copy, kCopyBytes);
          profile_evidence_save("carrier-held.bin", f.data, kCopyBytes);
        }
      }
    }
    if (fed < 0) {
      // Strict delivery cannot pass over a lost chunk. If the trailer still names a camera, that
      // lane fails; if it cannot be decoded, the loss might belong to any of them and all present
      // lanes fail.
      if (s->strict_delivery) {
        orvex_raw_chunk h{};
        agent_lock lock(&s->mutex);
        if (orvex_raw_chunk_decode_sized(s->carrier_copy + kCopyBytes - ORVEX_RAW_TRAILER_BYTES,
                                         ORVEX_RAW_TRAILER_BYTES, &h) == 0) {
          if (h.camera < 4 && s->lane[h.camera].present)
            profile_lane_fault_locked(&s->lane[h.camera], ORVEX_PROFILE_FAULT_BAD_FRAME);
        } else {
          for (auto &l : s->lane)
            if (l.present) profile_lane_fault_locked(&l, ORVEX_PROFILE_FAULT_BAD_FRAME);
        }
      }
      vyre_carrier_release_frame(&s->carrier);
      continue;
    }
    // Given back as early as possible, as the carrier has few buffers. A failing release ends the
    // loop, and the code after it still tells the waiters that no more frames will come.
    if (vyre_carrier_release_frame(&s->carrier) != 0) break;
    if (fed != 1 || desc.camera > 3) continue;
    profile_lane &lane = s->lane[desc.camera];
    const camera_stream_plan_camera &pc = s->plan.camera[desc.camera];
    // A frame that differs from the plan is dropped without a count. The exact byte count also
    // keeps it within the lane's buffers, which were sized from the plan.
    if (!lane.present || desc.kind != pc.kind || desc.width != pc.width ||
        desc.height != pc.height || desc.source_bits != pc.source_bits ||
        desc.stored_bits != pc.stored_bits || desc.bytes != pc.frame_bytes)
      continue;

    uint64_t now = profile_now_us();
    if (s->plan.native_two_fps) {
      orvexk7_feedback_sample sample{};
      // Taken before the rate limit and the queue checks, so that control also gets samples of
      // frames that are dropped later. The computation runs outside the lock.
      const int r = orvexk7_feedback_from_verified_raw(&desc, frame, desc.bytes, now, &sample);
      agent_lock lock(&s->mutex);
      if (r == 0 && lane.fault == 0) {
        lane.feedback = sample;
        lane.feedback_valid = true;
      } else {
        // A failed sample also withdraws the previous one, so control sees none rather than an old
        // one.
        lane.feedback_valid = false;
      }
    }

    const uint32_t limit = s->plan.rate_limit_fps;
    // The limit applies if it lies below the camera's own rate. A bound recording is exempt and
    // admits frames through its boundary.
    if (!s->record_bound && limit != 0 && uint64_t{limit} * 1000 < pc.rate_mfps) {
      // Numbers the time slots of the limit, and one frame passes in each. Splitting off whole
      // seconds keeps the product small. With a limit of 2, 3.7 s gives 3 * 2 + 1 = 7, 3.9 s gives
      // 7 again and is dropped, and 4.0 s gives 8.
      const uint64_t tick = (now / 1000000) * limit + (now % 1000000) * limit / 1000000;
      agent_lock lock(&s->mutex);
      if (lane.tick_valid && tick <= lane.last_tick) {
        // Not counted as received, so the comparison of received and encoded frames after quiesce
        // still holds.
        ++lane.rate_limited;
        continue;
      }
      lane.last_tick = tick;
      lane.tick_valid = true;
    }

    agent_lock lock(&s->mutex);
    if (lane.fault != 0) continue;
    int admitted = 0;
    if (s->record_bound) {
      // One reading for the guard and the frame: the boundary refuses a
      // clock that runs backwards between its calls.
      now = profile_now_us();
      int r = record_guard_locked(s, &s->binding.token, now);
      // A frame read while the stream quiesces or stops is not admitted: the
      // lanes drain what they hold. It is no fault of the frame or the
      // recording.
      if (r == -ECANCELED && (s->cancel.load() || s->quiesce.load())) continue;
      if (r == 0) r = orvex_record_boundary_frame(&s->boundary, &s->binding.token, &desc, now);
      if (r < 0) {
        agent_log("profile record admission refused camera=%u source=%u rc=%d\n", desc.camera, desc.source, r);
        orvex_record_boundary_fail(&s->boundary, r);
        fail_all_lanes_locked(s);
        continue;
      }
      // The value 1 marks a frame whose raw data has to go into the item; see the choice of
      // attach_raw below.
      admitted = r;
    }
    // The encoder has not yet taken the previous frame. Strict delivery may not replace it, so the
    // lane ends with an overrun.
    if (s->strict_delivery && lane.pending) {
      agent_log(
          "profile QUEUE camera=%u stage=input incoming=%u pending=%u received=%llu "
          "encoded=%llu\n",
          lane.camera, desc.source, lane.pending_desc.source,
          static_cast<unsigned long long>(lane.received),
          static_cast<unsigned long long>(lane.encoded));
      profile_lane_fault_locked(&lane, ORVEX_PROFILE_FAULT_OVERRUN);
      continue;
    }
    // Hand-over by swapping the assembler slot's buffer with the lane's
    // pending input: both are the lane's frame size.
    orvex_raw_assembler_slot &slot = s->assembler.slot[desc.camera];
    uint8_t *filled = slot.buffer;
    slot.buffer = lane.pending_input;
    slot.capacity = lane.frame_capacity;
    lane.pending_input = filled;
    lane.pending_desc = desc;
    // Without thumbnails the item is the raw data itself. With them, raw is added for source
    // numbers up to 3, while raw delivery is on, or for an admitted recording frame.
    if (!s->thumbnail_delivery)
      lane.attach_raw = true;
    else
      lane.attach_raw = desc.source <= 3 || s->deliver_raw || (s->record_bound && admitted == 1);
    // Without strict delivery the newest frame wins; the swap above has put the unread one's
    // buffer back into the assembler.
    if (lane.pending) ++lane.input_replaced;
    lane.pending = true;
    ++lane.received;
    broadcast(s);
  }
  // After quiesce the carrier is stopped here, while the lanes are still draining. After a cancel
  // the stop call does it once this thread has been joined.
  if (s->quiesce.load()) vyre_carrier_stop(&s->carrier);
  agent_lock lock(&s->mutex);
  // Set as the last step and under the mutex: lanes and reader take it as the promise that no
  // further frame will be handed over.
  s->receive_done = true;
  broadcast(s);
  return nullptr;
}

// Reads the counters without the mutex, which is allowed because it is called after the threads
// have been joined.
void log_stats(orvex_profile_stream *s) {
  for (unsigned c = 0; c < 4; ++c) {
    const profile_lane &l = s->lane[c];
    if (!l.present) continue;
    agent_log(
        "profile-stream camera=%u received=%llu encoded=%llu input_replaced=%llu "
        "output_replaced=%llu errors=%llu discarded=%llu rate_limited=%llu\n",
        c, static_cast<unsigned long long>(l.received),
        static_cast<unsigned long long>(l.encoded),
        static_cast<unsigned long long>(l.input_replaced),
        static_cast<unsigned long long>(l.output_replaced),
        static_cast<unsigned long long>(l.errors),
        static_cast<unsigned long long>(s->assembler.dropped[c]),
        static_cast<unsigned long long>(l.rate_limited));
    agent_log("profile-encode camera=%u mean_us=%llu max_us=%llu\n", c,
              static_cast<unsigned long long>(l.encoded != 0 ? l.encode_total_us / l.encoded : 0),
              static_cast<unsigned long long>(l.encode_max_us));
    agent_log("profile-output-wait camera=%u count=%llu total_us=%llu max_us=%llu\n", c,
              static_cast<unsigned long long>(l.output_waits),
              static_cast<unsigned long long>(l.output_wait_total_us),
              static_cast<unsigned long long>(l.output_wait_max_us));
  }
  agent_log("profile-stream invalid_header=%llu invalid_payload=%llu\n",
            static_cast<unsigned long long>(s->assembler.decode_failures),
            static_cast<unsigned long long>(s->assembler.chunk_crc_failures));
}

// Also runs after the joins, so the boundary no longer changes while its lines are written.
void log_record_boundary(orvex_profile_stream *s) {
  const orvex_record_boundary &b = s->boundary;
  const capture_token &t = s->binding.token;
  agent_log(
      "record-boundary-v1 fd=%d session=%llu capture=%llu phase=%u error=%d tag=%u "
      "generation=%u period_cycles=%u first_trigger=%u end_trigger=%u first_time_us=%llu "
      "begun_mask=%u ended_mask=%u\n",
      t.fd, static_cast<unsigned long long>(t.session_generation),
      static_cast<unsigned long long>(t.capture_generation), static_cast<unsigned>(b.phase),
      b.error, b.arm_tag, b.arm_generation, b.target_period_cycles, b.first_tag, b.end_tag,
      static_cast<unsigned long long>(b.first_time_us), b.begun_mask, b.ended_mask);
  for (unsigned c = 0; c < 4; ++c) {
    const orvex_record_boundary_camera &k = b.camera[c];
    agent_log(
        "record-boundary-lane-v1 fd=%d session=%llu capture=%llu camera=%u first_source=%u "
        "last_source=%u admitted=%llu last_time_us=%llu\n",
        t.fd, static_cast<unsigned long long>(t.session_generation),
        static_cast<unsigned long long>(t.capture_generation), c, k.first_source,
        k.last_admitted_source, static_cast<unsigned long long>(k.admitted),
        static_cast<unsigned long long>(k.last_admitted_trigger));
  }
}

// Also copes with a stream that was set up halfway: unset buffers are null, and the flags tell
// which mutexes and condition exist. The swaps move buffers between lanes, assembler and spare,
// but each has one holder at a time and is released once.
void free_stream(orvex_profile_stream *s) {
  for (auto &l : s->lane) {
    std::free(l.pending_input);
    std::free(l.work_input);
    std::free(l.pack);
    std::free(l.encode_output);
    std::free(l.ready_output);
  }
  orvex_raw_assembler_destroy(&s->assembler);
  std::free(s->carrier_copy);
  std::free(s->spare_output);
  if (s->cond_initialised) pthread_cond_destroy(&s->cond);
  if (s->mutex_initialised) pthread_mutex_destroy(&s->mutex);
  if (s->isp_mutex_initialised) pthread_mutex_destroy(&s->isp_mutex);
  delete s;
}

struct start_options {
  bool use_gpu;
  bool strict_delivery;
  bool thumbnail_delivery;
  bool deliver_raw;
  // A binding that is not null makes the stream a record-bound one.
  const record_delivery_binding *binding;
};

// Shared by all start calls. Arguments are checked before anything is allocated; then the buffers,
// the ISP path, the lane threads, the carrier and the receive thread follow in that order. The
// slot is filled early so that a later failure can be undone by the ordinary stop.
int start_common(orvex_profile_stream **slot, const char *device, const camera_stream_plan *plan,
                 const start_options &o) {
  if (slot == nullptr || device == nullptr || plan == nullptr ||
      (o.deliver_raw && !o.thumbnail_delivery))
    return -EINVAL;
  if (*slot != nullptr) return -EBUSY;
  if (o.binding != nullptr) {
    const record_delivery_binding &b = *o.binding;
    if (b.guard == nullptr || b.token.fd < 0 || b.token.session_generation == 0 ||
        b.token.capture_generation == 0 || !o.thumbnail_delivery || !o.strict_delivery ||
        o.deliver_raw || plan->rate_limit_fps == 1)
      return -EINVAL;
    // Asked before any resource is taken, so a recording that is already outdated costs nothing.
    if (b.guard(b.context, &b.token) != 0) return -ECANCELED;
  }
  // Thumbnail delivery needs the GPU, strict delivery and a matching plan of four cameras, because
  // its lanes treat anything else as a fault.
  if ((o.thumbnail_delivery || o.binding != nullptr) &&
      (!o.use_gpu || !o.strict_delivery || !plan_thumbnail_ready(*plan)))
    return -EINVAL;

  auto *s = new (std::nothrow) orvex_profile_stream();
  if (s == nullptr) return -ENOMEM;
  s->producer_crc = read_env_flag_producer_crc() != 0;
  vyre_carrier_init(&s->carrier);
  orvex_raw_assembler_init(&s->assembler);
  // The plan is copied, so the caller's need not outlive the call.
  s->plan = *plan;
  s->use_gpu = o.use_gpu;
  s->strict_delivery = o.strict_delivery;
  s->thumbnail_delivery = o.thumbnail_delivery;
  s->deliver_raw = o.deliver_raw;
  if (o.binding != nullptr) {
    s->record_bound = true;
    s->binding = *o.binding;
    orvex_record_boundary_init(&s->boundary, &s->binding.token);
  }
  for (unsigned c = 0; c < 4; ++c) {
    s->lane[c].stream = s;
    s->lane[c].camera = c;
    // A camera needs both its mask bit and a kind; the lanes of the others get no thread and no
    // buffers.
    s->lane[c].present = (plan->camera_mask >> c & 1) != 0 && plan->camera[c].kind != 0;
  }
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // The deadlines are built from the monotonic clock, so the condition has to use it too. A change
  // of the wall clock then does not shorten or stretch a wait.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const bool cond_ok = pthread_cond_init(&s->cond, &attr) == 0;
  pthread_condattr_destroy(&attr);
  s->cond_initialised = cond_ok;
  s->mutex_initialised = pthread_mutex_init(&s->mutex, nullptr) == 0;
  s->isp_mutex_initialised = pthread_mutex_init(&s->isp_mutex, nullptr) == 0;
  // The slot is still empty at this point, and a stop would need the mutex, so the stream is freed
  // directly.
  if (!cond_ok || !s->mutex_initialised || !s->isp_mutex_initialised) {
    free_stream(s);
    return -ENOMEM;
  }
  *slot = s;

  // Stop joins whatever threads have been started, frees the stream and empties the slot. Each of
  // these failures reaches the caller as -EIO.
  auto fail = [&]() {
    orvex_profile_stream_stop(slot);
    return -EIO;
  };
  s->carrier_copy = alloc_touched(kCopyBytes);
  s->spare_output = alloc_touched(ORVEX_PROFILE_ITEM_BUFFER_BYTES);
  if (s->carrier_copy == nullptr || s->spare_output == nullptr) return fail();
  bool any_raw8 = false;
  for (auto &l : s->lane) {
    if (!l.present) continue;
    const camera_stream_plan_camera &pc = plan->camera[l.camera];
    if (pc.kind == 1) any_raw8 = true;
    l.frame_capacity = lane_frame_bytes(pc);
    l.pending_input = alloc_touched(l.frame_capacity);
    l.work_input = alloc_touched(l.frame_capacity);
    l.pack = alloc_touched(l.frame_capacity);
    l.encode_output = alloc_touched(ORVEX_PROFILE_ITEM_BUFFER_BYTES);
    l.ready_output = alloc_touched(ORVEX_PROFILE_ITEM_BUFFER_BYTES);
    if (l.pending_input == nullptr || l.work_input == nullptr || l.pack == nullptr ||
        l.encode_output == nullptr || l.ready_output == nullptr)
      return fail();
    if (orvex_raw_assembler_reserve(&s->assembler, l.camera, l.frame_capacity) != 0) return fail();
    // The reserved slot buffer is touched too.
    uint8_t *b = s->assembler.slot[l.camera].buffer;
    for (size_t i = 0; i < l.frame_capacity; i += 4096) b[i] = 0;
  }
  if (any_raw8 && profile_isp_start(&s->isp, kIspFps) != 0) return fail();

  // Everything that takes long or touches fresh memory (the encoders'
  // set-up, their driver buffers) is done before the carrier is started:
  // once it streams, its few buffers last a fraction of a second at four
  // RAW12 cameras' rate, and only the receive thread returns them.
  for (auto &l : s->lane) {
    if (!l.present) continue;
    if (pthread_create(&l.thread, nullptr, profile_lane_main, &l) != 0) return fail();
    l.thread_started = true;
  }
  {
    agent_unique_lock lock(&s->mutex);
    const timespec deadline = profile_deadline_ms(kInitWaitMs);
    bool timed_out = false;
    for (;;) {
      bool all = true;
      for (const auto &l : s->lane)
        if (l.thread_started && !l.initialized) all = false;
      // A lane that cannot set up zstd raises cancel instead of reporting itself initialized.
      if (all || s->cancel.load()) break;
      if (lock.wait_until(&s->cond, &deadline) == ETIMEDOUT) {
        timed_out = true;
        break;
      }
    }
    if (s->cancel.load() || timed_out) {
      // Stop takes this mutex and the lanes need it in order to end, so it must not be held during
      // the clean-up.
      lock.unlock();
      agent_log("profile encoder initialization failed or timed out\n");
      return fail();
    }
  }
  if (vyre_carrier_start(&s->carrier, device) != 0) return fail();
  // Set before the receive thread exists, so that its first read already sees it.
  s->carrier.whole_frame = true;
  if (pthread_create(&s->receive_thread, nullptr, receive_main, s) != 0) return fail();
  s->receive_started = true;
  return 0;
}

}  // namespace

uint64_t profile_now_us() { return agent_clock_system_us(CLOCK_MONOTONIC); }

// Gives an absolute time for the condition waits. Both parts of the nanosecond sum are below one
// second, so one carry is enough: 1500 ms after 10.7 s is 12.2 s.
struct timespec profile_deadline_ms(uint64_t ms) {
  struct timespec t = agent_clock_system_monotonic_timespec();
  t.tv_sec += static_cast<time_t>(ms / 1000);
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// Stream mutex held. The first code wins and is counted as one error; later calls change neither.
// Waiting work is thrown away each time, and all waiters are woken so that a read can report the
// fault.
void profile_lane_fault_locked(profile_lane *lane, int code) {
  if (lane->fault == 0) {
    lane->fault = code;
    ++lane->errors;
  }
  lane->pending = false;
  lane->ready = false;
  pthread_cond_broadcast(&lane->stream->cond);
}

void profile_evidence_save(const char *name, const void *data, size_t bytes) {
  char dir[1024];
  // Evidence is written only if the variable names a directory.
  if (agent_getenv_copy("ORVEX_PROFILE_BAD_CARRIER_DIR", dir, sizeof dir) != 0) return;
  if (dir[0] != '/') return;
  char path[1100];
  const int n = std::snprintf(path, sizeof path, "%s/%s", dir, name);
  // A path that is too long is dropped rather than opened under a shortened name.
  if (n < 0 || n > 1023) return;
  // An existing file or a link at that place makes the open fail, so earlier evidence stays as it
  // is. Only the owner can read the new file.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    agent_log("profile bad-carrier evidence open failed errno=%d\n", errno);
    return;
  }
  const auto *p = static_cast<const uint8_t *>(data);
  size_t done = 0;
  while (done < bytes) {
    const ssize_t w = ::write(fd, p + done, bytes - done);
    // An interrupted write is repeated and a partial one goes on from where it stopped. On another
    // error the logged byte count shows how much was saved.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  agent_log("profile bad-carrier evidence %s bytes=%zu\n", path, done);
}

int orvex_profile_stream_start(orvex_profile_stream **slot, const char *device,
                               const camera_stream_plan *plan, bool use_gpu) {
  return start_common(slot, device, plan, {use_gpu, false, false, false, nullptr});
}

int orvex_profile_stream_start_mode(orvex_profile_stream **slot, const char *device,
                                    const camera_stream_plan *plan, bool use_gpu,
                                    bool strict_delivery) {
  return start_common(slot, device, plan, {use_gpu, strict_delivery, false, false, nullptr});
}

int orvex_profile_stream_start_delivery(orvex_profile_stream **slot, const char *device,
                                        const camera_stream_plan *plan, bool use_gpu,
                                        bool strict_delivery, bool thumbnail_delivery,
                                        bool deliver_raw) {
  return start_common(slot, device, plan,
                      {use_gpu, strict_delivery, thumbnail_delivery, deliver_raw, nullptr});
}

int orvex_profile_stream_start_record_bound(orvex_profile_stream **slot, const char *device,
                                            const camera_stream_plan *plan,
                                            const record_delivery_binding *binding) {
  // The common start takes a null binding as an unbound stream, so it has to be refused here.
  if (binding == nullptr) return -EINVAL;
  return start_common(slot, device, plan, {true, true, true, false, binding});
}

// Only asks the threads to end; they are joined and the memory is released by stop. The flag comes
// first, then the ISP path is told, and the broadcast under the mutex reaches any waiter that
// checked the flag just before.
void orvex_profile_stream_cancel(orvex_profile_stream *s) {
  if (s == nullptr) return;
  s->cancel.store(true);
  if (s->isp != nullptr) profile_isp_cancel(s->isp);
  agent_lock lock(&s->mutex);
  broadcast(s);
}

void orvex_profile_stream_stop(orvex_profile_stream **slot) {
  if (slot == nullptr || *slot == nullptr) return;
  orvex_profile_stream *s = *slot;
  orvex_profile_stream_cancel(s);
  // The receive thread is joined before the lanes, and the carrier, the ISP path and the buffers
  // go after all of them, since the threads use these until they end. No other call may still be
  // using the stream, and buffers returned by read are gone afterwards.
  if (s->receive_started) pthread_join(s->receive_thread, nullptr);
  s->receive_started = false;
  for (auto &l : s->lane) {
    if (l.thread_started) pthread_join(l.thread, nullptr);
    l.thread_started = false;
  }
  if (s->record_bound) log_record_boundary(s);
  vyre_carrier_stop(&s->carrier);
  profile_isp_stop(&s->isp);
  log_stats(s);
  free_stream(s);
  *slot = nullptr;
}

// Ends the intake but lets the lanes finish what they hold, unlike a cancel. It returns at once;
// the caller goes on reading until -ENODATA. It is limited to strict streams with four RAW12
// cameras, as the final check demands that every frame was encoded.
int orvex_profile_stream_quiesce(orvex_profile_stream *s) {
  if (s == nullptr || !s->strict_delivery || !plan_all_raw12(s->plan) || s->cancel.load())
    return -EINVAL;
  for (const auto &l : s->lane)
    if (!l.present) return -EINVAL;
  s->quiesce.store(true);
  agent_lock lock(&s->mutex);
  broadcast(s);
  return 0;
}

int orvex_profile_stream_read(orvex_profile_stream *s, profile_stream_item *item, uint32_t *kind,
                              uint8_t **buffer, size_t *length) {
  if (s == nullptr || item == nullptr || kind == nullptr || buffer == nullptr ||
      length == nullptr)
    return -EINVAL;
  // Fixed once for the whole call, so wake-ups without an item do not extend it.
  const timespec deadline = profile_deadline_ms(kReadWaitMs);
  agent_unique_lock lock(&s->mutex);
  // Reports a fault with an otherwise empty result, so the camera number is the one field to read.
  auto report = [&](unsigned camera, int code) {
    std::memset(item, 0, sizeof *item);
    item->frame.camera = static_cast<uint8_t>(camera);
    *kind = 0;
    *buffer = nullptr;
    *length = 0;
    return code;
  };
  bool timed_out = false;  // one more look after the deadline, then -EAGAIN
  for (;;) {
    if (s->cancel.load()) return -ECANCELED;
    // Lets a bound recording that has gone stale surface here even when no frames arrive. It is
    // left out during quiesce, when the guard would refuse with -ECANCELED.
    if (s->record_bound && !s->quiesce.load()) {
      const int r = record_guard_locked(s, &s->binding.token, profile_now_us());
      (void)r;  // its failures are latched on the lanes and reported below
    }
    for (unsigned k = 0; k < 4; ++k) {
      // The search starts behind the lane that was served last, so that a busy camera cannot
      // starve the others. After camera 2 the order is 3, 0, 1, 2.
      const unsigned c = (s->next_lane + k) % 4;
      profile_lane &l = s->lane[c];
      if (!l.present) continue;
      // Each lane's fault is returned once here, and the other lanes can still be read afterwards.
      if (l.fault != 0 && !l.fault_reported) {
        l.fault_reported = true;
        s->next_lane = (c + 1) % 4;
        return report(c, l.fault);
      }
      if (l.ready) {
        // The caller gets the lane's buffer without a copy, and the lane gets the spare. The
        // returned one is now the spare, so its content holds until the next read that delivers an
        // item, when it goes back to a lane.
        uint8_t *mine = l.ready_output;
        l.ready_output = s->spare_output;
        s->spare_output = mine;
        item->frame = l.ready_desc;
        *kind = l.ready_kind;
        *buffer = mine;
        *length = l.ready_length;
        l.ready = false;
        s->next_lane = (c + 1) % 4;
        // Wakes an encoder that waits for its output slot under strict delivery.
        broadcast(s);
        return 0;
      }
    }
    if (s->quiesce.load() && s->receive_done) {
      bool busy = false;
      for (unsigned c = 0; c < 4; ++c) {
        const profile_lane &l = s->lane[c];
        if (!l.present) continue;
        const bool idle = !l.pending && !l.busy && !l.ready;
        // After quiesce the stream counts as complete if no lane has a fault or an error and each
        // idle lane has encoded all it received. For example, 100 received and 99 encoded ends in
        // a fault and not in -ENODATA.
        if (l.fault != 0 || l.errors != 0 || (idle && l.received != l.encoded))
          return report(c, ORVEX_PROFILE_FAULT_BAD_FRAME);
        if (!idle) busy = true;
      }
      if (!busy) return -ENODATA;
    }
    if (timed_out) return -EAGAIN;
    // The flag gives the lanes a last look after the time-out, so an item that arrived right at
    // the deadline is still delivered.
    if (lock.wait_until(&s->cond, &deadline) == ETIMEDOUT) timed_out = true;
  }
}

int orvex_profile_stream_set_recording(orvex_profile_stream *s, bool on) {
  if (s == nullptr || !s->thumbnail_delivery || s->cancel.load() || s->quiesce.load())
    return -EINVAL;
  if (s->record_bound) return -EOPNOTSUPP;
  agent_lock lock(&s->mutex);
  // Checked again under the mutex, as a cancel may have come since the first test.
  if (s->cancel.load()) return -ECANCELED;
  // Takes effect with the next frame handed over; a frame already pending keeps the choice made on
  // its arrival.
  s->deliver_raw = on;
  return 0;
}

int orvex_profile_stream_record_prepare(orvex_profile_stream *s, const capture_token *token,
                                        uint32_t current_mfps) {
  if (s == nullptr || token == nullptr) return -EINVAL;
  agent_lock lock(&s->mutex);
  // The guard and the step after it run under one lock, so no frame can be admitted between them.
  const int r = record_guard_locked(s, token, profile_now_us());
  if (r != 0) return r;
  return orvex_record_boundary_begin(&s->boundary, token, current_mfps, profile_now_us());
}

int orvex_profile_stream_record_arm(orvex_profile_stream *s, const capture_token *token,
                                    uint32_t arm_tag, uint32_t arm_generation,
                                    uint32_t first_tag, uint32_t target_mfps,
                                    uint32_t period_cycles) {
  if (s == nullptr || token == nullptr) return -EINVAL;
  agent_lock lock(&s->mutex);
  const int r = record_guard_locked(s, token, profile_now_us());
  if (r != 0) return r;
  const int a = orvex_record_boundary_arm(&s->boundary, token, arm_tag, arm_generation, first_tag,
                                          target_mfps, period_cycles, profile_now_us());
  // A refused arm may leave the boundary usable. If it has failed for good, the lanes have to stop
  // with it.
  if (s->boundary.phase == ORVEX_RECORD_FAILED) fail_all_lanes_locked(s);
  return a;
}

int orvex_profile_stream_record_close(orvex_profile_stream *s, const capture_token *token) {
  if (s == nullptr || token == nullptr) return -EINVAL;
  agent_lock lock(&s->mutex);
  // The guard refuses once quiesce has begun, so a recording has to be closed before that.
  const int r = record_guard_locked(s, token, profile_now_us());
  if (r != 0) return r;
  return orvex_record_boundary_close(&s->boundary, token, profile_now_us());
}

int orvex_profile_stream_record_status(orvex_profile_stream *s, const capture_token *token,
                                       orvex_record_boundary *out) {
  if (s == nullptr || token == nullptr || out == nullptr) return -EINVAL;
  agent_lock lock(&s->mutex);
  // Asking for the status is a check as well: a stale session found here fails the recording, and
  // the output is then left unwritten.
  const int r = record_guard_locked(s, token, profile_now_us());
  if (r != 0) return r;
  *out = s->boundary;
  return 0;
}

int orvex_profile_stream_record_fail(orvex_profile_stream *s, const capture_token *token,
                                     int error) {
  if (s == nullptr || token == nullptr) return -EINVAL;
  agent_lock lock(&s->mutex);
  // Does not go through the record guard, so a failure can still be noted while the stream is
  // being quiesced or cancelled.
  if (!s->record_bound) return -EOPNOTSUPP;
  if (!same_token(*token, s->binding.token)) return -ESTALE;
  const int stored = orvex_record_boundary_fail(&s->boundary, error);
  fail_all_lanes_locked(s);
  return stored;
}

int orvex_profile_stream_control_feedback(orvex_profile_stream *s, unsigned camera,
                                          orvexk7_feedback_sample *out) {
  if (s == nullptr || out == nullptr || camera > 3) return -EINVAL;
  if (!s->plan.native_two_fps) return -EOPNOTSUPP;
  agent_lock lock(&s->mutex);
  const profile_lane &l = s->lane[camera];
  if (s->cancel.load() || s->quiesce.load() || l.fault != 0) return -ECANCELED;
  // The sample is copied but not used up, so two calls between frames return the same one. -EAGAIN
  // means that there is none yet or that the latest frame gave none.
  if (!l.feedback_valid) return -EAGAIN;
  *out = l.feedback;
  return 0;
}

int orvex_profile_stream_lane_stats(orvex_profile_stream *s, unsigned camera,
                                    orvex_profile_lane_stats *out) {
  if (s == nullptr || out == nullptr || camera > 3) return -EINVAL;
  // All counters are copied under one lock and so belong to the same moment. A camera that is not
  // present yields a zeroed result and still returns 0.
  agent_lock lock(&s->mutex);
  const profile_lane &l = s->lane[camera];
  *out = {};
  out->present = l.present;
  out->fault = l.fault;
  out->received = l.received;
  out->encoded = l.encoded;
  out->input_replaced = l.input_replaced;
  out->output_replaced = l.output_replaced;
  out->errors = l.errors;
  out->rate_limited = l.rate_limited;
  out->encode_total_us = l.encode_total_us;
  out->encode_max_us = l.encode_max_us;
  out->output_waits = l.output_waits;
  return 0;
}
