// The agent's local servers over its runtime record: the control socket with
// the product-state republication, and the three stream sockets whose
// sessions go through the same dispatcher as USB.
#pragma once

struct agent_runtime;
struct host_link_services;

// The last start-up step: the control server, then the stream-socket server.
// A failure is logged and start-up goes on without that server.
void runtime_start_local_servers(agent_runtime *rt, int heartbeat_ms);
// Each stops its server when it runs for `rt`; the stream server also drops
// the dispatcher's binding to `rt`.
void runtime_stop_local_stream_server(agent_runtime *rt);
void runtime_stop_local_control_server(agent_runtime *rt);

// The host link services that dispatch the frames of local sessions over
// `rt` (rebound to rt's managers by every call); valid until the next call or
// runtime_unbind_host_link.
const host_link_services *runtime_bind_host_link(agent_runtime *rt);
void runtime_unbind_host_link(agent_runtime *rt);
