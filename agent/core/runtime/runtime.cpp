/*
 * Builds the agent's runtime record, brings up its managers and takes them down again.
 * runtime_init must come first because it zeroes the record; runtime_apply_options then loads the
 * stored configuration, which runtime_start_sensor_board needs when it opens the board link,
 * queries the cameras and starts the GNSS and local services. A part that fails is logged and left
 * absent, and the ready flags and null pointers tell runtime_deinit what there is to release. The
 * send functions at the end use the write locks made in runtime_init to keep frames from different
 * threads apart.
 */
#include "core/runtime/runtime.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/agent_env.h"
#include "base/agent_log.h"
#include "camera/rowgain_session.h"
#include "camera/source_cadence.h"
#include "core/link/agent_wire.h"
#include "core/runtime/product.h"
#include "core/runtime/runtime_control_session.h"
#include "core/runtime/runtime_live_exposure.h"
#include "core/runtime/runtime_local_servers.h"
#include "core/runtime/runtime_record_session.h"
#include "core/runtime/runtime_updates.h"
#include "core/streams/stream_controller.h"
#include "core/streams/video_stop.h"
#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"
#include "sensorboard/agent_time.h"
#include "sensorboard/cors_store.h"
#include "sensorboard/rtk_module.h"
#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_link.h"
#include "services/lidar/lidar.h"

// Start-up and tear-down run on the transport loop's thread only. Managers
// whose code is not part of this agent build are treated exactly like missing
// hardware: one log line, the member stays absent, and the handlers that need
// them refuse with their own ERROR.

namespace {

// Applies when ORVEX_MJPEG_Q is unset, empty or invalid; a quality stored in the configuration
// file still overrides it.
constexpr uint32_t kDefaultMjpegQuality = 88;
constexpr uint32_t kAcquisitionOffTimeoutMs = 3000;
constexpr uint32_t kTeardownAcquisitionOffMs = 1000;
constexpr uint32_t kProfileQueryTimeoutMs = 500;
constexpr uint32_t kGnssBaudTimeoutMs = 3000;
constexpr uint32_t kTimesyncTimeoutMs = 3000;
constexpr uint32_t kTimesyncStartupTimeoutMs = 20000;
constexpr uint64_t kGnssNavigationMaxAgeMs = 2000;
constexpr const char *kGnssRawSocket = "/run/orvex-gnss-raw.sock";
constexpr const char *kRefclockSocket = "/run/chrony/orvex-gnss.sock";
constexpr const char *kPpsDevice = "/dev/pps0";
constexpr const char *kLivoxConfigDir = "/userdata/orvex/livox";

void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  agent_vlog(fmt, ap);
  va_end(ap);
}

const char *err_text(int negative_errno) { return std::strerror(-negative_errno); }

bool mutex_create(pthread_mutex_t *m) { return pthread_mutex_init(m, nullptr) == 0; }

// Reads an environment variable once at start-up. 1 when set (value copied;
// a value too long for the buffer counts as set and empty), 0 when unset.
int env_once(const char *name, char *out, size_t size) {
  int rc = agent_getenv_copy(name, out, size);
  if (rc == 0) return 1;
  out[0] = '\0';
  return rc == -ERANGE ? 1 : 0;
}

// The state file lives in a run-time directory (normally /run/orvex) that
// the local servers create only later; a first publication into a missing
// directory would block the product for the agent's whole life.
void make_product_state_dir(const char *path) {
  // Creates only the last directory: for "/run/orvex/state" it makes "/run/orvex" and expects
  // "/run" to exist. A path without a slash, or directly under the root, needs nothing.
  char dir[RUNTIME_PATH_MAX];
  std::snprintf(dir, sizeof dir, "%s", path);
  char *slash = std::strrchr(dir, '/');
  if (!slash || slash == dir) return;
  *slash = '\0';
  // A failure shows as the failed publication that follows.
  (void)mkdir(dir, 0755);
}

