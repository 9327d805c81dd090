/*
 * Binds two socket servers to one agent_runtime by filling a table of callbacks for each and
 * handing it over at start. Control callbacks receive the runtime itself as context and read its
 * fields or call its managers. Stream callbacks receive the process-wide record instead, because a
 * frame has to reach the dispatcher services held there. Start fills the record before the servers
 * can call back, and stop takes the servers down before it clears the record. A mutex covers both,
 * and the stored runtime pointer says whether the record is taken.
 */
#include "core/runtime/runtime_local_servers.h"
#include "core/runtime/runtime_updates.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "base/agent_clock.h"
#include "base/agent_log.h"
#include "core/link/dispatcher.h"
#include "core/link/host_link.h"
#include "core/link/host_link_agent.h"
#include "core/link/local_control_server.h"
#include "core/link/local_stream_server.h"
#include "core/link/sessions.h"
#include "core/link/transport_session_writer.h"
#include "core/runtime/product.h"
#include "core/runtime/runtime.h"
#include "core/runtime/runtime_local_control_sources.h"

namespace {

// The local servers of the one runtime they serve. They are process wide,
// like their socket paths: one start, one stop.
struct local_servers {
  std::mutex mutex;   // start and stop
  agent_runtime *rt;  // the runtime served; null when stopped
  // Set after a successful start, so that stop leaves alone a server that did not come up. The two
  // flags are separate because one server may run without the other.
  bool control_running;
  bool stream_running;
  local_control_server control;
  local_stream_server stream;
  // The dispatcher's services over `rt` for the stream sessions and their
  // writer threads, bound once at start.
  host_link_agent_sources sources;
  // Writer threads and sessions hold pointers into this table, so it must stay in place while they
  // run.
  host_link_services services;
};

// Static storage keeps the addresses given to the servers and their threads valid for the whole
// process.
local_servers g_servers;

agent_runtime *rt_of(void *c) { return static_cast<agent_runtime *>(c); }
// Context of the stream server's operations.
local_servers *servers_of(void *c) { return static_cast<local_servers *>(c); }

// ---- Stream sockets --------------------------------------------------------

int stream_handle_frame(void *c, int fd, const uint8_t *header, uint8_t *payload) {
  // The return value is the dispatcher's own, passed on unchanged to the stream server.
  return dispatch_frame(&servers_of(c)->services, fd, header, payload);
}

// The session registry is keyed by descriptor alone, so this callback and the other registry ones
// ignore their context.
bool stream_authenticated(void *, int fd) { return orvex_session_owner_is_authenticated(fd); }

int stream_limit_fps(void *, int fd, uint32_t cap) {
  return orvex_session_limit_network_camera_fps(fd, cap);
}

// One writer thread with its arguments. The thread reads args through a pointer, so the block
// lives on the heap until the join.
struct writer_handle {
  pthread_t thread;
  session_writer_args args;
};

// Creates the writer thread of one stream session and returns its handle for stream_join_writer.
// The handle is written on success only. The caller keeps ownership of the stop flag, which must
// outlive the thread.
int stream_start_writer(void *c, int fd, int heartbeat_ms, std::atomic<uint8_t> *stop,
                        void **handle) {
  auto *w = new (std::nothrow) writer_handle{};
  if (w == nullptr) return -ENOMEM;
  // A negative heartbeat would turn into a huge unsigned interval, so it is clamped: -1 becomes 0,
  // while 1000 stays 1000.
  w->args = session_writer_args{fd, static_cast<uint32_t>(heartbeat_ms > 0 ? heartbeat_ms : 0),
                                &servers_of(c)->services, stop, nullptr};
  const int rc = pthread_create(&w->thread, nullptr, session_writer_thread, &w->args);
  // pthread_create returns a positive error number and does not set errno, hence the negation. No
  // thread exists here, so the block can be deleted at once.
  if (rc != 0) {
    delete w;
    return -rc;
  }
  *handle = w;
  return 0;
}

// Blocks until the writer returns, then frees its block; the other order would pull the arguments
// from under a running thread. A null handle is accepted, and a handle may be joined once.
void stream_join_writer(void *, void *handle) {
  auto *w = static_cast<writer_handle *>(handle);
  if (w == nullptr) return;
  pthread_join(w->thread, nullptr);
  delete w;
}

bool stream_owns_capture(void *, int fd) { return orvex_session_capture_is_owner(fd); }

// Hooks in the services table may be null. This callback and the ones below then do nothing, or
// answer "not busy", so a runtime without that manager still serves streams.
void stream_stop_host_streams(void *c, const char *reason) {
  const host_link_services *s = &servers_of(c)->services;
  if (s->stop_host_streams != nullptr) s->stop_host_streams(s->context, reason);
}

bool stream_live_exposure_busy(void *c) {
  const host_link_services *s = &servers_of(c)->services;
  return s->live_exposure_busy != nullptr && s->live_exposure_busy(s->context);
}

void stream_live_exposure_disconnect(void *c, int fd) {
  const host_link_services *s = &servers_of(c)->services;
  if (s->live_exposure_disconnect != nullptr) s->live_exposure_disconnect(s->context, fd);
}

void stream_capture_release(void *, int fd) { orvex_session_capture_release(fd); }
// A host that went away without ROVER_RTCM_STOP (a crash, a cut connection)
// must not leave the rover RTCM tap to whichever session is given its
// descriptor number next, nor keep it from every other session. The USB
// transport ends its sessions the same way.
void stream_rover_release(void *c, int fd) {
  const host_link_services *s = &servers_of(c)->services;
  if (s->rover_set_enabled != nullptr) s->rover_set_enabled(s->context, fd, false);
}

void stream_updates_session_ended(void *c, int fd) {
  const host_link_services *s = &servers_of(c)->services;
  if (s->updates_session_ended != nullptr) s->updates_session_ended(s->context, fd);
}

void stream_unregister(void *, int fd) { orvex_session_unregister(fd); }
// Needs g_servers.rt, which start therefore sets before the stream server runs.
void stream_set_primary(void *c, int fd) { servers_of(c)->rt->primary_write_fd.store(fd); }

// ---- Control socket --------------------------------------------------------

void control_lock(void *c) { pthread_mutex_lock(&rt_of(c)->control_lock); }
void control_unlock(void *c) { pthread_mutex_unlock(&rt_of(c)->control_lock); }

bool product_tracking(void *c) { return rt_of(c)->product_tracking != 0; }
// Installed when the maintenance engine exists, so the engine pointer is non-null at the time of
// binding.
bool maintenance_busy(void *c) { return runtime_maintenance_busy(rt_of(c)); }
void maintenance_request(void *c, const uint8_t *request, size_t length, uint8_t out[160]) {
  runtime_maintenance_request(rt_of(c), request, length, out);
}
void publish_product(void *c) { runtime_product_republish(rt_of(c)); }

// Clears the result first, then reads each value on its own. The atomics are loaded one after
// another, so the fields are not one consistent snapshot.
int exposure_caps(void *c, local_control_caps *out) {
  agent_runtime *rt = rt_of(c);
  *out = local_control_caps{};
  out->board_online = local_control_board_online(rt->sensor_board);
  out->manual_rows_mode = rt->manual_rows_mode.load() != 0;
  out->profile002_mask = rt->profile002_mask.load();
  out->exposure_ready = rt->exposure_ready.load();
  return 0;
}

// Without a Sensor Board link the request ends in -ENODEV before the raw server is looked at. The
// time passed on is monotonic, so a change of the wall clock does not disturb the window.
int gnss_window(void *c, bool raw, uint64_t cursor, uint64_t revision, uint8_t *out,
                size_t *length) {
  agent_runtime *rt = rt_of(c);
  if (rt->sensor_board == nullptr) return -ENODEV;
  return gnss_window_from_raw_server(&rt->gnss_raw_server, raw, cursor, revision,
                                     agent_clock_system_ms(CLOCK_MONOTONIC), out, length);
}

int pps_quality(void *c, local_control_pps *out) {
  agent_runtime *rt = rt_of(c);
  if (rt->sensor_board == nullptr) return -ENODEV;
  return local_control_pps_from_refclock(&rt->gnss_refclock, out);
}

// Depends on the navigation store's own ready flag and not on the board link, unlike its GNSS
// neighbours.
int navigation(void *c, uint64_t now_ms, local_control_navigation *out) {
  agent_runtime *rt = rt_of(c);
  if (!rt->gnss_navigation_ready) return -ENODEV;
  return local_control_navigation_from_store(&rt->gnss_navigation, now_ms, out);
}

bool board_present(void *c) { return rt_of(c)->sensor_board != nullptr; }

// Passes the link on even when it is null, since the adapter turns that into -ENODEV itself.
int board_gnss(void *c, local_control_board_gnss *out) {
  return local_control_board_gnss_from_link(rt_of(c)->sensor_board, out);
}

int reception(void *c, local_control_reception *out) {
  agent_runtime *rt = rt_of(c);
  if (rt->sensor_board == nullptr) return -ENODEV;
  return local_control_reception_from_server(&rt->gnss_raw_server, out);
}

}  // namespace

