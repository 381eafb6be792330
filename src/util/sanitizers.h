// Whether this build runs under the address sanitizer.
//
// GCC announces it with __SANITIZE_ADDRESS__; Clang only answers
// __has_feature(address_sanitizer). Code that poisons memory it keeps for
// reuse, and tests that meter allocations through the sanitizer's hooks, must
// see both, or they quietly do nothing under one of the compilers.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define BRENVIK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRENVIK_ASAN 1
#endif
#endif
