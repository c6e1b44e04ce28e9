// Human-readable dumps of PGCP messages to a stdio stream: the head with
// opcode and status names from name tables chosen by print contexts, an
// optional body printer per opcode, a hexadecimal dump of the body, and
// printers for property messages and offset arrays. Nothing here changes a
// message, and nothing is read at or past its size field.
//
// Tables end at a row without a name. The built-in ones are made from the
// message layer's own name tables.
//
// Ownership: the tables are constant; the caller owns the stream and the
// message. Threads: any thread, one stream at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "libs/lib_pgcp/pgcp.h"

// A body printer: 0 when it could not print the body (it is dumped instead).
typedef int (*pgcp_body_printer)(FILE* stream, const pgcp_msg_head* msg, uint32_t width);

struct pgcp_op_info {
    uint16_t opcode;
    const char* name;
    pgcp_body_printer request;
    pgcp_body_printer response;
    uint16_t response_mask;  // status bits that get the response printer (0: the context's)
    uint16_t min_version;    // 0: any
};

// A status, or (in a flag table) the flag bits.
typedef pgcp_code_name pgcp_status_info;

struct pgcp_print_context {
    const pgcp_op_info* opcodes;
    const pgcp_status_info* statuses;
    const pgcp_status_info* flags;  // or null
    uint16_t flag_mask;             // status bits that are flags, not code
    uint16_t default_response_mask;
    uint16_t min_version;  // applies to messages of at least this version
};

enum : uint32_t {
    PGCP_PRINT_HEAD = 0x1,
    PGCP_PRINT_BODY = 0x2,  // the opcode's body printer, else a dump
    PGCP_PRINT_ALWAYS_DUMP = 0x4,
};

struct pgcp_print_rules {
    const pgcp_print_context* const* contexts;  // null-terminated
    uint32_t flags;                             // PGCP_PRINT_*
    uint32_t width;                             // of the labels
    uint32_t words;                             // per dump line
};

constexpr unsigned PGCP_PRINT_MAX_FLAGS = 8;

// What the head printer found.
struct pgcp_print_info {
    const pgcp_op_info* op;
    const pgcp_status_info* status;
    const pgcp_status_info* flags[PGCP_PRINT_MAX_FLAGS];
    uint32_t flag_count;
    pgcp_body_printer printer;  // null when none applies
};

extern const pgcp_op_info* const k_pgcp_print_opcodes;
extern const pgcp_status_info* const k_pgcp_print_status_extended;
extern const pgcp_status_info* const k_pgcp_print_status_minimal;
extern const pgcp_status_info* const k_pgcp_print_status_flag_extended;
extern const pgcp_print_context k_pgcp_print_context_extended;
extern const pgcp_print_context k_pgcp_print_context_minimal;
extern const pgcp_print_context* const k_pgcp_print_contexts[];
extern const pgcp_print_rules k_pgcp_print_rules;

// --- Property names ---------------------------------------------------------------------------

struct pgcp_word_info {
    uint16_t key;
    const char* name;
    uint8_t min_size;
    uint8_t size;
    uint32_t string;  // non-zero: the data is a string
};

struct pgcp_word_list {
    const pgcp_word_info* table;
    const pgcp_word_list* next;
};

extern const pgcp_word_info k_pgcp_print_props_words[];
extern const pgcp_word_list k_pgcp_print_props_default;

// --- Lookups ----------------------------------------------------------------------------------

// The first row with the opcode whose minimum version is not above version
// (any row for version 0); none at once when version is not 0 and below
// the first row's minimum.
const pgcp_op_info* pgcp_op_info_lookup_version(const pgcp_op_info* table, uint16_t opcode,
                                                uint16_t version);
