// The one way library code writes a line that must appear on the standard
// error or output stream whatever the logger does: a command line's
// complaint before any logger exists, a notice the supervisor reads from the
// child's stream. Everything else goes through vel_log.
//
// The text goes out whole (no other stdio writer cuts into it) and flushed,
// so that a supervisor reading the stream sees it at once. No allocation.
//
// Threads: any thread, but not a processing thread's hot path: it writes to a
// descriptor and takes the stream's lock.
#pragma once

enum vel_print_stream {
    VEL_PRINT_STDOUT = 1,
    VEL_PRINT_STDERR = 2,
};

// printf-style; the caller ends the line with "\n".
void vel_print(vel_print_stream stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
