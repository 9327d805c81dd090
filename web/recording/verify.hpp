// Post-write verification of a native (R7I or T3X9) dataset: each camera's
// frame index and stream are read back in step and every item is checked for
// placement, size, identity, sequence, timestamps and CRCs, the counts are
// reconciled with the recording's drop accounting (32-bit wrapping frame ids,
// sampling strides) and, under the source cadence, with the 25 MHz trigger
// grid in integer cycles; finally the auxiliary digests. The first rule broken
// throws (HttpError 503 with the rule's text); nothing is written.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

namespace orvexk7m {

// `expected` holds what the dataset must contain (device_model, frames, bytes,
// the drop arrays, ...). `full` decodes every RAW12 item and validates every
// profile JPEG; otherwise (R7I only) each RAW12 item's header and encoded CRC
// and the index's original_crc32 over the whole item are checked. Returns the
// verification result (twelve members). No file of the dataset is opened
// through a symbolic link.
nlohmann::json verifyFiles(const std::filesystem::path &directory, const nlohmann::json &expected, bool full);

}  // namespace orvexk7m
