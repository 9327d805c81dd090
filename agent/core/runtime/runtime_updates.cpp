// The update and maintenance engines over the runtime record.
#include "core/runtime/runtime_updates.h"
#include "core/streams/stream_controller.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/agent_clock.h"
#include "base/agent_log.h"
#include "core/link/dispatcher.h"
#include "core/link/error_codes.h"
#include "core/link/host_link_agent.h"
#include "core/link/reply_builders.h"
#include "core/link/sessions.h"
#include "core/runtime/exposure_state.h"
#include "core/runtime/product.h"
#include "core/runtime/runtime.h"
#include "core/runtime/runtime_device_info.h"
#include "sensorboard/sensor_board_link.h"
#include "sensorboard/sensor_board_ota.h"
#include "services/agent_update.h"
#include "services/host_paths.h"
#include "services/sensor_board_update.h"
#include "services/sensor_maintenance.h"

namespace {

// Oldest heartbeat for which the board's version still counts as current.
constexpr uint64_t kVersionHeartbeatMs = 3000;
// Frame size handed to the firmware transfer, the same for uploads from a host and for maintenance
// jobs.
constexpr size_t kTransferFrame = 256;

agent_runtime *rt_of(void *c) { return static_cast<agent_runtime *>(c); }

// ---- What the engines need of the runtime ----------------------------------

int send_frame(void *c, int fd, uint8_t type, uint32_t sequence, const void *payload, uint32_t length) {
  return send_locked_frame_fd(rt_of(c), fd, type, sequence, payload, length);
}

// Generation 0 means that the descriptor has no session; the output is then left untouched.
int session_generation(void *, int fd, uint64_t *generation) {
  const uint64_t g = orvex_session_generation(fd);
  if (g == 0) return -ENOENT;
  *generation = g;
  return 0;
}

// Covers video and IMU. The LiDAR stream is not part of it; maintenance_reserve tests that one
// itself.
bool video_or_imu(void *c) {
  const agent_runtime *rt = rt_of(c);
  return rt->video_streaming.load() != 0 || rt->imu_streaming.load() != 0;
}

int prepare(void *c, const char *reason) { return stream_controller_prepare_update(rt_of(c), reason); }

bool agent_update_open(void *c) { return agent_update_active(rt_of(c)->agent_update); }

bool board_link_ready(void *c) { return rt_of(c)->sensor_board != nullptr; }

int board_identity(void *c) { return runtime_firmware_maintenance_identity(rt_of(c)); }

// The camera inventory is unknown and the product not ready until the
// restarted Sensor Board is confirmed again.
void mark_not_ready(void *c) {
  agent_runtime *rt = rt_of(c);
  runtime_clear_inventory(rt);
  // Written only if a product is tracked and a path is set. The result is dropped: unlike the
  // product confirmation, a failed write here does not block the product.
  if (rt->product_tracking && rt->product_state_path_set) {
    (void)orvex_product_publish(rt->product_state_path, ORVEX_PRODUCT_NONE);
  }
}

int flash(void *c, const char *path, sensor_board_ota_progress_fn progress, void *user) {
  agent_runtime *rt = rt_of(c);
  if (rt->sensor_board == nullptr) return -ENODEV;
  return sensor_board_uart_sdk_upgrade_firmware(rt->sensor_board, path, kTransferFrame, progress, user);
}

// Does nothing without a link, so an engine may call it at any stage.
void abort_flash(void *c) {
  agent_runtime *rt = rt_of(c);
  if (rt->sensor_board != nullptr) (void)sensor_board_uart_sdk_abort_firmware_upgrade(rt->sensor_board);
}

// May block for about 12 seconds, the limit of the reconfirmation loop, so it does not belong in a
// quick request path.
int reconfirm(void *c) { return runtime_reconfirm_product_after_restart(rt_of(c)); }

// Builds the table through which the update engines reach the runtime. The runtime is stored as a
// plain pointer, so it must outlive the engines that receive the table.
update_engine_env engine_env(agent_runtime *rt) {
  update_engine_env env{};
  env.context = rt;
  env.send = send_frame;
  env.session_generation = session_generation;
  env.streams_active = video_or_imu;
  env.prepare_update = prepare;
  // Hands over the address of the runtime's atomic byte and not a copy, so board updates and
  // maintenance jobs compete for the same flag.
  env.board_update_busy = &rt->sensor_board_update_busy;
  env.agent_update_active = agent_update_open;
  env.board_link_ready = board_link_ready;
  env.board_identity = board_identity;
  env.mark_not_ready = mark_not_ready;
  env.flash = flash;
  env.abort_flash = abort_flash;
  env.reconfirm = reconfirm;
  return env;
}

// ---- The maintenance engine's operations ----------------------------------

int maintenance_reserve(void *c, char message[SENSOR_JOB_MESSAGE_SIZE]) {
  // Takes the Sensor Board for a maintenance job. The tests go from missing link over running work
  // to identity, each with its own message for the job. On success the update byte is held until
  // maintenance_release.
  agent_runtime *rt = rt_of(c);
  if (rt->sensor_board == nullptr) {
    std::snprintf(message, SENSOR_JOB_MESSAGE_SIZE, "%s", "Sensor Board UART service unavailable");
    return -ENODEV;
  }
  if (rt->sensor_board_update_busy.load() != 0 || agent_update_active(rt->agent_update) ||
      rt->video_streaming.load() != 0 || rt->imu_streaming.load() != 0 ||
      rt->lidar_streaming.load() != 0) {
    std::snprintf(message, SENSOR_JOB_MESSAGE_SIZE, "%s", "Stop capture/recording and other upgrades first");
    return -EBUSY;
  }
  if (!runtime_firmware_maintenance_identity(rt)) {
    std::snprintf(message, SENSOR_JOB_MESSAGE_SIZE, "%s", "Sensor Board identity unavailable or conflicting");
    return -EPERM;
  }
  uint8_t expected = 0;
  // The load above only gives an early answer. Two callers may both have read 0; the exchange lets
  // one of them turn it into 1, and the other gets -EBUSY.
  if (!rt->sensor_board_update_busy.compare_exchange_strong(expected, 1)) {
    std::snprintf(message, SENSOR_JOB_MESSAGE_SIZE, "%s", "Stop capture/recording and other upgrades first");
    return -EBUSY;
  }
  return 0;
}

// Clears the byte without asking who set it, so it may follow only a successful reserve. Called
// after a refused one, it would drop another update's hold.
void maintenance_release(void *c) { rt_of(c)->sensor_board_update_busy.store(0); }

// Gives a version only from an online board that was heard lately, since the status keeps the old
// number after the board falls silent.
int maintenance_version(void *c, uint32_t *version) {
  agent_runtime *rt = rt_of(c);
  sensor_board_status st{};
  if (rt->sensor_board == nullptr || sensor_board_uart_sdk_get_status(rt->sensor_board, &st) != 0 || !st.online) {
    return -ENODEV;
  }
  const uint64_t now = monotonic_ms();
  // The first test keeps the unsigned subtraction from wrapping. An age of 3000 ms still passes
  // and 3001 gives -ETIMEDOUT.
  if (st.last_heartbeat_ms > now || now - st.last_heartbeat_ms > kVersionHeartbeatMs) return -ETIMEDOUT;
  *version = st.firmware_version;
  return 0;
}

// Links the transfer's progress reports to the job's callback and remembers the last reported
// error. It lives on the stack of maintenance_flash for the length of the transfer.
struct MaintenanceProgress {
  sensor_job_progress_fn progress;
  void *context;
  uint16_t error;
  uint32_t detail;
};

void maintenance_on_progress(const sensor_board_ota_progress *p, void *user) {
  auto *m = static_cast<MaintenanceProgress *>(user);
  const char *text;
  // Saves code and detail for the final message; a later report without an error does not erase
  // them.
  if (p->error != 0) {
    m->error = p->error;
    m->detail = p->detail;
    text = "Sensor Board reported OTA error";
  } else {
    // Stages up to 2 read as transfer, stage 3 and above as programming.
    text = p->stage > 2 ? "QSPI programming / verification" : "UART transfer";
  }
  m->progress(m->context, p->done, text);
}

// Runs one maintenance transfer: check identity, stop the streams, mark the product not ready,
// send the image, confirm the cameras again. It expects the reservation to be held. On failure it
// returns a negative code or the link's result and fills message.
int maintenance_flash(void *c, const char *path, sensor_job_progress_fn progress, void *progress_context,
                      char message[SENSOR_JOB_MESSAGE_SIZE]) {
  agent_runtime *rt = rt_of(c);
  // Tested again because the board's report may have changed since the job reserved it.
  if (!runtime_firmware_maintenance_identity(rt)) {
    std::snprintf(message, SENSOR_JOB_MESSAGE_SIZE, "%s", "Sensor Board identity unavailable or conflicting");
    return -EPERM;
  }
  // The capture stop under the control lock; the transfer itself runs
  // without it (the task holds the Sensor Board update byte).
  int prepared = -ENODEV;
  // Without the lock prepared keeps its -ENODEV and the job is refused, since a stop outside the
  // lock could race with a control command that starts a stream.
  if (rt->control_lock_ready) {
    pthread_mutex_lock(&rt->control_lock);
    prepared = stream_controller_prepare_update(rt, "background Sensor Board OTA");
    // Under the same lock as the stop, so a command that takes the lock next finds the product
    // already not ready.
    if (prepared == 0) mark_not_ready(rt);
    pthread_mutex_unlock(&rt->control_lock);
  }
  if (prepared != 0) {
    std::snprintf(message, SENSOR_JOB_MESSAGE_SIZE, "Capture stop confirmation failed (%d)", prepared);
    return prepared;
  }
  MaintenanceProgress m{progress, progress_context, 0, 0};
  const int rc = sensor_board_uart_sdk_upgrade_firmware(rt->sensor_board, path, kTransferFrame,
                                                        maintenance_on_progress, &m);
  // The product was marked not ready before the transfer, and this exit does not confirm it again.
  if (rc != 0) {
    std::snprintf(message, SENSOR_JOB_MESSAGE_SIZE, "Sensor Board OTA failed (%d), code=%u detail=0x%08x", rc,
                  m.error, m.detail);
    return rc;
  }
  (void)runtime_reconfirm_product_after_restart(rt);
  // The image was transferred, so the job counts as done even if the cameras were not confirmed;
  // that outcome is logged by the reconfirmation, which leaves the inventory cleared.
  return 0;
}

// ---- Wire entries ----------------------------------------------------------

agent_runtime *runtime_of(void *c) { return static_cast<host_link_agent_sources *>(c)->runtime; }

int unavailable(agent_runtime *rt, const dispatch_request *r, const char *text) {
  return command_send_error(r->fd, rt, r->sequence, AGENT_ERR_UNAVAILABLE, text);
}

// One handler for the four agent upload requests. Without an engine the host gets an "unavailable"
// error and not silence.
int agent_update_handler(void *c, const dispatch_request *r) {
  agent_runtime *rt = runtime_of(c);
  agent_update_engine *e = rt->agent_update;
  if (e == nullptr) return unavailable(rt, r, "agent update engine unavailable");
  int rc;
  switch (r->type) {
    case 32: rc = agent_update_begin(e, r->fd, r->sequence, r->payload, r->length); break;
    case 33: rc = agent_update_chunk(e, r->fd, r->sequence, r->payload, r->length); break;
    case 34: rc = agent_update_commit(e, r->fd, r->sequence, r->payload, r->length); break;
    // The default is the abort, because runtime_updates_register routes just four frame types here
    // and the other three are named.
    default: rc = agent_update_abort(e, r->fd, r->sequence, r->payload, r->length); break;
  }
  // Read back from the engine after each request, since a begin can open an upload and a commit,
  // an abort or a failure can close it.
  rt->agent_update_busy = agent_update_active(e) ? 1 : 0;
  return rc;
}

// Has no busy copy to refresh, unlike the agent handler: the engine got the address of the shared
// update byte.
int board_update_handler(void *c, const dispatch_request *r) {
  agent_runtime *rt = runtime_of(c);
  sensor_board_update_engine *e = rt->board_update;
  if (e == nullptr) return unavailable(rt, r, "sensor-board update engine unavailable");
  switch (r->type) {
    case 36: return sensor_board_update_begin(e, r->fd, r->sequence, r->payload, r->length);
    case 37: return sensor_board_update_chunk(e, r->fd, r->sequence, r->payload, r->length);
    case 38: return sensor_board_update_commit(e, r->fd, r->sequence, r->payload, r->length);
    default: return sensor_board_update_abort(e, r->fd, r->sequence, r->payload, r->length);
  }
}

// The same engine call as runtime_maintenance_request, which serves the control socket; here the
// reply goes back as frame 193 with the request's sequence number.
int maintenance_handler(void *c, const dispatch_request *r) {
  agent_runtime *rt = runtime_of(c);
  uint8_t out[SENSOR_JOB_REPLY_SIZE];
  sensor_job_request(rt->maintenance, r->payload, r->length, out);
  return send_locked_frame_fd(rt, r->fd, 193, r->sequence, out, sizeof out);
}

int full_update_handler(void *c, const dispatch_request *r) {
  agent_runtime *rt = runtime_of(c);
  // Built on the spot and not taken from the engine, so the status can be answered even when the
  // agent update engine was not created.
  const update_engine_env env = engine_env(rt);
  return agent_update_send_full_status(&env, r->fd, r->sequence);
}

// A host that goes away in the middle of an upload cannot abort it, and no
// other session may: the upload ends with the session that owns it, so that
// capture, the time-sync and RTK changes and the other updates are not
// refused until the agent restarts.
void session_ended(void *c, int fd) {
  agent_runtime *rt = runtime_of(c);
  // Without a usable lock the uploads are left as they are, because requests could be changing
  // them at the same moment.
  if (!rt->control_lock_ready) return;
  pthread_mutex_lock(&rt->control_lock);
  if (rt->agent_update != nullptr) {
    (void)agent_update_session_ended(rt->agent_update, fd);
    // Must follow the call above; otherwise the busy byte would still describe the upload that
    // just ended.
    rt->agent_update_busy = agent_update_active(rt->agent_update) ? 1 : 0;
  }
  if (rt->board_update != nullptr) (void)sensor_board_update_session_ended(rt->board_update, fd);
  pthread_mutex_unlock(&rt->control_lock);
}

// The state belongs to the whole process, not to a runtime, so the context is unused.
bool full_update_busy(void *) { return agent_full_update_busy(); }

bool maintenance_busy(void *c) { return sensor_job_busy(runtime_of(c)->maintenance); }

uint16_t update_result(void *, char version[16]) {
  return static_cast<uint16_t>(agent_update_read_result(version));
}

}  // namespace