// Tracking is on when either environment variable is set. A readable word such as "auto" or "R7I"
// gives 0 or more and leaves the product unblocked; a bad word, a path too long for the buffer, or
// a state file without a configured word gives -1 and blocks it from the start.
void init_product(agent_runtime *rt) {
  rt->product_state_path_set = static_cast<uint8_t>(
      env_once("ORVEX_PRODUCT_STATE_FILE", rt->product_state_path, sizeof rt->product_state_path));
  char config_path[RUNTIME_PATH_MAX];
  if (env_once("ORVEX_PRODUCT_CONFIG", config_path, sizeof config_path)) {
    rt->product_tracking = 1;
    rt->configured_product = config_path[0] ? orvex_product_read_config(config_path) : -1;
  } else {
    rt->product_tracking = rt->product_state_path_set;
    rt->configured_product = -1;
  }
  rt->confirmed_product.store(0);
  rt->product_blocked.store(rt->product_tracking && rt->configured_product < 0 ? 1 : 0);
  if (rt->product_tracking && rt->product_state_path_set) make_product_state_dir(rt->product_state_path);
  // Publishes kind 0, which replaces any line left by an earlier run until a product is confirmed.
  // With tracking on but no state path, the null path makes the publication fail, so the product
  // is blocked.
  if (rt->product_tracking &&
      orvex_product_publish(rt->product_state_path_set ? rt->product_state_path : nullptr, 0) != 0) {
    rt->product_blocked.store(1);
  }
}

// Values in force until runtime_apply_options replaces most of them with the options and the
// stored configuration.
void set_video_defaults(agent_runtime *rt) {
  rt->video_cameras = 4;
  rt->video_width = 1280;
  rt->video_height = 1024;
  rt->camera_fps = 30;
  rt->mjpeg_quality.store(kDefaultMjpegQuality);
  rt->video_max_frame = 4194304;
  rt->carrier_device = "/dev/video11";
  rt->imu_sensor_count = 2;
  rt->imu_rate_hz = 800;
}

// Step 10 of the camera inventory at start-up: four fresh descriptors.
void query_inventory(agent_runtime *rt) {
  sensor_board_camera_profile records[4];
  // A camera whose query fails keeps an all-zero record, so the inventory update always receives
  // four entries and an absent camera is not mistaken for a present one.
  std::memset(records, 0, sizeof records);
  for (unsigned cam = 0; cam < 4; cam++) {
    sensor_board_camera_profile p{};
    int rc = sensor_board_uart_sdk_query_camera_profile(rt->sensor_board, cam, kProfileQueryTimeoutMs, &p);
    if (rc != 0) {
      log_line("orvex-agent: camera%u profile unavailable: %s; no sensor profile inferred from an I2C "
               "address\n",
               cam, err_text(rc));
      continue;
    }
    records[cam] = p;
    log_line("orvex-agent: camera%u profile=%u chip_id=0x%04x address=0x%02x geometry=%ux%u "
             "source_bits=%u stored_bits=%u bayer=%u timing=%u frame_bytes=%u flags=0x%02x\n",
             cam, static_cast<unsigned>(p.kind), static_cast<unsigned>(p.chip_id),
             static_cast<unsigned>(p.descriptor_byte15), static_cast<unsigned>(p.width),
             static_cast<unsigned>(p.height), static_cast<unsigned>(p.source_bits),
             static_cast<unsigned>(p.stored_bits), static_cast<unsigned>(p.bayer),
             static_cast<unsigned>(p.timing), p.frame_bytes, static_cast<unsigned>(p.flags));
  }
  runtime_update_camera_profiles(rt, records);
}

// Step 11: the persisted GNSS line baud and time-sync port direction.
void apply_persisted_link_settings(agent_runtime *rt) {
  device_config cfg{};
  // Without an initialized store there are no values to apply, and the board keeps its own
  // settings.
  if (persistent_config_get(&rt->config, &cfg) != 0) return;
  int rc = sensor_board_uart_sdk_set_gnss_uart_baud(rt->sensor_board, cfg.gnss_uart_baud, kGnssBaudTimeoutMs);
  if (rc == 0) {
    log_line("orvex-agent: GNSS UART RX baud=%u applied\n", cfg.gnss_uart_baud);
  } else {
    log_line("orvex-agent: apply persistent GNSS UART baud=%u failed: %s; continuing in degraded mode\n",
             cfg.gnss_uart_baud, err_text(rc));
  }
  // Kept apart from mode because orvex_rtk_module_startup_mode receives a pointer to mode and may
  // change it; the log then shows both directions.
  const uint32_t saved = cfg.timesync_port_mode;
  uint32_t mode = saved;
  if (rt->rtk_module == nullptr) {
    // Without the RTK module only the Sensor Board can take a direction,
    // and direction 2 (the module's) cannot be confirmed at all.
    rc = cfg.timesync_port_mode_manual || mode == 2
             ? -ENODEV
             : sensor_board_uart_sdk_set_timesync_port_mode(rt->sensor_board, mode, kTimesyncTimeoutMs);
  } else if (cfg.timesync_port_mode_manual) {
    // A direction chosen by hand is set exactly as saved. An automatic one goes through the
    // module's start-up procedure instead, which gets the longer 20 s limit.
    rc = orvex_rtk_module_set_mode(rt->rtk_module, mode);
  } else {
    rc = orvex_rtk_module_startup_mode(rt->rtk_module, saved, kTimesyncStartupTimeoutMs, &mode);
  }
  if (rc == 0) {
    log_line("orvex-agent: TimeSync startup direction=%u (saved=%u) confirmed\n", mode, saved);
  } else {
    log_line("orvex-agent: TimeSync direction=%u not confirmed: %s\n", mode, err_text(rc));
  }
}

