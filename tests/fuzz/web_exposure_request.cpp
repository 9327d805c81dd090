// The camera-settings request of a native device as the browser sends it:
// the JSON body, checked and normalised by productK7ExposureRequest.
//
// Invariants: a body is either refused with HttpError 400 (nothing else is
// thrown) or normalised to exactly one of the three requests: a row/gain or
// idle row/gain change, which its own parser accepts and which is the
// configuration document that parser's result prints back (so an echoed
// configuration is byte-identical), or {"op": "rows", "camera", "rows"} with
// the body's camera and rows.
#include <nlohmann/json.hpp>
#include <string>

#include "capture_control/exposure_command.hpp"
#include "capture_control/idle_row_gain.hpp"
#include "capture_control/live_rows.hpp"
#include "capture_control/row_gain.hpp"
#include "common/http_error.hpp"
#include "fuzz_check.h"

using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return 0;
  const json body = json::parse(data, data + size, nullptr, false);
  if (body.is_discarded()) return 0;
  json request;
  try {
    request = orvex_web::web::productK7ExposureRequest(body);
  } catch (const orvex_web::web::HttpError &e) {
    FUZZ_CHECK(e.status() == 400);
    return 0;
  }
  FUZZ_CHECK(request.is_object() && !request.contains("action"));
  const std::string op = request.at("op").get<std::string>();
  if (op == "row_gain") {
    const orvexk7m::RowGainRequest r = orvexk7m::RowGainRequest::parse(request);
    orvex::CameraControlStatus status;
    status.capture_epoch = r.capture_epoch;
    status.config_revision = r.config_revision;
    status.configs = r.cameras;
    FUZZ_CHECK(orvexk7m::rowGainConfiguration(status) == request);
  } else if (op == "row_gain_idle") {
    const orvexk7m::IdleRowGainRequest r = orvexk7m::IdleRowGainRequest::parse(request);
    orvex::CameraControlIdleStatus status;
    status.capture_epoch = r.request.capture_epoch;
    status.staged_revision = r.request.config_revision;
    status.configs = r.request.cameras;
    FUZZ_CHECK(orvexk7m::idleRowGainConfiguration(status, r.connection) == request);
  } else {
    FUZZ_CHECK(op == "rows" && request.size() == 3);
    const orvexk7m::RowsRequest r = orvexk7m::RowsRequest::parse(request);
    FUZZ_CHECK(body.at("index") == r.camera && body.at("rows") == r.rows);
  }
  return 0;
}
