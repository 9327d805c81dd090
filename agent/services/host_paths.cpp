// The services' host path table and the one way they start programs.
#include "services/host_paths.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <initializer_list>

extern char **environ;

namespace {

agent_host_paths g_paths = agent_host_paths_default();

}  // namespace

agent_host_paths agent_host_paths_default() {
  agent_host_paths p{};
  p.ping = "/usr/bin/ping";
  p.systemctl = "/bin/systemctl";
  p.power_helper = "/usr/sbin/orvex-power-profile";
  p.irq_helper = "/usr/sbin/orvex-irq-affinity";
  p.proc = "/proc";
  p.sys = "/sys";
  p.resolv_conf = "/etc/resolv.conf";
  p.hotspot_run = "/run/orvex-wifi-hotspot";
  p.networkd_links = "/run/systemd/netif/links";
  p.update_dir = "/var/lib/orvex/update";
  p.maintenance_dir = "/var/lib/orvex/sensor-maintenance";
  p.python3 = "/usr/bin/python3";
  p.timeout = "/usr/bin/timeout";
  p.full_update_script = "/usr/lib/orvex-update/full_update.py";
  p.systemd_units = "/lib/systemd/system";
  return p;
}

const agent_host_paths &agent_host_paths_get() { return g_paths; }

// Copies the pointers, not the texts they refer to.
void agent_host_paths_set(const agent_host_paths &paths) { g_paths = paths; }

// The posix_spawn family returns the error number instead of setting errno, so rc is carried
// through the steps, the first failure skips the rest, and its negative is returned.
int agent_spawn(const char *path, const char *const argv[], bool own_group, pid_t *pid) {
  // posix_spawn does no PATH search; a relative path would depend on the agent's working
  // directory.
  if (path == nullptr || path[0] != '/' || argv == nullptr || pid == nullptr) return -EINVAL;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return -rc;
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -rc;
  }
  // The mask and default set stored below take effect only with these flags. An ignored signal
  // stays ignored across exec, so SIGPIPE needs the explicit reset.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // The agent ignores SIGPIPE and catches SIGINT/SIGTERM; a child starts with
  // the defaults.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's own pid, so the caller can signal the child
  // and its descendants in that group together.
  if (rc == 0 && own_group) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) {
    rc = posix_spawn(pid, path, &actions, &attr, const_cast<char *const *>(argv), environ);
  }
  // Reached on success and failure alike; the attributes and actions are no longer needed once the
  // spawn has returned.
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return -rc;
}

// With nohang, 0 means the child is still running and `status` holds nothing useful. A child that
// was already reaped gives -ECHILD.
int agent_wait_child(pid_t pid, int *status, bool nohang) {
  for (;;) {
    const pid_t r = waitpid(pid, status, nohang ? WNOHANG : 0);
    if (r >= 0) return static_cast<int>(r);
    if (errno != EINTR) return -errno;
  }
}
