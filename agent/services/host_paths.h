// The host paths of the device services: every program the agent runs (ping,
// systemctl, the system image's helpers) by absolute path, and the roots of
// the kernel and system files they read (/proc, /sys, resolv.conf, the
// hotspot unit's run-time files, systemd-networkd's link state).
//
// One process-wide table, set before the services start and read-only
// afterwards; tests point it at their own scripts and fixture trees. Programs
// are started with posix_spawn and an argument vector, never through a shell.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct agent_host_paths {
  const char *ping;            // "/usr/bin/ping"
  const char *systemctl;       // "/bin/systemctl"
  const char *power_helper;    // "/usr/sbin/orvex-power-profile"
  const char *irq_helper;      // "/usr/sbin/orvex-irq-affinity"
  const char *proc;            // "/proc"
  const char *sys;             // "/sys"
  const char *resolv_conf;     // "/etc/resolv.conf"
  const char *hotspot_run;     // "/run/orvex-wifi-hotspot"
  const char *networkd_links;  // "/run/systemd/netif/links"
  // Updates: the staging directories, the full-package installer and the
  // programs that run it, and the system's unit directory.
  const char *update_dir;          // "/var/lib/orvex/update"
  const char *maintenance_dir;     // "/var/lib/orvex/sensor-maintenance"
  const char *python3;             // "/usr/bin/python3"
  const char *timeout;             // "/usr/bin/timeout"
  const char *full_update_script;  // "/usr/lib/orvex-update/full_update.py"
  const char *systemd_units;       // "/lib/systemd/system"
};

// The board's own paths.
agent_host_paths agent_host_paths_default();
// The table in effect (the defaults until replaced).
const agent_host_paths &agent_host_paths_get();
// Replaces the table; the texts must outlive their use. Only while no service
// runs (start-up or a test's set-up).
void agent_host_paths_set(const agent_host_paths &paths);

// Starts `path` with `argv` (argv[0] first, null-terminated). Standard input
// and output go to /dev/null, so a program can never write into the host link
// of the standard input/output transport; standard error is the agent's log.
// With `own_group` the child leads a process group of its own. Signal
// dispositions and mask are reset to the defaults. 0 and the child's id, or a
// negative errno (also when the program cannot be executed).
int agent_spawn(const char *path, const char *const argv[], bool own_group, pid_t *pid);

// waitpid retried on EINTR: the child's id, 0 (WNOHANG and still running),
// or a negative errno.
int agent_wait_child(pid_t pid, int *status, bool nohang);
