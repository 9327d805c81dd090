// The web lines of a capture worker's dataset.info ("web.<key>=<value>" and
// "web.gnss.<key>=..."), read by the web server's dataset pages and checked
// by the capture worker's own self-test. Strict and non-recursive: a
// repeated key, a bad escape, a line over 8 KiB or a value that is not of
// its key's kind throws HttpError 400.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvex_web::web {

// The web lines as one JSON object (groups "gnss" and "gnss_raw" as nested
// objects); other lines are only checked for repeats.
nlohmann::json parseWebManifest(const std::string &text);

}  // namespace orvex_web::web
