// DNS names and record data for the DNS-SD wrapper: names between the wire
// form (length-prefixed labels ended by a zero byte) and dotted text, name
// and suffix comparison, IPv4 reverse-lookup names, TXT dumps and full
// service names.
//
// Dotted text: labels separated by '.'; a backslash makes the next character
// literal, so "a\.b" is one label; a trailing dot is allowed.
//
// Ownership: nothing here keeps state; every function works on the caller's
// memory. Threads: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Results of the wire-form conversions.
enum : int {
    PX_DNS_RDATA_ERR_FORMAT = -1,    // "bad format"
    PX_DNS_RDATA_ERR_TOO_LONG = -2,  // "name too long"
    PX_DNS_RDATA_ERR_POINTER = -3,   // "name contains pointer"
    PX_DNS_RDATA_ERR_INVALID = -4,   // "name or name length is invalid"
};

constexpr unsigned PX_DNS_MAX_LABEL = 63;
// Room for the longest reverse-lookup name of an IPv4 address and its NUL.
constexpr size_t PX_DNS_REVERSE_NAME_SIZE = 32;

const char* px_dns_rdata_error_string(int code);

// Wire form to dotted text, every label followed by '.'; the text length, or
// a negative code: a label length above 63 (a compression pointer), a label
// running past the data, a text that would pass max characters. text holds
// max + 1 bytes and is NUL-terminated at the point reached in every case.
int px_dns_rdata_to_name(const void* data, int length, char* text, int max);

// Appends the labels of a dotted name to the terminated wire-form name in
// buffer; the offset of the terminating zero byte, or a negative code: -4
// for a null name, a label of more than 63 characters or a backslash at the
// very end; -1 when buffer holds no terminated name within size; -2 when a
// label does not fit before the last byte. An empty label ends the name.
int px_dnsutil_rdata_add_labels(uint8_t* buffer, size_t size, const char* name);

// 2 identical, 1 different only in letter case, 0 different, -1 a null
// name; escapes honoured. Names equal over 254 separators count as equal.
int px_dns_names_cmp(const char* a, const char* b);
// The same over the first n labels; n = 0 gives 2.
int px_dns_labels_cmp(const char* a, const char* b, unsigned n);
// Characters of the first label as written (an escape pair counts 2); 0 when
// the text ends right after a backslash.
int px_dns_name_first_label_len(const char* name);
// 1 when name ends with suffix on a label boundary (case ignored), 0 when
// not, -2 when the suffix has an empty label at its start or end. One
// leading dot of the suffix and one trailing dot of either are ignored; an
// empty name, a name starting with '.' or ending with "..", and an empty
// suffix give 1.
int px_cmp_dns_suffix(const char* name, const char* suffix);
bool px_islocal(const char* name);
unsigned px_count_dots(const char* text);

// The reverse-lookup name of an IPv4 prefix (address: 4 bytes in network
// order; bits < 0: all four bytes) into text of PX_DNS_REVERSE_NAME_SIZE
// bytes; null when bits exceeds 32. Returns text.
char* px_format_reverse_addr_in(const void* address, int bits, char* text);
// The same for family 2 (IPv4); null for any other family.
char* px_format_reverse_addr(int family, const void* address, int bits, char* text);

// Prints the strings of TXT data, one line each ("%3d: %3d: '%.*s'"); a
// zero-length string or one that runs past the data ends the dump. Returns
// the offset reached. The plain form prints to standard output.
int px_dnsutil_rdata_dump_txt(const void* data, int length);
int px_dnsutil_rdata_dump_txt_to(FILE* stream, const void* data, int length);

// The daemon interface's full service name in text (size bytes); 0, or 3
// when the name does not fit or the daemon interface refuses.
int px_construct_full_name(char* text, size_t size, const char* service, const char* type,
                           const char* domain);
