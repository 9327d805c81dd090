// The profile stream's lane encoders: one thread per present camera turns
// the lane's pending frame into one item (OVG1 on the GPU, OVZ1 with zstd,
// OTN1 thumbnails, OVJ1 JPEGs of RAW8 cameras) and offers it in the lane's
// output slot. A latched fault ends the lane; there is no CPU fallback for
// a lane that asked for the GPU.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/agent_log.h"
#include "base/mutex_lock.h"
#include "camera/ovg1_item.h"
#include "camera/ovj1_item.h"
#include "camera/profile_stream_internal.h"
#include "camera/profile_thumbnail.h"
#include "camera/raw12_pack.h"
#include "orvex/common/le.hpp"
#include "orvex/records/ovg1_header.hpp"
#include "orvex/records/ovz1_header.hpp"

namespace {

namespace le = orvex::le;
using orvex::records::Ovz1Header;

constexpr size_t kItemBytes = ORVEX_PROFILE_ITEM_BUFFER_BYTES;

// The CRC-32 by a nibble table, independent of the accelerated routine: the
// producer trace cross-checks one against the other.
uint32_t soft_crc_update(uint32_t crc, const uint8_t *p, size_t n) {
  static constexpr uint32_t kTable[16] = {
      0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4,
      0x4DB26158, 0x5005713C, 0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C,
      0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C};
  // Each byte takes two table steps, low nibble first. The state goes in and out uninverted, so
  // calls can be chained over pieces of data; the callers seed it with all ones and complement the
  // final value.
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    crc = (crc >> 4) ^ kTable[crc & 15];
    crc = (crc >> 4) ^ kTable[crc & 15];
  }
  return crc;
}

uint32_t soft_crc(const void *data, size_t n) {
  return ~soft_crc_update(0xFFFFFFFFu, static_cast<const uint8_t *>(data), n);
}

// The software CRC of a packed12 frame as 16-bit little-endian samples.
uint32_t soft_crc_u16_of_packed(const uint8_t *p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  // Three bytes hold two samples; a trailing group of fewer than three bytes is left out.
  for (size_t i = 0; i + 3 <= n; i += 3) {
    // The first two bytes carry the upper eight bits of each sample and the third both low
    // nibbles. For example AB CD 12 gives the samples 0xAB2 and 0xCD1, which enter the CRC as the
    // bytes B2 0A D1 0C.
    const uint16_t p0 = static_cast<uint16_t>(p[i] << 4 | (p[i + 2] & 0xF));
    const uint16_t p1 = static_cast<uint16_t>(p[i + 1] << 4 | (p[i + 2] >> 4));
    const uint8_t b[4] = {static_cast<uint8_t>(p0), static_cast<uint8_t>(p0 >> 8),
                          static_cast<uint8_t>(p1), static_cast<uint8_t>(p1 >> 8)};
    crc = soft_crc_update(crc, b, 4);
  }
  return ~crc;
}

// Gives the CRC over 16-bit samples whichever way the frame is stored, so packed and wide forms of
// one image compare equal. The error flag is written on failure alone; the caller has to set it to
// 0 first.
uint32_t raw_crc_u16(const orvex_raw_chunk &d, const uint8_t *frame, int *error) {
  uint32_t crc = 0;
  if (d.stored_bits == 12) {
    if (orvex_raw12_u16_crc32(frame, d.bytes, &crc) != 0) *error = -1;
    return crc;
  }
  return orvex_raw_crc32(frame, d.bytes);
}

// The trigger value has to fit the timing: with timing 0 it must be 0, with timing 4 it must not
// be 0, and timing 3 takes either. Source number 0 is refused.
bool thumbnail_frame_ok(const orvex_raw_chunk &d) {
  if (d.kind != 2 || d.source_bits != 12 || d.stored_bits != 12 || d.width != 5120 ||
      d.height != 3072 || d.source == 0)
    return false;
  return (d.timing == 0 && d.trigger_value == 0) || d.timing == 3 ||
         (d.timing == 4 && d.trigger_value != 0);
}

