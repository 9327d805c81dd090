// The R7I row/gain control session (camera/rowgain_session.h) over this
// runtime: the operations table through which the session, below the core,
// reaches the session registry and the runtime record.
#pragma once

struct agent_runtime;
struct orvexk7_control_session;

// The runtime's control session, or null (logged) when it cannot be had.
orvexk7_control_session *runtime_control_session_create(agent_runtime *rt);
