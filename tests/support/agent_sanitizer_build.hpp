// Which sanitizer this test program is built with, for the cases that must
// run slower (or not at all) under one: GCC says so with __SANITIZE_*__,
// Clang with __has_feature.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define ORVEX_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVEX_TEST_THREAD_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ORVEX_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_TEST_ADDRESS_SANITIZER 1
#endif
#endif
