// The one-shot worker calls of the web server and the checks of device
// settings requests: the server never asks the agent for settings, time,
// device information or the correction service itself; a worker program
// does one request and prints one JSON object, or, while the capture worker
// captures, the capture worker answers a CONFIG line. Outcomes that cannot
// be known are never retried: the messages ask the user to refresh.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvex_web::web {

class Controller;

// Runs a worker with `argv`, writes `input` to its standard input and
// closes it, reads its output until `deadline` seconds have passed, and
// returns the JSON object it printed. A worker that prints more than 64 KiB
// (503), runs past the deadline (409), prints something else than an object
// (503), an "error" text (409 with that text) or exits non-zero (503) fails
// the call; a still running worker is killed and reaped.
nlohmann::json invoke(const std::vector<std::string> &argv, double deadline, const std::string &input);

// A settings reply: an object with a "settings" object and an "applied"
// boolean and no "error" (409 with the error text plus a refresh hint, 503
// otherwise).
nlohmann::json settingsResponse(const nlohmann::json &reply);

// The control worker's arguments for a settings read (null body) or change
// of "camera", "lidar" or "timesync"; every refusal is HttpError 400 and
// nothing is sent anywhere.
std::vector<std::string> settingsArguments(const std::string &section, const nlohmann::json &body);

// The routes of the settings, time, device-information and correction
// service pages; false when `path` is none of them.
bool settingsGet(Controller &controller, const std::string &path, httplib::Response &response);
bool settingsPost(Controller &controller, const std::string &path, nlohmann::json &body,
                  httplib::Response &response);

}  // namespace orvex_web::web
