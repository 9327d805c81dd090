// The R7I row/gain control session (camera/rowgain_session.h) over this
// runtime: the operations table through which the session, below the core,
// reaches the session registry and the runtime record.
#pragma once

struct agent_runtime;
struct orvexk7_control_session;

// The product the row/gain control and the record session's recording
// transaction need: a confirmed, unblocked R7I with all four cameras known
// and the version-4 control descriptor. Its argument is the runtime, as the
// sessions' tables pass it.
bool runtime_r7i_control_usable(void *runtime);
// The product a source-cadence capture needs, whichever exposure control its
// cameras carry: a confirmed, unblocked R7I with all four cameras known.
bool runtime_r7i_capture_usable(void *runtime);

// The runtime's control session, or null (logged) when it cannot be had.
orvexk7_control_session *runtime_control_session_create(agent_runtime *rt);