int runtime_local_servers_start(agent_runtime *rt, int heartbeat_ms) {
  if (rt == nullptr) return -EINVAL;
  std::lock_guard<std::mutex> lock(g_servers.mutex);
  // The stored pointer is the "taken" mark. A second start for the same runtime gives -EALREADY,
  // one for another runtime gives -EBUSY, and neither touches the servers that run.
  if (g_servers.rt != nullptr) {
    const int rc = g_servers.rt == rt ? -EALREADY : -EBUSY;
    agent_log("orvex-agent: local servers unavailable: %s\n", std::strerror(-rc));
    return rc;
  }
  // Stays set even when both servers fail to start, so runtime_local_servers_stop must still be
  // called before another start can succeed.
  g_servers.rt = rt;
  int first_error = 0;

  local_control_services control;
  local_control_services_init(&control, rt);
  // The lock callbacks go in only if the mutex was set up; locking one that was not is undefined
  // behaviour.
  if (rt->control_lock_ready) {
    control.control_lock = control_lock;
    control.control_unlock = control_unlock;
  }
  control.product_tracking = product_tracking;
  control.publish_product_state = publish_product;
  if (rt->maintenance != nullptr) {
    control.maintenance_busy = maintenance_busy;
    control.maintenance_request = maintenance_request;
  }
  control.exposure_caps = exposure_caps;
  control.gnss_window = gnss_window;
  control.pps_quality = pps_quality;
  control.navigation = navigation;
  control.board_link_present = board_present;
  control.board_gnss_status = board_gnss;
  control.reception_quality = reception;
  int rc = local_control_server_start(&g_servers.control, &control);
  // A failed control server does not end the start: the stream server is still tried, and the
  // first error is kept for the result.
  if (rc != 0) {
    agent_log("orvex-agent: local DDR diagnostic control unavailable: %s\n", std::strerror(-rc));
    first_error = rc;
  } else {
    g_servers.control_running = true;
  }

  // The managers are all started by now: bind the dispatcher to them once.
  g_servers.sources = host_link_agent_sources{};
  // Must come before the stream server starts, because its first frame already goes through these
  // services.
  runtime_host_link_services(&g_servers.services, &g_servers.sources, rt);
  local_stream_services stream;
  local_stream_services_init(&stream, &g_servers);
  stream.handle_frame = stream_handle_frame;
  stream.authenticated = stream_authenticated;
  stream.limit_camera_fps = stream_limit_fps;
  stream.start_writer = stream_start_writer;
  stream.join_writer = stream_join_writer;
  stream.owns_capture = stream_owns_capture;
  stream.stop_host_streams = stream_stop_host_streams;
  stream.capture_release = stream_capture_release;
  stream.live_exposure_busy = stream_live_exposure_busy;
  stream.live_exposure_disconnect = stream_live_exposure_disconnect;
  stream.updates_session_ended = stream_updates_session_ended;
  stream.rover_release = stream_rover_release;
  stream.session_unregister = stream_unregister;
  stream.set_primary_fd = stream_set_primary;
  rc = orvex_local_stream_server_start(&g_servers.stream, &stream, heartbeat_ms);
  if (rc != 0) {
    agent_log("orvex-agent: RK-local stream protocol unavailable: %s\n", std::strerror(-rc));
    // Keeps the earlier error: if control failed with -EACCES and streams with -EADDRINUSE, the
    // caller gets -EACCES.
    if (first_error == 0) first_error = rc;
  } else {
    g_servers.stream_running = true;
  }
  return first_error;
}

int runtime_local_servers_stop(agent_runtime *rt) {
  std::lock_guard<std::mutex> lock(g_servers.mutex);
  // A runtime that does not own the servers gets 0 and changes nothing, so tear-down may call this
  // without knowing whether start ran.
  if (rt == nullptr || g_servers.rt != rt) return 0;
  int first_error = 0;
  // Streams go first because their sessions use the dispatcher services. The callbacks bound here
  // do not take g_servers.mutex, so holding it does not stall them.
  if (g_servers.stream_running) {
    first_error = orvex_local_stream_server_stop(&g_servers.stream);
    g_servers.stream_running = false;
  }
  if (g_servers.control_running) {
    const int rc = local_control_server_stop(&g_servers.control);
    if (rc != 0) {
      agent_log("orvex-agent: local control server stop failed: %s\n", std::strerror(-rc));
      if (first_error == 0) first_error = rc;
    }
    g_servers.control_running = false;
  }
  // Cleared after the stop calls, as the dispatcher services lead through these sources. Resetting
  // rt then frees the record for the next start.
  g_servers.sources = host_link_agent_sources{};
  g_servers.rt = nullptr;
  return first_error;
}