// The outcome of one frame.
struct encode_result {
  int fault = 0;         // non-zero: latch it and end the lane
  bool item = false;     // false without fault: counted as an error, no item
  uint32_t kind = 0;
  size_t length = 0;
};

// Runs after the header is written, because it reads the header back from the item. A raw CRC that
// differs from the one taken before encoding means the input changed or was read differently
// meanwhile; a payload CRC that differs from the header means the same for the output. Any
// mismatch becomes a lane fault.
void producer_trace(profile_lane *l, const orvex_raw_chunk &d, const uint8_t *frame,
                    uint32_t raw_source, size_t header, size_t payload, encode_result *r) {
  orvex_profile_stream *s = l->stream;
  const uint8_t *item = l->encode_output;
  int e = 0;
  const uint32_t raw_now = raw_crc_u16(d, frame, &e);
  const uint32_t checked = orvex_raw_crc32(item + header, payload);
  // Loaded straight from the item's bytes, so that it checks the decoded header field as well.
  const uint32_t written = le::load32(item + 48);
  orvex::records::Ovg1Header h;
  orvex::records::decode(item, header, &h);
  agent_log(
      "profile PRODUCER_CRC camera=%u source=%u buffer=%p bytes=%zu raw_source=%08x "
      "raw_now=%08x encoded=%08x checked=%08x header=%08x\n",
      l->camera, d.source, static_cast<const void *>(item), header + payload, raw_source,
      raw_now, h.payload_crc, checked, written);
  if (e == 0 && checked == written && written == h.payload_crc && raw_source == raw_now) return;
  // The slow table CRCs are worked out after a mismatch only. They tell whether the data or the
  // accelerated routine is at odds.
  const uint32_t encoded_reference = soft_crc(item + header, payload);
  const uint32_t raw_reference = d.stored_bits == 12 ? soft_crc_u16_of_packed(frame, d.bytes)
                                                     : soft_crc(frame, d.bytes);
  agent_log(
      "profile PRODUCER_CRC_FAILED camera=%u source=%u encoded_reference=%08x "
      "raw_reference=%08x\n",
      l->camera, d.source, encoded_reference, raw_reference);
  char name[64];
  // The name is fixed per camera and the save refuses an existing file, so the evidence of a first
  // failure is not overwritten by a later one.
  std::snprintf(name, sizeof name, "producer-cam%u-encoded.bin", l->camera);
  profile_evidence_save(name, item, header + payload);
  std::snprintf(name, sizeof name, "producer-cam%u-raw.bin", l->camera);
  profile_evidence_save(name, frame, d.bytes);
  (void)s;
  r->fault = ORVEX_PROFILE_FAULT_BAD_FRAME;
}

