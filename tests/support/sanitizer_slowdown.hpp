#pragma once

// ORVEX_TEST_SANITIZED is defined in an AddressSanitizer or ThreadSanitizer
// build (GCC's or Clang's), which cannot hold some of the board's real rates:
// such cases check what they can there, or skip.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVEX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVEX_TEST_SANITIZED 1
#endif
#endif

namespace orvex::test {

#ifdef ORVEX_TEST_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// How much slower a sanitizer build runs what a test times: bounds on how
// quickly something must happen are multiplied by this. Leak checking at a
// process's exit alone can take a second on a loaded machine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 3;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// The simulated trigger (milli-FPS) of the cases that stream the R7I and
// T3X9 GPU RAW12 lanes beside the rest of the suite: a quarter frame per
// second, where four pocl lanes keep up on two cores. In a sanitizer build
// the agent's own work on each 23.6 MB frame (the simulated carrier's
// drawing, the copies into and out of the lanes, the checks) runs
// instrumented, some twenty times slower: the trigger is slowed as much, so
// that the same cases make the same checks there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr unsigned kGpuLaneTriggerMfps = 50;
#else
inline constexpr unsigned kGpuLaneTriggerMfps = 250;
#endif

}  // namespace orvex::test
