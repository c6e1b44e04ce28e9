/*
 * Formats and flushes under one hold of the stream's lock, which stdio lets the same thread
 * retake.
 */
#include "platform/vel_print.h"

#include <cstdarg>
#include <cstdio>

void vel_print(vel_print_stream stream, const char* format, ...) {
    FILE* f = stream == VEL_PRINT_STDOUT ? stdout : stderr;
    va_list args;
    va_start(args, format);
    flockfile(f);
    std::vfprintf(f, format, args);
    std::fflush(f);
    funlockfile(f);
    va_end(args);
}
