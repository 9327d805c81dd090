// The frame dispatcher: the one entry point for every request frame from
// every transport. It applies the gates in a fixed order (live exposure job,
// control lock, HELLO authentication, payload size, full update, Sensor Board
// maintenance, the GNSS observer window and dataset checks) and routes the
// request to its handler, which answers on the same descriptor.
#pragma once

#include <cstdint>

#include "core/host_link.h"

struct agent_runtime;

// Required payload length of types 2..82 (-1: any length).
int dispatcher_required_length(uint8_t type);
// State-changing types, serialised by the control lock.
bool dispatcher_control_locked(uint8_t type);
// Types still served while a live exposure job runs.
bool dispatcher_live_exposure_exception(uint8_t type);
// Types still served during a full application update.
bool dispatcher_full_update_exception(uint8_t type);
// Types still served while Sensor Board maintenance runs.
bool dispatcher_maintenance_exception(uint8_t type);

// Handles one frame read by a transport: `header` is the 18 bytes as read,
// `payload` the transport's buffer holding the header's length. Returns the
// reply's write result (0, or negative when writing the reply failed).
// The payload of a correction-service settings request is wiped before
// returning, whatever the outcome.
int dispatch_frame(const host_link_services *services, int fd, const uint8_t *header,
                   uint8_t *payload);

// The agent's entry point over its runtime (host_link_runtime.cpp).
int handle_frame_fd(int fd, const uint8_t *header, uint8_t *payload, agent_runtime *runtime);

// Wipes a buffer that held a secret; never optimised away.
void dispatcher_wipe(void *data, size_t length);
