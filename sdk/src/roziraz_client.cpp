// The flat client: connection, HELLO, the receive and keepalive threads,
// synchronous and asynchronous requests, aggregate capture, GNSS status and
// the RTK correction calls.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "orvex/common/le.hpp"
#include "orvex/common/value_sets.hpp"
#include "orvex/records/device_replies.hpp"
#include "orvex/common/wire.hpp"
#include "orvex/frame.hpp"
#include "orvex/roziraz.h"
#include "orvex/status.hpp"
#include "roziraz_internal.h"

namespace {

using orvex::FrameType;
using orvex::wire_type;
namespace le = orvex::le;

// orvex_roziraz_open compares this string for equality with the version the agent reports, so
// changing it here alone makes open fail against an agent that still reports the old one.
constexpr const char *kSdkVersion = "1.3.0";
constexpr const char *kDefaultSocketPath = "/run/orvex/stream.sock";
// Write limit for asynchronous frames, whose callers pass no timeout of their own. The keepalive
// thread is bound by it too.
constexpr uint32_t kAsyncWriteTimeoutMs = 3000;
constexpr uint32_t kHelloResponseSize = orvex::records::HelloResponse::kSize;
constexpr uint32_t kErrorPayloadSize = 50;
constexpr uint32_t kRtkStatusSize = 96;
constexpr uint32_t kRtkDataFrameMax = 16384;
constexpr uint32_t kGnssStatusSize = 104;

constexpr uint8_t T(FrameType t) { return wire_type(t); }

// Types listed here go to the event dispatcher and never reach the reply matching. A type left out
// is treated as a reply: its payload is copied to the heap, compared by sequence, and the
// dispatcher does not see it.
bool is_stream_event(uint8_t type) {
  switch (static_cast<FrameType>(type)) {
    case FrameType::HEARTBEAT:
    case FrameType::IMU_SAMPLE:
    case FrameType::VIDEO_CHUNK:
    case FrameType::VIDEO_META:
    case FrameType::LIDAR_POINTS:
    case FrameType::LIDAR_IMU_SAMPLE:
    case FrameType::ROVER_RTCM:
      return true;
    default:
      return false;
  }
}

// VIDEO_START modes that put the link in capture-credit mode, and the subset
// that are recording/preview requests answered late.
bool credit_video_mode(uint32_t mode) {
  return mode == 7 || mode == 15 || mode == 31 || mode == 47 || mode == 63;
}
bool recording_video_mode(uint32_t mode) {
  return mode == 15 || mode == 31 || mode == 47 || mode == 63;
}

// The mode is the last of the five little-endian words of a 20-byte VIDEO_START. Any other size
// gives 0xFFFFFFFF, which is in neither mode set, so such a frame is sent without credit or
// recording handling.
uint32_t video_start_mode(const void *payload, uint32_t length) {
  if (length != 20 || payload == nullptr) return 0xFFFFFFFFu;
  return le::load32(static_cast<const uint8_t *>(payload) + 16);
}

// The caller holds the state mutex, because API calls, the receive thread and the keepalive thread
// all write this text. vsnprintf cuts a long message to the buffer and still terminates it.
void vset_error_locked(orvex_roziraz_client *c, const char *format, va_list ap) {
  vsnprintf(c->last_error, sizeof c->last_error, format, ap);
}

// Declared apart from the definition because GCC does not take the attribute after the declarator
// of a definition. With it the compiler checks the arguments from the third on against the format.
void set_error_locked(orvex_roziraz_client *c, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void set_error_locked(orvex_roziraz_client *c, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vset_error_locked(c, format, ap);
  va_end(ap);
}

// Called with the state mutex held, after closed or disconnected has been set. A waiter that tests
// those flags under the same mutex is then either asleep, and is woken, or has yet to test them,
// so the wakeup is not lost.
void notify_all_locked(orvex_roziraz_client *c) {
  c->reply_cond.notify_all();
  c->imu_cond.notify_all();
  c->frame_set_cond.notify_all();
  c->keepalive_cond.notify_all();
}

// Works with no reply stored, as free accepts null. The pointer is cleared so that the next
// command or the close does not free the same block again.
void free_reply_locked(orvex_roziraz_client *c) {
  free(c->reply_payload);
  c->reply_payload = nullptr;
  c->reply_length = 0;
  c->reply_type = 0;
  c->reply_flags = 0;
}

// Decides whether a frame is written and keeps the credit state; called with
// the send mutex held for every frame. A synchronous frame is always written.
bool capture_credit_write(orvex_roziraz_client *c, uint8_t type, const void *payload,
                          uint32_t length) {
  // The flags are set before the frame is written, while the send mutex is held, so an
  // acknowledgement queued behind this start is already allowed. A start in another mode falls
  // through and leaves both flags as they were.
  if (type == T(FrameType::VIDEO_START) && credit_video_mode(video_start_mode(payload, length))) {
    c->credit_mode.store(true);
    c->acks_allowed.store(true);
    return true;
  }
  if (c->credit_mode.load()) {
    // In credit mode a stop bars VIDEO_ACK until the next credit-mode start. Since the decision
    // and the write share one hold of the send mutex, an asynchronous acknowledgement cannot
    // follow the stop onto the socket.
    if (type == T(FrameType::VIDEO_STOP) || type == T(FrameType::IMU_STOP)) {
      c->acks_allowed.store(false);
    } else if (type == T(FrameType::VIDEO_ACK)) {
      return c->acks_allowed.load();
    }
  }
  return true;
}

// The callback runs with the state mutex held, so it must not call functions here that lock it,
// such as orvex_roziraz_last_error's writers or the command calls. The payload is valid only
// during the call: it lies in the reader's buffer or in a copy that is freed afterwards. A null
// frame reports a lost connection.
void call_callback_locked(orvex_roziraz_client *c, const orvex_roziraz_raw_frame *frame) {
  if (c->callback != nullptr) c->callback(frame, c->callback_user);
}

// Routes one frame that is not a stream event; `copy` is owned by the caller
// unless this returns true.
bool route_reply_locked(orvex_roziraz_client *c, orvex_roziraz_raw_frame *frame) {
  const uint8_t type = frame->type;
  const uint32_t seq = frame->sequence;
  const bool is_error = type == T(FrameType::ERROR);
  // The waiting synchronous command comes first and is matched by sequence alone, so an ERROR or
  // an unexpected type also wakes it; the type is judged by the caller. Once reply_ready is set, a
  // second frame with the same sequence is no longer taken and cannot replace the stored payload.
  if (c->pending && !c->reply_ready && c->pending_sequence == seq) {
    free_reply_locked(c);
    c->reply_type = type;
    c->reply_flags = frame->flags;
    c->reply_payload = frame->payload;
    c->reply_length = frame->length;
    c->reply_ready = true;
    c->reply_cond.notify_all();
    return true;
  }
  // Zero in a tracking field means that no exchange is open. Without the seq test, a frame the
  // agent sends on its own with sequence 0 would match an idle field. Clearing the field after the
  // answer also lets synchronous commands through again, which are refused while it is set.
  if (seq != 0 && c->camera_control_sequence == seq &&
      (type == T(FrameType::CAMERA_CONTROL_RESPONSE) || is_error)) {
    call_callback_locked(c, frame);
    c->camera_control_sequence = 0;
    return false;
  }
  if (seq != 0 && c->live_exposure_sequence == seq &&
      (type == T(FrameType::EXPOSURE_RESPONSE) || is_error)) {
    call_callback_locked(c, frame);
    c->live_exposure_sequence = 0;
    return false;
  }
  if (seq != 0 && c->recording_sequence == seq &&
      (type == T(FrameType::VIDEO_STATUS) || is_error)) {
    call_callback_locked(c, frame);
    c->recording_sequence = 0;
    return false;
  }
  if (seq != 0 && c->sensor_board_commit_sequence == seq) {
    call_callback_locked(c, frame);
    // Progress frames (state 5) keep the commit tracked; it has ended only
    // with a non-zero code or in state 3 (verified) or 4 (failed).
    bool ended = is_error;
    // The length test covers the two 16-bit loads below. A code of 0 with state 5 leaves the
    // commit tracked, a code of 0 with state 3 ends it, and a status shorter than 4 bytes is
    // reported to the callback but ends nothing.
    if (type == T(FrameType::SENSOR_BOARD_UPGRADE_STATUS) && frame->length >= 4) {
      const uint16_t code = le::load16(frame->payload);
      const uint16_t state = le::load16(frame->payload + 2);
      if (code != 0 || state == 3 || state == 4) ended = true;
    }
    if (ended) c->sensor_board_commit_sequence = 0;
    return false;
  }
  // Stray ERROR frames reach the callback in credit mode, and in any mode
  // when they carry sequence 0: those are the agent's own reports (a
  // camera's encoder or queue failure, a stopped stream), never a late
  // reply, and a capture that lost them would run on as if nothing failed.
  if (is_error && (c->credit_mode.load() || seq == 0)) {
    call_callback_locked(c, frame);
  }
  return false;
}

// Runs from before HELLO until a read fails. Stream events go to the dispatcher and then the
// callback; other frames are copied and offered to route_reply_locked, which wakes the command
// waiting in orvex_roziraz_command_raw. Shutting the socket down, in close or after a failed
// write, is what ends a blocked read and with it this loop.
void receive_thread_main(orvex_roziraz_client *c) {
  // Frames come out of the reader's own buffer (one recv can bring many);
  // each frame's payload is the reader's until the next read, so what is
  // kept is copied (the assembler's images, the replies).
  orvex_wire_reader reader{};
  const int ready = orvex_wire_reader_init(&reader, ORVEX_WIRE_READER_BUFFER);
  for (;;) {
    orvex_wire_frame f{};
    if (ready != 0 || orvex_wire_reader_next(&reader, c->sock, &c->closed, &f) != 0) {
      // Saved first, because destroying the reader and taking the lock may change errno.
      const int err = errno;
      orvex_wire_reader_destroy(&reader);
      std::lock_guard<std::mutex> st(c->state_mutex);
      // With closed still 0 the connection was lost rather than given up, so the state is marked,
      // the reason recorded and the callback told with a null frame. After a deliberate close only
      // the waiters are woken.
      if (c->closed.load() == 0) {
        c->disconnected.store(true);
        set_error_locked(c, "agent socket disconnected: %s", strerror(err));
        call_callback_locked(c, nullptr);
      }
      notify_all_locked(c);
      return;
    }
    if (is_stream_event(f.type)) {
      orvex_client_expire_camera_frames(c);
      try {
        orvex_client_dispatch_event(c, &f);
      } catch (const std::exception &) {
        // Only an allocation failure gets here; the event is dropped.
      }
      {
        // The callback sees the event after the dispatcher has handled it, and the payload is
        // still the reader's own memory, not a copy.
        std::lock_guard<std::mutex> st(c->state_mutex);
        orvex_roziraz_raw_frame raw{f.type, f.flags, f.sequence, f.length, f.payload};
        call_callback_locked(c, &raw);
      }
      continue;
    }
    // Stays null for an empty frame, so a reply may carry a null payload with length 0.
    uint8_t *copy = nullptr;
    if (f.length > 0) {
      copy = static_cast<uint8_t *>(malloc(f.length));
      // The frame is dropped and the thread goes on reading. A command waiting for this reply is
      // not woken by it and ends by its own deadline or with the connection.
      if (copy == nullptr) {
        orvex_client_set_error(c, "response allocation failed");
        continue;
      }
      memcpy(copy, f.payload, f.length);
    }
    orvex_roziraz_raw_frame raw{f.type, f.flags, f.sequence, f.length, copy};
    bool kept;
    {
      std::lock_guard<std::mutex> st(c->state_mutex);
      kept = route_reply_locked(c, &raw);
    }
    // Ownership passes to the stored reply only when route_reply_locked returned true; freeing the
    // copy in that case would leave the waiting command with a dangling pointer.
    if (!kept) free(copy);
  }
}

// Holds the state mutex except while it waits or sends, so the settings it reads belong together.
// When keepalive is off it sleeps until orvex_roziraz_set_keepalive or the end of the connection
// wakes it.
void keepalive_thread_main(orvex_roziraz_client *c) {
  std::unique_lock<std::mutex> st(c->state_mutex);
  while (c->closed.load() == 0 && !c->disconnected.load()) {
    if (c->keepalive_enabled == 0) {
      c->keepalive_cond.wait(st);
      continue;
    }
    // The counter shows that the settings were set again, even to the same values. If an interval
    // of 5000 ms is changed to 1000 ms after 2 s, the wait ends at once and a new deadline is set
    // 1000 ms from then, instead of running out the remaining 3000 ms.
    const uint64_t generation = c->keepalive_generation;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(c->keepalive_interval_ms);
    const bool woken = c->keepalive_cond.wait_until(st, deadline, [&] {
      return c->closed.load() != 0 || c->disconnected.load() ||
             c->keepalive_generation != generation;
    });
    if (woken) continue;  // settings changed or the connection ends: start over
    // The send can block for seconds and locks the state mutex itself when it fails. Keeping the
    // lock here would stall the receive thread and deadlock on that failure.
    st.unlock();
    orvex_client_expire_camera_frames(c);
    const int rc = orvex_client_send_async(c, T(FrameType::KEEPALIVE), nullptr, 0);
    // The failed send has recorded its error or found the connection closed. The thread just ends,
    // and orvex_roziraz_close still joins it.
    if (rc != 0) return;
    st.lock();
  }
}

// Copies a text field up to its first zero byte, at most `width` bytes.
void copy_field(char *dst, size_t dst_size, const uint8_t *src, size_t width) {
  // The result is always terminated, so dst_size must be at least 1. With a 49-byte destination
  // and a 48-byte field that has no zero, n stops at 48 and the terminator goes into the last
  // byte.
  size_t n = 0;
  while (n < width && n + 1 < dst_size && src[n] != 0) ++n;
  memcpy(dst, src, n);
  dst[n] = 0;
}

template <size_t N>
const uint8_t *text_bytes(const std::array<char, N> &field) {
  return reinterpret_cast<const uint8_t *>(field.data());
}

// Way out of orvex_roziraz_open once a client exists. The text is printed because the caller gets
// no handle on failure and so cannot ask orvex_roziraz_last_error for it.
int fail_open(orvex_roziraz_client *c, int code) {
  // The receive thread may still be running and writing the text: print a
  // copy taken under the state mutex.
  char text[sizeof c->last_error];
  {
    std::lock_guard<std::mutex> lock(c->state_mutex);
    memcpy(text, c->last_error, sizeof text);
  }
  text[sizeof text - 1] = 0;
  if (text[0] != 0) fprintf(stderr, "orvex-roziraz-sdk: %s\n", text);
  // This joins the threads that were started and deletes the client, so nothing may read c after
  // it.
  orvex_roziraz_close(c);
  return code;
}

// Shared by the status, begin, data and end calls, which are all answered with the same 96-byte
// status. The output is written only after the whole reply has passed the checks, so on failure it
// keeps its earlier contents.
int rtk_correction_command(orvex_roziraz_client *c, uint8_t type, const void *payload,
                           uint32_t length, orvex_roziraz_rtk_correction_status *out) {
  uint8_t p[kRtkStatusSize];
  uint32_t n = 0;
  const int rc = orvex_client_send_command(
      c, type, payload, length, T(FrameType::RTK_CORRECTION_STATUS_RESPONSE), p, sizeof p, &n);
  if (rc != 0) return rc;
  // The length comes first: after a short reply the rest of p is uninitialised and must not be
  // read. The reply also has to carry version 2 and its own size, and zeros in its last six bytes.
  bool ok = n == kRtkStatusSize && le::load16(p) == 2 && le::load16(p + 2) == kRtkStatusSize &&
            le::load16(p + 90) == 0 && le::load32(p + 92) == 0;
  // Zero stands in for each field of a reply that has already failed, again so that unwritten
  // bytes of p are not read.
  const uint32_t flags = ok ? le::load32(p + 4) : 0;
  const uint16_t enum_a = ok ? le::load16(p + 12) : 0;
  const uint16_t enum_b = ok ? le::load16(p + 14) : 0;
  const uint16_t enum_c = ok ? le::load16(p + 88) : 0;
  // Only flag bits 0 to 6 may be set, and bit 3 requires enum_a to be 1. Flags 0x08 with enum_a 1
  // pass, 0x08 with enum_a 0 are refused, and 0x80 is refused whatever the rest holds.
  ok = ok && flags < 128 && enum_a <= 3 && enum_b <= 5 && enum_c <= 3 &&
       ((flags & (1u << 3)) == 0 || enum_a == 1);
  if (!ok) {
    orvex_client_set_error(c, "invalid CORS/RTK status response");
    return ORVEX_ROZIRAZ_EBADRESPONSE;
  }
  *out = {};
  out->version = le::load16(p);
  out->status_flags = flags;
  out->flag_bit0 = flags & 1u;
  out->flag_bit1 = (flags >> 1) & 1u;
  out->flag_bit2 = (flags >> 2) & 1u;
  out->flag_bit3 = (flags >> 3) & 1u;
  out->flag_bit4 = (flags >> 4) & 1u;
  out->flag_bit5 = (flags >> 5) & 1u;
  out->flag_bit6 = (flags >> 6) & 1u;
  out->status_value = le::load32(p + 8);
  out->enum_a = enum_a;
  out->enum_c = enum_c;
  out->enum_b = enum_b;
  // Nine 64-bit counters fill bytes 16 to 87 and end just before enum_c at byte 88.
  for (int i = 0; i < 9; ++i) out->counters[i] = le::load64(p + 16 + 8 * i);
  return 0;
}

}  // namespace

// The monotonic clock does not jump when the wall clock is set, so differences between two results
// are usable as durations. A reading of 12 s and 345678901 ns gives 12345.
uint64_t orvex_client_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Skips 0 when the counter wraps, so 0xFFFFFFFF is followed by 1. A request numbered 0 would look
// like an empty tracking field and its reply would not be recognised.
uint32_t orvex_client_next_sequence(orvex_roziraz_client *c) {
  uint32_t seq = c->next_sequence.fetch_add(1);
  while (seq == 0) seq = c->next_sequence.fetch_add(1);
  return seq;
}

// Takes the state mutex itself, so code that already holds it must use set_error_locked instead or
// it deadlocks.
void orvex_client_set_error(orvex_roziraz_client *c, const char *format, ...) {
  std::lock_guard<std::mutex> st(c->state_mutex);
  va_list ap;
  va_start(ap, format);
  vset_error_locked(c, format, ap);
  va_end(ap);
}

void orvex_client_clear_error(orvex_roziraz_client *c) {
  std::lock_guard<std::mutex> st(c->state_mutex);
  c->last_error[0] = 0;
}

// These values lie inside the ranges that orvex_roziraz_open checks. The path points to a constant
// string that the caller must not free. A null argument is returned unchanged.
orvex_roziraz_config *orvex_roziraz_config_default(orvex_roziraz_config *config) {
  if (config == nullptr) return config;
  config->socket_path = kDefaultSocketPath;
  config->command_timeout_ms = 10000;
  config->imu_queue_capacity = 8192;
  config->frame_set_queue_capacity = 4;
  config->reserved = 0;
  return config;
}

const char *orvex_roziraz_sdk_version() { return kSdkVersion; }

// Returns the client's own buffer, not a copy: the text changes with later calls and the pointer
// ends with orvex_roziraz_close.
const char *orvex_roziraz_last_error(const orvex_roziraz_client *client) {
  if (client == nullptr) return "invalid orvex-roziraz client";
  return client->last_error;
}

// The order of the steps matters. The configuration is checked before anything is allocated, the
// receive thread starts before HELLO because the answer arrives through it, and the keepalive
// thread starts only after the agent has been accepted. The handle is given out last, so a failed
// open leaves null in *out.
int orvex_roziraz_open(orvex_roziraz_client **out, const orvex_roziraz_config *config) {
  if (out == nullptr) return ORVEX_ROZIRAZ_EINVAL;
  *out = nullptr;
  orvex_roziraz_config defaults{};
  if (config == nullptr) config = orvex_roziraz_config_default(&defaults);
  const char *path = config->socket_path != nullptr ? config->socket_path : kDefaultSocketPath;
  // A Linux socket address holds 108 path bytes, so 107 characters and the terminator fit. The
  // scan stops at 109, which is enough to tell that a path is too long without reading the rest of
  // it.
  const size_t path_len = strnlen(path, 109);
  if (path_len == 0 || path_len > 107) return ORVEX_ROZIRAZ_EINVAL;
  if (config->command_timeout_ms < 100 || config->command_timeout_ms > 60000)
    return ORVEX_ROZIRAZ_EINVAL;
  if (config->imu_queue_capacity < 1 || config->imu_queue_capacity > 1048576)
    return ORVEX_ROZIRAZ_EINVAL;
  if (config->frame_set_queue_capacity < 1 || config->frame_set_queue_capacity > 64)
    return ORVEX_ROZIRAZ_EINVAL;

  auto *c = new (std::nothrow) orvex_roziraz_client;
  if (c == nullptr) return ORVEX_ROZIRAZ_ESYSTEM;
  c->command_timeout_ms = config->command_timeout_ms;
  memcpy(c->socket_path, path, path_len);
  c->imu_capacity = config->imu_queue_capacity;
  c->frame_set_capacity = config->frame_set_queue_capacity;
  c->imu_ring = static_cast<orvex_roziraz_imu_sample *>(
      calloc(c->imu_capacity, sizeof(orvex_roziraz_imu_sample)));
  c->frame_set_ring = static_cast<orvex_roziraz_frame_set *>(
      calloc(c->frame_set_capacity, sizeof(orvex_roziraz_frame_set)));
  if (c->imu_ring == nullptr || c->frame_set_ring == nullptr) {
    // Called directly rather than through fail_open, since no error text has been written yet.
    // Close leaves out the buffer reset when either ring is missing.
    orvex_roziraz_close(c);
    return ORVEX_ROZIRAZ_ESYSTEM;
  }

  c->sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->sock < 0) {
    orvex_client_set_error(c, "cannot create Unix socket: %s", strerror(errno));
    return fail_open(c, ORVEX_ROZIRAZ_ESYSTEM);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, c->socket_path, path_len);
  if (connect(c->sock, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    orvex_client_set_error(c, "cannot connect to %s: %s", c->socket_path, strerror(errno));
    return fail_open(c, ORVEX_ROZIRAZ_ESYSTEM);
  }
  try {
    c->receive_thread = std::thread(receive_thread_main, c);
    // Set only once the thread exists, because close joins by this flag and joining a thread that
    // never started throws.
    c->receive_started = true;
  } catch (const std::system_error &) {
    orvex_client_set_error(c, "cannot start receive thread");
    return fail_open(c, ORVEX_ROZIRAZ_ESYSTEM);
  }

  const size_t version_len = strlen(kSdkVersion);
  // The version goes into the 16 bytes after the 4-byte head of HELLO, and 15 characters leave at
  // least one zero as its end. "1.3.0" uses 5 and leaves 11 zeros.
  if (version_len > 15) {
    orvex_client_set_error(c, "SDK version does not fit HELLO");
    return fail_open(c, ORVEX_ROZIRAZ_EINCOMPATIBLE);
  }
  uint8_t hello[20] = {};
  le::store16(hello, 1);
  le::store16(hello + 2, sizeof hello);
  memcpy(hello + 4, kSdkVersion, version_len);
  uint8_t reply[kHelloResponseSize];
  uint32_t reply_len = 0;
  int rc = orvex_client_send_command(c, T(FrameType::HELLO), hello, sizeof hello,
                                     T(FrameType::HELLO_RESPONSE), reply, sizeof reply, &reply_len);
  if (rc != 0) return fail_open(c, rc);
  orvex::records::HelloResponse hr;
  orvex::records::decode(reply, reply_len, &hr);
  // Both sides must cut the byte stream into frames with the same header size and payload limit,
  // so a difference in either ends the open here.
  if (reply_len != kHelloResponseSize || hr.protocol_version != 1 ||
      hr.header_size != orvex::wire::kHeaderSize || hr.max_payload != orvex::wire::kMaxPayload) {
    orvex_client_set_error(c, "incompatible protocol-v1 HELLO response");
    return fail_open(c, ORVEX_ROZIRAZ_EINCOMPATIBLE);
  }
  char name[33];
  copy_field(name, sizeof name, text_bytes(hr.agent_name), hr.agent_name.size());
  {
    std::lock_guard<std::mutex> st(c->state_mutex);
    copy_field(c->agent_version, sizeof c->agent_version, text_bytes(hr.agent_version),
               hr.agent_version.size());
    copy_field(c->sensor_board_version, sizeof c->sensor_board_version,
               text_bytes(hr.sensor_board_version), hr.sensor_board_version.size());
  }
  // The versions must be equal, not just close: this SDK at 1.3.0 refuses an agent that reports
  // 1.3.1.
  if (strcmp(name, "orvex-agent") != 0 || strcmp(c->agent_version, kSdkVersion) != 0) {
    orvex_client_set_error(c, "SDK %s does not match %s %s", kSdkVersion,
                           name[0] != 0 ? name : "agent",
                           c->agent_version[0] != 0 ? c->agent_version : "unknown");
    return fail_open(c, ORVEX_ROZIRAZ_EINCOMPATIBLE);
  }
  try {
    // Started even when keepalive is off; the thread then sleeps until it is enabled.
    c->keepalive_thread = std::thread(keepalive_thread_main, c);
    c->keepalive_started = true;
  } catch (const std::system_error &) {
    orvex_client_set_error(c, "cannot start keepalive thread");
    return fail_open(c, ORVEX_ROZIRAZ_ESYSTEM);
  }
  orvex_client_clear_error(c);
  *out = c;
  return 0;
}

// Takes the client down in a fixed order: stop the capture while commands still work, set closed
// and wake the waiters, shut the socket down, join both threads, and only then release what they
// use. It must not be called from the event callback, which runs on the receive thread with the
// state mutex held. No other call may be using the client, since it is deleted here.
void orvex_roziraz_close(orvex_roziraz_client *c) {
  if (c == nullptr) return;
  bool streaming;
  {
    std::lock_guard<std::mutex> st(c->state_mutex);
    streaming = c->streaming;
  }
  // The stop is a full command that can wait for the command timeout, so it is left out when the
  // connection has already ended. Its result is ignored because the close goes on in either case.
  if (streaming && !c->disconnected.load() && c->closed.load() == 0) orvex_roziraz_stop(c);
  {
    std::lock_guard<std::mutex> st(c->state_mutex);
    c->closed.store(1);
    notify_all_locked(c);
  }
  // Wakes threads blocked on the socket but keeps the descriptor number taken. Closing it before
  // the joins would let another open reuse the number while the receive thread still reads from
  // it.
  if (c->sock >= 0) shutdown(c->sock, SHUT_RDWR);
  if (c->keepalive_started) c->keepalive_thread.join();
  if (c->receive_started) c->receive_thread.join();
  if (c->sock >= 0) close(c->sock);
  c->sock = -1;
  if (c->imu_ring != nullptr && c->frame_set_ring != nullptr) orvex_client_reset_stream_buffers(c);
  {
    std::lock_guard<std::mutex> st(c->state_mutex);
    free_reply_locked(c);
  }
  free(c->imu_ring);
  free(c->frame_set_ring);
  delete c;
}

// Path of every synchronous request. The command mutex lets one run at a time; the sequence is
// registered, the frame written, and the call sleeps until route_reply_locked stores the matching
// frame. On success the payload belongs to the caller, who frees it with
// orvex_roziraz_raw_frame_release. An ERROR reply becomes a return code and leaves *out empty.
int orvex_roziraz_command_raw(orvex_roziraz_client *c, uint8_t type, const void *payload,
                              uint32_t length, uint32_t timeout_ms, orvex_roziraz_raw_frame *out) {
  if (c == nullptr || (length > 0 && payload == nullptr) || length > orvex::wire::kMaxPayload ||
      out == nullptr)
    return ORVEX_ROZIRAZ_EINVAL;
  *out = {};
  const bool forever = timeout_ms == ORVEX_ROZIRAZ_WAIT_FOREVER;
  // Taken before the command mutex, so time spent queued behind another command counts against the
  // reply wait: with a timeout of 1000 ms and 300 ms in the queue, 700 ms remain. The write below
  // gets the full timeout as its own limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

  std::lock_guard<std::mutex> command(c->command_mutex);
  const uint32_t seq = orvex_client_next_sequence(c);
  {
    std::lock_guard<std::mutex> st(c->state_mutex);
    if (c->closed.load() != 0 || c->disconnected.load()) {
      set_error_locked(c, "agent connection is closed");
      return ORVEX_ROZIRAZ_ECLOSED;
    }
    // While a camera control exchange is open, only the two stop commands may pass. The caller can
    // try again after the callback has received the answer.
    if (c->camera_control_sequence != 0 && type != T(FrameType::VIDEO_STOP) &&
        type != T(FrameType::IMU_STOP))
      return ORVEX_ROZIRAZ_EBUSY;
    free_reply_locked(c);
    // Registered before the write, because the reply can arrive before the send returns. The
    // receive thread would otherwise find nothing pending and free it.
    c->pending_sequence = seq;
    c->pending = true;
    c->reply_ready = false;
  }
  int rc;
  int err = 0;
  {
    std::lock_guard<std::mutex> send(c->send_mutex);
    // The result is not needed, as this frame is written regardless; the call is made to update
    // the credit flags in the same order as the frames on the socket.
    capture_credit_write(c, type, payload, length);
    rc = orvex_wire_send_frame_timeout(c->sock, type, seq, payload, length, timeout_ms);
    if (rc != 0) err = errno;
  }
  if (rc != 0) {
    {
      std::lock_guard<std::mutex> st(c->state_mutex);
      c->pending = false;
      set_error_locked(c, "socket command write failed: %s", strerror(err));
    }
    // The receive thread sees the end of the stream and marks the client disconnected, so later
    // commands return ECLOSED instead of writing behind a partial frame.
    shutdown(c->sock, SHUT_RDWR);
    return err == ETIMEDOUT ? ORVEX_ROZIRAZ_ETIMEOUT : ORVEX_ROZIRAZ_ESYSTEM;
  }

  std::unique_lock<std::mutex> st(c->state_mutex);
  // Testing reply_ready first means that a reply which has already arrived is delivered even if
  // the connection ended right after it. The loop also absorbs spurious wakeups.
  while (!c->reply_ready) {
    if (c->closed.load() != 0 || c->disconnected.load()) {
      c->pending = false;
      set_error_locked(c, "agent connection closed");
      return ORVEX_ROZIRAZ_ECLOSED;
    }
    // A wait that times out still has to take the mutex back, and the reply or a disconnect may
    // come in meanwhile. The state is therefore tested again: a reply wins over the timeout, and a
    // closed connection is reported by the next turn as ECLOSED.
    if (forever) {
      c->reply_cond.wait(st);
    } else if (c->reply_cond.wait_until(st, deadline) == std::cv_status::timeout &&
               !c->reply_ready && c->closed.load() == 0 && !c->disconnected.load()) {
      // With nothing pending, a late reply is no longer stored but freed by the receive thread.
      c->pending = false;
      set_error_locked(c, "agent command 0x%02x timed out", type);
      return ORVEX_ROZIRAZ_ETIMEOUT;
    }
  }
  out->type = c->reply_type;
  out->flags = c->reply_flags;
  out->sequence = seq;
  out->length = c->reply_length;
  out->payload = c->reply_payload;
  // The block now belongs to *out. Left here, it would be freed a second time by the next command
  // or by close.
  c->reply_payload = nullptr;
  c->reply_length = 0;
  c->pending = false;
  c->reply_ready = false;

  if (out->type != T(FrameType::ERROR)) return 0;

  // ERROR: u16 code and a text of at most 48 bytes.
  const uint32_t n = out->length;
  const uint8_t *p = out->payload;
  const uint16_t code = n >= 2 ? le::load16(p) : 0;
  char text[49] = {};
  if (n > 2) {
    // The text is what follows the code, cut to 48 bytes: a 10-byte payload gives 8, a 50-byte one
    // 48, and a longer one also 48.
    const size_t width = n < kErrorPayloadSize ? n - 2 : 48;
    copy_field(text, sizeof text, p + 2, width);
  }
  const uint16_t flags = out->flags;
  // The code, flags and text were taken out above because p points into this block.
  free(out->payload);
  *out = {};
  // This one command demands a well-formed refusal: exactly 50 bytes, no flags and a non-zero
  // code. Anything else counts as a bad response rather than a rejection.
  if (type == T(FrameType::CAMERA_CONTROL_IDLE_GET) &&
      (n != kErrorPayloadSize || flags != 0 || code == 0)) {
    set_error_locked(c, "invalid idle control ERROR response");
    return ORVEX_ROZIRAZ_EBADRESPONSE;
  }
  set_error_locked(c, "agent rejected command 0x%02x: code=%u %s", type, code, text);
  // The message is already recorded, so the caller can still read the agent's code and text
  // whichever value is returned. Code 44 means busy for any command; the cases below depend on
  // what was sent.
  if (code == 44) return ORVEX_ROZIRAZ_EBUSY;
  if (type == T(FrameType::HELLO) && (code == 41 || code == 42)) return ORVEX_ROZIRAZ_EINCOMPATIBLE;
  // Applies only to a DEVICE_INFO request whose two bytes are 5 and 0. The length is tested before
  // the bytes, so a shorter or null payload is not read.
  if (n == kErrorPayloadSize && code == 43 && type == T(FrameType::DEVICE_INFO) && length == 2 &&
      static_cast<const uint8_t *>(payload)[0] == 5 && static_cast<const uint8_t *>(payload)[1] == 0)
    return ORVEX_ROZIRAZ_EDEVINFO;
  return ORVEX_ROZIRAZ_EREJECTED;
}

// The frame is zeroed after the free, so releasing it a second time does nothing.
void orvex_roziraz_raw_frame_release(orvex_roziraz_raw_frame *frame) {
  if (frame == nullptr) return;
  free(frame->payload);
  *frame = {};
}

// Wraps orvex_roziraz_command_raw with the client's own timeout and copies the reply into the
// caller's buffer. A reply shorter than the capacity is accepted, so callers that need an exact
// size must check *out_length before reading fields.
int orvex_client_send_command(orvex_roziraz_client *c, uint8_t type, const void *payload,
                              uint32_t length, uint8_t expected_type, void *out,
                              uint32_t capacity, uint32_t *out_length) {
  if (c == nullptr || (out == nullptr && capacity > 0)) return ORVEX_ROZIRAZ_EINVAL;
  orvex_roziraz_raw_frame reply{};
  const int rc = orvex_roziraz_command_raw(c, type, payload, length, c->command_timeout_ms, &reply);
  if (rc != 0) return rc;
  if (reply.type != expected_type || reply.length > capacity) {
    orvex_roziraz_raw_frame_release(&reply);
    orvex_client_set_error(c, "unexpected response type/size to 0x%02x", type);
    return ORVEX_ROZIRAZ_EBADRESPONSE;
  }
  if (reply.length > 0) memcpy(out, reply.payload, reply.length);
  if (out_length != nullptr) *out_length = reply.length;
  orvex_roziraz_raw_frame_release(&reply);
  return 0;
}

// Sends without waiting and without tracking the sequence. A VIDEO_ACK held back by the credit
// state also returns 0, so success does not prove that a frame was written. Must be called without
// the state mutex, which the failure path locks.
int orvex_client_send_async(orvex_roziraz_client *c, uint8_t type, const void *payload,
                            uint32_t length) {
  if (c->closed.load() != 0 || c->disconnected.load()) return ORVEX_ROZIRAZ_ECLOSED;
  const uint32_t seq = orvex_client_next_sequence(c);
  int rc = 0;
  int err = 0;
  {
    std::lock_guard<std::mutex> send(c->send_mutex);
    if (capture_credit_write(c, type, payload, length)) {
      rc = orvex_wire_send_frame_timeout(c->sock, type, seq, payload, length,
                                         kAsyncWriteTimeoutMs);
      if (rc != 0) err = errno;
    }
  }
  if (rc != 0) {
    orvex_client_set_error(c, "socket write failed: %s", strerror(err));
    // Part of the frame may be on the socket: the next frame would be read
    // as its rest. End the connection so the client sees it end instead.
    shutdown(c->sock, SHUT_RDWR);
    return ORVEX_ROZIRAZ_ESYSTEM;
  }
  return 0;
}

// Sends without waiting; for the tracked kinds the answer reaches the event callback, where
// *out_sequence lets the caller match it. Which exchange the frame opens is decided under the
// state mutex, together with the test that nothing conflicts.
int orvex_roziraz_send_async_raw(orvex_roziraz_client *c, uint8_t type, const void *payload,
                                 uint32_t length, uint32_t *out_sequence) {
  if (out_sequence != nullptr) *out_sequence = 0;
  if (c == nullptr || (length > 0 && payload == nullptr) || length > orvex::wire::kMaxPayload)
    return ORVEX_ROZIRAZ_EINVAL;
  const auto *p = static_cast<const uint8_t *>(payload);
  const uint32_t seq = orvex_client_next_sequence(c);
  uint32_t *tracked = nullptr;  // the asynchronous exchange this frame opens
  {
    std::lock_guard<std::mutex> st(c->state_mutex);
    const bool gone = c->closed.load() != 0 || c->disconnected.load();
    // These three exchanges exclude one another and any pending synchronous command. A sensor
    // board commit is not part of the set.
    const bool async_pending = c->camera_control_sequence != 0 || c->live_exposure_sequence != 0 ||
                               c->recording_sequence != 0;
    if (type == T(FrameType::CAMERA_CONTROL_GET) || type == T(FrameType::CAMERA_CONTROL_SET)) {
      // A camera control request begins with a 16-bit version of 1 and a 16-bit copy of its own
      // length: 8 bytes for a get, 104 for a set. The size is compared before the loads, which
      // keeps them inside the payload.
      const uint32_t want = type == T(FrameType::CAMERA_CONTROL_GET) ? 8 : 104;
      if (p == nullptr || length != want || le::load16(p) != 1 || le::load16(p + 2) != length)
        return ORVEX_ROZIRAZ_EINVAL;
      if (async_pending || c->pending || gone || !c->streaming) return ORVEX_ROZIRAZ_EBUSY;
      tracked = &c->camera_control_sequence;
    } else if (type == T(FrameType::EXPOSURE_SET) && length == 44 && le::load16(p) == 4) {
      if (async_pending || c->pending || gone) return ORVEX_ROZIRAZ_ESYSTEM;
      // Only the 44-byte form that starts with 4 is tracked. Other EXPOSURE_SET frames are sent,
      // but no sequence is kept for their answers.
      tracked = &c->live_exposure_sequence;
    } else if (type == T(FrameType::VIDEO_START) &&
               recording_video_mode(video_start_mode(payload, length))) {
      if (async_pending || c->pending || gone) return ORVEX_ROZIRAZ_ESYSTEM;
      tracked = &c->recording_sequence;
    } else if (type == T(FrameType::SENSOR_BOARD_UPGRADE_COMMIT)) {
      tracked = &c->sensor_board_commit_sequence;
    }
    // Stored before the write, since the answer may be routed before the send returns.
    if (tracked != nullptr) *tracked = seq;
  }
  bool written = false;
  int rc = 0;
  int err = 0;
  {
    std::lock_guard<std::mutex> send(c->send_mutex);
    if (capture_credit_write(c, type, payload, length)) {
      written = true;
      rc = orvex_wire_send_frame_timeout(c->sock, type, seq, payload, length,
                                         kAsyncWriteTimeoutMs);
      if (rc != 0) err = errno;
    }
  }
  if (rc != 0) {
    {
      std::lock_guard<std::mutex> st(c->state_mutex);
      // Cleared only if it is still this request's number; another thread may have stored a newer
      // one in the meantime, and wiping that would lose its answer.
      if (tracked != nullptr && *tracked == seq) *tracked = 0;
      set_error_locked(c, "socket write failed: %s", strerror(err));
    }
    shutdown(c->sock, SHUT_RDWR);
    return err == ETIMEDOUT ? ORVEX_ROZIRAZ_ETIMEOUT : ORVEX_ROZIRAZ_ESYSTEM;
  }
  // A return of 0 with sequence 0 means that the credit state held the frame back and nothing was
  // written.
  if (out_sequence != nullptr) *out_sequence = written ? seq : 0;
  return 0;
}

// The callback is invoked under this same mutex, so when this returns the previous callback is not
// running and its user data may be released. For the same reason it must not be called from inside
// the callback.
void orvex_roziraz_set_event_callback(orvex_roziraz_client *c,
                                      orvex_roziraz_event_callback callback, void *user) {
  std::lock_guard<std::mutex> st(c->state_mutex);
  c->callback = callback;
  c->callback_user = user;
}

// Changes the flag and sends nothing. The flag makes close send a stop, makes orvex_roziraz_start
// return EBUSY, and is required for asynchronous camera control.
void orvex_roziraz_set_streaming(orvex_roziraz_client *c, int streaming) {
  std::lock_guard<std::mutex> st(c->state_mutex);
  c->streaming = streaming != 0;
}

// Raises the generation even when the values are unchanged, so each call restarts the interval
// from now.
void orvex_roziraz_set_keepalive(orvex_roziraz_client *c, int enabled, uint32_t interval_ms) {
  std::lock_guard<std::mutex> st(c->state_mutex);
  c->keepalive_enabled = enabled != 0 ? 1 : 0;
  c->keepalive_interval_ms = interval_ms;
  ++c->keepalive_generation;
  c->keepalive_cond.notify_all();
}

int orvex_roziraz_keepalive_enabled(orvex_roziraz_client *c) {
  std::lock_guard<std::mutex> st(c->state_mutex);
  return static_cast<int>(c->keepalive_enabled);
}

// Starts video, then the IMU, and sets streaming only when both were accepted. If the IMU part
// fails the video is stopped again, so the caller does not end up with half a capture.
int orvex_roziraz_start(orvex_roziraz_client *c, const orvex_roziraz_capture_config *config) {
  if (c == nullptr || config == nullptr || config->camera_fps > orvex::values::kCameraFpsMax ||
      (config->imu_rate_hz != 0 && config->imu_rate_hz != orvex::values::kImuRateHz) ||
      (config->imu_sensor_count != 1 && config->imu_sensor_count != 2))
    return ORVEX_ROZIRAZ_EINVAL;
  {
    std::lock_guard<std::mutex> st(c->state_mutex);
    c->last_error[0] = 0;
    if (c->streaming) {
      set_error_locked(c, "aggregate capture is already active");
      return ORVEX_ROZIRAZ_EBUSY;
    }
  }
  // Done before VIDEO_START because events can arrive as soon as the agent accepts it; a reset
  // afterwards could discard the first ones.
  orvex_client_reset_stream_buffers(c);

  // Cleanup only: whatever answer comes is released, and a failure is ignored because the caller
  // returns the error that led here. It can overwrite last_error, which is why the text is set or
  // restored after it.
  auto stop_video = [c] {
    orvex_roziraz_raw_frame ignored{};
    if (orvex_roziraz_command_raw(c, T(FrameType::VIDEO_STOP), nullptr, 0, c->command_timeout_ms,
                                  &ignored) == 0)
      orvex_roziraz_raw_frame_release(&ignored);
  };

  uint8_t video[20];
  le::store32(video, 1280);
  le::store32(video + 4, 1024);
  le::store32(video + 8, config->camera_fps);
  le::store32(video + 12, 4194304);
  // Mode 0 is outside the credit set, so this start leaves the acknowledgement flags alone.
  le::store32(video + 16, 0);
  uint8_t status[20];
  uint32_t n = 0;
  int rc = orvex_client_send_command(c, T(FrameType::VIDEO_START), video, sizeof video,
                                     T(FrameType::VIDEO_STATUS), status, sizeof status, &n);
  if (rc != 0) return rc;
  // A started capture has a non-zero first byte, where orvex_roziraz_stop expects zero. The size
  // test comes first so that a short reply does not lead to reading unset bytes.
  if (n != 20 || status[0] == 0 || status[1] != 4 || le::load32(status + 16) != 0) {
    stop_video();
    orvex_client_set_error(c, "agent returned invalid VIDEO_START status");
    orvex_client_reset_stream_buffers(c);
    return ORVEX_ROZIRAZ_EBADRESPONSE;
  }

  uint8_t imu[12];
  le::store32(imu, config->imu_sensor_count);
  le::store32(imu + 4, config->imu_rate_hz);
  le::store32(imu + 8, 0);
  uint8_t imu_status[12];
  n = 0;
  rc = orvex_client_send_command(c, T(FrameType::IMU_START), imu, sizeof imu,
                                 T(FrameType::IMU_STATUS), imu_status, sizeof imu_status, &n);
  // No text is recorded for a malformed status, so last_error stays empty and the message further
  // down is used. A command that failed by itself has already left its own.
  if (rc == 0 && (n != 12 || imu_status[0] == 0 || imu_status[1] != config->imu_sensor_count ||
                  le::load32(imu_status + 8) != 0))
    rc = ORVEX_ROZIRAZ_EBADRESPONSE;
  if (rc != 0) {
    // The IMU failure's own text is what the caller needs, not the stop's.
    char saved[sizeof c->last_error];
    {
      std::lock_guard<std::mutex> st(c->state_mutex);
      memcpy(saved, c->last_error, sizeof saved);
    }
    stop_video();
    {
      std::lock_guard<std::mutex> st(c->state_mutex);
      if (saved[0] != 0) {
        memcpy(c->last_error, saved, sizeof saved);
      } else {
        set_error_locked(c, "agent returned invalid IMU_START status");
      }
    }
    orvex_client_reset_stream_buffers(c);
    return rc;
  }
  std::lock_guard<std::mutex> st(c->state_mutex);
  // From here on close sends a stop by itself and a second start is refused.
  c->streaming = true;
  c->last_error[0] = 0;
  return 0;
}

// Returns 0 when nothing is streaming, so it may be called repeatedly. If the agent refuses or
// answers badly, streaming stays true: the caller can try again, and close will also send a stop.
int orvex_roziraz_stop(orvex_roziraz_client *c) {
  if (c == nullptr) return ORVEX_ROZIRAZ_EINVAL;
  {
    std::lock_guard<std::mutex> st(c->state_mutex);
    c->last_error[0] = 0;
    if (!c->streaming) return 0;
  }
  uint8_t status[20];
  uint32_t n = 0;
  const int rc = orvex_client_send_command(c, T(FrameType::VIDEO_STOP), nullptr, 0,
                                           T(FrameType::VIDEO_STATUS), status, sizeof status, &n);
  if (rc != 0) return rc;
  if (n != 20 || status[0] != 0) {
    orvex_client_set_error(c, "agent did not stop aggregate capture");
    return ORVEX_ROZIRAZ_EBADRESPONSE;
  }
  {
    std::lock_guard<std::mutex> st(c->state_mutex);
    c->streaming = false;
  }
  orvex_client_reset_stream_buffers(c);
  orvex_client_clear_error(c);
  return 0;
}

int orvex_roziraz_get_rtk_correction_status(orvex_roziraz_client *c,
                                            orvex_roziraz_rtk_correction_status *out) {
  if (c == nullptr || out == nullptr) return ORVEX_ROZIRAZ_EINVAL;
  orvex_client_clear_error(c);
  return rtk_correction_command(c, T(FrameType::RTK_CORRECTION_STATUS), nullptr, 0, out);
}

int orvex_roziraz_begin_rtk_corrections(orvex_roziraz_client *c,
                                        orvex_roziraz_rtk_correction_status *out) {
  if (c == nullptr || out == nullptr) return ORVEX_ROZIRAZ_EINVAL;
  orvex_client_clear_error(c);
  // Eight bytes: version 2, the size of the request and a zero word. The status that answers it
  // must carry version 2 as well.
  uint8_t begin[8];
  le::store16(begin, 2);
  le::store16(begin + 2, 8);
  le::store32(begin + 4, 0);
  return rtk_correction_command(c, T(FrameType::RTK_CORRECTION_BEGIN), begin, sizeof begin, out);
}

int orvex_roziraz_end_rtk_corrections(orvex_roziraz_client *c,
                                      orvex_roziraz_rtk_correction_status *out) {
  if (c == nullptr || out == nullptr) return ORVEX_ROZIRAZ_EINVAL;
  orvex_client_clear_error(c);
  return rtk_correction_command(c, T(FrameType::RTK_CORRECTION_END), nullptr, 0, out);
}

// Sends the data in order, one acknowledged frame at a time. After a failure the earlier parts
// have already been delivered and *out holds the status of the last accepted one, so repeating the
// whole buffer sends them again.
int orvex_roziraz_send_rtk_corrections(orvex_roziraz_client *c, const void *data, uint32_t length,
                                       orvex_roziraz_rtk_correction_status *out) {
  if (c == nullptr || out == nullptr || data == nullptr || length == 0)
    return ORVEX_ROZIRAZ_EINVAL;
  orvex_client_clear_error(c);
  const auto *p = static_cast<const uint8_t *>(data);
  for (uint32_t off = 0; off < length;) {
    // 40000 bytes go out as 16384, 16384 and 7232.
    const uint32_t n = length - off < kRtkDataFrameMax ? length - off : kRtkDataFrameMax;
    const int rc = rtk_correction_command(c, T(FrameType::RTK_CORRECTION_DATA), p + off, n, out);
    if (rc != 0) return rc;
    off += n;
  }
  return 0;
}

// Checks the fixed layout here and leaves the field rules to the shared decoder. *out is written
// only when both accept the reply.
int orvex_roziraz_get_gnss_status(orvex_roziraz_client *c, orvex_roziraz_gnss_status *out) {
  if (c == nullptr || out == nullptr) return ORVEX_ROZIRAZ_EINVAL;
  orvex_client_clear_error(c);
  uint8_t p[kGnssStatusSize];
  uint32_t n = 0;
  const int rc = orvex_client_send_command(c, T(FrameType::GNSS_TIMING_STATUS), nullptr, 0,
                                           T(FrameType::GNSS_TIMING_STATUS_RESPONSE), p, sizeof p,
                                           &n);
  if (rc != 0) return rc;
  // This call takes only the version-5 form; the shared decoder applies the
  // consistency rules.
  orvex::GnssTimingStatus st;
  // Flag bits 0 to 10 are allowed, so 0x7FF passes and 0x800 is refused. The length is tested
  // before the loads for the sake of short replies.
  bool ok = n == kGnssStatusSize && le::load16(p) == 5 && le::load16(p + 2) == kGnssStatusSize &&
            (le::load32(p + 4) & ~0x7FFu) == 0;
  if (ok) {
    // The decoder throws on a reply it refuses, and building the vector can throw too. Both are
    // turned into EBADRESPONSE so that no standard exception leaves this function.
    try {
      st = orvex::parseGnssTimingStatus(orvex::Frame{FrameType::GNSS_TIMING_STATUS_RESPONSE, 0, 0,
                                                     std::vector<uint8_t>(p, p + n)});
    } catch (const std::exception &) {
      ok = false;
    }
  }
  if (!ok) {
    orvex_client_set_error(c, "invalid GPS/GNSS status response");
    return ORVEX_ROZIRAZ_EBADRESPONSE;
  }
  *out = {};
  out->version = st.version;
  // The raw flags are passed on without bit 6, so 0x7FF from the agent is reported as 0x7BF.
  out->flags = le::load32(p + 4) & ~(1u << 6);
  out->sensor_board_online = st.sensor_board_online;
  out->board_time_valid = st.board_time_valid;
  out->external_synced = st.external_synced;
  out->nmea_fresh = st.nmea_fresh;
  out->nmea_age_us = st.nmea_age_us;
  out->last_pps_utc_us = st.last_pps_utc_us;
  out->pps_detected = st.pps_detected;
  out->pps_valid = st.pps_valid;
  out->nmea_status_parsed = st.nmea_status_parsed;
  out->fix = st.fix;
  out->dop_valid = st.dop_valid;
  out->position_valid = st.position_valid;
  out->pps_qualifier = st.pps_qualifier;
  out->pps_qualifier_threshold = st.pps_qualifier_threshold;
  out->nmea_status_age_ms = st.nmea_status_age_ms;
  out->pdop = st.pdop;
  out->hdop = st.hdop;
  out->vdop = st.vdop;
  out->satellites = st.satellites;
  out->fix_quality = st.fix_quality;
  out->fix_mode = st.fix_mode;
  out->nmea_status_updates = st.nmea_status_updates;
  out->latitude_e7 = st.latitude_e7;
  out->longitude_e7 = st.longitude_e7;
  out->altitude_mm = st.altitude_mm;
  out->geoid_separation_mm = st.geoid_separation_mm;
  out->utc_time_of_day_ms = st.utc_time_of_day_ms;
  return 0;
}
