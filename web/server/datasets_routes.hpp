// The dataset pages' routes: the list, one dataset's files, one file
// (resumable, with ETag and a single byte range), the whole dataset as a
// streamed ZIP64 archive, and deletion. Each returns false when the path is
// not one of its own, so the dispatchers can go on to their final entry.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

namespace orvex_web::web {

class Controller;

bool datasetGet(Controller &controller, const httplib::Request &request, httplib::Response &response);
bool datasetPost(Controller &controller, const httplib::Request &request, const nlohmann::json &body,
                 httplib::Response &response);

}  // namespace orvex_web::web
