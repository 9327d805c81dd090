/*
 * Turns the agent's activity into one wanted profile and switches to it by running helper
 * programs, with the choice kept apart from the switch. Functions ending in _locked expect the
 * mutex to be held, except after an init that could not create it; helpers run under that mutex,
 * so other callers wait until they exit. A download's begin and end move a hold deadline, and the
 * monitor thread or a tick call leaves the download profile once it has passed. Init comes first,
 * and the monitor must be stopped before deinit.
 */
#include "services/power_profile.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/agent_clock.h"
#include "base/agent_env.h"
#include "base/agent_log.h"
#include "base/mutex_lock.h"
#include "services/host_paths.h"

namespace {

constexpr int64_t kDownloadHoldMs = 3000;
constexpr int64_t kDownloadRetryMs = 5000;
// Sets how late the end of a hold is noticed: with 3000 ms of hold, the switch back starts up to
// about 3250 ms after the last download ended.
constexpr int64_t kMonitorPeriodMs = 250;

int64_t now_ms() { return static_cast<int64_t>(agent_clock_system_ms(CLOCK_MONOTONIC)); }

bool ask(bool (*fn)(void *), void *context) { return fn != nullptr && fn(context); }

void helper_path(const char *variable, const char *fallback, char (&out)[4096]) {
  char value[4096];
  const int rc = agent_getenv_copy(variable, value, sizeof value);
  if (rc == 0 && value[0] == '/') {
    std::snprintf(out, sizeof out, "%s", value);
    return;
  }
  // A relative name would be resolved against whatever directory the agent
  // runs in.
  if (rc == 0 && value[0] != '\0') agent_log("orvex-agent: ignoring %s=%s: not an absolute path\n", variable, value);
  std::snprintf(out, sizeof out, "%s", fallback);
}

// Runs a helper with its one argument. 0, -EIO for a failure exit or a death
// by signal, or a negative errno; a helper that does not exist counts as
// success.
int run_helper(const char *path, const char *argument) {
  if (access(path, X_OK) != 0) return errno == ENOENT ? 0 : -errno;
  const char *argv[] = {path, argument, nullptr};
  pid_t pid = -1;
  int rc = agent_spawn(path, argv, false, &pid);
  if (rc != 0) return rc;
  int status = 0;
  rc = agent_wait_child(pid, &status, false);
  if (rc < 0) return rc;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -EIO;
}

int apply_locked(agent_power *p, int profile) {
  if (profile == p->current) return 0;
  const bool raw = ask(p->source.raw_product, p->source.context);
  auto argument = [&](int which, char (&out)[32]) {
    std::snprintf(out, sizeof out, raw ? "%s-raw" : "%s", agent_power_profile_name(which));
    return out;
  };
  char text[32];
  int rc;
  if (profile == AGENT_POWER_LIDAR) {
    // The lidar profile uses the power helper's imu setting, so the helper is given "imu" or
    // "imu-raw" here, not "lidar". The interrupt helper gets "camera" and runs only if the first
    // one succeeded.
    rc = run_helper(p->power_helper, argument(AGENT_POWER_IMU, text));
    if (rc == 0) rc = run_helper(p->irq_helper, "camera");
  } else {
    rc = run_helper(p->power_helper, argument(profile, text));
  }
  if (rc == 0) {
    agent_log("orvex-agent: power profile %s -> %s\n", agent_power_profile_name(p->current),
              agent_power_profile_name(profile));
    p->current = profile;
  } else {
    // In the lidar case the first helper may have taken effect before the second failed, so
    // neither the old nor the new profile can be assumed.
    p->current = -1;
    agent_log("orvex-agent: power profile %s failed: %d\n", agent_power_profile_name(profile), rc);
  }
  return rc;
}

int wanted_locked(const agent_power *p) {
  void *c = p->source.context;
  // The order of the tests is the priority: video outranks a download, and an open or held
  // download outranks LiDAR and IMU streaming.
  if (ask(p->source.video_streaming, c)) return AGENT_POWER_CAMERA;
  if (p->download_count > 0 || (p->hold_until_ms != 0 && now_ms() < p->hold_until_ms)) {
    return AGENT_POWER_DOWNLOAD;
  }
  if (ask(p->source.lidar_streaming, c)) return AGENT_POWER_LIDAR;
  if (ask(p->source.imu_streaming, c)) return AGENT_POWER_IMU;
  return AGENT_POWER_IDLE;
}

void tick_locked(agent_power *p) {
  if (p->download_count != 0 || p->hold_until_ms == 0 || now_ms() < p->hold_until_ms) return;
  p->hold_until_ms = 0;
  // If a stream has moved the profile on, say to camera, the expired hold is just dropped. A
  // failed switch sets a new hold, so a later tick tries again.
  if (p->current == AGENT_POWER_DOWNLOAD || p->current == -1) {
    if (apply_locked(p, wanted_locked(p)) != 0) p->hold_until_ms = now_ms() + kDownloadHoldMs;
  }
}

void *monitor_main(void *arg) {
  auto *p = static_cast<agent_power *>(arg);
  agent_unique_lock lock(&p->mutex);
  while (!p->stop.load()) {
    timespec deadline = agent_clock_system_monotonic_timespec();
    // 250 ms is 250000000 ns, so a start at 900000000 ns gives 1150000000, carried below into one
    // more second and 150000000 ns.
    deadline.tv_nsec += kMonitorPeriodMs * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    lock.wait_until(&p->wake, &deadline);
    if (p->stop.load()) break;
    tick_locked(p);
  }
  return nullptr;
}

}  // namespace