// A failed creation is not fatal: ready stays 0, the pointer stays null, and the handler answers
// "unavailable".
void agent_update_init(agent_runtime *rt) {
  const update_engine_env env = engine_env(rt);
  rt->agent_update = agent_update_create(&env);
  rt->agent_update_ready = rt->agent_update != nullptr ? 1 : 0;
  rt->agent_update_busy = 0;
}

// The pointer is set to null after the destroy, so a later request is refused and does not reach a
// freed engine. Requests must have ended before this runs.
void agent_update_deinit(agent_runtime *rt) {
  agent_update_destroy(rt->agent_update);
  rt->agent_update = nullptr;
  rt->agent_update_ready = 0;
  rt->agent_update_busy = 0;
}

void sensor_board_update_init(agent_runtime *rt) {
  // Reset before the environment is built, since the engine receives this byte's address and must
  // find it free.
  rt->sensor_board_update_busy.store(0);
  const update_engine_env env = engine_env(rt);
  rt->board_update = sensor_board_update_create(&env);
  rt->sensor_board_update_ready = rt->board_update != nullptr ? 1 : 0;
}

void sensor_board_update_deinit(agent_runtime *rt) {
  sensor_board_update_destroy(rt->board_update);
  rt->board_update = nullptr;
  rt->sensor_board_update_ready = 0;
  // Comes last, after the engine that could hold the byte is gone.
  rt->sensor_board_update_busy.store(0);
}

