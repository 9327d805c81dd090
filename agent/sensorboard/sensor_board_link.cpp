// The Sensor Board link object: configuration, start and stop, the reader
// threads, the status snapshot and the raw sends.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "sensorboard/sensor_board_link_internal.h"
#include "sensorboard/sensor_board_camera_control.h"
#include "sensorboard/sensor_board_commands.h"
#include "sensorboard/sensor_board_gnss.h"
#include "base/agent_log.h"
#include "base/mutex_lock.h"
#include "base/unique_fd.h"

namespace {

bool supported_baud(int baud) { return baud_to_speed(baud) != 0; }

// Copies a bounded text; false when it does not fit `size` with its NUL.
bool copy_text(char *dst, size_t size, const char *src) {
  // The scan stops at `size`, so a source with no NUL is not read beyond that. With a size of 16,
  // a text of 15 characters is copied, while one of 16 leaves `dst` untouched.
  const size_t n = strnlen(src, size);
  if (n >= size) return false;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return true;
}

// Puts the condition on the monotonic clock, so a step of the wall clock neither shortens nor
// stretches a timed wait. Deadlines for these conditions must therefore be taken from
// CLOCK_MONOTONIC. The pthread calls return positive error codes, which are negated here.
int init_cond(pthread_cond_t *cond) {
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc) return -rc;
  rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return -rc;
}

// Broadcasts with the mutex held. A waiter that tests `running` under the same mutex is then
// either already asleep and gets the broadcast, or has yet to test and sees the new value.
void wake(pthread_mutex_t *mutex, pthread_cond_t *cond) {
  pthread_mutex_lock(mutex);
  pthread_cond_broadcast(cond);
  pthread_mutex_unlock(mutex);
}

// Sleeps about one poll period; used after a hung-up or failing line so a
// reader does not spin while it keeps running.
void reader_backoff() {
  struct timespec ts = {0, 100'000'000};
  nanosleep(&ts, nullptr);
}

