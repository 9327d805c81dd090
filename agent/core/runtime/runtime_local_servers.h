// The agent's local servers over its runtime record: the control socket with
// the product-state republication, and the three stream sockets whose
// sessions go through the same dispatcher as USB.
//
// The servers are process wide, like their socket paths: one agent serves
// one runtime at a time, through one start (the last start-up step) and one
// stop (the first tear-down step). Both return 0 or a negative errno.
#pragma once

struct agent_runtime;

// Starts the control server, then the stream-socket server, for `rt`, whose
// managers are all started by now. A server that cannot start is logged and
// start-up goes on without it; the result is then its negative errno.
// -EBUSY (-EALREADY) while the servers run for another runtime (for `rt`).
int runtime_local_servers_start(agent_runtime *rt, int heartbeat_ms);
// Stops the stream-socket server, then the control server, when they run for
// `rt`; 0 when nothing of rt's runs. The first failure's negative errno.
int runtime_local_servers_stop(agent_runtime *rt);
