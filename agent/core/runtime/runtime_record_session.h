// The source-cadence record session (camera/source_cadence.h) over this
// runtime: the operations table through which the session, below the core,
// reaches the session registry and the runtime record.
#pragma once

struct agent_runtime;
struct host_link_services;
struct orvex_record_session;

// The runtime's record session, or null (logged) when it cannot be had.
orvex_record_session *runtime_record_session_create(agent_runtime *rt);

// Installs record_session_poll into host link services whose context is a
// host_link_agent_sources: a finished request's late VIDEO_STATUS, or ERROR
// 19 for a failed one, with the request's sequence number.
void runtime_record_session_register(host_link_services *services);
