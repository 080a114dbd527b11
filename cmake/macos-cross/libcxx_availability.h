// Included before every C++ source of the macOS cross-check (cmake/macos-cross.cmake).
// Apple's libc++ offers std::to_chars for floating-point types from macOS 13.3 on (it is
// marked strict: a call is an error below that); the libc++ that zig 0.11 carries predates
// Apple's markup and calls the overloads unavailable on every version. This gives them
// Apple's markup.
#pragma once

#include <__availability>

#undef _LIBCPP_AVAILABILITY_TO_CHARS_FLOATING_POINT
#define _LIBCPP_AVAILABILITY_TO_CHARS_FLOATING_POINT \
  __attribute__((availability(macos, strict, introduced = 13.3)))
