// The one validation of correction-service requests, shared by the web
// server (before it starts a worker) and the query worker (before it
// connects): a null request reads; an object names "save", "start" or "stop"
// and carries exactly that action's members. Refusals are HttpError 400.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvex_web::web {

// "read", "save", "start" or "stop".
std::string corsAction(const nlohmann::json &request);

}  // namespace orvex_web::web
