// The host link over the agent's runtime record: its locks, stream flags,
// managers and handlers, and the two transport entries that own the record.
#include <pthread.h>

#include <time.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "base/agent_clock.h"
#include "core/handlers/config_controller.h"
#include "core/handlers/device_service_controller.h"
#include "core/handlers/exposure_controller.h"
#include "core/handlers/gnss_windows.h"
#include "core/handlers/lidar_controller.h"
#include "core/handlers/recordings.h"
#include "core/handlers/timesync_controller.h"
#include "core/link/dispatcher.h"
#include "core/link/error_codes.h"
#include "core/link/host_link_agent.h"
#include "core/link/reply_builders.h"
#include "core/link/transport.h"
#include "core/link/transport_functionfs.h"
#include "core/link/transport_stdio.h"
#include "core/runtime/agent_options.h"
#include "core/runtime/runtime.h"
#include "core/runtime/runtime_camera_control.h"
#include "core/runtime/runtime_device_info.h"
#include "core/runtime/runtime_live_exposure.h"
#include "core/runtime/runtime_local_control_sources.h"
#include "core/runtime/runtime_record_session.h"
#include "core/runtime/runtime_updates.h"
#include "core/streams/stream_controller.h"
#include "core/streams/stream_service.h"
#include "orvex/common/le.hpp"

