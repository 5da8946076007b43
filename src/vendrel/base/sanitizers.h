// Which sanitizers this build runs under, from the compilers' own macros (g++ defines
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; clang answers __has_feature) and from the
// build's VENDREL_SANITIZER_BUILD, which CMake defines for every sanitizer build (the
// undefined-behaviour sanitizer alone has no macro of its own). Each macro is 1 or 0:
//   VENDREL_ASAN            AddressSanitizer
//   VENDREL_TSAN            ThreadSanitizer
//   VENDREL_ANY_SANITIZER   any sanitizer (the two above, or a sanitizer build of CMake's)
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VENDREL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VENDREL_ASAN 1
#endif
#endif
#ifndef VENDREL_ASAN
#define VENDREL_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define VENDREL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VENDREL_TSAN 1
#endif
#endif
#ifndef VENDREL_TSAN
#define VENDREL_TSAN 0
#endif

#if VENDREL_ASAN || VENDREL_TSAN || defined(VENDREL_SANITIZER_BUILD)
#define VENDREL_ANY_SANITIZER 1
#else
#define VENDREL_ANY_SANITIZER 0
#endif
