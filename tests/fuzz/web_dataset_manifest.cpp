// The two readers of a dataset's dataset.info: the native key=value reader
// with its unsigned numbers, and the web lines of the capture worker.
//
// Invariants: an accepted native text gives non-empty keys without a line
// break or a leading "#", values without a line break, and writing the map
// back as key=value lines reads back the same map; an accepted number is the
// value's digits without leading zeros. The web reader either refuses with
// 400 or a JSON error, or gives an object of format "orvex-web-dataset-v1"
// whose groups are objects and whose members have the type their key names.
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "fuzz_check.h"
#include "recording/manifest.hpp"
#include "server/datasets.hpp"

namespace {

void checkWebMember(const std::string &key, const nlohmann::json &value) {
  static const std::set<std::string> kText = {"format",       "viewer_format",    "sdk_version",
                                              "device_model", "message",          "timestamp_policy",
                                              "startup_policy", "warning",        "queue_policy"};
  static const std::set<std::string> kBoolean = {"complete", "utc_guaranteed", "startup_ready", "frames_complete"};
  FUZZ_CHECK(!key.empty() && key[0] >= 'a' && key[0] <= 'z');
  if (kText.count(key) != 0) FUZZ_CHECK(value.is_string());
  else if (kBoolean.count(key) != 0) FUZZ_CHECK(value.is_boolean());
  else FUZZ_CHECK(value.is_number());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);

  try {
    const std::map<std::string, std::string> manifest = orvexk7m::parseManifest(text);
    std::string again;
    for (const auto &[key, value] : manifest) {
      FUZZ_CHECK(!key.empty() && key[0] != '#');
      FUZZ_CHECK(key.find('\n') == std::string::npos && key.find('=') == std::string::npos);
      FUZZ_CHECK(value.find('\n') == std::string::npos);
      again += key + "=" + value + "\n";
      try {
        const uint64_t n = orvexk7m::manifestNumber(manifest, key);
        FUZZ_CHECK(value.find_first_not_of("0123456789") == std::string::npos);
        const size_t digits = value.find_first_not_of('0');
        FUZZ_CHECK(std::to_string(n) == (digits == std::string::npos ? "0" : value.substr(digits)));
      } catch (const std::runtime_error &e) {
        // Compared as C strings: a key may hold a NUL byte.
        FUZZ_CHECK(std::strcmp(e.what(), ("Invalid manifest number: " + key).c_str()) == 0);
      }
    }
    // A value ending in a carriage return would lose it when read back as
    // the last byte of a line; such a map is written with one more.
    bool trailingReturn = false;
    for (const auto &entry : manifest) trailingReturn = trailingReturn || (!entry.second.empty() && entry.second.back() == '\r');
    if (!trailingReturn) FUZZ_CHECK(orvexk7m::parseManifest(again) == manifest);
  } catch (const std::runtime_error &e) {
    FUZZ_CHECK(std::string(e.what()) == "Invalid or duplicate dataset manifest field");
  }

  try {
    const nlohmann::json web = orvex_web::web::parseWebManifest(text);
    FUZZ_CHECK(web.is_object() && web.at("format") == "orvex-web-dataset-v1");
    for (const auto &[key, value] : web.items()) {
      if (key == "gnss" || key == "gnss_raw") {
        FUZZ_CHECK(value.is_object());
        for (const auto &[member, inner] : value.items()) checkWebMember(member, inner);
      } else {
        checkWebMember(key, value);
      }
    }
  } catch (const orvex_web::web::HttpError &e) {
    FUZZ_CHECK(e.status() == 400);
  } catch (const nlohmann::json::exception &) {
  }
  return 0;
}
