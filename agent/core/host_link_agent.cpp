// The agent's host link services and its two transport entries.
#include <mutex>

#include "core/agent_options.h"
#include "core/host_link.h"
#include "core/transport.h"
#include "core/transport_functionfs.h"
#include "core/transport_stdio.h"

namespace {

// Until the runtime record provides them: one control lock for the
// state-changing requests and one write lock shared by every descriptor.
struct agent_link_state {
  std::mutex control;
  std::mutex write;
  uint64_t start_us = 0;  // monotonic µs when the transport started
};

agent_link_state g_link;

void control_lock(void *) { g_link.control.lock(); }
void control_unlock(void *) { g_link.control.unlock(); }
void write_lock(void *, int) { g_link.write.lock(); }
void write_unlock(void *, int) { g_link.write.unlock(); }

uint64_t agent_start_us(void *) { return g_link.start_us; }

void agent_services(host_link_services *s) {
  host_link_services_init(s, &g_link);
  g_link.start_us = host_link_monotonic_us(s);
  s->agent_start_us = agent_start_us;
  s->control_lock = control_lock;
  s->control_unlock = control_unlock;
  s->write_lock = write_lock;
  s->write_unlock = write_unlock;
}

}  // namespace

int run_stdio(const agent_options *options) {
  host_link_services services;
  agent_services(&services);
  return run_stdio_with(options, &services, 0, 1);
}

int run_functionfs(const agent_options *options) {
  host_link_services services;
  agent_services(&services);
  return run_functionfs_with(options, &services, ffs_default_ops());
}
