/*
 * Reads a stream line by line with fgets and turns each outcome into a result code, while a loop
 * on top of it drops lines as long as a predicate accepts them. The reading position lives in the
 * caller's stream and the numbering in the caller's counter, so the same counter has to be passed
 * along for the numbers to stay right.
 */
#include "libs/lib_pelix/px_parse.h"

#include <cstring>

#include "libs/lib_pelix/px_log.h"
#include "libs/lib_pelix/px_text.h"

int px_parse_get_next_line(FILE* stream, char* buffer, int size, int* line_count) {
    static const char* const k_fn = "px_parse_get_next_line";
    int lines = line_count != nullptr ? *line_count : 0;
    // fgets keeps one byte for the terminator, so with a size of 1 no character would be read and
    // px_parse_discard_lines would never advance.
    if (buffer == nullptr || size < 2) {
        px_log(5, "%s(%p,%p,%d,%d): null line", k_fn, static_cast<void*>(stream),
               static_cast<void*>(buffer), size, lines);
        return PX_PARSE_NULL_LINE;
    }
    if (stream == nullptr) {
        px_log(5, "%s(%p,%p,%d,%d): failed to read stream", k_fn, static_cast<void*>(stream),
               static_cast<void*>(buffer), size, lines);
        return PX_PARSE_READ_FAILED;
    }
    if (std::fgets(buffer, size, stream) == nullptr) {
        if (std::ferror(stream)) {
            px_log(5, "%s(%p,%p,%d,%d): failed to read stream", k_fn, static_cast<void*>(stream),
                   static_cast<void*>(buffer), size, lines);
            return PX_PARSE_READ_FAILED;
        }
        return PX_PARSE_END;
    }
    if (line_count != nullptr) {
        ++*line_count;
    }
    char* newline = std::strchr(buffer, '\n');
    if (newline != nullptr) {
        *newline = '\0';
        return PX_PARSE_LINE;
    }
    if (std::strlen(buffer) < static_cast<size_t>(size - 1)) {
        return PX_PARSE_LINE;  // the last line, without a newline
    }
    // The buffer is full: the line fitted exactly when its newline (or the
    // end) comes next; otherwise the rest is dropped up to the newline.
    int c = std::getc(stream);
    // Taking the newline here keeps it from reading as an empty line next time. With size 4,
    // "abc\n" gives abc as a whole line, while "abcd\n" gives abc as a truncated one.
    if (c == '\n' || c == EOF) {
        return PX_PARSE_LINE;
    }
    while (c != '\n' && c != EOF) {
        c = std::getc(stream);
    }
    px_log(4, "%s(%p,%p,%d,%d): line longer than the buffer, truncated", k_fn,
           static_cast<void*>(stream), static_cast<void*>(buffer), size,
           line_count != nullptr ? *line_count : 0);
    return PX_PARSE_LINE_TRUNCATED;
}

// A failed read ends the loop with the same result as the end of the stream. With a null buffer
// the rejected line is lost on return; its code and the count remain.
int px_parse_discard_lines(FILE* stream, char* buffer, int size, px_line_predicate predicate,
                           int* line_count) {
    char local[PX_PARSE_LOCAL_BUFFER_SIZE];
    if (buffer == nullptr) {
        buffer = local;
        size = sizeof local;
    }
    for (;;) {
        int r = px_parse_get_next_line(stream, buffer, size, line_count);
        if (r != PX_PARSE_LINE && r != PX_PARSE_LINE_TRUNCATED) {
            return PX_PARSE_END;
        }
        if (predicate == nullptr || !predicate(buffer)) {
            return r;
        }
    }
}

bool px_parse_is_empty_line(const char* line) {
    return px_str_is_blank(line);
}

bool px_parse_is_non_empty_line(const char* line) {
    return !px_str_is_blank(line);
}

bool px_parse_is_comment_line(const char* line) {
    return px_str_skip_whitespace_char(line) == '#';
}

bool px_parse_is_comment_or_empty_line(const char* line) {
    int c = px_str_skip_whitespace_char(line);
    return c == '#' || c == '\0';
}
