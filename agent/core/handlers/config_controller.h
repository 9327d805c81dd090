// CONFIG_GET (50) and CONFIG_SET (51): hosts read and change the persistent
// device configuration. Runs on the dispatcher under the control lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct agent_runtime;

inline constexpr size_t CONFIG_SET_PAYLOAD_SIZE = 60;

// `header` is the 18-byte frame header as read. Returns the reply's write
// result (0, or -1).
int config_controller_handle(int fd, const uint8_t *header, const uint8_t *payload, agent_runtime *rt);
int set_config(int fd, uint32_t sequence, const uint8_t *payload, uint32_t length, agent_runtime *rt);
