// The runtime's live exposure job (camera/control/live_exposure_job.h): its
// creation over the runtime record, the session table and the reply
// builders, and the host link's operations that reach it (the dispatcher's
// busy gate and cancel, the writer loop's poll, a session's end).
#pragma once

struct agent_runtime;
struct host_link_services;

// Creates rt->live_exposure (logged and left absent on failure). Needs the
// exposure lock.
void runtime_live_exposure_init(agent_runtime *rt);
// Cancels and joins a running change and frees the job.
void runtime_live_exposure_deinit(agent_runtime *rt);

// Installs live_exposure_busy, _cancel, _poll and _disconnect into host link
// services whose context is a host_link_agent_sources.
void runtime_live_exposure_register(host_link_services *services);
