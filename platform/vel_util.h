// Small utilities of the platform library: random numbers, process helpers,
// bounded strings, value/text tables, wide-character conversions and 16-byte
// UUIDs. Everything is thread-safe except the first use of the random
// generator, which the platform start-up triggers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "platform/vel_error.h"

// --- Random and process helpers -----------------------------------------------------------

void vel_random32_init();
uint32_t vel_random32();                            // 31 random bits
void* vel_memdup(const void* source, size_t size);  // free() the copy; null when out of memory
const char* vel_basename(const char* path);
vel_error_t vel_pid_get(pid_t* out);

// --- Strings and tables -------------------------------------------------------------------

// Bounded copy, always terminated when size > 0; returns strlen(source).
size_t vel_strlcpy(char* dst, const char* src, size_t size);

// Appends each text of a null-ended list; returns the length the full result would have.
size_t vel_strl_concat(char* dst, size_t size, ...);
size_t vel_strl_concatv(char* dst, size_t size, va_list args);

struct vel_string_table {
    int32_t value;
    const char* text;  // null ends the table
    const void* spare;
};

int32_t vel_string_table_get_value_for_string_cs(const vel_string_table* table, const char* text);
int32_t vel_string_table_get_value_for_string_ci(const vel_string_table* table, const char* text);
const char* vel_string_table_get_string_for_value(const vel_string_table* table, int32_t value);

// --- Wide characters (current locale's multibyte encoding) --------------------------------

size_t vel_wcslcpy_from_str(wchar_t* dst, const char* src, size_t count);
size_t vel_strlcpy_from_wchar(char* dst, const wchar_t* src, size_t size);
void vel_wchar_print_to_ascii_or_hex(const wchar_t* src, char* dst, size_t size);

// --- UUIDs --------------------------------------------------------------------------------

struct vel_uuid {
    uint8_t bytes[16];
};

constexpr unsigned VEL_UUID_STRING_SIZE = 33;
constexpr unsigned VEL_UUID_CANONICAL_STRING_SIZE = 37;

int vel_uuid_cmp(const vel_uuid* a, const vel_uuid* b);
char* vel_uuid_to_string(const vel_uuid* uuid, char* buf);
char* vel_uuid_to_canonical_string(const vel_uuid* uuid, char* buf);
vel_error_t vel_uuid_from_canonical_string(const char* text, vel_uuid* out);
bool vel_uuid_is_zero(const vel_uuid* uuid);