// The RTK module's raw data goes to the raw GNSS server's clients.
void rtk_raw_sink(void *context, uint8_t source, const void *bytes, size_t length, uint32_t flags, uint64_t value) {
  orvex_gnss_raw_server_tap(static_cast<orvex_gnss_raw_server *>(context), source, bytes, length, flags, value);
}

// Each pending audit thread is joined before its camera's buffer is freed, and its result is
// counted as verified or failed. Pointers, sizes and flags are reset on the way, so a repeated
// call finds nothing left to free for the parts already released.
void destroy_audit_slots_and_buffers(agent_runtime *rt) {
  for (size_t cam = 0; cam < 4; cam++) {
    profile_audit_slot &slot = rt->audit[cam];
    bool still_running = false;
    if (slot.ready) {
      pthread_mutex_lock(&slot.mutex);
      int error = 0;
      if (slot.pending) {
        // A failed join means the thread may still be running: pending stays set, and both the
        // mutex and the buffer are kept.
        int jrc = pthread_join(slot.thread, nullptr);
        if (jrc != 0) {
          error = -jrc;
          still_running = true;
        } else if (slot.result != 0) {
          slot.failed++;
          error = -EBADMSG;
        } else {
          slot.verified++;
        }
        if (!still_running) slot.pending = 0;
      }
      slot.item = nullptr;
      slot.length = 0;
      pthread_mutex_unlock(&slot.mutex);
      if (!still_running) {
        pthread_mutex_destroy(&slot.mutex);
        slot.ready = 0;
      }
      if (error != 0) log_line("orvex-agent: final profile audit camera=%zu error=%d\n", cam, error);
    }
    // Returning here also leaves the later cameras, the stream buffer and the remaining locks
    // allocated.
    if (still_running) return;  // its thread may still read the camera buffer
    std::free(rt->camera_buffer[cam]);
    rt->camera_buffer[cam] = nullptr;
    rt->camera_buffer_size[cam] = 0;
  }
  std::free(rt->stream_buffer);
  rt->stream_buffer = nullptr;
  rt->stream_buffer_size = 0;
  if (rt->write_locks_ready) {
    pthread_mutex_destroy(&rt->write_lock_primary);
    pthread_mutex_destroy(&rt->write_lock_shared);
    rt->write_locks_ready = 0;
  }
  agent_power_deinit(&rt->power);
  // A running prefetch worker may still use this lock, so it is destroyed only after the worker
  // has ended.
  if (rt->prefetch_lock_ready && !rt->prefetch_running.load()) {
    pthread_mutex_destroy(&rt->prefetch_lock);
    rt->prefetch_lock_ready = 0;
  }
  if (rt->exposure_lock_ready) {
    pthread_mutex_destroy(&rt->exposure_lock);
    rt->exposure_lock_ready = 0;
  }
}

// These callbacks get the runtime as their context and read single atomics, so the power code can
// ask for the current activity without taking a runtime lock.
bool power_video(void *c) { return static_cast<agent_runtime *>(c)->video_streaming.load() != 0; }
bool power_lidar(void *c) { return static_cast<agent_runtime *>(c)->lidar_streaming.load() != 0; }
bool power_imu(void *c) { return static_cast<agent_runtime *>(c)->imu_streaming.load() != 0; }
// The raw helper forms are for a confirmed R7I.
bool power_raw_product(void *c) { return static_cast<agent_runtime *>(c)->confirmed_product.load() == 2; }

