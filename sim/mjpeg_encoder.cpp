// The simulated MPP JPEG encoder; see mjpeg_encoder.hpp.
#include "sim/mjpeg_encoder.hpp"
#include "sim/sim_cost_trace.hpp"

#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>

namespace orvex::sim {

namespace {

// One shared-memory buffer. buffer_get fills in all three fields before it hands the object out,
// and buffer_put needs map and size for the unmapping and fd for the close.
struct Buffer {
  int fd = -1;
  uint8_t *map = nullptr;
  size_t size = 0;
};

struct Group {
  int type = 0;
};

// A compressed picture on its way out. The encoder's queue owns it until get_packet hands it over;
// from then on the caller does, until packet_deinit deletes it.
struct Packet {
  int64_t pts = 0;
  std::vector<uint8_t> bytes;
};

using Config = std::map<std::string, int32_t>;

// NV12's interleaved chroma row into the separate U and V rows that
// libjpeg-turbo's planar input takes (a loop the vectoriser turns into
// byte shuffles).
void split_chroma(const uint8_t *__restrict uv, uint8_t *__restrict u, uint8_t *__restrict v,
                  uint32_t n) {
  // With n = 2 the bytes U0 V0 U1 V1 become u = U0 U1 and v = V0 V1. The source must hold 2 * n
  // bytes, and __restrict promises that the three rows do not overlap.
  for (uint32_t x = 0; x < n; ++x) {
    u[x] = uv[2 * x];
    v[x] = uv[2 * x + 1];
  }
}

// The encoders' CPU time on their frames (as the simulated ISP reports its own).
SimCostTrace g_cost("mjpeg", "frames");

}  // namespace

// State of one encoder, from create to destroy. No mutex guards it, so calls on the same encoder
// must not overlap.
struct SimMjpegEncoder::Encoder {
  bool initialised = false;
  Config cfg;
  bool configured = false;
  // Time stamp of the last frame that compressed, 0 before the first. Refused frames leave it
  // alone.
  int64_t last_pts = 0;
  std::deque<Packet *> packets;
  tjhandle tj = nullptr;
  std::vector<uint8_t> u;
  std::vector<uint8_t> v;
  // The compressed picture, sized once for the worst case of the frame size
  // (libjpeg-turbo writes into it without reallocating).
  unsigned char *jpeg = nullptr;
  // Is 0 exactly when jpeg is null, and otherwise grows but does not shrink.
  unsigned long jpeg_capacity = 0;
};

// Fills the table with captureless lambdas, so the ones that need this object get it from their
// first argument, the context. That context is this object's own address, so the object must
// outlive every use of the table.
SimMjpegEncoder::SimMjpegEncoder() {
  ops_.context = this;
  ops_.create = [](void *c, void **mpp) {
    auto *self = static_cast<SimMjpegEncoder *>(c);
    auto *e = new Encoder;
    e->tj = tjInitCompress();
    self->encoders_.fetch_add(1);
    self->created_.fetch_add(1);
    *mpp = e;
    return 0;
  };
  ops_.init = [](void *, void *mpp, int type, int coding) {
    auto *e = static_cast<Encoder *>(mpp);
    e->initialised = type == 1 && coding == 8;
    return e->initialised ? 0 : -1;
  };
  ops_.control = [](void *c, void *mpp, uint32_t command, void *param) {
    auto *self = static_cast<SimMjpegEncoder *>(c);
    auto *e = static_cast<Encoder *>(mpp);
    // Timeouts are accepted without effect: put_frame compresses before it returns and get_packet
    // does not wait.
    if (command == MPP_SET_INPUT_TIMEOUT || command == MPP_SET_OUTPUT_TIMEOUT) return 0;
    if (command == MPP_ENC_SET_CFG && param != nullptr) {
      // The map is copied, so the caller may change or delete its configuration afterwards. mu_
      // guards just the copy that last_config() reads.
      e->cfg = *static_cast<Config *>(param);
      e->configured = true;
      std::lock_guard<std::mutex> g(self->mu_);
      self->last_config_ = e->cfg;
      return 0;
    }
    return -1;
  };
  ops_.destroy = [](void *c, void *mpp) {
    auto *e = static_cast<Encoder *>(mpp);
    // Packets nobody fetched still belong to the queue and go with it; a fetched one stays the
    // caller's to release. jpeg is still null if no frame was compressed, which tjFree accepts.
    for (Packet *p : e->packets) delete p;
    if (e->tj != nullptr) tjDestroy(e->tj);
    tjFree(e->jpeg);
    delete e;
    static_cast<SimMjpegEncoder *>(c)->encoders_.fetch_sub(1);
  };
  ops_.enc_cfg_init = [](void *, void **cfg) {
    *cfg = new Config;
    return 0;
  };
  ops_.enc_cfg_set_s32 = [](void *, void *cfg, const char *key, int32_t value) {
    (*static_cast<Config *>(cfg))[key] = value;
    return 0;
  };
  ops_.enc_cfg_deinit = [](void *, void *cfg) { delete static_cast<Config *>(cfg); };
  ops_.buffer_group_get = [](void *, void **group, int type, int, const char *) {
    auto *g = new Group;
    g->type = type;
    *group = g;
    return 0;
  };
  ops_.buffer_group_put = [](void *, void *group) { delete static_cast<Group *>(group); };
  ops_.buffer_get = [](void *c, void *, void **buffer, size_t size, const char *) {
    auto *b = new Buffer;
    b->fd = memfd_create("orvex-sim-mpp", MFD_CLOEXEC);
    if (b->fd < 0 || ftruncate(b->fd, static_cast<off_t>(size)) != 0) {
      if (b->fd >= 0) close(b->fd);
      delete b;
      return -1;
    }
    // MAP_SHARED puts writes into the memfd itself, so another mapping of the same descriptor sees
    // them. A size of 0 gets past ftruncate but is refused here, and so ends in -1 as well.
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, b->fd, 0);
    if (map == MAP_FAILED) {
      close(b->fd);
      delete b;
      return -1;
    }
    b->map = static_cast<uint8_t *>(map);
    b->size = size;
    *buffer = b;
    static_cast<SimMjpegEncoder *>(c)->buffers_.fetch_add(1);
    return 0;
  };
  ops_.buffer_get_ptr = [](void *, void *buffer, const char *) -> void * {
    return static_cast<Buffer *>(buffer)->map;
  };
  ops_.buffer_get_fd = [](void *, void *buffer, const char *) {
    return static_cast<Buffer *>(buffer)->fd;
  };
  ops_.buffer_put = [](void *c, void *buffer, const char *) {
    auto *b = static_cast<Buffer *>(buffer);
    munmap(b->map, b->size);
    close(b->fd);
    delete b;
    static_cast<SimMjpegEncoder *>(c)->buffers_.fetch_sub(1);
  };
  ops_.dmabuf_sync = [](void *c, int fd, uint64_t flags) {
    // No synchronisation takes place; the call checks its arguments and counts. A start and end
    // pair around one write adds 2 to the count.
    if (fd < 0 || (flags != RAW_ISP_DMA_BUF_SYNC_START_WRITE &&
                   flags != RAW_ISP_DMA_BUF_SYNC_END_WRITE)) {
      errno = EINVAL;
      return -1;
    }
    static_cast<SimMjpegEncoder *>(c)->syncs_.fetch_add(1);
    return 0;
  };
  ops_.frame_init = [](void *, void **frame) {
    *frame = new mpp_frame_setup{};
    return 0;
  };
  ops_.frame_setup = [](void *, void *frame, const mpp_frame_setup *setup) {
    *static_cast<mpp_frame_setup *>(frame) = *setup;
  };
  ops_.frame_deinit = [](void *, void **frame) {
    delete static_cast<mpp_frame_setup *>(*frame);
    *frame = nullptr;
  };
  // Compresses on the calling thread, so on a 0 return the packet is already queued, or withheld
  // by the missing fault, which also returns 0.
  ops_.put_frame = [](void *c, void *mpp, void *frame) {
    auto *self = static_cast<SimMjpegEncoder *>(c);
    auto *e = static_cast<Encoder *>(mpp);
    const auto *f = static_cast<const mpp_frame_setup *>(frame);
    SimMjpegFault fault;
    size_t oversize_to;
    {
      // Taking and clearing the fault under one lock gives it to exactly one submission, even with
      // several encoders at work. It is taken before the checks below, so a refused frame uses it
      // up too.
      std::lock_guard<std::mutex> g(self->mu_);
      fault = self->fault_;
      oversize_to = self->oversize_to_;
      self->fault_ = SimMjpegFault::none;
    }
    if (fault == SimMjpegFault::submit_fails || !e->configured || f->buffer == nullptr ||
        f->format != 0) {
      return -1;
    }
    const uint64_t cpu_start = thread_cpu_ns();
    const uint8_t *y = static_cast<Buffer *>(f->buffer)->map;
    // Chroma starts after the padded luma rows: with strides 1920 and 1088 for a 1920x1080 frame,
    // at byte 2088960, not at 1920 * 1080.
    const uint8_t *uv = y + static_cast<size_t>(f->hor_stride) * f->ver_stride;
    // Rounded up so that an odd last column or row keeps its chroma: a width of 1921 gives 961
    // samples. Each chroma row then reads 2 * cw bytes, which hor_stride must cover.
    const uint32_t cw = (f->width + 1) / 2;
    const uint32_t ch = (f->height + 1) / 2;
    e->u.resize(static_cast<size_t>(cw) * ch);
    e->v.resize(static_cast<size_t>(cw) * ch);
    for (uint32_t r = 0; r < ch; ++r) {
      split_chroma(uv + static_cast<size_t>(r) * f->hor_stride,
                   e->u.data() + static_cast<size_t>(r) * cw,
                   e->v.data() + static_cast<size_t>(r) * cw, cw);
    }
    const unsigned char *planes[3] = {y, e->u.data(), e->v.data()};
    const int strides[3] = {static_cast<int>(f->hor_stride), static_cast<int>(cw),
                            static_cast<int>(cw)};
    // Looked up for each frame, so a new configuration takes effect with the next one.
    auto q = e->cfg.find("jpeg:q_factor");
    int quality = q == e->cfg.end() ? 80 : q->second;
    const unsigned long capacity =
        tjBufSize(static_cast<int>(f->width), static_cast<int>(f->height), TJSAMP_420);
    if (capacity == static_cast<unsigned long>(-1)) return -1;
    // Freed and allocated anew because the old picture need not survive. Smaller frames later
    // reuse the larger buffer.
    if (e->jpeg_capacity < capacity) {
      tjFree(e->jpeg);
      e->jpeg = tjAlloc(static_cast<int>(capacity));
      e->jpeg_capacity = e->jpeg != nullptr ? capacity : 0;
      if (e->jpeg == nullptr) return -1;
    }
    // After the call this holds the length of the compressed picture, which sets how much is
    // copied into the packet.
    unsigned long size = e->jpeg_capacity;
    if (tjCompressFromYUVPlanes(e->tj, planes, static_cast<int>(f->width), strides,
                                static_cast<int>(f->height), TJSAMP_420, &e->jpeg, &size, quality,
                                TJFLAG_NOREALLOC) != 0) {
      return -1;
    }
    self->encoded_.fetch_add(1);
    auto *p = new Packet;
    p->pts = f->pts;
    p->bytes.assign(e->jpeg, e->jpeg + size);
    g_cost.add(thread_cpu_ns() - cpu_start);
    // Faults alter the packet after a real compression, so the frame is counted and its cost
    // recorded in every case. The oversized fault pads with zeros, or cuts the picture if
    // oversize_to is shorter.
    switch (fault) {
      case SimMjpegFault::oversized:
        p->bytes.resize(oversize_to, 0);
        break;
      case SimMjpegFault::empty:
        p->bytes.clear();
        break;
      case SimMjpegFault::missing:
        delete p;
        p = nullptr;
        break;
      case SimMjpegFault::stale_identity:
        p->pts = e->last_pts;
        break;
      default:
        break;
    }
    // Must follow the switch: set earlier, it would give a stale packet the stamp of its own
    // frame.
    e->last_pts = f->pts;
    if (p != nullptr) e->packets.push_back(p);
    return 0;
  };
  // Hands out packets in submission order. An empty queue also returns 0, so the caller has to
  // test the pointer.
  ops_.get_packet = [](void *, void *mpp, void **packet) {
    auto *e = static_cast<Encoder *>(mpp);
    *packet = nullptr;
    if (!e->packets.empty()) {
      *packet = e->packets.front();
      e->packets.pop_front();
    }
    return 0;
  };
  ops_.packet_get_pts = [](void *, void *packet) { return static_cast<Packet *>(packet)->pts; };
  ops_.packet_get_length = [](void *, void *packet) {
    return static_cast<Packet *>(packet)->bytes.size();
  };
  ops_.packet_get_pos = [](void *, void *packet) -> const uint8_t * {
    return static_cast<Packet *>(packet)->bytes.data();
  };
  ops_.packet_deinit = [](void *, void **packet) {
    delete static_cast<Packet *>(*packet);
    *packet = nullptr;
  };
}

SimMjpegEncoder::~SimMjpegEncoder() = default;

// A second call before the next frame replaces the first fault, and passing none cancels it.
void SimMjpegEncoder::inject(SimMjpegFault fault, size_t oversize_to) {
  std::lock_guard<std::mutex> g(mu_);
  fault_ = fault;
  oversize_to_ = oversize_to;
}

std::map<std::string, int32_t> SimMjpegEncoder::last_config() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_config_;
}

}  // namespace orvex::sim
