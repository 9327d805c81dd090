#include "common/web_manifest.hpp"

#include <algorithm>
#include <set>

#include "common/helpers.hpp"

namespace orvex_web::web {

namespace {

// No line the recorders write comes near this.
constexpr size_t kLineLimit = 8192;

// "[a-z][a-z0-9_]*" as a whole, checked by hand: a regular expression match
// recurses once per character and a long key would overflow the stack.
bool validKey(const std::string &key) {
  if (key.empty() || key[0] < 'a' || key[0] > 'z') return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool startsWith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

std::string unescape(const std::string &value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out.push_back(value[i]);
      continue;
    }
    require(i + 1 < value.size(), "Truncated manifest escape", 400);
    const char next = value[++i];
    if (next == 'n') out.push_back('\n');
    else if (next == 'r') out.push_back('\r');
    else if (next == '\\') out.push_back('\\');
    else throw HttpError("Invalid manifest escape", 400);
  }
  return out;
}

nlohmann::json webValue(const std::string &key, const std::string &value) {
  static const std::set<std::string> kText = {"format",          "viewer_format",  "sdk_version",
                                              "device_model",    "message",        "timestamp_policy",
                                              "startup_policy",  "warning",        "queue_policy"};
  static const std::set<std::string> kBoolean = {"complete", "utc_guaranteed", "startup_ready", "frames_complete"};
  if (kText.count(key) != 0) return unescape(value);
  if (kBoolean.count(key) != 0) {
    require(value == "0" || value == "1", "Invalid manifest boolean", 400);
    return value == "1";
  }
  // An array or object is never a number; one is not built (a value of
  // thousands of "[" would nest as deep).
  require(value.find_first_of("[{") == std::string::npos, "Invalid manifest number", 400);
  nlohmann::json number = nlohmann::json::parse(value);
  require(number.is_number(), "Invalid manifest number", 400);
  return number;
}

}  // namespace

nlohmann::json parseWebManifest(const std::string &text) {
  nlohmann::json result = nlohmann::json::object();
  std::set<std::string> seen;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    require(line.size() <= kLineLimit, "Invalid text manifest field", 400);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    const size_t equals = line.find('=');
    require(equals != std::string::npos && equals != 0, "Invalid text manifest field", 400);
    const std::string fullKey = line.substr(0, equals);
    require(seen.insert(fullKey).second, "Duplicate text manifest field", 400);
    if (!startsWith(fullKey, "web.")) continue;
    std::string key = fullKey.substr(4);
    nlohmann::json *target = &result;
    const size_t dot = key.find('.');
    if (dot != std::string::npos) {
      const std::string group = key.substr(0, dot);
      require(group == "gnss" || group == "gnss_raw", "Invalid manifest group", 400);
      nlohmann::json &object = result[group];
      if (object.is_null()) object = nlohmann::json::object();
      // A plain member of the same name as a group is a second definition.
      require(object.is_object(), "Duplicate text manifest field", 400);
      target = &object;
      key = key.substr(dot + 1);
    }
    // The group names hold objects: a plain member of that name would give
    // readers a scalar where they expect the group.
    require(dot != std::string::npos || (key != "gnss" && key != "gnss_raw"), "Invalid manifest key", 400);
    require(validKey(key), "Invalid manifest key", 400);
    require(!target->contains(key) || !(*target)[key].is_object(), "Duplicate text manifest field", 400);
    (*target)[key] = webValue(key, line.substr(equals + 1));
  }
  const auto format = result.find("format");
  require(format != result.end() && *format == "orvex-web-dataset-v1", "Unsupported recording format", 400);
  return result;
}

}  // namespace orvex_web::web