// The LiDAR Ethernet settings: ORVEX_LIVOX_NETWORK_CONFIG when set and
// non-empty, else the board's path; loaded, then applied once.
void init_lidar_network(agent_runtime *rt) {
  char path[RUNTIME_PATH_MAX];
  if (!env_once("ORVEX_LIVOX_NETWORK_CONFIG", path, sizeof path) || path[0] == '\0') {
    std::snprintf(path, sizeof path, "%s", LIDAR_NETWORK_DEFAULT_PATH);
  }
  if (lidar_network_manager_init(&rt->lidar_network, path) != 0) {
    log_line("orvex-agent: LiDAR network config load failed: %s; using defaults\n", std::strerror(errno));
  }
  // Taken from the manager's own flag instead of the return code, because a failed load can still
  // leave a manager that works with its defaults. Only such a manager is applied now and released
  // at shutdown.
  rt->lidar_network_ready = rt->lidar_network.initialised;
  if (rt->lidar_network_ready && lidar_network_apply(&rt->lidar_network, nullptr) != 0) {
    log_line("orvex-agent: LiDAR network startup apply failed: %s\n", std::strerror(errno));
  }
}

}  // namespace

// Accepts digits only, with a value of 1 to 99; 0 means invalid. The range test after each digit
// also prevents overflow: "100" is refused at its third digit, while "007" gives 7.
uint32_t runtime_parse_mjpeg_quality(const char *text) {
  if (!text || text[0] == '\0') return 0;
  uint32_t v = 0;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    if (v > 99) return 0;
  }
  return v >= 1 ? v : 0;
}

// Only the exact words "0", "false" and "off" disable the services. An unset or empty value and
// other spellings such as "OFF" leave them on, and so does a value too long for the caller's
// buffer, which env_once hands over as empty.
bool runtime_gnss_services_enabled(const char *text) {
  if (!text) return true;
  return std::strcmp(text, "0") != 0 && std::strcmp(text, "false") != 0 && std::strcmp(text, "off") != 0;
}

uint32_t runtime_mjpeg_quality(const agent_runtime *rt) { return rt->mjpeg_quality.load(); }

// The LiDAR service, with the Livox configuration directory of the
// environment or the board's default. The agent runs on without it.
static void init_lidar(agent_runtime *rt) {
  std::string dir;
  if (agent_getenv_string("ORVEX_LIVOX_CONFIG_DIR", &dir) != 0 || dir.empty()) dir = kLivoxConfigDir;
  rt->lidar = nullptr;
  const int rc = orvex_lidar_create(dir.c_str(), &rt->lidar);
  if (rc != 0) {
    log_line("orvex-agent: Livox service initialization failed: %s\n", err_text(rc));
    rt->lidar = nullptr;
  }
}

