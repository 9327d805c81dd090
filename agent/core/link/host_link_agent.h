// The host link services over the agent's own managers: its clocks, the
// Sensor Board link, the raw GNSS server and the GNSS reference clock (each
// may be absent). The control and write locks belong to the runtime record:
// without one they are absent (state-changing requests are refused, frames
// are written unlocked).
#pragma once

#include <cstdint>

#include "core/link/host_link.h"

struct sensor_board_uart_sdk;
struct orvex_gnss_raw_server;
struct orvex_gnss_refclock;
struct agent_runtime;

struct host_link_agent_sources {
  agent_runtime *runtime;  // the record these managers belong to, when there is one
  sensor_board_uart_sdk *board;
  orvex_gnss_raw_server *raw;
  orvex_gnss_refclock *refclock;
  uint64_t start_us;  // monotonic µs at start-up (0: taken now)
};

// Fills `services` with `sources` as its context; the sources must outlive
// its use.
void host_link_agent_services(host_link_services *services, host_link_agent_sources *sources);

// The agent's host link services over a started runtime record: the above,
// plus its control and write locks, stream flags and registered handlers
// (runtime_host_link.cpp). `sources` is filled here and must outlive the use.
void runtime_host_link_services(host_link_services *services, host_link_agent_sources *sources,
                                agent_runtime *rt);
