// Carrier capture; see carrier_rgb888.h.
#include "camera/carrier_rgb888.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/agent_clock.h"
#include "base/agent_log.h"
#include "orvex/common/le.hpp"
#include "orvex/records/vymt_trailer.hpp"

// What one started carrier owns. vyre_carrier_start allocates it zeroed and vyre_carrier_stop
// frees it, also after a start that failed halfway, so each field must tell by its value whether
// there is something to undo: buffer_type 0 means no format was accepted, a null map was not
// mapped, a dmabuf of -1 was not exported.
struct vyre_carrier_state {
  uint32_t buffer_type;
  uint32_t plane_count;
  uint32_t buffer_count;
  uint32_t bytesperline;
  uint64_t poll_timeouts;
  uint64_t poll_failures;
  uint64_t poll_errors;  // events other than input
  uint64_t dequeue_failures;
  uint64_t short_frames;
  // False until a frame has been tracked, and again after a flush; the previous_ fields mean
  // nothing while it is false.
  bool have_previous;
  bool previous_metadata_valid;
  uint32_t previous_sequence;
  uint32_t previous_carrier;
  uint64_t previous_dequeue_us;
  // True while the caller reads straight from buffer held_index, which the driver must not get
  // back until the caller is done.
  bool held;
  uint32_t held_index;
  void *map[VYRE_CARRIER_MAX_BUFFERS][VYRE_CARRIER_MAX_PLANES];
  size_t map_length[VYRE_CARRIER_MAX_BUFFERS][VYRE_CARRIER_MAX_PLANES];
  int dmabuf[VYRE_CARRIER_MAX_BUFFERS][VYRE_CARRIER_MAX_PLANES];
  uint8_t *compact;  // VYRE_CARRIER_FRAME_BYTES, copy mode
  uint8_t *payload;  // VYRE_CARRIER_PAYLOAD_BYTES, page-aligned, copy mode
};