// Must not be called on a runtime that is already in use: the wipe would lose its locks, threads
// and buffers without releasing them. It returns nothing; what failed shows in the ready flags,
// the null pointers and the log.
void runtime_init(agent_runtime *rt) {
  // A fresh record: every member not set below starts at zero, false or none.
  std::memset(static_cast<void *>(rt), 0, sizeof *rt);
  for (profile_audit_slot &slot : rt->audit) slot.ready = mutex_create(&slot.mutex) ? 1 : 0;

  init_product(rt);

  rt->control_lock_ready = mutex_create(&rt->control_lock) ? 1 : 0;

  int nav_rc = orvex_gnss_navigation_init(&rt->gnss_navigation, kGnssNavigationMaxAgeMs);
  if (nav_rc == 0) {
    rt->gnss_navigation_ready = 1;
  } else {
    log_line("orvex-agent: native GNSS result store unavailable: %s\n", err_text(nav_rc));
  }

  rt->agent_start_us = monotonic_us();

  set_video_defaults(rt);

  rt->video_streaming.store(0);
  rt->video_frames_sent.store(0);
  rt->imu_samples_sent.store(0);
  rt->imu_streaming.store(0);
  rt->lidar_streaming.store(0);
  rt->lidar_imu_enabled.store(0);
  rt->host_keepalive_deadline_ms.store(0);
  rt->isp_power_down_ms.store(0);
  rt->power.current = -1;

  rt->raw_isp_started = 0;
  raw_isp_mjpeg_init(&rt->raw_isp);
  rt->delivery.prefetch_result = -1;

  exposure_config_defaults(&rt->exposure);
  rt->exposure_limit_us = EXPOSURE_LIMIT_MAX_US;
  // Set here because runtime_clear_inventory leaves this mask as it is.
  rt->profile002_mask.store(0);
  runtime_clear_inventory(rt);
  rt->inventory_gate.store(1);

  agent_update_init(rt);
  sensor_board_update_init(rt);
  sensor_maintenance_init(rt);

  // Zero is a valid descriptor number. Left at the zero from the wipe, runtime_write_lock_for_fd
  // would take descriptor 0 for the primary one.
  rt->primary_write_fd.store(-1);
  // One flag covers both locks, so they exist together or not at all. If the second cannot be
  // created, the first is destroyed and frames are sent without locking.
  if (mutex_create(&rt->write_lock_shared)) {
    if (mutex_create(&rt->write_lock_primary)) {
      rt->write_locks_ready = 1;
    } else {
      pthread_mutex_destroy(&rt->write_lock_shared);
    }
  }

  const agent_power_source power_source{rt, power_video, power_lidar, power_imu, power_raw_product};
  // A power state without its lock switches unlocked and starts no monitor.
  (void)agent_power_init(&rt->power, &power_source);
  rt->prefetch_lock_ready = mutex_create(&rt->prefetch_lock) ? 1 : 0;
  rt->exposure_lock_ready = mutex_create(&rt->exposure_lock) ? 1 : 0;
  rt->rows_unconfirmed.store(0);
  rt->control_session = runtime_control_session_create(rt);
  rt->record_session = runtime_record_session_create(rt);

  runtime_live_exposure_init(rt);

  init_lidar_network(rt);
  init_lidar(rt);

  const int wifi_rc = wifi_ap_manager_init(&rt->wifi_manager, WIFI_AP_SETTINGS_PATH);
  if (wifi_rc == 0) {
    rt->wifi_ready = 1;
  } else {
    log_line("orvex-agent: WiFi hotspot manager unavailable: %s\n", err_text(wifi_rc));
  }

  if (agent_power_download_start_monitor(&rt->power) != 0) {
    log_line("orvex-agent: download power monitor unavailable; using normal profile\n");
  }
}

// The options go in first and the stored configuration is laid over them. options->video_fps
// therefore serves only as the default: a camera_fps saved in the file wins, while the frame
// geometry, camera count and carrier device always come from the options.
void runtime_apply_options(agent_runtime *rt, const agent_options *options) {
  // ORVEX_MJPEG_Q is read here once; the quality in effect then lives in the
  // runtime, so no thread ever reads the environment for it again.
  uint32_t quality = kDefaultMjpegQuality;
  char text[64];
  int rc = agent_getenv_copy("ORVEX_MJPEG_Q", text, sizeof text);
  if (rc == 0 || rc == -ERANGE) {
    // An empty variable quietly keeps the default, whereas an invalid or overlong one is logged.
    // The parser returns 0 for invalid text, so 0 can never become the quality.
    if (rc == 0 && text[0] == '\0') {
      // empty: the default
    } else if (uint32_t q = rc == 0 ? runtime_parse_mjpeg_quality(text) : 0; q != 0) {
      quality = q;
    } else {
      log_line("orvex-agent: ignoring invalid ORVEX_MJPEG_Q=%s; using %u\n", rc == 0 ? text : "(too long)",
               kDefaultMjpegQuality);
    }
  }

  rt->video_cameras = options->video_cameras;
  rt->video_width = options->video_width;
  rt->video_height = options->video_height;
  rt->camera_fps = options->video_fps;
  rt->video_max_frame = options->video_max_frame;
  rt->carrier_device = options->carrier_device;

  int init_rc = persistent_config_init(&rt->config, options->config_path, options->video_fps, 800, quality);
  // Saved at once, because the calls and log lines that follow can change errno before the load
  // failure is reported.
  int init_errno = errno;

  device_config cfg{};
  // Asked regardless of init_rc: after a failed load the store still answers with its defaults,
  // and only a store that was never initialized refuses. In that case the values from the options
  // stay in force.
  if (persistent_config_get(&rt->config, &cfg) == 0) {
    rt->camera_fps = cfg.camera_fps;
    // The narrowing loses nothing, since the store holds only the one supported IMU rate.
    rt->imu_rate_hz = static_cast<uint16_t>(cfg.imu_rate_hz);
    int qrc = runtime_set_mjpeg_quality(rt, cfg.mjpeg_quality);
    if (qrc != 0) log_line("orvex-agent: apply MJPEG quality failed: %s\n", err_text(qrc));
    log_line("orvex-agent: device config camera_fps=%u imu_rate_hz=%u mjpeg_quality=%u gnss_uart_baud=%u "
             "generation=%u source=%s path=%s\n",
             cfg.camera_fps, cfg.imu_rate_hz, cfg.mjpeg_quality, cfg.gnss_uart_baud, cfg.generation,
             cfg.loaded ? "persistent" : "defaults", rt->config.path);
  }
  if (init_rc != 0) {
    log_line("orvex-agent: persistent config load failed (%s); using defaults\n", std::strerror(init_errno));
  }

  // Must follow the choice of camera_fps above, because the longest permitted exposure depends on
  // the frame rate finally in force.
  if (runtime_update_camera_exposure_limit(rt, rt->camera_fps) != 0) {
    log_line("orvex-agent: invalid camera fps=%u for exposure limit\n", rt->camera_fps);
  }
}