const char *agent_power_profile_name(int profile) {
  static const char *const kNames[] = {"idle", "imu", "camera", "lidar", "download"};
  return profile >= 0 && profile <= 4 ? kNames[profile] : "unknown";
}

int agent_power_init(agent_power *p, const agent_power_source *source) {
  if (p == nullptr) return -EINVAL;
  p->ready = 0;
  p->current = -1;
  p->download_count = 0;
  p->hold_until_ms = 0;
  p->retry_after_ms = 0;
  p->monitor_running.store(0);
  p->stop.store(0);
  p->source = source != nullptr ? *source : agent_power_source{};
  const agent_host_paths &paths = agent_host_paths_get();
  // The paths are set before the lock is made, because after a failed init set_profile and refresh
  // still run the helpers, unlocked.
  helper_path("ORVEX_POWER_PROFILE_HELPER", paths.power_helper, p->power_helper);
  helper_path("ORVEX_IRQ_AFFINITY_HELPER", paths.irq_helper, p->irq_helper);
  int rc = pthread_mutex_init(&p->mutex, nullptr);
  if (rc != 0) return -rc;
  pthread_condattr_t attr;
  rc = pthread_condattr_init(&attr);
  if (rc == 0) {
    // Has to match the clock monitor_main builds its deadlines from; with the default realtime
    // clock the timed wait would compare unrelated times.
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(&p->wake, &attr);
    pthread_condattr_destroy(&attr);
  }
  if (rc != 0) {
    pthread_mutex_destroy(&p->mutex);
    return -rc;
  }
  p->ready = 1;
  return 0;
}

void agent_power_deinit(agent_power *p) {
  if (p == nullptr || !p->ready || p->monitor_running.load()) return;
  pthread_cond_destroy(&p->wake);
  pthread_mutex_destroy(&p->mutex);
  p->ready = 0;
}

int agent_power_set_profile(agent_power *p, int profile) {
  if (p == nullptr || profile < 0 || profile > 4) return -EINVAL;
  if (!p->ready) return profile == p->current ? 0 : apply_locked(p, profile);
  agent_lock lock(&p->mutex);
  return apply_locked(p, profile);
}

int agent_power_refresh(agent_power *p) {
  if (p == nullptr) return -EINVAL;
  if (!p->ready) return agent_power_set_profile(p, wanted_locked(p));
  agent_lock lock(&p->mutex);
  return apply_locked(p, wanted_locked(p));
}

void agent_power_download_begin(agent_power *p) {
  if (p == nullptr || !p->ready || !p->monitor_running.load()) return;
  agent_lock lock(&p->mutex);
  p->download_count++;
  const int64_t now = now_ms();
  p->hold_until_ms = now + kDownloadHoldMs;
  // The count and the hold are already updated, so the window is open even when the helper is not
  // run. After a failure at 10000 ms, further begins leave the helper alone until 15000 ms.
  if (p->retry_after_ms != 0 && now < p->retry_after_ms) return;
  if (apply_locked(p, wanted_locked(p)) != 0) p->retry_after_ms = now + kDownloadRetryMs;
}

void agent_power_download_end(agent_power *p) {
  if (p == nullptr || !p->ready || !p->monitor_running.load()) return;
  agent_lock lock(&p->mutex);
  if (p->download_count > 0) p->download_count--;
  p->hold_until_ms = now_ms() + kDownloadHoldMs;
}

void agent_power_download_tick(agent_power *p) {
  if (p == nullptr || !p->ready) return;
  agent_lock lock(&p->mutex);
  tick_locked(p);
}

int agent_power_download_start_monitor(agent_power *p) {
  if (p == nullptr || !p->ready) return -EINVAL;
  if (p->monitor_running.load()) return 0;
  p->stop.store(0);
  const int rc = pthread_create(&p->monitor, nullptr, monitor_main, p);
  if (rc != 0) return -rc;
  p->monitor_running.store(1);
  return 0;
}

void agent_power_download_stop_monitor(agent_power *p) {
  if (p == nullptr || !p->ready || !p->monitor_running.load()) return;
  {
    // Setting stop under the mutex means the monitor cannot miss the broadcast between its test of
    // stop and its wait.
    agent_lock lock(&p->mutex);
    p->stop.store(1);
    pthread_cond_broadcast(&p->wake);
  }
  // Joined with the mutex released, since the monitor has to take it again to leave its wait;
  // holding it here would deadlock.
  pthread_join(p->monitor, nullptr);
  p->monitor_running.store(0);
  agent_lock lock(&p->mutex);
  p->download_count = 0;
  p->hold_until_ms = 0;
  (void)apply_locked(p, wanted_locked(p));
}