// GPU path: an OVG1 item in the output buffer, or in thumbnail delivery an
// OTN1 carrying it.
void encode_gpu(profile_lane *l, const orvex_raw_chunk &d, uint32_t raw_source,
                encode_result *r) {
  orvex_profile_stream *s = l->stream;
  const uint8_t *frame = l->work_input;
  // Items inside a thumbnail delivery keep the version 1 header even when the frame's own header
  // is version 4.
  const bool v2 = d.header_version == 4 && !s->thumbnail_delivery;
  const size_t header = v2 ? 80 : 64;
  size_t payload = 0;
  // The payload is encoded directly behind the room left for the header, so nothing has to be
  // moved once its length is known.
  const int enc = d.stored_bits == 12
                      ? orvex_gpu_raw12_encode_packed(l->gpu, frame, d.bytes,
                                                      l->encode_output + header,
                                                      kItemBytes - header, &payload)
                      : orvex_gpu_raw12_encode(l->gpu, frame, d.bytes, l->encode_output + header,
                                               kItemBytes - header, &payload);
  if (enc != 0) {
    r->fault = ORVEX_PROFILE_FAULT_GPU_FAILED;
    return;
  }
  int e = 0;
  // Taken over 16-bit samples for packed input too, so the header value does not depend on how the
  // frame was stored.
  const uint32_t raw_crc = raw_crc_u16(d, frame, &e);
  if (e != 0 || orvex_ovg1_write_header(&d, v2 ? 2 : 1, raw_crc, l->encode_output, payload) != 0) {
    r->fault = ORVEX_PROFILE_FAULT_BAD_FRAME;
    return;
  }
  if (s->producer_crc) {
    producer_trace(l, d, frame, raw_source, header, payload, r);
    if (r->fault != 0) return;
  }
  r->item = true;
  r->kind = ORVEX_PROFILE_ITEM_OVG1;
  r->length = header + payload;
  if (!s->thumbnail_delivery) return;
  size_t n = 0;
  // The builder reads the OVG1 item from the encode buffer while it writes, so the result has to
  // go to a different buffer.
  if (orvex_profile_thumbnail_build(&d, frame, d.bytes, l->encode_output, r->length, l->pack,
                                    kItemBytes, &n) != 0) {
    r->item = false;
    r->fault = ORVEX_PROFILE_FAULT_BAD_FRAME;
    return;
  }
  // The caller publishes whatever is in the encode buffer, so the finished OTN1 has to end up
  // there.
  std::swap(l->pack, l->encode_output);
  r->kind = ORVEX_PROFILE_ITEM_OTN1;
  r->length = n;
}

// zstd path: an OVZ1 item of the packed form of a 16-bit frame.
void encode_zstd(profile_lane *l, const orvex_raw_chunk &d, encode_result *r) {
  orvex_profile_stream *s = l->stream;
  // A stream that asked for the GPU must not drop to zstd unnoticed; it gets a fault instead.
  if (s->use_gpu) {
    r->fault = ORVEX_PROFILE_FAULT_GPU_UNAVAILABLE;
    return;
  }
  if (l->zstd == nullptr) return;
  // Two 16-bit samples, four bytes, pack into three: 31457280 bytes of a 5120x3072 frame become
  // 23592960.
  const size_t packed = size_t{d.bytes} / 4 * 3;
  if (orvex_raw12_pack(l->work_input, d.bytes, l->pack, kItemBytes) != 0) return;
  Ovz1Header h;
  const bool v2 = d.header_version == 4 && !s->thumbnail_delivery;
  h.version = v2 ? 2 : 1;
  h.header_bytes = static_cast<uint8_t>(v2 ? Ovz1Header::kSizeV2 : Ovz1Header::kSizeV1);
  h.bayer = d.bayer;
  h.raw_bytes = static_cast<uint32_t>(packed);
  // This CRC covers the packed bytes that are compressed, unlike the OVG1 header, whose raw CRC
  // covers 16-bit samples.
  h.raw_crc = orvex_raw_crc32(l->pack, packed);
  h.source = d.source;
  h.exposure_us = d.exposure_us;
  h.analog_gain_x1024 = d.analog_gain_x1024;
  h.camera = d.camera;
  h.timing = d.timing;
  h.trigger_value = d.trigger_value;
  if (v2) h.trigger_tag = d.trigger_tag;
  const size_t header = h.size();
  const size_t z = ZSTD_compress2(l->zstd, l->encode_output + header, kItemBytes - header,
                                  l->pack, packed);
  // A failed compression sets no fault: the frame is counted as an error and the lane carries on.
  if (ZSTD_isError(z)) return;
  orvex::records::encode(h, l->encode_output);
  r->item = true;
  r->kind = ORVEX_PROFILE_ITEM_OVZ1;
  r->length = header + z;
}

