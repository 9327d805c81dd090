// The agent's log; see agent_log.h. Never fails.
#include "base/agent_log.h"

#include <cstdio>

void agent_vlog(const char *fmt, va_list ap) { std::vfprintf(stderr, fmt, ap); }

void agent_log(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  agent_vlog(fmt, ap);
  va_end(ap);
}
