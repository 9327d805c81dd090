/*
 * Validates a correction-service request and returns the action it names, without carrying
 * anything out. The action is picked first, then the exact member set is checked, and only then
 * the individual values, so later lookups cannot miss a member. Each rule that is broken ends in
 * an HttpError 400.
 */
#include "common/cors_action.hpp"

#include "common/helpers.hpp"

namespace orvex_web::web {

namespace {

bool mountpointChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Returns a reference into `request`, which must therefore outlive it. Bytes are compared as
// unsigned, so non-ASCII UTF-8 text is refused.
const std::string &corsText(const nlohmann::json &request, const char *name) {
  const nlohmann::json &member = request.at(name);
  require(member.is_string(), "CORS text field required", 400);
  const std::string &text = member.get_ref<const std::string &>();
  require(!text.empty() && text.size() <= 63, "CORS text length must be 1..63", 400);
  for (unsigned char c : text) {
    require(c >= 33 && c <= 126, "CORS text requires printable ASCII without spaces", 400);
  }
  return text;
}

}  // namespace

std::string corsAction(const nlohmann::json &request) {
  if (request.is_null()) return "read";
  require(request.is_object(), "Expected CORS object", 400);
  std::string action;
  // A missing or non-string action leaves the text empty and ends in "Unknown CORS action".
  if (request.contains("action") && request.at("action").is_string()) {
    action = request.at("action").get<std::string>();
  }
  if (action == "save") {
    keys(request, {"action", "ip", "port", "mountpoint", "username", "password"});
    const uint32_t ip = ipv4(request.at("ip"));
    // Any unicast address a caster may have: not 0.x (this network), not
    // 127.x (this device), and below the multicast range.
    const uint32_t first = ip >> 24;
    require(first >= 1 && first <= 223 && first != 127, "Invalid CORS IPv4", 400);
    integer(request, "port", 1, 65535, 1);
    const std::string &mountpoint = corsText(request, "mountpoint");
    const std::string &username = corsText(request, "username");
    // Called for its checks only. A colon passes here, while the username below may not contain
    // one.
    corsText(request, "password");
    bool valid = username.find(':') == std::string::npos;
    for (unsigned char c : mountpoint) valid = valid && mountpointChar(c);
    require(valid, "Invalid CORS mountpoint or username", 400);
  } else if (action == "start") {
    keys(request, {"action", "allow_gga", "saved_generation"});
    // The member must be true; an explicit false is refused as well.
    require(boolean(request, "allow_gga"), "Explicit GGA consent required", 400);
    integer(request, "saved_generation", 1, 4294967295u, 1);
  } else if (action == "stop") {
    keys(request, {"action"});
  } else {
    throw HttpError("Unknown CORS action", 400);
  }
  return action;
}

}  // namespace orvex_web::web
