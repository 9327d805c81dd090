#pragma once

// How much slower a sanitizer build runs what a test times: bounds on how
// quickly something must happen are multiplied by this. Leak checking at a
// process's exit alone can take a second on a loaded machine.
namespace orvex::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 3;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

}  // namespace orvex::test
