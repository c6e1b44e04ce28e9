#include "pelix_common/vel_offset_printf.h"

#include <climits>
#include <cstdint>
#include <cstdio>

int vel_offset_vsnprintf(char* position, int size, int offset, const char* format, va_list args) {
    if (offset < 0) {
        return offset;
    }
    // Without a place to write there is no room, but the length is still owed.
    size_t room = (size > offset && position != nullptr) ? static_cast<size_t>(size - offset) : 0;
    int needed = std::vsnprintf(room > 0 ? position : nullptr, room, format, args);
    if (needed < 0) {
        return needed;
    }
    int64_t total = static_cast<int64_t>(offset) + needed;
    // A total that an int cannot hold would turn into a wrong offset for the
    // next piece; report it as a failure instead.
    return total > INT_MAX ? -1 : static_cast<int>(total);
}

int vel_offset_snprintf(char* position, int size, int offset, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = vel_offset_vsnprintf(position, size, offset, format, args);
    va_end(args);
    return r;
}

int vel_offset_vsnprintf2(char* buffer, int size, int offset, const char* format, va_list args) {
    // Form buffer + offset only where it lies inside the buffer.
    char* position =
        (buffer != nullptr && offset >= 0 && offset < size) ? buffer + offset : nullptr;
    return vel_offset_vsnprintf(position, size, offset, format, args);
}

int vel_offset_snprintf2(char* buffer, int size, int offset, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = vel_offset_vsnprintf2(buffer, size, offset, format, args);
    va_end(args);
    return r;
}
