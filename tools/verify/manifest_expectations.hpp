// What a native dataset must contain, derived from its own dataset.info: the
// offline verifier checks the files against these expectations. Every
// combination of metadata that a complete R7I or T3X9 recording cannot have
// is refused here, before a file is read.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace orvexk7m {

// The expectations (device_model, frames, bytes, and the sampling, drop
// accounting, source cadence and auxiliary members where the manifest
// declares them), or a throw: HttpError 400 with the rule's text or with
// "Missing dataset manifest field: <key>" for a required key that is absent,
// std::runtime_error "Invalid manifest number: <key>" for a malformed number,
// and the JSON library's own error for an auxiliary digest map that is not
// JSON.
nlohmann::json verificationExpected(const std::map<std::string, std::string> &manifest);

}  // namespace orvexk7m
