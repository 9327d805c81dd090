// The R7I device identity check: only a current (DeviceInfo v5), healthy
// R7I device with four cameras is accepted; there is no fallback to older
// identity records.
#pragma once

#include "orvex/client.hpp"
#include "orvex/device_info.hpp"

namespace orvexk7m {

// True when `info` is a version 5 R7I identity with the Sensor Board online,
// cameras 0..3 present and no Sensor Board error flags; with `strict` also
// no camera streaming and no IMU receiving.
bool acceptableK7Identity(const orvex::DeviceInfo &info, bool strict);

// Asks the device for its identity (DEVICE_INFO version 5, 3 s) and checks
// it. orvex_web::web::HttpError 409 "R7I requires current DeviceInfo v5 and
// four healthy cameras; no legacy fallback" when it does not pass; the
// client's own error when the request fails. Callers compare the serial.
orvex::DeviceInfo requireNewK7Identity(orvex::roziraz::Client &client, bool strict);

}  // namespace orvexk7m