int pgcp_op_info_lookup_index_version(const pgcp_op_info* table, uint16_t opcode, uint16_t version);
const pgcp_status_info* pgcp_sc_info_lookup(const pgcp_status_info* table, uint16_t code);
int pgcp_sc_info_lookup_index(const pgcp_status_info* table, uint16_t code);
// The first flag row whose bits are all set in status.
const pgcp_status_info* pgcp_sc_flag_info_lookup(const pgcp_status_info* table, uint16_t status);
// The status's name in the first context that has it, without its flags.
const char* pgcp_sc_label_from_contexts(const pgcp_print_context* const* contexts, uint16_t status);
// In the first table, and in the following ones too when follow is set;
// the index counts rows across the tables searched.
const pgcp_word_info* pgcp_word_info_lookup(const pgcp_word_list* list, uint16_t key, int follow);
int pgcp_word_info_lookup_index(const pgcp_word_list* list, uint16_t key, int follow);

// --- Printing ---------------------------------------------------------------------------------

// The head, then the body printer or a dump as the rules say (null: the
// built-in rules); whether the opcode was found. info may be null.
bool pgcp_print(FILE* stream, const pgcp_msg_head* msg, const pgcp_print_rules* rules,
                pgcp_print_info* info);
bool pgcp_print_head(FILE* stream, const pgcp_msg_head* msg, const pgcp_print_rules* rules,
                     pgcp_print_info* info);
// The body, offset 10 to the size, when there is one.
void pgcp_dump_data(FILE* stream, const pgcp_msg_head* msg, uint32_t words, uint32_t width);
// From `from` to min(to, size), when that holds a byte.
void pgcp_dump_data_from_to(FILE* stream, const pgcp_msg_head* msg, uint32_t words, uint32_t width,
                            uint16_t from, uint16_t to);
// The dump itself, as big-endian 16-bit words; reads stay within the size.
void pgcp_dump_data_unchecked(FILE* stream, const pgcp_msg_head* msg, uint32_t words,
                              uint32_t width, uint16_t from, uint16_t to);

// Property message, property query, availability response; 0 without
// printing when the message is shorter than its entries need, else 1.
int pgcp_print_properties(FILE* stream, const pgcp_msg_head* msg, uint32_t width);
int pgcp_print_properties_query(FILE* stream, const pgcp_msg_head* msg, uint32_t width);
int pgcp_print_properties_avail(FILE* stream, const pgcp_msg_head* msg, uint32_t width);
int pgcp_print_properties_str(FILE* stream, const pgcp_msg_head* msg, uint32_t width,
                              const pgcp_word_list* words);
int pgcp_print_properties_query_str(FILE* stream, const pgcp_msg_head* msg, uint32_t width,
                                    const pgcp_word_list* words);
int pgcp_print_properties_avail_str(FILE* stream, const pgcp_msg_head* msg, uint32_t width,
                                    const pgcp_word_list* words);

// --- Offset arrays ----------------------------------------------------------------------------

enum : uint32_t {
    PGCP_OFFSET_ARRAY_NO_INDEX = 0x2,      // no "index: " before an element
    PGCP_OFFSET_ARRAY_QUIET_ABSENT = 0x4,  // nothing for an absent array
    PGCP_OFFSET_ARRAY_SKIP_EMPTY = 0x8,    // nothing for an empty slot
};

struct pgcp_offset_array_state {
    FILE* stream;
    const pgcp_msg_head* msg;
    pgcp_offset_t offset;  // of the array, wire order
    uint32_t width;
    const uint8_t* array;    // resolved
    const uint8_t* element;  // resolved, for the element printer
    uint32_t index;
    uint32_t count;
    uint32_t flags;  // PGCP_OFFSET_ARRAY_QUIET_ABSENT for the short form
};

typedef void (*pgcp_offset_array_element_fn)(pgcp_offset_array_state* state);

struct pgcp_offset_array_printer {
    pgcp_offset_array_element_fn print;
    uint32_t k;         // element alignment 2^k
    uint16_t min_size;  // of an element
    const char* label;  // or null
    uint32_t flags;     // PGCP_OFFSET_ARRAY_*
};

void pgcp_print_offset_array_long(const pgcp_offset_array_printer* printer,
                                  pgcp_offset_array_state* state);
void pgcp_print_offset_array_short_array(const pgcp_offset_array_printer* printer,
                                         pgcp_offset_array_state* state);