// Returns 0 on every path. When the board is disabled or fails, rt->sensor_board stays null and
// the agent carries on with its local servers; later code has to test that pointer and not the
// return value.
int runtime_start_sensor_board(agent_runtime *rt, const agent_options *options) {
  char gnss_enable[64];
  const bool gnss_services =
      !env_once("ORVEX_GNSS_SERVICES_ENABLE", gnss_enable, sizeof gnss_enable) ||
      runtime_gnss_services_enabled(gnss_enable);

  (void)agent_power_set_profile(&rt->power, AGENT_POWER_IDLE);  // a failure is logged there

  bool acquisition_idle = false;
  if (!options->sensor_board_enabled) {
    log_line("orvex-agent: sensor-board UART integration disabled\n");
  } else {
    sensor_board_uart_config config;
    sensor_board_uart_config_default(&config);
    // The link stays in this local until it has started. It is stored in the runtime only then, so
    // the rest of the agent never sees a link that is half set up.
    sensor_board_uart_sdk *link = nullptr;
    int rc;
    // A device path that does not fit is refused, never cut short into
    // another device's name.
    if (std::strlen(options->control_device) >= sizeof config.control_device ||
        std::strlen(options->data_device) >= sizeof config.data_device) {
      rc = -ENAMETOOLONG;
    } else {
      std::snprintf(config.control_device, sizeof config.control_device, "%s", options->control_device);
      config.control_baud = static_cast<int32_t>(options->control_baud);
      std::snprintf(config.data_device, sizeof config.data_device, "%s", options->data_device);
      config.data_baud = static_cast<int32_t>(options->data_baud);
      config.gprmc_enabled = 0;
      rc = sensor_board_uart_sdk_create(&config, &link);
      // The profile cache must take the descriptors the board announces
      // from its first line on.
      if (rc == 0) rc = sensor_board_commands_attach(link);
      // The link may already exist when attaching the commands fails, so it is destroyed here and
      // does not leak.
      if (rc != 0 && link) {
        sensor_board_uart_sdk_destroy(link);
        link = nullptr;
      }
    }
    if (rc != 0) {
      log_line("orvex-agent: create sensor-board SDK failed: %s; continuing with USB online in degraded mode\n",
               err_text(rc));
      rt->sensor_board = nullptr;
    } else {
      // The device name "none" selects GNSS over the shared data UART; any other name is opened as
      // a separate line.
      const bool dedicated_gnss = std::strcmp(options->gnss_device, "none") != 0;
      if (dedicated_gnss) {
        rc = sensor_board_uart_sdk_set_gnss_device(link, options->gnss_device,
                                                    static_cast<int>(options->gnss_baud));
      } else {
        log_line("orvex-agent: GNSS explicitly uses legacy shared data UART %s\n", options->data_device);
      }
      // The GNSS device has to be set before the start. If setting it failed, rc is already
      // non-zero, the start is skipped and the link is destroyed below.
      if (rc == 0) rc = sensor_board_uart_sdk_start(link);
      if (rc != 0) {
        log_line("orvex-agent: start sensor-board UARTs failed: %s; continuing with USB online in degraded "
                 "mode\n",
                 err_text(rc));
        sensor_board_uart_sdk_destroy(link);
        rt->sensor_board = nullptr;
      } else {
        rt->sensor_board = link;
        rt->sensor_board_online = 1;
        log_line("orvex-agent: dedicated GNSS/RTCM UART %s at %u baud; IMU UART remains independent\n",
                 options->gnss_device, options->gnss_baud);

        rt->rtk_module = nullptr;
        // Created before the persisted settings are applied, because apply_persisted_link_settings
        // chooses its time-sync route by whether this pointer is null.
        rc = orvex_rtk_module_create(link, ORVEX_CORS_STORE_DIRECTORY, &rt->rtk_module);
        if (rc != 0) {
          log_line("orvex-agent: RTK module controller unavailable: %s\n", err_text(rc));
          rt->rtk_module = nullptr;
        }

        // Puts the board into a known idle state before anything is queried or configured. A
        // missing confirmation is not fatal; it only makes the last log line say "unconfirmed".
        rc = sensor_board_uart_sdk_set_acquisition_enabled_confirmed(link, 0, kAcquisitionOffTimeoutMs);
        if (rc != 0) {
          log_line("orvex-agent: sensor-board startup idle confirmation failed: %s; continuing in degraded "
                   "mode\n",
                   err_text(rc));
        } else {
          acquisition_idle = true;
          // Flushed only once the stop is confirmed, since samples could otherwise keep arriving
          // behind the flush. It drops IMU data left over from before this start.
          sensor_board_uart_sdk_flush_imu(link);
        }

        query_inventory(rt);
        apply_persisted_link_settings(rt);

        if (gnss_services) {
          rc = orvex_gnss_raw_server_start(&rt->gnss_raw_server, link, kGnssRawSocket);
          if (rc != 0) log_line("orvex-agent: raw GNSS publisher unavailable: %s\n", err_text(rc));
          // Connected once the server exists, so the module's data never
          // races the server's own start.
          if (rc == 0) orvex_rtk_module_set_raw_sink(rt->rtk_module, rtk_raw_sink, &rt->gnss_raw_server);
          // Started whether or not the raw server came up; neither service depends on the other
          // here.
          rc = orvex_gnss_refclock_start(&rt->gnss_refclock, link, kRefclockSocket, kPpsDevice);
          if (rc != 0) {
            log_line("orvex-agent: GNSS UTC refclock publisher unavailable: %s; PPS will remain unlabelled "
                     "until it is restored\n",
                     err_text(rc));
          }
        } else {
          log_line("orvex-agent: GNSS background services disabled\n");
        }
      }
    }
  }

  log_line("orvex-agent: native RTK-module control requires Timesync RTK mode; software RTK solver "
           "disabled\n");
  // A server that cannot start is logged there; start-up goes on without it.
  (void)runtime_local_servers_start(rt, static_cast<int>(options->heartbeat_ms));

  if (options->sensor_board_enabled) {
    log_line("orvex-agent: sensor-board startup link control=%s@%u data=%s@%u clock=SensorBoard-GNSS "
             "acquisition=%s\n",
             options->control_device, options->control_baud, options->data_device, options->data_baud,
             rt->sensor_board && acquisition_idle ? "idle" : "unconfirmed");
  }
  return 0;
}

