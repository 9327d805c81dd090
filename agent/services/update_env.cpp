// Running a program of the system image for the update engines.
#include "services/update_env.h"

#include <sys/wait.h>

#include <cerrno>

#include "services/host_paths.h"

int update_run_program(const char *const argv[]) {
  if (argv == nullptr || argv[0] == nullptr) return -EINVAL;
  pid_t pid = -1;
  // On a failed spawn there is no child to wait for, so its error is returned at once.
  const int rc = agent_spawn(argv[0], argv, false, &pid);
  if (rc != 0) return rc;
  int status = 0;
  const int waited = agent_wait_child(pid, &status, false);
  if (waited < 0) return waited;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by signal 9 gives 137, the same value as a plain exit with 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -EIO;
}