void sensor_maintenance_init(agent_runtime *rt) {
  // Filled by position: context, reserve, release, version, flash. The order must follow the
  // struct's fields.
  const sensor_job_ops ops{rt, maintenance_reserve, maintenance_release, maintenance_version,
                           maintenance_flash};
  rt->maintenance = sensor_job_create(agent_host_paths_get().maintenance_dir, &ops);
  // The agent goes on without maintenance; runtime_local_servers_start then leaves the two
  // maintenance callbacks out.
  if (rt->maintenance == nullptr) agent_log("orvex-agent: sensor-board maintenance engine unavailable\n");
}

void sensor_maintenance_deinit(agent_runtime *rt) {
  sensor_job_destroy(rt->maintenance);
  rt->maintenance = nullptr;
}

// Asked by the control socket and by the product recovery, which must not query cameras while a
// job has the board.
bool runtime_maintenance_busy(agent_runtime *rt) { return sensor_job_busy(rt->maintenance); }

// The caller must supply all 160 bytes, because an array size in a parameter is not checked by the
// language.
void runtime_maintenance_request(agent_runtime *rt, const uint8_t *request, size_t length, uint8_t out[160]) {
  sensor_job_request(rt->maintenance, request, length, out);
}

// Ties the frame types to the handlers and sets the hooks that other requests use to see a running
// update. The handlers and the context-based hooks cast the table's context to
// host_link_agent_sources, so it must be one. The engines are looked up at each request, so
// registration may come before they exist.
void runtime_updates_register(host_link_services *s) {
  using orvex::FrameType;
  for (FrameType t : {FrameType::UPGRADE_BEGIN, FrameType::UPGRADE_CHUNK, FrameType::UPGRADE_COMMIT,
                      FrameType::UPGRADE_ABORT}) {
    dispatcher_register(s, t, agent_update_handler);
  }
  for (FrameType t : {FrameType::SENSOR_BOARD_UPGRADE_BEGIN, FrameType::SENSOR_BOARD_UPGRADE_CHUNK,
                      FrameType::SENSOR_BOARD_UPGRADE_COMMIT, FrameType::SENSOR_BOARD_UPGRADE_ABORT}) {
    dispatcher_register(s, t, board_update_handler);
  }
  dispatcher_register(s, FrameType::SENSOR_BOARD_MAINTENANCE, maintenance_handler);
  dispatcher_register(s, FrameType::FULL_UPDATE_STATUS_GET, full_update_handler);
  s->full_update_busy = full_update_busy;
  s->maintenance_busy = maintenance_busy;
  s->update_result = update_result;
  // Called when a session ends, so that an upload it still owns is closed.
  s->updates_session_ended = session_ended;
}