// Stops in the order of use: first the servers and sessions that call into the managers, then the
// managers, then the board link they were built on, and finally the pipeline, buffers and locks.
// Moving a step up can leave a running user with a destroyed object.
void runtime_deinit(agent_runtime *rt) {
  // The stream-socket server, then the control server, before any manager
  // their sessions reach goes away; a failure is logged there.
  (void)runtime_local_servers_stop(rt);
  runtime_live_exposure_deinit(rt);
  // Only ends the session's work. The session object itself is destroyed further down, after the
  // camera pipeline has been powered down.
  orvex_record_session_cancel_join(rt->record_session);
  agent_power_download_stop_monitor(&rt->power);
  if (rt->wifi_ready) {
    wifi_ap_manager_deinit(&rt->wifi_manager);
    rt->wifi_ready = 0;
  }
  orvexk7_control_session_destroy(&rt->control_session);
  sensor_maintenance_deinit(rt);

  // Must go before the board link it was created on, and before the raw GNSS server that its
  // raw-data sink points to.
  orvex_rtk_module_destroy(rt->rtk_module);
  rt->rtk_module = nullptr;
  if (rt->control_lock_ready) {
    pthread_mutex_destroy(&rt->control_lock);
    rt->control_lock_ready = 0;
  }

  if (rt->gnss_navigation_ready) {
    orvex_gnss_navigation_deinit(&rt->gnss_navigation);
    rt->gnss_navigation_ready = 0;
  }
  rt->lidar_streaming.store(0);
  rt->lidar_imu_enabled.store(0);
  orvex_lidar_destroy(rt->lidar);
  rt->lidar = nullptr;
  if (rt->lidar_network_ready) {
    lidar_network_manager_deinit(&rt->lidar_network);
    rt->lidar_network_ready = 0;
  }

  // Both GNSS services were started with this link, so they are stopped before it is destroyed.
  // Without a link they were never started.
  if (rt->sensor_board) {
    orvex_gnss_raw_server_stop(&rt->gnss_raw_server);
    orvex_gnss_refclock_stop(&rt->gnss_refclock);
    // Asks the board to stop acquiring while the link still exists. The wait is shorter than at
    // start-up and the result is ignored, because the link goes away in either case.
    sensor_board_uart_sdk_set_acquisition_enabled_confirmed(rt->sensor_board, 0, kTeardownAcquisitionOffMs);
    sensor_board_uart_sdk_destroy(rt->sensor_board);
    rt->sensor_board = nullptr;
    rt->sensor_board_online = 0;
  }

  // A prefetch worker still reading from the pipeline would use what the
  // stop frees: then the storage is left to the process.
  if (stop_video_prefetch(rt) != 0 || rt->prefetch_running.load()) {
    log_line("orvex-agent: camera worker did not stop before shutdown; leaving ISP storage process-owned\n");
    // Everything below is skipped as well, so the record session, the configuration store, the
    // audit slots and the remaining locks also stay as they are until the process exits.
    return;
  }
  stream_controller_power_down_pipeline(rt);
  orvex_record_session_destroy(&rt->record_session);

  (void)agent_power_set_profile(&rt->power, AGENT_POWER_IDLE);
  sensor_board_update_deinit(rt);
  agent_update_deinit(rt);
  persistent_config_deinit(&rt->config);

  // The worker that fills this buffer has been confirmed stopped by the check above.
  std::free(rt->prefetch_buffer);
  rt->prefetch_buffer = nullptr;
  rt->prefetch_length = 0;

  // Comes last because it also releases the power state, which the profile change above still
  // uses, together with the write and exposure locks.
  destroy_audit_slots_and_buffers(rt);
}

