// The runtime's side of DEVICE_INFO and of the Sensor Board identity checks
// that the firmware update paths make.
#pragma once

#include <cstddef>
#include <cstdint>

struct agent_runtime;

// DEVICE_INFO over the runtime: 0 and the 256-byte reply, -EINVAL for an
// unsupported request.
int runtime_fill_device_info(agent_runtime *rt, const uint8_t *request, size_t length,
                             uint8_t reply[256]);

// The product the device reports in DEVICE_INFO version 5: 1..3, or 0 when it
// cannot be confirmed.
int runtime_reported_product(agent_runtime *rt);

// Non-zero when the Sensor Board's identity is consistent enough for
// firmware maintenance.
int runtime_firmware_maintenance_identity(agent_runtime *rt);

// Forgets the camera state latched by the last DEVICE_INFO (the stalled
// cameras); called when video delivery stops.
void runtime_device_info_clear_camera_state();