namespace {

using orvex::records::VymtTrailer;

// These wrappers give the system calls the signatures of the operations table; the context
// argument is unused.
int kernel_open(void *, const char *path, int flags) { return ::open(path, flags); }
int kernel_close(void *, int fd) { return ::close(fd); }
int kernel_ioctl(void *, int fd, unsigned long request, void *arg) {
  return ::ioctl(fd, request, arg);
}
void *kernel_mmap(void *, size_t length, int prot, int flags, int fd, off_t offset) {
  return ::mmap(nullptr, length, prot, flags, fd, offset);
}
int kernel_munmap(void *, void *addr, size_t length) { return ::munmap(addr, length); }
int kernel_poll(void *, struct pollfd *fds, nfds_t count, int timeout_ms) {
  return ::poll(fds, count, timeout_ms);
}

const vyre_carrier_ops kKernelOps = {nullptr,     kernel_open,   kernel_close, kernel_ioctl,
                                     kernel_mmap, kernel_munmap, kernel_poll};
// A carrier copies this pointer when it is initialized, so installing another table does not
// change one already running. The table must outlive the carriers that use it.
std::atomic<const vyre_carrier_ops *> g_ops{&kKernelOps};
// Shared by all carriers in the process and not reset by a new start.
std::atomic<uint64_t> g_invalid_metadata{0};

constexpr int kPollTimeoutMs = 200;

// A failure that repeats (a device stuck on an error answers every read at
// once) is logged on its first occurrence and every hundredth, as the poll
// time-out is.
bool logged_now(uint64_t count) { return count == 1 || count % 100 == 0; }
constexpr int64_t kSlowConsumerUs = 60000;
constexpr unsigned kLoggedInvalidMetadata = 3;

// Repeats a request that a signal interrupted; other errors go to the caller with errno as the
// call left it.
int xioctl(vyre_carrier *c, unsigned long request, void *arg) {
  int rc;
  do {
    rc = c->ops->ioctl(c->ops->context, c->fd, request, arg);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

// An MMAP buffer descriptor of the carrier's type for buffer `index`, its
// planes in `planes` (which the ioctl fills). Inline: it sits on the
// dequeue and queue path of every frame.
inline v4l2_buffer mmap_buffer(const vyre_carrier_state *s, v4l2_plane (&planes)[VYRE_CARRIER_MAX_PLANES],
                               uint32_t index = 0) {
  v4l2_buffer buf{};
  buf.type = s->buffer_type;
  buf.memory = V4L2_MEMORY_MMAP;
  buf.index = index;
  buf.m.planes = planes;
  // For multi-planar buffers length is the number of entries in planes, not a byte count.
  buf.length = s->plane_count;
  return buf;
}

// Hands the buffer back to the driver, which may write to it from then on; its contents must no
// longer be used.
int queue_buffer(vyre_carrier *c, uint32_t index) {
  vyre_carrier_state *s = c->state;
  v4l2_plane planes[VYRE_CARRIER_MAX_PLANES] = {};
  v4l2_buffer buf = mmap_buffer(s, planes, index);
  return xioctl(c, VIDIOC_QBUF, &buf);
}

// Returns the frame lent out by a zero-copy read, if there is one. Reading, releasing and flushing
// all go through here, so a buffer is not queued twice.
int requeue_held(vyre_carrier *c) {
  vyre_carrier_state *s = c->state;
  if (!s->held) return 0;
  // Cleared before the attempt: a failed queue is reported once and not tried again by the next
  // call.
  s->held = false;
  if (queue_buffer(c, s->held_index) != 0) {
    std::perror("VIDIOC_QBUF held carrier");
    return -1;
  }
  return 0;
}

// Names the first field that does not match, or returns null for a good trailer. The CRC comes
// last, after the layout it depends on has been confirmed, and observed and expected stay 0 for
// every other reason.
const char *vymt_reason(const VymtTrailer &t, const uint8_t *raw, uint32_t *observed,
                        uint32_t *expected) {
  *observed = 0;
  *expected = 0;
  if (std::memcmp(t.magic.data(), "VYMT", 4) != 0) return "bad-magic";
  if (t.version != VymtTrailer::kVersion) return "bad-version";
  if (t.header_bytes != VymtTrailer::kSize) return "bad-header-size";
  if (t.carrier_width_bytes != VymtTrailer::kCarrierWidthBytes) return "bad-carrier-width";
  if (t.image_height != VymtTrailer::kImageHeight) return "bad-image-height";
  if (t.camera_count != VymtTrailer::kCameraCount) return "bad-camera-count";
  if (t.metadata_bytes != VymtTrailer::kMetadataBytes) return "bad-meta-bytes";
  const uint32_t crc = orvex::records::vymt_trailer_crc(raw);
  if (crc != t.crc) {
    *observed = crc;    // computed over the bytes received
    *expected = t.crc;  // what the header says it should be
    return "bad-meta-crc";
  }
  return nullptr;
}

void check_metadata(const uint8_t *trailer, vyre_carrier_frame *frame) {
  // The checks run on this copy, so the bytes that are judged are the bytes the caller receives.
  std::memcpy(frame->metadata, trailer, sizeof frame->metadata);
  VymtTrailer t;
  orvex::records::decode(frame->metadata, sizeof frame->metadata, &t);
  uint32_t observed = 0, expected = 0;
  const char *reason = vymt_reason(t, frame->metadata, &observed, &expected);
  if (reason == nullptr) {
    frame->metadata_valid = true;
    return;
  }
  // fetch_add returns the old value; adding 1 gives this failure its own number even when several
  // threads count at once.
  const uint64_t count = g_invalid_metadata.fetch_add(1) + 1;
  // Only the first three failures in the process are logged, but the counter goes on.
  if (count <= kLoggedInvalidMetadata) {
    const uint8_t *h = trailer;
    agent_log(
        "carrier_rgb888: metadata invalid count=%llu reason=%s magic=0x%08x version=%u header=%u "
        "frame=%u "
        "width=%u height=%u cameras=%u meta_bytes=%u meta_crc=0x%08x observed_crc=0x%08x "
        "expected_crc=0x%08x head=%02x %02x %02x %02x %02x %02x %02x %02x\n",
        static_cast<unsigned long long>(count), reason, orvex::le::load32(trailer), t.version,
        t.header_bytes, t.frame_counter, t.carrier_width_bytes, t.image_height, t.camera_count,
        t.metadata_bytes, expected, observed, expected, h[0], h[1], h[2], h[3], h[4], h[5], h[6],
        h[7]);
  }
  // A rejected trailer is passed on as zeros, so no caller can use its fields by mistake.
  std::memset(frame->metadata, 0, sizeof frame->metadata);
  frame->metadata_valid = false;
}

// Diagnosis only: it logs slow callers and missing frames and leaves the frame itself alone.
// entry_us is the time at which the caller asked for this frame.
void track_gaps(vyre_carrier_state *s, const vyre_carrier_frame *f, const v4l2_buffer &buf,
                uint64_t entry_us) {
  const uint32_t carrier = f->metadata_valid ? orvex::le::load32(f->metadata + 8) : 0;
  if (s->have_previous) {
    // The time the caller spent between getting the last frame and asking for this one, without
    // the wait in poll. A frame dequeued at 1,000,000 us and a next call at 1,070,000 us give
    // 70,000, which is logged as slow.
    const auto consumer = static_cast<long long>(entry_us - s->previous_dequeue_us);
    if (consumer > kSlowConsumerUs)
      agent_log("carrier_rgb888: slow consumer interval=%lldus sequence=%u carrier=%u buffers=%u\n",
                consumer, buf.sequence, carrier, s->buffer_count);
    // Unsigned subtraction survives the counter's wrap: from 0xFFFFFFFF to 0 is still a step of 1.
    const uint32_t delta = buf.sequence - s->previous_sequence;
    const uint32_t carrier_delta = carrier - s->previous_carrier;
    const bool both_valid = f->metadata_valid && s->previous_metadata_valid;
    // The driver's sequence and the carrier's own counter are checked separately, since either can
    // jump while the other runs on. The carrier counter reads 0 for an invalid trailer, so it
    // counts only when both trailers were good.
    if (delta != 1 || (both_valid && carrier_delta != 1)) {
      long long queue_age = -1;
      // Only a monotonic stamp can be compared with dequeue_us; otherwise the age is logged as -1.
      if ((buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
        const uint64_t stamp = static_cast<uint64_t>(buf.timestamp.tv_sec) * 1000000u +
                               static_cast<uint64_t>(buf.timestamp.tv_usec);
        queue_age = static_cast<long long>(f->dequeue_us - stamp);
      }
      agent_log(
          "carrier_rgb888: frame gap sequence=%u delta=%u carrier=%u previous_carrier=%u "
          "carrier_delta=%u "
          "meta_valid=%d/%d dq_interval=%lldus consumer_interval=%lldus wait=%lldus "
          "queue_age=%lldus "
          "flags=0x%x\n",
          buf.sequence, delta, carrier, s->previous_carrier, carrier_delta,
          f->metadata_valid ? 1 : 0, s->previous_metadata_valid ? 1 : 0,
          static_cast<long long>(f->dequeue_us - s->previous_dequeue_us), consumer,
          static_cast<long long>(f->dequeue_us - entry_us), queue_age, buf.flags);
    }
  }
  // Updated after a gap as well, so one gap is reported once and not again for each later frame.
  s->have_previous = true;
  s->previous_metadata_valid = f->metadata_valid;
  s->previous_sequence = buf.sequence;
  s->previous_carrier = carrier;
  s->previous_dequeue_us = f->dequeue_us;
}

// Sets the format, gets the buffers, then maps, exports and queues each one, and starts streaming
// last. A failure returns at once without undoing anything: what was obtained is already recorded
// in the state, and the caller must run vyre_carrier_stop.
int negotiate(vyre_carrier *c) {
  vyre_carrier_state *s = c->state;
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  fmt.fmt.pix_mp.width = VYRE_CARRIER_WIDTH;
  fmt.fmt.pix_mp.height = VYRE_CARRIER_HEIGHT;
  fmt.fmt.pix_mp.pixelformat = V4L2_PIX_FMT_RGB24;
  fmt.fmt.pix_mp.field = V4L2_FIELD_NONE;
  fmt.fmt.pix_mp.num_planes = 1;
  if (xioctl(c, VIDIOC_S_FMT, &fmt) != 0) {
    std::perror("VIDIOC_S_FMT carrier");
    return -1;
  }
  // A V4L2 driver may adjust the requested format and still report success, so the format in force
  // is read back and checked.
  std::memset(&fmt, 0, sizeof fmt);
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  if (xioctl(c, VIDIOC_G_FMT, &fmt) != 0) {
    std::perror("VIDIOC_G_FMT carrier");
    return -1;
  }
  const v4l2_pix_format_mplane &mp = fmt.fmt.pix_mp;
  const uint32_t bpl = mp.num_planes >= 1 ? mp.plane_fmt[0].bytesperline : 0;
  // A stride longer than a line is accepted and handled by copying; a shorter one cannot hold the
  // line. The size is computed in 64 bits so that a large stride cannot wrap it.
  if (mp.width != VYRE_CARRIER_WIDTH || mp.height != VYRE_CARRIER_HEIGHT ||
      mp.pixelformat != V4L2_PIX_FMT_RGB24 || mp.num_planes != 1 || bpl < VYRE_CARRIER_LINE_BYTES ||
      mp.plane_fmt[0].sizeimage < static_cast<uint64_t>(bpl) * VYRE_CARRIER_HEIGHT) {
    agent_log(
        "carrier_rgb888: unsupported format %ux%u fourcc=0x%08x planes=%u bytesperline=%u "
        "sizeimage=%u\n",
        mp.width, mp.height, mp.pixelformat, mp.num_planes, bpl, mp.plane_fmt[0].sizeimage);
    errno = EINVAL;
    return -1;
  }
  // Set only once the format is accepted; from here on vyre_carrier_stop also sends
  // VIDIOC_STREAMOFF.
  s->buffer_type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  s->plane_count = 1;
  s->bytesperline = bpl;

  v4l2_requestbuffers req{};
  req.count = VYRE_CARRIER_MAX_BUFFERS;
  req.type = s->buffer_type;
  req.memory = V4L2_MEMORY_MMAP;
  if (xioctl(c, VIDIOC_REQBUFS, &req) != 0) {
    std::perror("VIDIOC_REQBUFS carrier");
    return -1;
  }
  // The driver may grant another number than was asked for. More than the maximum would run past
  // the fixed arrays in the state.
  if (req.count < VYRE_CARRIER_MIN_BUFFERS || req.count > VYRE_CARRIER_MAX_BUFFERS) {
    agent_log("carrier_rgb888: driver granted %u buffers (need %u..%u)\n", req.count,
              VYRE_CARRIER_MIN_BUFFERS, VYRE_CARRIER_MAX_BUFFERS);
    errno = EINVAL;
    return -1;
  }
  s->buffer_count = req.count;
  for (uint32_t i = 0; i < s->buffer_count; ++i) {
    v4l2_plane planes[VYRE_CARRIER_MAX_PLANES] = {};
    v4l2_buffer buf = mmap_buffer(s, planes, i);
    if (xioctl(c, VIDIOC_QUERYBUF, &buf) != 0) {
      std::perror("VIDIOC_QUERYBUF carrier");
      return -1;
    }
    for (uint32_t p = 0; p < s->plane_count; ++p) {
      // Populated now, before streaming: the first frames are read at the
      // trigger's pace, not after a page fault for each page of a buffer.
      void *m = c->ops->mmap(c->ops->context, planes[p].length, PROT_READ | PROT_WRITE,
                             MAP_SHARED | MAP_POPULATE, c->fd,
                             static_cast<off_t>(planes[p].m.mem_offset));
      if (m == MAP_FAILED) {
        std::perror("mmap carrier");
        return -1;
      }
      // Recorded before the export below, so that a failed export still gets this mapping
      // released.
      s->map[i][p] = m;
      s->map_length[i][p] = planes[p].length;
      v4l2_exportbuffer exp{};
      exp.type = s->buffer_type;
      exp.index = i;
      exp.plane = p;
      exp.flags = O_CLOEXEC;
      if (xioctl(c, VIDIOC_EXPBUF, &exp) != 0) {
        std::perror("VIDIOC_EXPBUF carrier");
        return -1;
      }
      // The carrier owns the exported descriptor until vyre_carrier_stop closes it.
      s->dmabuf[i][p] = exp.fd;
    }
    // All buffers are queued before streaming starts, so the driver has somewhere to put the first
    // frames.
    if (queue_buffer(c, i) != 0) {
      std::perror("VIDIOC_QBUF carrier");
      return -1;
    }
  }
  int type = static_cast<int>(s->buffer_type);
  if (xioctl(c, VIDIOC_STREAMON, &type) != 0) {
    std::perror("VIDIOC_STREAMON carrier");
    return -1;
  }
  return 0;
}

}  // namespace

const vyre_carrier_ops *vyre_carrier_default_ops() { return &kKernelOps; }

void vyre_carrier_set_ops(const vyre_carrier_ops *ops) {
  g_ops.store(ops != nullptr ? ops : &kKernelOps);
}

uint64_t vyre_carrier_invalid_metadata_count() { return g_invalid_metadata.load(); }

// Must run before the first start or stop, which both read these fields. On a started carrier it
// would lose the descriptor and the state without releasing them.
void vyre_carrier_init(vyre_carrier *c) {
  if (c == nullptr) return;
  c->fd = -1;
  c->started = false;
  c->whole_frame = false;
  c->state = nullptr;
  c->ops = g_ops.load();
}

int vyre_carrier_start(vyre_carrier *c, const char *device) {
  if (c == nullptr || device == nullptr) return -1;
  // A second start keeps the running stream, even if it names another device.
  if (c->started) return 0;
  if (c->ops == nullptr) c->ops = g_ops.load();
  auto *s = static_cast<vyre_carrier_state *>(std::calloc(1, sizeof(vyre_carrier_state)));
  if (s == nullptr) return -1;
  // Zeroed memory would read as descriptor 0, a valid one, which a stop after an early failure
  // would close.
  for (auto &row : s->dmabuf)
    for (int &fd : row) fd = -1;
  // Attached before anything else can fail, so that vyre_carrier_stop finds and frees it.
  c->state = s;
  // Both copy buffers are allocated up front, because the stride that decides between lending and
  // copying is known only after negotiation.
  s->compact = static_cast<uint8_t *>(std::malloc(VYRE_CARRIER_FRAME_BYTES));
  long page = sysconf(_SC_PAGESIZE);
  void *aligned = nullptr;
  if (s->compact == nullptr || posix_memalign(&aligned, page > 0 ? static_cast<size_t>(page) : 4096,
                                              VYRE_CARRIER_PAYLOAD_BYTES) != 0) {
    vyre_carrier_stop(c);
    return -1;
  }
  s->payload = static_cast<uint8_t *>(aligned);
  // Non-blocking, because the flush dequeues until the driver answers EAGAIN; a blocking
  // descriptor would wait there for a new frame.
  c->fd = c->ops->open(c->ops->context, device, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (c->fd < 0) {
    agent_log("carrier_rgb888: open %s failed errno=%d (%s)\n", device, errno,
              std::strerror(errno));
    vyre_carrier_stop(c);
    return -1;
  }
  if (negotiate(c) != 0) {
    vyre_carrier_stop(c);
    return -1;
  }
  // Set last: reading, releasing and flushing refuse a carrier that is only partly set up.
  c->started = true;
  agent_log(
      "carrier_rgb888: started %s as %ux%u RGB888 carrier (%u carrier bytes/line, capture "
      "stride=%u "
      "buffers=%u)\n",
      device, VYRE_CARRIER_WIDTH, VYRE_CARRIER_HEIGHT, VYRE_CARRIER_LINE_BYTES, s->bytesperline,
      s->buffer_count);
  return 0;
}

// Returns the last lent buffer, waits up to 200 ms for the next and checks it before touching
// frame. The pointers in frame lead into a driver buffer or into the carrier's copy buffers, so
// they hold only until the next read or stop, and a lent buffer also ends with a release or flush.
int vyre_carrier_read_frame(vyre_carrier *c, vyre_carrier_frame *frame) {
  if (c == nullptr || !c->started || c->fd < 0 || c->state == nullptr || frame == nullptr)
    return -1;
  vyre_carrier_state *s = c->state;
  // Taken before the requeue and the wait, so that the slow-consumer figure covers only the
  // caller's own time.
  const uint64_t entry_us = monotonic_us();
  // Done before waiting, so that the driver has this buffer to fill as well.
  if (requeue_held(c) != 0) return -1;

  struct pollfd pfd {};
  pfd.fd = c->fd;
  pfd.events = POLLIN;
  const int ready = c->ops->poll(c->ops->context, &pfd, 1, kPollTimeoutMs);
  if (ready == 0) {
    ++s->poll_timeouts;
    if (logged_now(s->poll_timeouts))
      agent_log("carrier_rgb888: poll timeout count=%llu\n",
                static_cast<unsigned long long>(s->poll_timeouts));
    errno = ETIMEDOUT;
    return -1;
  }
  if (ready < 0) {
    // Saved because logging may change errno, which the caller reads.
    const int e = errno;
    ++s->poll_failures;
    if (logged_now(s->poll_failures))
      agent_log("carrier_rgb888: poll failed count=%llu errno=%d (%s)\n",
                static_cast<unsigned long long>(s->poll_failures), e, std::strerror(e));
    errno = e;
    return -1;
  }
  // Any event beside POLLIN refuses the read, even when a frame is ready too.
  if ((pfd.revents & ~POLLIN) != 0 || (pfd.revents & POLLIN) == 0) {
    ++s->poll_errors;
    if (logged_now(s->poll_errors))
      agent_log("carrier_rgb888: unexpected poll revents=0x%x\n", static_cast<unsigned>(pfd.revents));
    errno = EIO;
    return -1;
  }

  v4l2_plane planes[VYRE_CARRIER_MAX_PLANES] = {};
  // The index is left at 0 here; the dequeue fills in the real one.
  v4l2_buffer buf = mmap_buffer(s, planes);
  if (xioctl(c, VIDIOC_DQBUF, &buf) != 0) {
    const int e = errno;
    ++s->dequeue_failures;
    if (logged_now(s->dequeue_failures))
      agent_log("VIDIOC_DQBUF carrier: failed count=%llu errno=%d (%s)\n",
                static_cast<unsigned long long>(s->dequeue_failures), e, std::strerror(e));
    errno = e;
    return -1;
  }
  const uint64_t dequeue_us = monotonic_us();
  // Checked before it is used to index the maps. Such a buffer is not queued again, as its number
  // names none of ours.
  if (buf.index >= s->buffer_count) {
    errno = EPROTO;
    return -1;
  }
  if ((buf.flags & V4L2_BUF_FLAG_ERROR) != 0) {
    // Goes back to the driver at once; otherwise each damaged frame would leave one buffer less
    // for capture.
    queue_buffer(c, buf.index);
    errno = EIO;
    return -1;
  }
  // Counts full padded lines, since the copy below steps through the buffer by the driver's
  // stride.
  const size_t required = static_cast<size_t>(s->bytesperline) * VYRE_CARRIER_HEIGHT;
  const size_t mapped = s->map_length[buf.index][0];
  if (mapped < required || planes[0].bytesused < required) {
    ++s->short_frames;
    if (logged_now(s->short_frames))
      agent_log("carrier_rgb888: short padded frame %zu/%zu\n", mapped, required);
    queue_buffer(c, buf.index);
    errno = EIO;
    return -1;
  }

  // Reached only with a usable buffer, so the failures above leave the caller's frame as it was.
  std::memset(frame, 0, sizeof *frame);
  auto *mem = static_cast<uint8_t *>(s->map[buf.index][0]);
  // Lines without padding can be lent out directly; with padding the image has to be packed first.
  const bool zero_copy = s->bytesperline == VYRE_CARRIER_LINE_BYTES;
  uint8_t *data;
  uint8_t *images;
  if (zero_copy) {
    s->held = true;
    s->held_index = buf.index;
    data = mem;
    images = mem;
  } else {
    // Drops the padding at the end of each line, so that compact has the same layout as a lent
    // buffer.
    for (uint32_t line = 0; line < VYRE_CARRIER_HEIGHT; ++line)
      std::memcpy(s->compact + static_cast<size_t>(line) * VYRE_CARRIER_LINE_BYTES,
                  mem + static_cast<size_t>(line) * s->bytesperline, VYRE_CARRIER_LINE_BYTES);
    // Queued only after the copy is complete, because the driver may overwrite mem from here on.
    // Nothing is held in this mode.
    if (queue_buffer(c, buf.index) != 0) {
      std::perror("VIDIOC_QBUF carrier");
      return -1;
    }
    // The camera images get a second, page-aligned copy; data still points at compact, which also
    // has the trailer.
    std::memcpy(s->payload, s->compact, VYRE_CARRIER_PAYLOAD_BYTES);
    data = s->compact;
    images = s->payload;
  }
  frame->data = data;
  frame->sequence = buf.sequence;
  frame->buffer_index = buf.index;
  frame->buffer_flags = buf.flags;
  // -1 means no exported buffer; the zero left by the memset would be a valid descriptor.
  frame->dmabuf_fd = -1;
  frame->dmabuf_index = -1;
  // Whole-frame callers get data, sequence, index and flags only. Their trailer is not checked, no
  // gaps are tracked, and the remaining fields stay zero.
  if (c->whole_frame) return 0;

  for (unsigned i = 0; i < 4; ++i) frame->camera[i] = images + i * VYRE_CARRIER_CAMERA_BYTES;
  // The descriptor stays the carrier's, so the caller must not close it. Copied frames have none,
  // since their buffer is already back with the driver.
  if (zero_copy) {
    frame->dmabuf_fd = s->dmabuf[buf.index][0];
    frame->dmabuf_index = static_cast<int>(buf.index);
  }
  frame->width = 1280;
  frame->height = 1024;
  frame->stride = 1280;
  frame->dequeue_us = dequeue_us;
  // In both modes the trailer directly follows the payload, because data has no line padding.
  check_metadata(data + VYRE_CARRIER_PAYLOAD_BYTES, frame);
  // Comes after the trailer check and the time stamp, as it reads both from frame.
  track_gaps(s, frame, buf, entry_us);
  return 0;
}

// Lets the caller give a lent buffer back before its next read. With nothing held it succeeds and
// does nothing.
int vyre_carrier_release_frame(vyre_carrier *c) {
  if (c == nullptr || !c->started || c->state == nullptr) return -1;
  return requeue_held(c);
}

// Throws away frames that were completed before the call, so that the next read does not return an
// old one. The count is reported only on success and is 0 otherwise.
int vyre_carrier_flush_completed_frames(vyre_carrier *c, uint32_t *flushed) {
  if (flushed != nullptr) *flushed = 0;
  if (c == nullptr || !c->started || c->state == nullptr) {
    errno = EINVAL;
    return -1;
  }
  vyre_carrier_state *s = c->state;
  if (requeue_held(c) != 0) return -1;
  // The frames dropped here would otherwise be logged as a gap at the next read.
  s->have_previous = false;
  uint32_t count = 0;
  // At most one round per buffer: a driver that refills buffers as fast as they are returned
  // cannot keep the loop going.
  for (uint32_t i = 0; i < s->buffer_count; ++i) {
    v4l2_plane planes[VYRE_CARRIER_MAX_PLANES] = {};
    v4l2_buffer buf = mmap_buffer(s, planes);
    if (xioctl(c, VIDIOC_DQBUF, &buf) != 0) {
      // No completed frame is left, which is the normal end.
      if (errno == EAGAIN) break;
      return -1;
    }
    if (buf.index >= s->buffer_count) {
      errno = ERANGE;
      return -1;
    }
    if (queue_buffer(c, buf.index) != 0) return -1;
    ++count;
  }
  if (flushed != nullptr) *flushed = count;
  return 0;
}

// Also the cleanup path of a failed start, so every step checks whether there is something to
// release, and a second call does nothing. Pointers from earlier frames are invalid afterwards.
void vyre_carrier_stop(vyre_carrier *c) {
  if (c == nullptr) return;
  vyre_carrier_state *s = c->state;
  if (c->fd >= 0 && s != nullptr && s->buffer_type != 0) {
    int type = static_cast<int>(s->buffer_type);
    // Streaming ends before the buffers are unmapped below; the result is ignored, since the
    // teardown goes on either way.
    xioctl(c, VIDIOC_STREAMOFF, &type);
  }
  if (s != nullptr) {
    // Walks every slot and not just buffer_count, relying on the -1 and null marks to skip the
    // unused ones.
    for (uint32_t i = 0; i < VYRE_CARRIER_MAX_BUFFERS; ++i)
      for (uint32_t p = 0; p < VYRE_CARRIER_MAX_PLANES; ++p) {
        if (s->dmabuf[i][p] >= 0) c->ops->close(c->ops->context, s->dmabuf[i][p]);
        if (s->map[i][p] != nullptr)
          c->ops->munmap(c->ops->context, s->map[i][p], s->map_length[i][p]);
      }
    std::free(s->compact);
    std::free(s->payload);
    std::free(s);
  }
  c->state = nullptr;
  if (c->fd >= 0) c->ops->close(c->ops->context, c->fd);
  c->fd = -1;
  c->started = false;
}

// Runs the check of a normal read on a trailer from elsewhere, such as one out of a whole frame. A
// bad trailer gives 88 zero bytes and adds to the same process-wide count.
bool vyre_carrier_check_metadata(const uint8_t *trailer, uint8_t metadata[88]) {
  vyre_carrier_frame frame{};
  check_metadata(trailer, &frame);
  std::memcpy(metadata, frame.metadata, sizeof frame.metadata);
  return frame.metadata_valid;
}