namespace {

// The context here is the host_link_agent_sources and not the runtime itself. The void pointer
// hides the difference, so these functions can't be installed in a table whose context is the bare
// runtime.
agent_runtime *rt_of(void *c) { return static_cast<host_link_agent_sources *>(c)->runtime; }

// The lock and unlock below use the mutex without a check of their own, so a caller has to ask
// this first.
bool control_lock_ready(void *c) { return rt_of(c)->control_lock_ready != 0; }
void control_lock(void *c) { pthread_mutex_lock(&rt_of(c)->control_lock); }
void control_unlock(void *c) { pthread_mutex_unlock(&rt_of(c)->control_lock); }

// The mutex is chosen by descriptor, and a descriptor without one is written unlocked. The unlock
// repeats the lookup, so the descriptor's mapping must not change between the two calls.
void write_lock(void *c, int fd) {
  if (pthread_mutex_t *m = runtime_write_lock_for_fd(rt_of(c), fd)) pthread_mutex_lock(m);
}
void write_unlock(void *c, int fd) {
  if (pthread_mutex_t *m = runtime_write_lock_for_fd(rt_of(c), fd)) pthread_mutex_unlock(m);
}

bool streams_active(void *c) {
  const agent_runtime *rt = rt_of(c);
  return rt->video_streaming.load() != 0 || rt->imu_streaming.load() != 0 ||
         rt->lidar_streaming.load() != 0;
}

// IMU streaming is not looked at, so lidar with IMU but without video still counts as lidar only.
bool lidar_only_capture(void *c) {
  const agent_runtime *rt = rt_of(c);
  return rt->video_streaming.load() == 0 && rt->lidar_streaming.load() != 0;
}

// Either update is enough: the agent's own or the Sensor Board's.
bool update_transfer_active(void *c) {
  const agent_runtime *rt = rt_of(c);
  return rt->agent_update_busy != 0 || rt->sensor_board_update_busy.load() != 0;
}

uint64_t start_us(void *c) { return rt_of(c)->agent_start_us; }
int confirmed_product(void *c) { return rt_of(c)->confirmed_product.load(); }
int heartbeat(void *c, int fd) { return send_heartbeat_fd(fd, rt_of(c)); }

int device_info(void *c, const uint8_t *request, uint32_t length, uint8_t out[256]) {
  return runtime_fill_device_info(rt_of(c), request, length, out);
}

// This and the handlers like it only unwrap the context and pass the request on; the controller
// sends the reply itself, and its return code goes back to the dispatcher unchanged.
int config_handler(void *c, const dispatch_request *r) {
  return config_controller_handle(r->fd, r->header, r->payload, rt_of(c));
}

int exposure_handler(void *c, const dispatch_request *r) {
  return exposure_controller_handle(r->fd, r->header, r->payload, rt_of(c));
}

int lidar_handler(void *c, const dispatch_request *r) {
  return lidar_controller_handle(r->fd, r->header, r->payload, rt_of(c));
}

int timesync_port_handler(void *c, const dispatch_request *r) {
  return timesync_port_controller_handle(r->fd, r->header, r->payload, rt_of(c));
}

int stream_handler(void *c, const dispatch_request *r) {
  return stream_controller_handle(r->fd, r->header, r->payload, rt_of(c));
}

void service_streams(void *c, int fd) { service_streams_fd(fd, rt_of(c)); }
void stop_streams(void *c, const char *reason) { stop_host_streams(rt_of(c), reason); }
void keepalive(void *c) { refresh_host_keepalive(rt_of(c)); }

int rtk_module_handler(void *c, const dispatch_request *r) {
  return rtk_module_controller_handle(r->fd, r->header, r->payload, rt_of(c));
}

int rtk_correction_handler(void *c, const dispatch_request *r) {
  return rtk_correction_controller_handle(r->fd, r->header, r->payload, rt_of(c));
}

// The Wi-Fi controller takes type, sequence and length as separate values instead of the raw
// header.
int wifi_handler(void *c, const dispatch_request *r) {
  return wifi_controller_handle(r->fd, r->type, r->sequence, r->payload, r->length, rt_of(c));
}

// GNSS_OBSERVER_GET: the window of the raw GNSS server, without the control
// socket's framing. The dispatcher has checked the request's layout.
int observer_handler(void *c, const dispatch_request *r) {
  agent_runtime *rt = rt_of(c);
  // The fields are little-endian: a 32-bit selector at offset 4, the cursor at 8 and the revision
  // at 16, so 24 bytes are read. Bytes 01 00 00 00 at offset 4 select raw data; any other value
  // selects observations.
  const bool raw = orvex::le::load32(r->payload + 4) == 1;
  const uint64_t cursor = orvex::le::load64(r->payload + 8);
  const uint64_t revision = orvex::le::load64(r->payload + 16);
  // The server is a member of the runtime, so its address is never null by itself. A missing board
  // is what marks it as absent.
  orvex_gnss_raw_server *server = rt->sensor_board != nullptr ? &rt->gnss_raw_server : nullptr;
  if (server == nullptr || !server->running || !server->mutex_ready) {
    return command_send_error(r->fd, rt, r->sequence, AGENT_ERR_UNAVAILABLE,
                                "GNSS observations unavailable");
  }
  // The window is built in a heap buffer of the largest size, and a failed allocation becomes an
  // error reply instead of an exception.
  std::unique_ptr<uint8_t[]> body(new (std::nothrow) uint8_t[GNSS_WINDOW_MAX]);
  if (!body) {
    return command_send_error(r->fd, rt, r->sequence, AGENT_ERR_UNAVAILABLE,
                                "GNSS allocation failed");
  }
  const uint64_t now_ms = agent_clock_system_ms(CLOCK_MONOTONIC);
  size_t length = 0;
  // The same running and mutex tests are made again inside, so a server that stopped since the
  // check above still ends in an error reply. The window is complete in body when this returns,
  // which keeps the server's mutex out of the send below.
  if (gnss_window_from_raw_server(server, raw, cursor, revision, now_ms, body.get(), &length) != 0) {
    return command_send_error(r->fd, rt, r->sequence, AGENT_ERR_UNAVAILABLE,
                                "GNSS observations unavailable");
  }
  return send_locked_frame_fd(rt, r->fd, 187, r->sequence, body.get(), static_cast<uint32_t>(length));
}

// DATASET_LIST, DATASET_FILES, DATASET_READ over the recordings root (the
// dispatcher has refused them while anything else runs).
int dataset_handler(void *c, const dispatch_request *r) {
  agent_runtime *rt = rt_of(c);
  char root[RUNTIME_PATH_MAX];
  orvex_dataset_root(root, sizeof root);
  uint8_t *body = nullptr;
  size_t length = 0;
  char text[48] = {};
  // A dataset read holds the download power profile while it is read and
  // sent.
  const bool read = r->type == orvex::wire_type(orvex::FrameType::DATASET_READ);
  // Begin and end must pair up, so both depend on the same flag and nothing between them returns
  // early; the result is kept in rc until the profile has been released.
  if (read) agent_power_download_begin(&rt->power);
  // A non-zero code is the error number for the reply, with its message in text. On zero, body and
  // length describe the result.
  const int code = orvex_dataset_request(root, r->type, r->payload, r->length, &body, &length, text);
  int rc;
  if (code != 0) {
    rc = command_send_error(r->fd, rt, r->sequence, static_cast<uint16_t>(code), text);
  } else {
    // The reply type is the request type plus a fixed offset, so the three requests share this one
    // path.
    rc = send_locked_frame_fd(rt, r->fd, static_cast<uint8_t>(r->type + DATASET_REPLY_OFFSET), r->sequence, body,
                              static_cast<uint32_t>(length));
    // The body belongs to this function after a successful request and is released with free, not
    // delete, once the frame has been sent.
    std::free(body);
  }
  if (read) agent_power_download_end(&rt->power);
  return rc;
}

// The managers the runtime started (after runtime_start_sensor_board).
void bind_managers(host_link_agent_sources *sources) {
  agent_runtime *rt = sources->runtime;
  // The three pointers are null together when there is no board, even though the GNSS server and
  // reference clock are members of the runtime and always have an address.
  sources->board = rt->sensor_board;
  sources->raw = rt->sensor_board != nullptr ? &rt->gnss_raw_server : nullptr;
  sources->refclock = rt->sensor_board != nullptr ? &rt->gnss_refclock : nullptr;
  sources->start_us = rt->agent_start_us;
}

// The order matters: the record is initialised before options are applied to it, and the managers
// are bound only after the board start, which can change rt->sensor_board. Binding also happens
// when the start fails, so the sources match the record whatever code is returned.
int runtime_start(void *c, const agent_options *options) {
  auto *sources = static_cast<host_link_agent_sources *>(c);
  agent_runtime *rt = sources->runtime;
  runtime_init(rt);
  runtime_apply_options(rt, options);
  const int rc = runtime_start_sensor_board(rt, options);
  bind_managers(sources);
  return rc;
}

void runtime_stop(void *c) {
  auto *sources = static_cast<host_link_agent_sources *>(c);
  // The runtime is taken down first, then the pointers into it are cleared so that later requests
  // don't find managers that have gone. The runtime pointer itself stays.
  runtime_deinit(sources->runtime);
  sources->board = nullptr;
  sources->raw = nullptr;
  sources->refclock = nullptr;
}

void runtime_services(host_link_services *s, host_link_agent_sources *sources) {
  // The general agent services are filled in first, so that the assignments below have the last
  // word on the entries they set.
  host_link_agent_services(s, sources);
  s->write_lock = write_lock;
  s->write_unlock = write_unlock;
  s->control_lock_ready = control_lock_ready;
  s->control_lock = control_lock;
  s->control_unlock = control_unlock;
  s->streams_active = streams_active;
  s->lidar_only_capture = lidar_only_capture;
  s->update_transfer_active = update_transfer_active;
  s->agent_start_us = start_us;
  s->confirmed_product = confirmed_product;
  s->send_heartbeat = heartbeat;
  s->device_info = device_info;
  s->runtime_start = runtime_start;
  s->runtime_stop = runtime_stop;
  using orvex::FrameType;
  // A GET and its SET share one handler, which passes the header on so the controller can tell
  // them apart.
  dispatcher_register(s, FrameType::CONFIG_GET, config_handler);
  dispatcher_register(s, FrameType::CONFIG_SET, config_handler);
  dispatcher_register(s, FrameType::GNSS_OBSERVER_GET, observer_handler);
  dispatcher_register(s, FrameType::EXPOSURE_GET, exposure_handler);
  dispatcher_register(s, FrameType::EXPOSURE_SET, exposure_handler);
  dispatcher_register(s, FrameType::EXPOSURE_LIMITS_GET, exposure_handler);
  dispatcher_register(s, FrameType::EXPOSURE_LIMITS_SET, exposure_handler);
  dispatcher_register(s, FrameType::WIFI_HOTSPOT_GET, wifi_handler);
  dispatcher_register(s, FrameType::WIFI_HOTSPOT_SET, wifi_handler);
  for (FrameType t : {FrameType::LIDAR_START, FrameType::LIDAR_STOP, FrameType::LIDAR_STATUS,
                      FrameType::LIDAR_NETWORK_GET, FrameType::LIDAR_NETWORK_SET, FrameType::LIDAR_NETWORK_PROBE,
                      FrameType::LIDAR_POWER_GET, FrameType::LIDAR_POWER_SET, FrameType::LIDAR_SPEED_GET,
                      FrameType::LIDAR_SPEED_SET}) {
    dispatcher_register(s, t, lidar_handler);
  }
  for (FrameType t : {FrameType::VIDEO_START, FrameType::VIDEO_STOP, FrameType::IMU_START, FrameType::IMU_STOP,
                      FrameType::VIDEO_ACK}) {
    dispatcher_register(s, t, stream_handler);
  }
  s->service_streams = service_streams;
  s->stop_host_streams = stop_streams;
  s->refresh_keepalive = keepalive;
  dispatcher_register(s, FrameType::TIMESYNC_PORT_GET, timesync_port_handler);
  dispatcher_register(s, FrameType::TIMESYNC_PORT_SET, timesync_port_handler);
  for (FrameType t : {FrameType::TIMESYNC_RTK_GET, FrameType::TIMESYNC_CORS_GET, FrameType::TIMESYNC_CORS_SET,
                      FrameType::TIMESYNC_RTK_SET, FrameType::TIMESYNC_RTK_VERSIONS_GET}) {
    dispatcher_register(s, t, rtk_module_handler);
  }
  for (FrameType t : {FrameType::RTK_CORRECTION_BEGIN, FrameType::RTK_CORRECTION_DATA, FrameType::RTK_CORRECTION_END,
                      FrameType::RTK_CORRECTION_STATUS, FrameType::RTK_CORRECTION_RESERVED}) {
    dispatcher_register(s, t, rtk_correction_handler);
  }
  dispatcher_register(s, FrameType::DATASET_LIST, dataset_handler);
  dispatcher_register(s, FrameType::DATASET_FILES, dataset_handler);
  dispatcher_register(s, FrameType::DATASET_READ, dataset_handler);
  // These add their own entries to the same table, so they too rely on its context being the
  // sources structure.
  runtime_updates_register(s);
  runtime_live_exposure_register(s);
  runtime_camera_control_register(s);
  runtime_record_session_register(s);
}

}  // namespace

