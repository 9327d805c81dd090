// The carrier: the one V4L2 multi-planar capture device through which all
// four cameras reach the board, read as a byte container of 1280x1366 RGB24
// frames (3840 bytes per line). In RAW8 mode a carrier frame holds four
// 1280x1024 RAW8 images and a VYMT metadata trailer; in RAW12 mode it holds
// one chunk of one camera frame and an OVC3/OVC4 header (raw_chunk.h).
//
// Functions return 0 or -1 (with errno where stated); failures are local and
// the handle stays usable. One handle is used from one thread; it has no
// lock. The device is reached through `vyre_carrier_ops`, whose default is
// the kernel; the simulated carrier installs its own table.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The device seam, libc semantics throughout (-1 with errno; mmap returns
// MAP_FAILED). `context` is passed first to every call.
struct vyre_carrier_ops {
  void *context;
  int (*open)(void *context, const char *path, int flags);
  int (*close)(void *context, int fd);
  int (*ioctl)(void *context, int fd, unsigned long request, void *arg);
  void *(*mmap)(void *context, size_t length, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void *context, void *addr, size_t length);
  int (*poll)(void *context, struct pollfd *fds, nfds_t count, int timeout_ms);
};

// The kernel's interface.
const vyre_carrier_ops *vyre_carrier_default_ops();
// Installs the table that handles initialised from now on use (null restores
// the kernel's). The table must outlive every handle that uses it.
void vyre_carrier_set_ops(const vyre_carrier_ops *ops);

constexpr uint32_t VYRE_CARRIER_WIDTH = 1280;
constexpr uint32_t VYRE_CARRIER_HEIGHT = 1366;
constexpr uint32_t VYRE_CARRIER_LINE_BYTES = 3840;
constexpr size_t VYRE_CARRIER_FRAME_BYTES = 0x500A00;
constexpr size_t VYRE_CARRIER_PAYLOAD_BYTES = 0x500000;
constexpr size_t VYRE_CARRIER_TRAILER_BYTES = 2560;
constexpr uint32_t VYRE_CARRIER_MIN_BUFFERS = 2;
constexpr uint32_t VYRE_CARRIER_MAX_BUFFERS = 16;
constexpr uint32_t VYRE_CARRIER_MAX_PLANES = 8;
constexpr size_t VYRE_CARRIER_CAMERA_BYTES = 0x140000;  // 1280x1024 RAW8

struct vyre_carrier_state;

struct vyre_carrier {
  int fd;
  bool started;
  // Set: read_frame hands out the raw carrier frame without looking at the
  // trailer (RAW12 mode).
  bool whole_frame;
  vyre_carrier_state *state;
  const vyre_carrier_ops *ops;
};

struct vyre_carrier_frame {
  uint8_t *data;  // the whole carrier frame
  uint32_t sequence;
  uint32_t buffer_index;
  uint32_t buffer_flags;
  // Filled only without whole_frame:
  uint8_t *camera[4];
  int dmabuf_fd;     // zero-copy mode: plane 0's DMA-buf, else -1
  int dmabuf_index;  // zero-copy mode: the buffer index, else -1
  uint32_t width;
  uint32_t height;
  uint32_t stride;
  uint64_t dequeue_us;
  uint8_t metadata[88];  // the VYMT header, all zero when it failed its checks
  bool metadata_valid;
};

void vyre_carrier_init(vyre_carrier *c);
// Opens, negotiates, maps and streams `device`; 0 at once when started.
// -1 with the handle closed on any failure.
int vyre_carrier_start(vyre_carrier *c, const char *device);
// 0 with `frame` filled, or -1 (errno EPROTO for a bad index, EIO for a
// buffer the driver flagged as failed).
int vyre_carrier_read_frame(vyre_carrier *c, vyre_carrier_frame *frame);
// Returns the buffer lent in zero-copy mode, if any.
int vyre_carrier_release_frame(vyre_carrier *c);
// Re-queues a held buffer, forgets the gap history and returns every
// completed buffer to the driver unread. -1 with errno EINVAL when not
// started, ERANGE for an index beyond the buffer count.
int vyre_carrier_flush_completed_frames(vyre_carrier *c, uint32_t *flushed);
// Safe on a handle that never started.
void vyre_carrier_stop(vyre_carrier *c);

// The check a read applies to a RAW8 carrier frame's trailer: the first 88
// bytes of `trailer` copied to `metadata` when they are a valid VYMT header
// (else `metadata` all zero and the header counted as invalid); true when
// valid.
bool vyre_carrier_check_metadata(const uint8_t *trailer, uint8_t metadata[88]);

// Invalid VYMT headers seen by this process (only the first three are logged).
uint64_t vyre_carrier_invalid_metadata_count();
