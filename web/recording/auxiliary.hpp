// The auxiliary files of a native dataset (IMU, LiDAR and GNSS recordings)
// and their digest map: {"name": {"bytes": n, "sha256": hex}} for every file
// the dataset's three *_recorded flags select. The recorder stores the map's
// compact text in dataset.info; verification computes it again from disk and
// requires equality, so a file added, removed, cut short or changed shows.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvexk7m {

// Names chosen by imu_recorded, lidar_recorded and gnss_recorded (absent is
// false; a present flag that is not a boolean throws the JSON type error), in
// the writers' order.
std::vector<std::string> auxiliaryNames(const nlohmann::json &status);

// The digest map of those files inside `directory`. Each file is opened
// without following a link and streamed once; a file that changes while it is
// read is refused. Every failure throws; no partial map is returned.
nlohmann::json auxiliaryIntegrity(const std::filesystem::path &directory, const nlohmann::json &status);

// Checks expected["auxiliary_sha256"] against the files (nothing to check
// when `expected` is not an object or has no such member); a mismatch throws
// HttpError 503 "Auxiliary recording missing, truncated or modified".
void verifyAuxiliaryIntegrity(const std::filesystem::path &directory, const nlohmann::json &expected);

}  // namespace orvexk7m