// Loops until `running` clears. The 100 ms poll limit bounds how long a stop waits for this thread
// on a silent line, and keeps the online check going when no bytes arrive.
void *control_reader_main(void *arg) {
  auto *sdk = static_cast<sensor_board_uart_sdk *>(arg);
  uint8_t buf[512];
  while (sdk->running.load()) {
    struct pollfd pfd = {sdk->control_fd, POLLIN, 0};
    const int pr = ::poll(&pfd, 1, 100);
    bool backoff = false;
    if (pr < 0) {
      if (errno != EINTR) {
        pthread_mutex_lock(&sdk->state_mutex);
        ++sdk->status.control_read_errors;
        pthread_mutex_unlock(&sdk->state_mutex);
        backoff = true;
      }
    } else if (pr > 0) {
      // Any poll event leads to a read, including a hang-up or error without POLLIN. The result of
      // the read then tells data, end of file and failure apart.
      const ssize_t n = ::read(sdk->control_fd, buf, sizeof buf);
      if (n > 0) {
        // No link lock is held here, because some line routes have to be called without one.
        sensor_board_feed_control_bytes(sdk, buf, static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        pthread_mutex_lock(&sdk->state_mutex);
        ++sdk->status.control_read_errors;
        pthread_mutex_unlock(&sdk->state_mutex);
        backoff = true;
      } else if (n == 0) {
        backoff = true;  // hung up: nothing to read until the peer returns
      }
    }
    pthread_mutex_lock(&sdk->state_mutex);
    // Runs on each pass, even after a poll timeout, so a board that falls silent goes offline
    // without anyone asking for the status.
    sensor_board_refresh_online_locked(sdk, sensor_board_monotonic_ms());
    pthread_mutex_unlock(&sdk->state_mutex);
    // Testing `running` again spares a stop the extra 100 ms sleep.
    if (backoff && sdk->running.load()) reader_backoff();
  }
  return nullptr;
}

// Follows the control reader's loop, but poll and read failures share the one `data_errors`
// counter. An end of file only causes a pause and is not counted. Online state is left to the
// control reader.
void *data_reader_main(void *arg) {
  auto *sdk = static_cast<sensor_board_uart_sdk *>(arg);
  uint8_t buf[1024];
  while (sdk->running.load()) {
    struct pollfd pfd = {sdk->data_fd, POLLIN, 0};
    const int pr = ::poll(&pfd, 1, 100);
    bool failed = false;
    if (pr < 0) {
      failed = errno != EINTR;
    } else if (pr > 0) {
      const ssize_t n = ::read(sdk->data_fd, buf, sizeof buf);
      if (n > 0) {
        sensor_board_feed_data_bytes(sdk, buf, static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        failed = true;
      } else if (n == 0 && sdk->running.load()) {
        reader_backoff();
      }
    }
    if (failed) {
      pthread_mutex_lock(&sdk->state_mutex);
      ++sdk->status.data_errors;
      pthread_mutex_unlock(&sdk->state_mutex);
      if (sdk->running.load()) reader_backoff();
    }
  }
  return nullptr;
}

// Unlike the other two readers, this one ends on a hang-up or hard error instead of backing off
// and retrying. Only EINTR, EAGAIN and poll timeouts keep it in the loop.
void *gnss_reader_main(void *arg) {
  auto *sdk = static_cast<sensor_board_uart_sdk *>(arg);
  uint8_t buf[2048];
  while (sdk->running.load()) {
    struct pollfd pfd = {sdk->gnss_fd, POLLIN, 0};
    const int pr = ::poll(&pfd, 1, 100);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) continue;
    // An event without POLLIN means hang-up or error with nothing left to read. When both are
    // reported together, the pending bytes are read first.
    if (!(pfd.revents & POLLIN)) break;
    const ssize_t n = ::read(sdk->gnss_fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    pthread_mutex_lock(&sdk->state_mutex);
    sdk->gnss_line_bytes += static_cast<uint64_t>(n);
    // The pointer is copied under the lock and called after the unlock, so the feed can take
    // `state_mutex` itself without deadlocking.
    const sensor_board_gnss_feed feed = sdk->gnss_feed;
    // With no feed attached, a read adds one to the counter however many lines its bytes hold.
    if (!feed) ++sdk->status.unhandled_lines;
    pthread_mutex_unlock(&sdk->state_mutex);
    if (feed) feed(sdk, buf, static_cast<size_t>(n));
  }
  // The line stays unread until the link is restarted.
  pthread_mutex_lock(&sdk->state_mutex);
  // Only the flag changes here; the descriptor stays open until `stop_link` closes it. An ordinary
  // stop also passes this point, so it adds to `gnss_reader_exits` as well.
  sdk->gnss_open = 0;
  ++sdk->gnss_reader_exits;
  pthread_mutex_unlock(&sdk->state_mutex);
  return nullptr;
}

// Adapts the plugged-in sender to the signature pthread_create needs. Start refuses an enabled
// sender with no `gprmc_main`, so the pointer is set by the time this runs.
void *gprmc_main_thunk(void *arg) {
  auto *sdk = static_cast<sensor_board_uart_sdk *>(arg);
  sdk->gprmc_main(sdk);
  return nullptr;
}

// Storing -1 afterwards makes a second call do nothing, which lets `stop_link` run repeatedly.
void close_fd(int *fd) {
  if (*fd >= 0) (void)agent_close_fd(*fd);
  *fd = -1;
}

// Works on a running, partly started or never started link, since the started flags and the -1
// descriptors skip whatever does not exist. It must not run on one of the link's own threads,
// because that thread would be joining itself.
void stop_link(sensor_board_uart_sdk *sdk) {
  // Has to come before the wake-ups, or a woken waiter would still see a running link and go back
  // to sleep.
  sdk->running.store(0);
  wake(&sdk->bridge_mutex, &sdk->bridge_cond);
  wake(&sdk->firmware_reply_mutex, &sdk->firmware_reply_cond);
  wake(&sdk->imu_mutex, &sdk->imu_cond);
  wake(&sdk->gnss_mutex, &sdk->gnss_cond);
  // All joins come before the descriptors are closed. Otherwise a reader could poll a descriptor
  // number that the process has already reused for something else.
  if (sdk->control_thread_started) pthread_join(sdk->control_thread, nullptr);
  if (sdk->data_thread_started) pthread_join(sdk->data_thread, nullptr);
  if (sdk->gprmc_thread_started) pthread_join(sdk->gprmc_thread, nullptr);
  if (sdk->gnss_thread_started) pthread_join(sdk->gnss_thread, nullptr);
  sdk->control_thread_started = sdk->data_thread_started = false;
  sdk->gprmc_thread_started = sdk->gnss_thread_started = false;
  close_fd(&sdk->gnss_fd);
  close_fd(&sdk->control_fd);
  close_fd(&sdk->data_fd);
  // Cleared after the joins, so no reader can put the link back online. The zero heartbeat times
  // keep it offline until a new heartbeat arrives; the running totals in the status are kept.
  pthread_mutex_lock(&sdk->state_mutex);
  sdk->profile_valid_mask = 0;
  sdk->gnss_open = 0;
  sdk->status.online = 0;
  sdk->status.link_started = 0;
  sdk->status.crc_form_fresh = 0;
  sdk->status.last_heartbeat_ms = 0;
  sdk->status.crc_form_heartbeat_ms = 0;
  pthread_mutex_unlock(&sdk->state_mutex);
}

}  // namespace

// Zeroes the whole structure before filling it, so unused text bytes are defined. Returns its
// argument, which lets create use the call as an expression.
sensor_board_uart_config *sensor_board_uart_config_default(sensor_board_uart_config *config) {
  if (!config) return nullptr;
  std::memset(config, 0, sizeof *config);
  std::snprintf(config->control_device, sizeof config->control_device, "%s", "/dev/ttyS3");
  config->control_baud = 1000000;
  std::snprintf(config->data_device, sizeof config->data_device, "%s", "/dev/ttyS4");
  config->data_baud = 1000000;
  config->heartbeat_timeout_ms = 3000;
  config->gprmc_enabled = 0;
  config->gprmc_offset_ms = 20;
  std::snprintf(config->gprmc_latitude, sizeof config->gprmc_latitude, "%s", "0000.0000");
  config->gprmc_latitude_hemisphere = 'N';
  std::snprintf(config->gprmc_longitude, sizeof config->gprmc_longitude, "%s", "00000.0000");
  config->gprmc_longitude_hemisphere = 'E';
  return config;
}

// Validates and copies the configuration, then builds the locks and attaches the plug-ins. No
// device is opened until start. On failure `*out` stays null and nothing is left for the caller to
// release.
int sensor_board_uart_sdk_create(const sensor_board_uart_config *config, sensor_board_uart_sdk **out) {
  if (!out) return -EINVAL;
  *out = nullptr;
  sensor_board_uart_config defaults;
  if (!config) config = sensor_board_uart_config_default(&defaults);

  if (config->control_device[0] == '\0' || config->data_device[0] == '\0') return -EINVAL;
  // The offset must stay below a full second: 999 is accepted, 1000 is refused.
  if (config->heartbeat_timeout_ms == 0 || config->gprmc_offset_ms >= 1000) return -EINVAL;
  if (!supported_baud(config->control_baud) || !supported_baud(config->data_baud)) return -EINVAL;
  // Reaching 128 means the array holds no NUL. This check has to precede the strcmp below, which
  // would otherwise run past the array.
  if (strnlen(config->control_device, sizeof config->control_device) >= 128 ||
      strnlen(config->data_device, sizeof config->data_device) >= 128)
    return -ENAMETOOLONG;
  // Two readers on one device would each take part of its bytes.
  if (std::strcmp(config->control_device, config->data_device) == 0) return -EINVAL;

  // The empty braces zero the object, so plug-in pointers, started flags and counters begin empty.
  auto *sdk = new (std::nothrow) sensor_board_uart_sdk{};
  if (!sdk) return -ENOMEM;
  // The link keeps 16 bytes where the configuration has 32, so a coordinate may have at most 15
  // characters. No lock exists yet, so a plain delete is enough on failure.
  if (!copy_text(sdk->gprmc_latitude, sizeof sdk->gprmc_latitude, config->gprmc_latitude) ||
      !copy_text(sdk->gprmc_longitude, sizeof sdk->gprmc_longitude, config->gprmc_longitude)) {
    delete sdk;
    return -ENAMETOOLONG;
  }
  copy_text(sdk->control_device, sizeof sdk->control_device, config->control_device);
  copy_text(sdk->data_device, sizeof sdk->data_device, config->data_device);
  sdk->control_baud = config->control_baud;
  sdk->data_baud = config->data_baud;
  sdk->heartbeat_timeout_ms = config->heartbeat_timeout_ms;
  sdk->gprmc_enabled = config->gprmc_enabled;
  sdk->gprmc_offset_ms = config->gprmc_offset_ms;
  sdk->gprmc_latitude_hemisphere = config->gprmc_latitude_hemisphere;
  sdk->gprmc_longitude_hemisphere = config->gprmc_longitude_hemisphere;
  // Zero is a valid descriptor. Without the -1, destroying a link that was never started would
  // close descriptor 0.
  sdk->control_fd = sdk->data_fd = sdk->gnss_fd = -1;
  sdk->ota_sequence = 1;

  pthread_mutex_t *mutexes[] = {&sdk->command_mutex, &sdk->firmware_request_mutex, &sdk->state_mutex,
                                &sdk->control_tx_mutex, &sdk->data_tx_mutex, &sdk->imu_mutex,
                                &sdk->gnss_mutex, &sdk->firmware_reply_mutex, &sdk->bridge_mutex};
  // Default attributes give non-recursive mutexes: a thread must not lock one it already holds.
  for (pthread_mutex_t *m : mutexes) pthread_mutex_init(m, nullptr);
  pthread_cond_t *conds[] = {&sdk->imu_cond, &sdk->gnss_cond, &sdk->firmware_reply_cond, &sdk->bridge_cond};
  size_t made = 0;
  int rc = 0;
  // `made` counts the conditions that were initialised. If the third fails, `made` is 2 and the
  // rollback destroys the first two only. The limit of 4 has to match the array.
  for (; made < 4; ++made) {
    rc = init_cond(conds[made]);
    if (rc) break;
  }
  if (rc) {
    for (size_t i = 0; i < made; ++i) pthread_cond_destroy(conds[i]);
    for (pthread_mutex_t *m : mutexes) pthread_mutex_destroy(m);
    delete sdk;
    return rc;
  }
  sdk->locks_ready = true;
  // The GNSS line framer, the GPRMC sender and the RTK bridge plug into the
  // link from their own file.
  rc = sensor_board_gnss_attach(sdk);
  // The camera profile parser and the manual-rows route belong to the
  // command side; attach them before any reader can see a CPS1 line.
  if (rc == 0) rc = sensor_board_commands_attach(sdk);
  // All locks exist by now, so the full destroy can undo a partial attach.
  if (rc) {
    sensor_board_uart_sdk_destroy(sdk);
    return rc;
  }
  *out = sdk;
  return 0;
}

// Refused while running because start reads the path and baud rate without a lock. The setting
// survives a stop and applies to each later start.
int sensor_board_uart_sdk_set_gnss_device(sensor_board_uart_sdk *sdk, const char *path, int baud) {
  if (!sdk || !path || path[0] != '/' || !supported_baud(baud)) return -EINVAL;
  if (sdk->running.load()) return -EBUSY;
  if (strnlen(path, 128) >= 128) return -ENAMETOOLONG;
  if (std::strcmp(path, sdk->control_device) == 0 || std::strcmp(path, sdk->data_device) == 0) return -EINVAL;
  pthread_mutex_lock(&sdk->state_mutex);
  copy_text(sdk->gnss_device, sizeof sdk->gnss_device, path);
  sdk->gnss_baud = baud;
  sdk->gnss_configured = 1;
  pthread_mutex_unlock(&sdk->state_mutex);
  return 0;
}

// Opens every device before changing the link, then resets the parsers, sets `running` and creates
// the threads. A link already running returns 0 unchanged. Calls to start, stop and destroy must
// not overlap, as no lock orders them.
int sensor_board_uart_sdk_start(sensor_board_uart_sdk *sdk) {
  if (!sdk) return -EINVAL;
  if (sdk->running.load()) return 0;
  if (sdk->gprmc_enabled && !sdk->gprmc_main) {
    agent_log("sensor-board-sdk: GPRMC sender requested but not available in this build\n");
    return -EOPNOTSUPP;
  }

  int fd = open_configured_uart(sdk->control_device, sdk->control_baud);
  if (fd < 0) return fd;
  unique_fd control(fd);
  fd = open_configured_uart(sdk->data_device, sdk->data_baud);
  if (fd < 0) return fd;
  unique_fd data(fd);
  unique_fd gnss;
  if (sdk->gnss_configured) {
    fd = open_configured_uart(sdk->gnss_device, sdk->gnss_baud);
    if (fd < 0) {
      // The local guards still own these descriptors and the link's own fields are not yet filled,
      // so `stop_link` has no second close to make.
      control.reset();
      data.reset();
      stop_link(sdk);  // clears the link's status as a stop does
      return fd;
    }
    gnss.reset(fd);
  }
  // From here the link owns the descriptors, and `stop_link` is what closes them.
  sdk->control_fd = control.release();
  sdk->data_fd = data.release();
  sdk->gnss_fd = gnss.release();

  // Fresh assemblers and GNSS line framer for the new byte streams.
  sdk->gnss_frame_len = 0;
  sdk->gnss_frame_overflow = 0;
  sdk->gnss_bridge_sequence_seen = 0;
  sdk->line_len = 0;
  sdk->line_overflow = 0;
  sdk->frame_pos = 0;
  sdk->ota_in_frame = sdk->ota_escape = 0;
  sdk->ota_rx_len = 0;

  // The parser fields above need no lock because no reader exists yet. `running` must be set
  // before the threads are created, or their loops would end at once.
  sdk->running.store(1);
  pthread_mutex_lock(&sdk->state_mutex);
  sdk->status.link_started = 1;
  if (sdk->gnss_fd >= 0) sdk->gnss_open = 1;
  ++sdk->link_generation;
  // A zero time makes the boot status read as -ENODATA until this run has seen its own heartbeat.
  sdk->timesync_boot_seen_ms = 0;
  pthread_mutex_unlock(&sdk->state_mutex);

  // Each thread is created only if the ones before it succeeded, and its flag is set only on
  // success. A failure midway therefore joins exactly the threads that exist.
  int rc = pthread_create(&sdk->control_thread, nullptr, control_reader_main, sdk);
  if (rc == 0) {
    sdk->control_thread_started = true;
    rc = pthread_create(&sdk->data_thread, nullptr, data_reader_main, sdk);
  }
  if (rc == 0) {
    sdk->data_thread_started = true;
    if (sdk->gnss_fd >= 0) {
      rc = pthread_create(&sdk->gnss_thread, nullptr, gnss_reader_main, sdk);
      if (rc == 0) sdk->gnss_thread_started = true;
    }
  }
  if (rc == 0 && sdk->gprmc_enabled) {
    rc = pthread_create(&sdk->gprmc_thread, nullptr, gprmc_main_thunk, sdk);
    if (rc == 0) sdk->gprmc_thread_started = true;
  }
  if (rc != 0) {
    stop_link(sdk);
    return -rc;
  }
  return 0;
}

int sensor_board_uart_sdk_stop(sensor_board_uart_sdk *sdk) {
  if (!sdk) return 0;
  stop_link(sdk);
  return 0;
}

// Stops the threads first, so nothing on them still uses the state being released, and destroys
// the locks last. Other threads must have left all link calls by then. Create also comes here
// after a failed attach, so the release calls must accept parts that were never set up.
void sensor_board_uart_sdk_destroy(sensor_board_uart_sdk *sdk) {
  if (!sdk) return;
  stop_link(sdk);
  if (sdk->bridge_state_release) sdk->bridge_state_release(sdk);
  sensor_board_camera_control_release(sdk);
  sensor_board_commands_release(sdk);
  sdk->bridge_state = nullptr;
  pthread_cond_t *conds[] = {&sdk->imu_cond, &sdk->gnss_cond, &sdk->firmware_reply_cond, &sdk->bridge_cond};
  for (pthread_cond_t *c : conds) pthread_cond_destroy(c);
  pthread_mutex_t *mutexes[] = {&sdk->command_mutex, &sdk->firmware_request_mutex, &sdk->state_mutex,
                                &sdk->control_tx_mutex, &sdk->data_tx_mutex, &sdk->imu_mutex,
                                &sdk->gnss_mutex, &sdk->firmware_reply_mutex, &sdk->bridge_mutex};
  for (pthread_mutex_t *m : mutexes) pthread_mutex_destroy(m);
  delete sdk;
}

void sensor_board_refresh_online_locked(sensor_board_uart_sdk *sdk, uint64_t now_ms) {
  sensor_board_status &st = sdk->status;
  const uint64_t last = st.last_heartbeat_ms;
  const uint64_t timeout = sdk->heartbeat_timeout_ms;
  // With a timeout of 3000 and a heartbeat at 10000, 13000 is still online and 13001 is not. A
  // heartbeat later than `now_ms` counts as fresh: callers may read the clock before getting the
  // lock, and the unsigned subtraction would wrap to a huge age.
  st.online = (last != 0 && (now_ms < last || now_ms - last <= timeout)) ? 1 : 0;
  if (!st.online) {
    st.crc_form_fresh = 0;
    sdk->profile_valid_mask = 0;
    return;
  }
  const uint64_t crc_ms = st.crc_form_heartbeat_ms;
  // The CRC form ages separately. With a 3000 ms timeout, if it was last seen 4000 ms ago while
  // other heartbeats continue, the link stays online but the form is no longer fresh. This
  // function only ever clears the flag.
  if (crc_ms == 0 || (now_ms >= crc_ms && now_ms - crc_ms > timeout)) st.crc_form_fresh = 0;
}

// Recomputes the time-dependent flags and copies the snapshot under one lock, so its fields belong
// together and do not depend on when the control reader last ran.
int sensor_board_uart_sdk_get_status(sensor_board_uart_sdk *sdk, sensor_board_status *out) {
  if (!sdk || !out) return -EINVAL;
  const uint64_t now = sensor_board_monotonic_ms();
  pthread_mutex_lock(&sdk->state_mutex);
  sensor_board_refresh_online_locked(sdk, now);
  // The IMU window is fixed at 1000 ms, apart from the heartbeat timeout. A sample at 4000 is
  // fresh at 5000 and stale at 5001.
  for (sensor_board_imu_slot &slot : sdk->status.imu_slot)
    slot.fresh = (slot.seen && (now < slot.last_sample_ms || now - slot.last_sample_ms <= 1000)) ? 1 : 0;
  *out = sdk->status;
  pthread_mutex_unlock(&sdk->state_mutex);
  return 0;
}

// Returns -ENODATA when the link is stopped or the last report is missing or too old, and
// -EOPNOTSUPP when a recent one carried no boot status. `out` is written only on success.
int sensor_board_uart_sdk_get_timesync_boot_status(sensor_board_uart_sdk *sdk, int32_t out[2]) {
  if (!sdk || !out) return -EINVAL;
  if (!sdk->running.load()) return -ENODATA;
  const uint64_t now = sensor_board_monotonic_ms();
  pthread_mutex_lock(&sdk->state_mutex);
  const uint64_t seen = sdk->timesync_boot_seen_ms;
  int rc = 0;
  if (seen == 0 || (now >= seen && now - seen > sdk->heartbeat_timeout_ms)) {
    rc = -ENODATA;
  } else if (!sdk->timesync_boot_present) {
    rc = -EOPNOTSUPP;
  } else {
    out[0] = static_cast<int32_t>(sdk->timesync_boot_status);
    // A heartbeat stamped after `now` was read gives age 0 instead of a wrapped value.
    out[1] = static_cast<int32_t>(now >= seen ? now - seen : 0);
  }
  pthread_mutex_unlock(&sdk->state_mutex);
  return rc;
}

// These values describe the dedicated GNSS line, not the `gnss_` fields of the status snapshot.
// Start does not reset the counters, so they add up over restarts.
int sensor_board_uart_sdk_get_gnss_uart_status(sensor_board_uart_sdk *sdk, sensor_board_gnss_uart_status *out) {
  if (!sdk || !out) return -EINVAL;
  pthread_mutex_lock(&sdk->state_mutex);
  out->configured = sdk->gnss_configured;
  out->open = sdk->gnss_open;
  out->bytes = sdk->gnss_line_bytes;
  out->decode_errors = sdk->gnss_decode_errors;
  out->reader_exits = sdk->gnss_reader_exits;
  out->sequence_gaps = sdk->gnss_line_sequence_gaps;
  pthread_mutex_unlock(&sdk->state_mutex);
  return 0;
}

// Takes `command_mutex`, so raw bytes wait for a running command transaction instead of landing in
// the middle of it.
long sensor_board_uart_sdk_send(sensor_board_uart_sdk *sdk, const void *data, size_t len) {
  if (!sdk) {
    errno = EINVAL;
    return -1;
  }
  pthread_mutex_lock(&sdk->command_mutex);
  const long n = write_control_serial(sdk->control_fd, &sdk->control_tx_mutex, sdk->control_baud, data, len);
  // Saved because the unlock may overwrite errno before the caller reads it.
  const int err = errno;
  pthread_mutex_unlock(&sdk->command_mutex);
  errno = err;
  return n;
}

// Meant for callers already inside a transaction: with `command_mutex` held, the locking send
// above would deadlock. Writes are still serialised by `control_tx_mutex`.
long sensor_board_uart_sdk_send_control_unlocked(sensor_board_uart_sdk *sdk, const void *data, size_t len) {
  if (!sdk) {
    errno = EINVAL;
    return -1;
  }
  return write_control_serial(sdk->control_fd, &sdk->control_tx_mutex, sdk->control_baud, data, len);
}

// The data line has no command transactions to protect, so only its transmit mutex is taken. The
// count may be short, so compare it with `len`.
long sensor_board_uart_sdk_send_data(sensor_board_uart_sdk *sdk, const void *data, size_t len) {
  if (!sdk) {
    errno = EINVAL;
    return -1;
  }
  return write_serial(sdk->data_fd, &sdk->data_tx_mutex, data, len);
}

// Handler and user pointer change together under the lock. A null handler returns the route to
// counting its lines as unhandled. Handlers that run with `state_mutex` held must not call this,
// as it takes the same mutex.
int sensor_board_set_line_handler(sensor_board_uart_sdk *sdk, sensor_board_line_route route,
                                  sensor_board_line_handler handler, void *user) {
  if (!sdk || route < 0 || route >= SENSOR_BOARD_ROUTE_COUNT) return -EINVAL;
  pthread_mutex_lock(&sdk->state_mutex);
  sdk->routes[route].handler = handler;
  sdk->routes[route].user = user;
  pthread_mutex_unlock(&sdk->state_mutex);
  return 0;
}

// Takes `state_mutex`, so the caller must not hold it already.
int sensor_board_set_profile_parser(sensor_board_uart_sdk *sdk, sensor_board_profile_parser parser) {
  if (!sdk) return -EINVAL;
  pthread_mutex_lock(&sdk->state_mutex);
  sdk->profile_parser = parser;
  pthread_mutex_unlock(&sdk->state_mutex);
  return 0;
}