// The primary descriptor has a lock of its own, so its writers do not wait for writers on other
// connections; all other descriptors share the second lock. While primary_write_fd is -1, every
// descriptor gets the shared one. Null means that the caller writes without a lock.
pthread_mutex_t *runtime_write_lock_for_fd(agent_runtime *rt, int fd) {
  if (!rt || !rt->write_locks_ready) return nullptr;
  if (fd >= 0 && fd == rt->primary_write_fd.load()) return &rt->write_lock_primary;
  return &rt->write_lock_shared;
}

// Holding the lock for the whole frame keeps frames from two threads on one descriptor from
// mixing. Any failure becomes -1, with errno as the send left it.
int send_locked_frame_fd(agent_runtime *rt, int fd, uint8_t type, uint32_t sequence, const void *payload,
                         uint32_t length) {
  pthread_mutex_t *lock = runtime_write_lock_for_fd(rt, fd);
  if (lock) pthread_mutex_lock(lock);
  int rc = send_frame_fd(fd, type, sequence, payload, length);
  // Saved before the unlock, so the caller sees the reason for the failed send and nothing that
  // came after it.
  int e = errno;
  if (lock) pthread_mutex_unlock(lock);
  errno = e;
  return rc == 0 ? 0 : -1;
}

// The payload is the wall-clock time in microseconds as eight little-endian bytes, sent with
// sequence 0.
int send_heartbeat_fd(int fd, agent_runtime *rt) {
  uint8_t payload[8];
  orvex::le::store64(payload, unix_us());
  return send_locked_frame_fd(rt, fd, orvex::wire_type(orvex::FrameType::HEARTBEAT), 0, payload,
                              sizeof payload);
}