// RAW8: through the ISP path into an OVJ1 item.
void encode_raw8(profile_lane *l, const orvex_raw_chunk &d, encode_result *r) {
  orvex_profile_stream *s = l->stream;
  const uint8_t *jpeg = nullptr;
  uint32_t bytes = 0;
  {
    // The RAW8 lanes share one ISP path. The lock is held until the JPEG is copied out, because
    // the returned pointer belongs to that path and another lane may run it as soon as the lock is
    // free.
    agent_lock isp(&s->isp_mutex);
    if (s->isp == nullptr || profile_isp_process(s->isp, &d, l->work_input, &jpeg, &bytes) != 0)
      return;
    if (jpeg == nullptr || bytes > kItemBytes) return;
    std::memcpy(l->encode_output, jpeg, bytes);
  }
  size_t n = 0;
  if (orvex_ovj1_item_build(&d, l->encode_output, bytes, kItemBytes, &n) != 0) return;
  r->item = true;
  r->kind = ORVEX_PROFILE_ITEM_OVJ1;
  r->length = n;
}

// Takes the description by value: unpacking rewrites it here, while the lane loop still publishes
// the description as it was received. Returning with neither a fault nor an item makes the loop
// count an error.
void encode_frame(profile_lane *l, orvex_raw_chunk d, bool attach_raw, encode_result *r) {
  orvex_profile_stream *s = l->stream;
  uint8_t *frame = l->work_input;
  if (s->thumbnail_delivery) {
    // Thumbnail delivery has no fallback, so an unsuitable mode or frame ends the lane rather than
    // being skipped.
    if (!s->strict_delivery || !s->use_gpu || l->gpu == nullptr || !thumbnail_frame_ok(d)) {
      r->fault = ORVEX_PROFILE_FAULT_BAD_FRAME;
      return;
    }
    if (!attach_raw) {
      size_t n = 0;
      if (orvex_profile_thumbnail_build(&d, frame, d.bytes, nullptr, 0, l->encode_output,
                                        kItemBytes, &n) != 0) {
        r->fault = ORVEX_PROFILE_FAULT_BAD_FRAME;
        return;
      }
      r->item = true;
      r->kind = ORVEX_PROFILE_ITEM_OTN1;
      r->length = n;
      return;
    }
  }
  uint32_t raw_source = 0;
  if (d.kind == 2 && d.source_bits == 12 && d.stored_bits == 12) {
    // The size is computed in 64 bits and must match exactly, for example 5120 * 3072 * 3 / 2 =
    // 23592960. The CRC is checked on the lane's own buffer, after the hand-over and before any
    // encoder reads it.
    if (uint64_t{d.width} * d.height * 3 / 2 != d.bytes || orvex_raw_crc32(frame, d.bytes) != d.chunk_crc) {
      r->fault = ORVEX_PROFILE_FAULT_BAD_FRAME;
      return;
    }
    if (l->gpu != nullptr) {
      if (s->producer_crc && orvex_raw12_u16_crc32(frame, d.bytes, &raw_source) != 0) {
        r->fault = ORVEX_PROFILE_FAULT_BAD_FRAME;
        return;
      }
    } else {
      // The reverse of packing, 23592960 bytes growing to 31457280. It fits in place because the
      // lane's frame buffers are sized for two bytes per sample.
      const size_t wide = size_t{d.bytes} / 3 * 4;
      if (orvex_raw12_unpack_inplace(frame, d.bytes, l->frame_capacity) != 0) {
        r->fault = ORVEX_PROFILE_FAULT_BAD_FRAME;
        return;
      }
      // From here the frame is a 16-bit one, and the description, its CRC included, has to say so
      // for the zstd encoder.
      d.stored_bits = 16;
      d.bytes = static_cast<uint32_t>(wide);
      d.total = d.bytes;
      d.chunk_crc = orvex_raw_crc32(frame, wide);
    }
  } else if (d.kind == 2 && d.source_bits == 12 && d.stored_bits == 16 && l->gpu != nullptr &&
             s->producer_crc) {
    raw_source = orvex_raw_crc32(frame, d.bytes);
  }
  // A frame of another kind falls through without an item.
  if (d.kind == 1) {
    encode_raw8(l, d, r);
  } else if (d.kind == 2 && d.source_bits == 12) {
    if (l->gpu != nullptr)
      encode_gpu(l, d, raw_source, r);
    else
      encode_zstd(l, d, r);
  }
}

