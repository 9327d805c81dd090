// The time-sync requests: TIMESYNC_PORT_GET/SET (56, 57), the RTK module's
// TIMESYNC_RTK_GET (64), TIMESYNC_CORS_GET (65), TIMESYNC_CORS_SET (66),
// TIMESYNC_RTK_SET (67) and TIMESYNC_RTK_VERSIONS_GET (69), and the removed
// RTK correction requests (23..27), which are always refused. Each answers
// with one reply or one ERROR frame; the correction-service password never
// appears in a reply or a log line.
#pragma once

#include <cstddef>
#include <cstdint>

struct agent_runtime;
struct orvex_rtk_snapshot;
struct orvex_cors_config;

inline constexpr size_t TIMESYNC_RTK_STATUS_SIZE = 100;
inline constexpr size_t TIMESYNC_CORS_STATUS_SIZE = 152;
inline constexpr size_t TIMESYNC_RTK_VERSIONS_SIZE = 28;

void timesync_rtk_status_build(const orvex_rtk_snapshot *s, uint8_t out[TIMESYNC_RTK_STATUS_SIZE]);
void timesync_cors_status_build(const orvex_rtk_snapshot *s, uint8_t out[TIMESYNC_CORS_STATUS_SIZE]);
void timesync_rtk_versions_build(const orvex_rtk_snapshot *s, uint8_t out[TIMESYNC_RTK_VERSIONS_SIZE]);

// TIMESYNC_CORS_SET (208 bytes) into settings (generation 0); false when
// malformed. The caller wipes `out` after use.
bool timesync_cors_request_parse(const uint8_t *payload, uint32_t length, orvex_cors_config *out);
// TIMESYNC_RTK_SET (16 bytes) is well formed.
bool timesync_rtk_request_valid(const uint8_t *payload, uint32_t length);

int timesync_port_controller_handle(int fd, const uint8_t *header, const uint8_t *payload, agent_runtime *rt);
int rtk_module_controller_handle(int fd, const uint8_t *header, const uint8_t *payload, agent_runtime *rt);
// -EINVAL without a header or runtime.
int rtk_correction_controller_handle(int fd, const uint8_t *header, const uint8_t *payload, agent_runtime *rt);
