/*
 * Connects the runtime record to the camera-control API and to the host link's USB control queue.
 * The callbacks come in two groups with different contexts: those in the API's service table
 * receive the agent_runtime itself, while the host-link ones receive a host_link_agent_sources and
 * reach the runtime through it. Direct requests, enqueues and polls each rebuild the same service
 * table on the stack, so both paths use the same checks and the same locked frame writer.
 */
#include "core/runtime/runtime_camera_control.h"

#include <cerrno>
#include <new>

#include "base/agent_clock.h"
#include "camera/control/control_api.h"
#include "camera/control/usb_control_queue.h"
#include "core/link/dispatcher.h"
#include "core/link/host_link.h"
#include "core/link/host_link_agent.h"
#include "core/link/reply_builders.h"
#include "core/link/sessions.h"
#include "core/runtime/product.h"
#include "core/runtime/runtime.h"
#include "core/runtime/runtime_updates.h"
#include "services/agent_update.h"

namespace {

agent_runtime *rt_of(void *c) { return static_cast<agent_runtime *>(c); }

bool authenticated(void *, int fd) { return orvex_session_owner_is_authenticated(fd); }

// Needs both the confirmed R7I product and the matched flag. The two atomics are loaded
// separately, so they are not one consistent snapshot.
bool descriptor_matched(void *c) {
  const agent_runtime *rt = rt_of(c);
  return rt->confirmed_product.load() == ORVEX_PRODUCT_R7I && rt->control_v4_matched.load() != 0;
}

orvexk7_control_session *session(void *c) { return rt_of(c)->control_session; }

// A reading of 0 counts as a clock failure: `out` still receives the 0, and the caller gets -EIO.
int clock_us(void *, uint64_t *out) {
  *out = monotonic_us();
  return *out != 0 ? 0 : -EIO;
}

int send(void *c, int fd, uint8_t type, uint32_t sequence, const void *payload, uint32_t length) {
  // Goes through the per-descriptor write lock so that a reply cannot interleave with another
  // locked frame on the same fd.
  return send_locked_frame_fd(rt_of(c), fd, type, sequence, payload, length);
}

int send_error(void *c, int fd, uint32_t sequence, uint16_t code, const char *text) {
  return command_send_error(fd, rt_of(c), sequence, code, text);
}

uint64_t generation(void *, int fd) { return orvex_session_generation(fd); }
bool full_update_busy(void *) { return agent_full_update_busy(); }
bool maintenance_busy(void *c) { return runtime_maintenance_busy(rt_of(c)); }

// Host link operations (context: host_link_agent_sources).
agent_runtime *runtime_of(void *c) { return static_cast<host_link_agent_sources *>(c)->runtime; }

int handler(void *c, const dispatch_request *r) {
  orvexk7_control_api_services s;
  runtime_camera_control_services(&s, runtime_of(c));
  return orvexk7_control_api(r->fd, r->header, r->payload, &s);
}

orvex_usb_control_queue *queue_of(void *q) { return static_cast<orvex_usb_control_queue *>(q); }

void *queue_create(void *) {
  auto *queue = new (std::nothrow) orvex_usb_control_queue;
  if (queue == nullptr) return nullptr;
  // After a failed init only the memory is freed; queue_destroy is for queues whose init
  // succeeded.
  if (orvex_usb_control_init(queue) != 0) {
    delete queue;
    return nullptr;
  }
  return queue;
}

int queue_enqueue(void *c, void *q, int fd, const uint8_t *header, const uint8_t *payload) {
  orvexk7_control_api_services s;
  runtime_camera_control_services(&s, runtime_of(c));
  return orvex_usb_control_enqueue(queue_of(q), fd, header, payload, &s);
}

bool queue_pending(void *, void *q) { return orvex_usb_control_pending(queue_of(q)); }

int queue_poll(void *c, void *q, int fd) {
  orvexk7_control_api_services s;
  runtime_camera_control_services(&s, runtime_of(c));
  const int rc = orvex_usb_control_poll(queue_of(q), fd, &s);
  // Busy only means another round serves it.
  return rc == -EBUSY ? 0 : rc;
}

void queue_close(void *, void *q) { orvex_usb_control_close(queue_of(q)); }

void queue_destroy(void *, void *q) {
  // The queue's own teardown must run while its memory is still valid, so it precedes the delete.
  orvex_usb_control_destroy(queue_of(q));
  delete queue_of(q);
}

}  // namespace

void runtime_camera_control_services(orvexk7_control_api_services *s, agent_runtime *rt) {
  *s = {};
  // The callbacks cast this pointer back unchecked, so it must be the agent_runtime. It is
  // borrowed and has to outlive the table's use.
  s->context = rt;
  s->authenticated = authenticated;
  s->descriptor_matched = descriptor_matched;
  s->session = session;
  s->monotonic_us = clock_us;
  s->send = send;
  s->send_error = send_error;
  s->session_generation = generation;
  s->full_update_busy = full_update_busy;
  s->maintenance_busy = maintenance_busy;
}

void runtime_camera_control_register(host_link_services *s) {
  for (const orvex::FrameType t : {orvex::FrameType::CAMERA_CONTROL_GET, orvex::FrameType::CAMERA_CONTROL_SET,
                                   orvex::FrameType::CAMERA_CONTROL_IDLE_GET,
                                   orvex::FrameType::CAMERA_CONTROL_IDLE_STAGE}) {
    dispatcher_register(s, t, handler);
  }
  // Install these six together: the pointer queue_create returns comes back as `q`, and the others
  // cast it to the queue type unchecked.
  s->usb_control_create = queue_create;
  s->usb_control_enqueue = queue_enqueue;
  s->usb_control_pending = queue_pending;
  s->usb_control_poll = queue_poll;
  s->usb_control_close = queue_close;
  s->usb_control_destroy = queue_destroy;
}
