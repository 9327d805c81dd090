// The summary of one dataset for the dataset pages: the native recorder's
// dataset.info, the capture worker's web lines in dataset.info, or a
// manifest.json passed through. Manifests are text from disk that other
// programs wrote: each is read whole but never beyond 64 KiB, and every
// malformed line is a 400 refusal rather than a guess.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "recording/manifest.hpp"
#include "server/datasets.hpp"
#include "server/helpers.hpp"
#include "common/web_manifest.hpp"

namespace orvex_web::web {

namespace {

constexpr size_t kManifestLimit = 65536;

// Searching backwards from position 0 can only match at the very start, so a long text is not
// scanned for the prefix.
bool startsWith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// The entry lives only for this call: the text is copied out before its destructor runs, and the
// caller's directory descriptor is only borrowed.
std::string readEntry(const char *name, int directory) {
  const DatasetEntry entry(name, directory);
  return readFd(entry.fd, kManifestLimit);
}

nlohmann::json nativeSummary(const std::string &text) {
  const std::map<std::string, std::string> manifest = orvexk7m::parseManifest(text);
  nlohmann::json frames = nlohmann::json::array();
  // Starts at the largest value so the first count always replaces it: counts 120, 118, 120, 119
  // leave 118.
  uint64_t minimum = UINT64_MAX;
  for (int camera = 0; camera < 4; ++camera) {
    const uint64_t count = orvexk7m::manifestNumber(manifest, "camera" + std::to_string(camera) + "_images");
    frames.push_back(count);
    minimum = std::min(minimum, count);
  }
  // The map is const, so required keys are read with at(), which throws std::out_of_range when one
  // is absent; optional keys go through the two lambdas below.
  const std::string &format = manifest.at("format");
  const bool mixed = format == "orvex-mixed-dataset-v1";
  if (mixed) {
    const auto model = manifest.find("device_model");
    require(model != manifest.end() && model->second == "T3X9", "Invalid mixed dataset model", 400);
  }
  const auto text_or = [&](const char *key, const char *fallback) {
    const auto it = manifest.find(key);
    return it == manifest.end() ? std::string(fallback) : it->second;
  };
  const auto number_or_zero = [&](const char *key) {
    return manifest.count(key) != 0 ? orvexk7m::manifestNumber(manifest, key) : uint64_t{0};
  };
  // The message always holds the joining space: an empty error with the warning "low" gives "
  // low", and two empty texts give " ".
  return {{"format", format},
          {"device_model", mixed ? "T3X9" : "R7I"},
          {"complete", manifest.at("complete") == "1"},
          {"frames_complete", manifest.at("frames_complete") == "1"},
          {"frame_sets", nullptr},
          {"minimum_camera_frames", minimum},
          {"frames", std::move(frames)},
          {"message", manifest.at("error") + " " + manifest.at("warning")},
          {"timing", manifest.at("timing")},
          {"recording_scope", text_or("recording_scope", "camera-only")},
          {"imu_samples", number_or_zero("imu_samples")},
          {"lidar_batches", number_or_zero("lidar_batches")},
          {"gnss_data_status", text_or("gnss_data_status", "not-recorded")}};
}

}  // namespace


nlohmann::json readDatasetManifest(int directory) {
  struct stat st {};
  // A symbolic link named dataset.info counts as present here, so it meets the no-follow open
  // instead of falling through to manifest.json.
  if (fstatat(directory, "dataset.info", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    const std::string text = readEntry("dataset.info", directory);
    // The newline is part of the prefix, so the format must be the whole first line; a value
    // ending in "-v10" does not match.
    if (startsWith(text, "format=orvex-raw12-dataset-v1\n") || startsWith(text, "format=orvex-mixed-dataset-v1\n")) {
      return nativeSummary(text);
    }
    if (text.find("web.format=") != std::string::npos) return parseWebManifest(text);
  } else if (errno != ENOENT) {
    throw HttpError("Cannot inspect dataset manifest", 400);
  }
  // Reached when dataset.info is absent or matches neither form. Malformed JSON throws the
  // library's parse_error.
  return nlohmann::json::parse(readEntry("manifest.json", directory));
}

}  // namespace orvex_web::web
