#pragma once
// ZAV_TEST_SANITIZED is 1 in a build under AddressSanitizer or
// ThreadSanitizer, whose allocators hold on to freed memory and which slow
// every step several times over; g++ and clang announce them differently.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZAV_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZAV_TEST_SANITIZED 1
#endif
#endif
#ifndef ZAV_TEST_SANITIZED
#define ZAV_TEST_SANITIZED 0
#endif
