// The line reader for configuration streams (the service's options file)
// and its line predicates.
//
// Ownership: streams and buffers belong to the caller. Threads: no shared
// state; a stream is read by one thread at a time. Failures are logged
// through px_log.
#pragma once

#include <cstdio>

constexpr int PX_PARSE_END = 0;             // end of the stream (or nothing more to read)
constexpr int PX_PARSE_LINE = 2;            // a line is in the buffer
constexpr int PX_PARSE_LINE_TRUNCATED = 3;  // the line's start is in the buffer, its rest discarded
constexpr int PX_PARSE_READ_FAILED = -11;
constexpr int PX_PARSE_NULL_LINE = -12;

constexpr int PX_PARSE_LOCAL_BUFFER_SIZE = 1024;

typedef bool (*px_line_predicate)(const char* line);

// Reads one line into buffer (at most size - 1 characters, cut at its
// newline) and counts it. A line longer than the buffer keeps its start,
// loses the rest up to its newline and gives PX_PARSE_LINE_TRUNCATED, so a
// long value never reads as a line of its own. PX_PARSE_NULL_LINE for a null
// buffer or one too small for a character.
int px_parse_get_next_line(FILE* stream, char* buffer, int size, int* line_count);

// Reads lines while the predicate accepts them. PX_PARSE_LINE (or
// PX_PARSE_LINE_TRUNCATED) with the rejected line in the buffer; PX_PARSE_END
// at the end of the stream or when it cannot be read. A null buffer reads
// into a local one of PX_PARSE_LOCAL_BUFFER_SIZE bytes.
int px_parse_discard_lines(FILE* stream, char* buffer, int size, px_line_predicate predicate,
                           int* line_count);

bool px_parse_is_empty_line(const char* line);
bool px_parse_is_non_empty_line(const char* line);
bool px_parse_is_comment_line(const char* line);
bool px_parse_is_comment_or_empty_line(const char* line);
