// The camera-settings entry of a native (R7I or T3X9) device: the browser's
// request body checked and normalised here, then routed by
// `orvexk7m::Controller::exposureCommand` to the live row/gain mailbox, the
// idle row/gain connection or the integer-row paths.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "capture_control/idle_row_gain.hpp"

namespace orvex::roziraz {
class Client;
}

namespace orvex_web::web {

// The normalised request of a settings change, or HttpError 400: a row/gain
// or idle row/gain change without its "action", or {"op": "rows", "camera",
// "rows"} for an integer-row change.
nlohmann::json productK7ExposureRequest(const nlohmann::json &body);

}  // namespace orvex_web::web

namespace orvexk7m {

// The idle row/gain connection's client factory: a client on `socket` with
// a 3000 ms command timeout, accepted only for a fresh R7I identity.
IdleRowGainConnection<orvex::roziraz::Client>::Factory idleClientFactory(const std::string &socket);

}  // namespace orvexk7m
