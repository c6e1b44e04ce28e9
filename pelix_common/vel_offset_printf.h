// Bounded formatting at a running offset: the device model builds its
// diagnostic texts piece by piece into one fixed buffer, passing each result
// on as the next piece's offset. Nothing is ever written past the buffer's
// size; the final result is the length the whole text would have had, so it
// exceeds the size exactly when the text was cut. A negative result (a
// formatter error, or a length beyond INT_MAX) is passed on unchanged by every
// following piece.
//
// Nothing here allocates or keeps state; any thread may call these.
#pragma once

#include <cstdarg>

#define VEL_OFFSET_PRINTF_CHECK(fmt, args) __attribute__((format(printf, fmt, args)))

// position is the buffer's start plus offset, already added by the caller;
// size is the whole buffer's.
int vel_offset_snprintf(char* position, int size, int offset, const char* format, ...)
    VEL_OFFSET_PRINTF_CHECK(4, 5);
int vel_offset_vsnprintf(char* position, int size, int offset, const char* format, va_list args)
    VEL_OFFSET_PRINTF_CHECK(4, 0);

// The same, writing at buffer + offset.
int vel_offset_snprintf2(char* buffer, int size, int offset, const char* format, ...)
    VEL_OFFSET_PRINTF_CHECK(4, 5);
int vel_offset_vsnprintf2(char* buffer, int size, int offset, const char* format, va_list args)
    VEL_OFFSET_PRINTF_CHECK(4, 0);
