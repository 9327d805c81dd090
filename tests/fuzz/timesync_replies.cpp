// The worker programs' reply parsers of the GNSS reception, RTK module and
// TimeSync port records, and the correction-service request check, on any
// bytes.
//
// Input: byte 0 picks the parser (0 reception, 1 RTK status, 2 CORS status,
// 3 module versions, 4 port status, 5 correction-service request as JSON
// text); the rest is the payload (or the JSON text). Invariants: a refusal
// is the parser's own exception type; an accepted record keeps the rules
// its parser promises.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "orvex/timesync.hpp"
#include "common/http_error.hpp"
#include "common/cors_action.hpp"

namespace {

bool textOk(const std::string &s, bool mountpoint) {
  if (s.size() > 63) return false;
  for (unsigned char c : s) {
    const bool allowed = mountpoint ? ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                       c == '-' || c == '.' || c == '_')
                                    : (c >= '!' && c <= '~' && c != ':');
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  orvex::Frame frame;
  frame.payload.assign(data + 1, data + size);
  try {
    switch (data[0] % 6) {
      case 0: {
        frame.type = orvex::FrameType::GNSS_RECEPTION_STATUS_RESPONSE;
        const orvex::GnssReceptionStatus s = orvex::parseGnssReceptionStatus(frame);
        FUZZ_CHECK(!s.raw_fresh || (s.raw_seen && s.raw_age_ms <= 2000));
        FUZZ_CHECK(!s.nmea_fresh || (s.nmea_seen && s.nmea_age_ms <= 2000));
        FUZZ_CHECK((s.last_raw_ms != 0) == s.raw_seen && (s.last_nmea_ms != 0) == s.nmea_seen);
        break;
      }
      case 1: {
        frame.type = orvex::FrameType::TIMESYNC_RTK_STATUS;
        FUZZ_CHECK(orvex::parseTimeSyncRtkStatus(frame).control_state <= 5);
        break;
      }
      case 2: {
        frame.type = orvex::FrameType::TIMESYNC_CORS_STATUS;
        const orvex::TimeSyncCorsStatus s = orvex::parseTimeSyncCorsStatus(frame);
        FUZZ_CHECK(s.saved == (s.saved_generation != 0));
        FUZZ_CHECK(!s.applied || (s.linked && s.saved_generation == s.applied_generation));
        FUZZ_CHECK(!s.enabled || (s.credentials_present && s.port != 0 && !s.mountpoint.empty()));
        FUZZ_CHECK(textOk(s.mountpoint, true) && textOk(s.username, false));
        break;
      }
      case 3: {
        frame.type = orvex::FrameType::TIMESYNC_RTK_VERSIONS;
        const orvex::RtkModuleVersions v = orvex::parseTimeSyncRtkVersions(frame);
        FUZZ_CHECK(v.linked || (!v.application.present && !v.bootloader.present));
        FUZZ_CHECK(!v.bootloader.diagnostic);
        break;
      }
      case 4: {
        frame.type = orvex::FrameType::TIMESYNC_PORT_STATUS;
        const orvex::TimeSyncPortStatus p = orvex::parseTimeSyncPortStatus(frame);
        FUZZ_CHECK(static_cast<uint32_t>(p.mode) <= 2 && (!p.applied || p.sensor_board_online));
        break;
      }
      default: {
        const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
        try {
          const nlohmann::json request = nlohmann::json::parse(text);
          const std::string action = orvex_web::web::corsAction(request);
          FUZZ_CHECK(action == "read" || action == "save" || action == "start" || action == "stop");
        } catch (const nlohmann::json::exception &) {
        } catch (const orvex_web::web::HttpError &e) {
          FUZZ_CHECK(e.status() == 400);
        }
        break;
      }
    }
  } catch (const std::runtime_error &) {
  }
  return 0;
}