// Ends the lane's thread: a fault is latched (when none is yet) and logged;
// a fault or a cancel clears the lane's flags, while a lane that ran dry
// after quiesce keeps its last item for the reader.
void lane_end(profile_lane *l, int fault, bool clear) {
  orvex_profile_stream *s = l->stream;
  {
    agent_lock lock(&s->mutex);
    l->busy = false;
    if (fault != 0) {
      // An earlier fault is kept, so the log shows both this code and the one that is latched.
      profile_lane_fault_locked(l, fault);
      agent_log("profile camera=%u encoder fault=%d; latched=%d; lane stopped, no CPU fallback\n",
                l->camera, fault, l->fault);
    }
    if (clear || fault != 0) {
      l->pending = false;
      l->ready = false;
    }
    pthread_cond_broadcast(&s->cond);
  }
  // Done outside the stream mutex, as no other thread uses the encoder contexts.
  orvex_gpu_raw12_destroy(l->gpu);
  l->gpu = nullptr;
  if (l->zstd != nullptr) ZSTD_freeCCtx(l->zstd);
  l->zstd = nullptr;
}

// One frame period in milliseconds, from a rate in thousandths of a frame per second, held between
// 10 and 1000. A rate of 20000 gives 50 ms, 500 would give 2000 and is cut to 1000, and an unknown
// rate of 0 gives 500.
uint64_t output_wait_ms(uint32_t rate_mfps) {
  if (rate_mfps == 0) return 500;
  return std::max<uint64_t>(10, std::min<uint64_t>(1000, 1000000 / rate_mfps));
}

}  // namespace

