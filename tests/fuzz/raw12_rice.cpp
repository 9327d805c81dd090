// The OVG1 block decoder (the web programs and the verifier run it on items
// from the device).
//
// Input: coded blocks one after another. Invariants: an accepted block uses
// 5..385 bytes within the input and yields 12-bit samples; the reference
// encoder's coding of those samples decodes to the same samples and uses
// exactly the bytes the encoder said; several blocks decoded side by side
// decode as each alone does.
#include <cstring>

#include "fuzz_check.h"
#include "orvex/common/raw12_rice.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  namespace rice = orvex::rice;
  // The decoder of several blocks side by side finds the same first fault
  // after the same blocks, bytes and samples as the one-block decoder.
  {
    constexpr uint32_t kMax = 16;
    static uint16_t one[kMax * rice::kBlockSamples], many[kMax * rice::kBlockSamples];
    size_t at = 0;
    uint32_t blocks = 0;
    rice::Fault expected = rice::Fault::kNone;
    for (; blocks < kMax; ++blocks) {
      size_t used = 0;
      expected = rice::decode_block_strict(data + at, size - at, one + blocks * rice::kBlockSamples, &used);
      if (expected != rice::Fault::kNone) break;
      at += used;
    }
    size_t consumed = 0;
    uint32_t decoded = 0;
    FUZZ_CHECK(rice::decode_blocks_strict(data, size, kMax, many, &consumed, &decoded) == expected);
    FUZZ_CHECK(decoded == blocks && consumed == at);
    FUZZ_CHECK(std::memcmp(one, many, size_t{blocks} * rice::kBlockSamples * 2) == 0);
  }
  size_t pos = 0;
  while (pos < size) {
    uint16_t samples[rice::kBlockSamples];
    size_t used = 0;
    if (rice::decode_block(data + pos, size - pos, samples, &used) != 0) break;
    FUZZ_CHECK(used >= 5 && used <= rice::kPlainBytes && used <= size - pos);
    for (uint16_t s : samples) FUZZ_CHECK(s <= 4095);
    uint8_t again[rice::kSlotBytes];
    const size_t n = rice::encode_block(samples, again);
    FUZZ_CHECK(n <= rice::kPlainBytes && again[0] != rice::kModeBadSample);
    FUZZ_CHECK(rice::block_length(again) == static_cast<long>(n));
    uint16_t back[rice::kBlockSamples];
    size_t back_used = 0;
    FUZZ_CHECK(rice::decode_block(again, n, back, &back_used) == 0 && back_used == n);
    FUZZ_CHECK(std::memcmp(back, samples, sizeof back) == 0);
    pos += used;
  }
  return 0;
}
