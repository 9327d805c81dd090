// The runtime's update and maintenance engines: their creation and
// destruction with the runtime, the operations they need of it (capture
// stop, product state, the Sensor Board link), and their wire entries.
#pragma once

#include <cstddef>
#include <cstdint>

struct agent_runtime;
struct host_link_services;

// In runtime_init (after the control lock) and runtime_deinit.
void agent_update_init(agent_runtime *rt);
void agent_update_deinit(agent_runtime *rt);
void sensor_board_update_init(agent_runtime *rt);
void sensor_board_update_deinit(agent_runtime *rt);
void sensor_maintenance_init(agent_runtime *rt);
void sensor_maintenance_deinit(agent_runtime *rt);

// Registers the wire entries of the engines (types 32..39, 75 and 78), the
// gates and HELLO sources that read them, and the end of a session's uploads
// when the session ends.
void runtime_updates_register(host_link_services *services);

// The control socket's maintenance entry over the runtime's engine.
bool runtime_maintenance_busy(agent_runtime *rt);
void runtime_maintenance_request(agent_runtime *rt, const uint8_t *request, size_t length,
                                 uint8_t out[160]);