void *profile_lane_main(void *arg) {
  auto *l = static_cast<profile_lane *>(arg);
  orvex_profile_stream *s = l->stream;
  const camera_stream_plan_camera &pc = s->plan.camera[l->camera];
  if (pc.kind == 2 && s->use_gpu) {
    {
      // One OpenCL set-up at a time: the lanes start together, and a
      // driver's platform and device queries need not be safe to race.
      static pthread_mutex_t create_mutex = PTHREAD_MUTEX_INITIALIZER;
      agent_lock create(&create_mutex);
      l->gpu = orvex_gpu_raw12_create();
    }
    if (l->gpu == nullptr) {
      agent_lock lock(&s->mutex);
      profile_lane_fault_locked(l, ORVEX_PROFILE_FAULT_GPU_UNAVAILABLE);
      // Set despite the failure, so that the starter stops waiting for this lane. The start itself
      // goes on, and a read reports the latched fault.
      l->initialized = true;
      agent_log("profile camera=%u encoder fault=%d; latched=%d; lane stopped, no CPU fallback\n",
                l->camera, ORVEX_PROFILE_FAULT_GPU_UNAVAILABLE, l->fault);
      pthread_cond_broadcast(&s->cond);
      return nullptr;
    }
    agent_log("profile camera=%u codec=GPU Rice RAW12\n", l->camera);
  } else if (pc.kind == 2) {
    l->zstd = ZSTD_createCCtx();
    if (l->zstd == nullptr ||
        ZSTD_isError(ZSTD_CCtx_setParameter(l->zstd, ZSTD_c_compressionLevel, -1)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(l->zstd, ZSTD_c_checksumFlag, 1))) {
      if (l->zstd != nullptr) ZSTD_freeCCtx(l->zstd);
      l->zstd = nullptr;
      // Here the whole start fails: the starter wakes, sees the cancel and tears the stream down.
      // The broadcast is sent under the mutex so that it cannot fall between the starter's check
      // and its wait.
      s->cancel.store(true);
      agent_lock lock(&s->mutex);
      pthread_cond_broadcast(&s->cond);
      return nullptr;
    }
  }
  {
    agent_lock lock(&s->mutex);
    l->initialized = true;
    pthread_cond_broadcast(&s->cond);
  }
  const uint64_t wait_ms = output_wait_ms(pc.rate_mfps);
  for (;;) {
    orvex_raw_chunk desc{};
    bool attach = false;
    {
      agent_unique_lock lock(&s->mutex);
      // Quiesce alone does not end the wait, since the receive thread may still hand over a frame
      // until it reports that it is done.
      while (!l->pending && l->fault == 0 && !s->cancel.load() &&
             !(s->quiesce.load() && s->receive_done))
        lock.wait(&s->cond);
      // A pending frame is still encoded during quiesce; the lane leaves once nothing is pending.
      if (s->cancel.load() || l->fault != 0 || !l->pending) {
        const bool drained = !s->cancel.load() && l->fault == 0;
        // The mutex is released first because the lane's end takes it itself.
        lock.unlock();
        lane_end(l, 0, !drained);
        return nullptr;
      }
      // Swapping the buffers under the lock lets the encoder work unlocked while the receiver
      // fills the other buffer.
      std::swap(l->pending_input, l->work_input);
      desc = l->pending_desc;
      l->pending = false;
      // Covers the time when the frame is neither pending nor ready, so that a draining reader
      // does not take the lane for idle.
      l->busy = true;
      attach = l->attach_raw;
    }
    const uint64_t t0 = profile_now_us();
    encode_result r;
    encode_frame(l, desc, attach, &r);
    if (r.fault != 0) {
      lane_end(l, r.fault, true);
      return nullptr;
    }
    const uint64_t spent = profile_now_us() - t0;
    agent_unique_lock lock(&s->mutex);
    if (!r.item) {
      ++l->errors;
      l->busy = false;
      pthread_cond_broadcast(&s->cond);
      continue;
    }
    l->encode_total_us += spent;
    l->encode_max_us = std::max(l->encode_max_us, spent);
    bool wait_failed = false;
    // Strict delivery drops nothing: the lane waits for the reader to take the previous item, for
    // one frame period at most.
    if (s->strict_delivery && l->ready) {
      ++l->output_waits;
      const uint64_t w0 = profile_now_us();
      const timespec deadline = profile_deadline_ms(wait_ms);
      while (l->ready && l->fault == 0 && !s->cancel.load()) {
        if (lock.wait_until(&s->cond, &deadline) == ETIMEDOUT) {
          // The reader may have emptied the slot just as the time ran out, and then the wait has
          // succeeded.
          wait_failed = l->ready;
          break;
        }
      }
      const uint64_t waited = profile_now_us() - w0;
      l->output_wait_total_us += waited;
      l->output_wait_max_us = std::max(l->output_wait_max_us, waited);
    }
    if (s->cancel.load()) {
      lock.unlock();
      lane_end(l, 0, true);
      return nullptr;
    }
    if (l->fault != 0 || (s->strict_delivery && (wait_failed || l->ready))) {
      agent_log(
          "profile QUEUE camera=%u stage=output incoming=%u ready=%u fault=%d received=%llu "
          "encoded=%llu\n",
          l->camera, desc.source, l->ready_desc.source, l->fault,
          static_cast<unsigned long long>(l->received),
          static_cast<unsigned long long>(l->encoded));
      // A fault that is already latched was set elsewhere and needs no second code; otherwise the
      // reader was too slow and the lane ends with an overrun.
      const int code = l->fault != 0 ? 0 : ORVEX_PROFILE_FAULT_OVERRUN;
      lock.unlock();
      lane_end(l, code, true);
      return nullptr;
    }
    // Reached with a full slot only without strict delivery, where the newer item replaces the
    // unread one.
    if (l->ready) ++l->output_replaced;
    // The item changes hands by a buffer swap. Ready, busy and the encoded count change under the
    // same lock, so a reader cannot see an idle lane with a frame unaccounted for.
    std::swap(l->encode_output, l->ready_output);
    l->ready_desc = desc;
    l->ready_length = r.length;
    l->ready_kind = r.kind;
    l->ready = true;
    l->busy = false;
    ++l->encoded;
    pthread_cond_broadcast(&s->cond);
  }
}