// For a runtime that is already running: the managers are bound here directly, since runtime_start
// isn't called on this path. The services keep using the sources as their context, so the sources
// must live at least as long.
void runtime_host_link_services(host_link_services *services, host_link_agent_sources *sources,
                                agent_runtime *rt) {
  *sources = host_link_agent_sources{};
  sources->runtime = rt;
  bind_managers(sources);
  runtime_services(services, sources);
}

// Both tables are built on the stack for this one frame and are gone when it returns, while the
// runtime belongs to the caller and carries the state from frame to frame.
int handle_frame_fd(int fd, const uint8_t *header, uint8_t *payload, agent_runtime *rt) {
  host_link_agent_sources sources;
  host_link_services services;
  runtime_host_link_services(&services, &sources, rt);
  return dispatch_frame(&services, fd, header, payload);
}

int run_stdio(const agent_options *options) {
  // The record is declared before the sources and services that point into it, so it is destroyed
  // after them. It is only allocated here; initialisation waits for the runtime_start entry of the
  // table.
  std::unique_ptr<agent_runtime> rt(new agent_runtime());
  host_link_agent_sources sources{};
  sources.runtime = rt.get();
  host_link_services services;
  runtime_services(&services, &sources);
  // Descriptors 0 and 1 are standard input and output.
  return run_stdio_with(options, &services, 0, 1);
}

int run_functionfs(const agent_options *options) {
  std::unique_ptr<agent_runtime> rt(new agent_runtime());
  host_link_agent_sources sources{};
  sources.runtime = rt.get();
  host_link_services services;
  // No manager is bound yet: board, raw server and reference clock stay null until the
  // runtime_start entry runs.
  runtime_services(&services, &sources);
  return run_functionfs_with(options, &services, ffs_default_ops());
}
