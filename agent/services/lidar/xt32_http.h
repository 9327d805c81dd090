// The XT32's built-in HTTP interface (GET /pandar.cgi?QUERY, JSON replies):
// the PTP clock check before every XT32 start and the standby switch behind
// the host's LiDAR power requests. One small HTTP/1.0 client with a strict
// reply check; the JSON is parsed with RapidJSON.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "services/lidar/xt32_calibration.h"

namespace orvex_xt32 {

inline constexpr size_t kHttpMaxReply = 32768;

struct PtpSource {
  std::string host_ip;  // the local address connections are bound to
  std::string lidar_ip;
  uint16_t http_port = 80;
  uint32_t deadline_ms = 3000;
};

// One request over its own connection: 0 with the parsed document, or a
// negated errno with "XT32 control <what>: <strerror>" in `error`.
int request(const PtpSource &source, uint32_t host_address, uint32_t lidar_address,
            const char *query, Deadline deadline, rapidjson::Document *document,
            std::string *error);

// The reply check on its own (what `request` applies to the bytes read):
// status line, header, length, NUL, BOM, one JSON object whose Head.ErrorCode
// is 0.
int check_reply(std::string_view reply, rapidjson::Document *document, std::string *error);

// 0 when the LiDAR is an XT32 clocked by PTP, after switching it if needed.
int ensure_ptp_clock(const PtpSource &source, std::string *error);

// Action 0 reads, 1 leaves standby, 2 enters it; on success `standby` holds
// the state read back.
int power_mode(const PtpSource &source, int action, bool *standby, std::string *error);

// A JSON field equal to `expected`: a non-negative integer of that value or a
// string holding it in decimal.
bool field(const rapidjson::Value *value, uint64_t expected);

}  // namespace orvex_xt32
