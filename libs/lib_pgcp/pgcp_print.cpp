/*
 * Turns a message into text in two stages: the head stage looks up the opcode and status in the
 * name tables of the print contexts and records the rows in a result struct, then the body stage
 * runs the printer recorded there or falls back to a hexadecimal dump. The lookups walk tables
 * that end at a row without a name, and the built-in tables are built here at start-up, so the
 * pointers, contexts and rules that refer to them stand below them in that order. Property
 * messages and offset arrays have their own walkers, which check bounds and hand each entry or
 * slot to a callback. The printers share no mutable state beyond the stream and the structs the
 * caller passes in.
 */
#include "libs/lib_pgcp/pgcp_print.h"

#include <cstring>
#include <vector>

#include "platform/vel_wire.h"

namespace {

// The message layer's counted name tables, as tables that end at a row
// without a name. Built from constant-initialised data, so their own
// (dynamic) initialisation cannot meet an unset source.
std::vector<pgcp_status_info> terminated(const pgcp_code_name* table, size_t count) {
    std::vector<pgcp_status_info> rows(table, table + count);
    // The end is marked by the missing name and not by the code, since 0 may be the code of a real
    // row.
    rows.push_back(pgcp_status_info{0, nullptr});
    return rows;
}

// Widens name-only rows to the opcode row type. Both printers stay null, so an opcode found
// through these rows has no body printer and pgcp_print dumps its body instead; the masks of 0
// defer to the context, and the minimum version of 0 accepts any version.
std::vector<pgcp_op_info> opcode_rows(const pgcp_code_name* table, size_t count) {
    std::vector<pgcp_op_info> rows;
    for (size_t i = 0; i < count; ++i) {
        rows.push_back(pgcp_op_info{table[i].code, table[i].name, nullptr, nullptr, 0, 0});
    }
    rows.push_back(pgcp_op_info{0, nullptr, nullptr, nullptr, 0, 0});
    return rows;
}

// These vectors own the storage that the exported pointers below refer to. They are const because
// a later push_back could move the rows and leave those pointers dangling.
const std::vector<pgcp_op_info> g_opcodes = opcode_rows(k_pgcp_opcodes, k_pgcp_opcodes_count);
const std::vector<pgcp_status_info> g_status_extended =
    terminated(k_pgcp_status_extended, k_pgcp_status_extended_count);
const std::vector<pgcp_status_info> g_status_minimal =
    terminated(k_pgcp_status_minimal, k_pgcp_status_minimal_count);
const std::vector<pgcp_status_info> g_status_flag_extended =
    terminated(k_pgcp_status_flag_extended, k_pgcp_status_flag_extended_count);

// Passing a null pointer to printf's %s is undefined, so a missing name is replaced by visible
// text.
const char* text_or_null(const char* text) {
    return text != nullptr ? text : "(null)";
}

// Caps the padding, and keeps the value positive after the cast: a width above INT_MAX could turn
// negative, which printf's * takes as left justification. For example, 5000 becomes 4096 and 16
// stays 16.
int label_width(uint32_t width) {
    return static_cast<int>(width > 4096 ? 4096 : width);
}

// The message's own bytes, up to its size field.
vel_wire_reader message_reader(const pgcp_msg_head* msg) {
    // The limit is the message's own size field and not the length of the caller's buffer, so that
    // field must already have been checked against the bytes really held.
    return vel_wire_reader(msg, pgcp_size(msg));
}

// p must point into msg, at or after its start; a pointer before it would wrap to a huge offset.
size_t offset_in(const pgcp_msg_head* msg, const uint8_t* p) {
    return static_cast<size_t>(p - reinterpret_cast<const uint8_t*>(msg));
}

}  // namespace

// Dynamic initialisation within one source file runs in order of definition, so these pointers
// must stay below the vectors, and the contexts that copy their values must stay below these
// pointers.
const pgcp_op_info* const k_pgcp_print_opcodes = g_opcodes.data();
const pgcp_status_info* const k_pgcp_print_status_extended = g_status_extended.data();
const pgcp_status_info* const k_pgcp_print_status_minimal = g_status_minimal.data();
const pgcp_status_info* const k_pgcp_print_status_flag_extended = g_status_flag_extended.data();

// The four top bits count as flags: status 0x8012 is looked up as 0x0012. Bit 0x8000 also selects
// the response printer for an opcode row that has no mask of its own.
const pgcp_print_context k_pgcp_print_context_extended = {
    k_pgcp_print_opcodes,
    k_pgcp_print_status_extended,
    k_pgcp_print_status_flag_extended,
    0xF000,
    0x8000,
    0,
};
// Without a flag table or flag mask the whole status is looked up as a code, and with a response
// mask of 0 only the success status gets the response printer, unless the opcode row sets a mask.
const pgcp_print_context k_pgcp_print_context_minimal = {
    k_pgcp_print_opcodes, k_pgcp_print_status_minimal, nullptr, 0, 0, 0,
};
// Only the extended context is searched by default; a caller who wants the minimal names must pass
// rules with a context list of its own.
const pgcp_print_context* const k_pgcp_print_contexts[] = {&k_pgcp_print_context_extended, nullptr};
const pgcp_print_rules k_pgcp_print_rules = {k_pgcp_print_contexts,
                                             PGCP_PRINT_HEAD | PGCP_PRINT_BODY, 16, 4};

// Key 0x0000 is a real row here, so the table can only be ended by the null name. The sizes of 0
// mean that these rows carry a name but no data layout.
const pgcp_word_info k_pgcp_print_props_words[] = {
    {0x0000, "PGCP_Unknown", 0, 0, 0}, {0x0001, "PGCP_No_value", 0, 0, 0},
    {0x0002, "PGCP_Invalid", 0, 0, 0}, {0x0003, "PGCP_Access", 0, 0, 0},
    {0x0010, "Avail_flags", 0, 0, 0},  {0, nullptr, 0, 0, 0},
};
const pgcp_word_list k_pgcp_print_props_default = {k_pgcp_print_props_words, nullptr};

// --- Lookups ----------------------------------------------------------------------------------

int pgcp_op_info_lookup_index_version(const pgcp_op_info* table, uint16_t opcode,
                                      uint16_t version) {
    // The first row's minimum version acts as a gate for the whole table, so the row with the
    // lowest minimum belongs first.
    if (table == nullptr || table[0].name == nullptr ||
        (version != 0 && version < table[0].min_version)) {
        return -1;
    }
    // The first match wins, so among rows for one opcode the newest must come first. With minimums
    // 3 and then 1 for the same opcode, behind a first row of minimum 0, version 4 gets the former
    // and version 2 the latter.
    for (int i = 0; table[i].name != nullptr; ++i) {
        if (table[i].opcode == opcode && (version == 0 || table[i].min_version <= version)) {
            return i;
        }
    }
    return -1;
}

const pgcp_op_info* pgcp_op_info_lookup_version(const pgcp_op_info* table, uint16_t opcode,
                                                uint16_t version) {
    const int i = pgcp_op_info_lookup_index_version(table, opcode, version);
    return i < 0 ? nullptr : &table[i];
}

// Gives -1 for a null table as well as for an unknown code; of duplicate codes the first row wins.
int pgcp_sc_info_lookup_index(const pgcp_status_info* table, uint16_t code) {
    for (int i = 0; table != nullptr && table[i].name != nullptr; ++i) {
        if (table[i].code == code) {
            return i;
        }
    }
    return -1;
}

const pgcp_status_info* pgcp_sc_info_lookup(const pgcp_status_info* table, uint16_t code) {
    const int i = pgcp_sc_info_lookup_index(table, code);
    return i < 0 ? nullptr : &table[i];
}

const pgcp_status_info* pgcp_sc_flag_info_lookup(const pgcp_status_info* table, uint16_t status) {
    for (int i = 0; table != nullptr && table[i].name != nullptr; ++i) {
        // A row without bits would match every status.
        if (table[i].code != 0 && (status & table[i].code) == table[i].code) {
            return &table[i];
        }
    }
    return nullptr;
}

const char* pgcp_sc_label_from_contexts(const pgcp_print_context* const* contexts,
                                        uint16_t status) {
    // Unlike find_head this has no message version to compare, so a context's minimum version
    // plays no part. Each context strips its own flag mask, so one status can be looked up as
    // different codes in different contexts.
    for (size_t c = 0; contexts != nullptr && contexts[c] != nullptr; ++c) {
        const pgcp_status_info* row = pgcp_sc_info_lookup(
            contexts[c]->statuses, static_cast<uint16_t>(status & ~contexts[c]->flag_mask));
        if (row != nullptr && row->name != nullptr) {
            return row->name;
        }
    }
    return nullptr;
}

// The rows of earlier tables count towards the index but their end rows do not: after a first
// table of 5 rows, the second row of the next table has index 6. A node with a null table is
// passed over without ending the chain.
int pgcp_word_info_lookup_index(const pgcp_word_list* list, uint16_t key, int follow) {
    int index = 0;
    for (const pgcp_word_list* node = list; node != nullptr; node = node->next) {
        for (int i = 0; node->table != nullptr && node->table[i].name != nullptr; ++i, ++index) {
            if (node->table[i].key == key) {
                return index;
            }
        }
        if (follow == 0) {
            break;
        }
    }
    return -1;
}

// Searches in the same order as the index lookup, so both settle on the same row when a key occurs
// twice.
const pgcp_word_info* pgcp_word_info_lookup(const pgcp_word_list* list, uint16_t key, int follow) {
    for (const pgcp_word_list* node = list; node != nullptr; node = node->next) {
        for (int i = 0; node->table != nullptr && node->table[i].name != nullptr; ++i) {
            if (node->table[i].key == key) {
                return &node->table[i];
            }
        }
        if (follow == 0) {
            break;
        }
    }
    return nullptr;
}

// --- Head and body ----------------------------------------------------------------------------

namespace {

// Requests and plain successes are settled by comparing the whole status; any other status needs a
// bit in common with the mask. With the mask 0x8000 a status of 0x8003 gets the response printer,
// while 0x0003 gets none and so leads to a dump.
pgcp_body_printer choose_printer(const pgcp_op_info* op, const pgcp_print_context* context,
                                 uint16_t status) {
    if (status == PGCP_STATUS_REQUEST) {
        return op->request;
    }
    if (status == PGCP_STATUS_SUCCESS) {
        return op->response;
    }
    const uint16_t mask =
        op->response_mask != 0 ? op->response_mask : context->default_response_mask;
    return (status & mask) != 0 ? op->response : nullptr;
}

// Opcode and status are searched for independently, so their rows may come from different
// contexts; the walk stops once both are found. The caller must have cleared info and made sure
// that the context list is not null.
void find_head(const pgcp_msg_head* msg, const pgcp_print_rules* rules, pgcp_print_info* info) {
    const uint16_t version = pgcp_version(msg);
    const uint16_t opcode = pgcp_opcode(msg);
    const uint16_t status = pgcp_status(msg);
    for (size_t c = 0; rules->contexts[c] != nullptr; ++c) {
        if (info->op != nullptr && info->status != nullptr) {
            break;
        }
        const pgcp_print_context* context = rules->contexts[c];
        // A context meant for newer messages is passed over, not taken as the end, so the order of
        // the contexts need not follow their versions.
        if (context->min_version > version) {
            continue;
        }
        if (info->op == nullptr) {
            info->op = pgcp_op_info_lookup_version(context->opcodes, opcode, version);
            if (info->op != nullptr) {
                // The printer is chosen with the context that supplied the opcode, because the row
                // may rely on that context's default response mask.
                info->printer = choose_printer(info->op, context, status);
            }
        }
        if (info->status == nullptr) {
            info->status = pgcp_sc_info_lookup(context->statuses,
                                               static_cast<uint16_t>(status & ~context->flag_mask));
            // Flags are collected only for a status that was found, and from the same context. The
            // search starts from the full status, as the flag bits were stripped for the code
            // lookup alone.
            uint16_t remaining = status;
            while (info->status != nullptr && info->flag_count < PGCP_PRINT_MAX_FLAGS) {
                const pgcp_status_info* flag = pgcp_sc_flag_info_lookup(context->flags, remaining);
                if (flag == nullptr) {
                    break;
                }
                info->flags[info->flag_count++] = flag;
                // Clearing the bits just named lets the next search find another flag. Flag rows
                // without bits are never returned, so each pass removes at least one bit and the
                // loop ends even before the limit of PGCP_PRINT_MAX_FLAGS.
                remaining = static_cast<uint16_t>(remaining & ~flag->code);
            }
        }
    }
}

// The built-in rules for none, and a private result for a caller that
// wants none.
struct PrintArgs {
    PrintArgs(const pgcp_print_rules* r, pgcp_print_info* i)
        : rules(r != nullptr ? r : &k_pgcp_print_rules), info(i != nullptr ? i : &own) {}
    // info may point at this object's own member, and a copy would go on pointing into the
    // original.
    PrintArgs(const PrintArgs&) = delete;
    PrintArgs& operator=(const PrintArgs&) = delete;

    pgcp_print_info own{};
    const pgcp_print_rules* rules;
    pgcp_print_info* info;
};

}  // namespace

bool pgcp_print_head(FILE* stream, const pgcp_msg_head* msg, const pgcp_print_rules* given_rules,
                     pgcp_print_info* given_info) {
    PrintArgs args(given_rules, given_info);
    const pgcp_print_rules* rules = args.rules;
    // Cleared before anything else, so that a caller's reused struct shows no rows from an earlier
    // message, even on the early return without contexts.
    pgcp_print_info* info = args.info;
    *info = pgcp_print_info{};
    const int w = label_width(rules->width);
    const uint16_t opcode = pgcp_opcode(msg);
    const uint16_t status = pgcp_status(msg);
    const bool print = (rules->flags & PGCP_PRINT_HEAD) != 0;
    // With no context to search there are no names: just the raw opcode and status are printed,
    // and the result stays empty, so pgcp_print will have no printer to call.
    if (rules->contexts == nullptr || rules->contexts[0] == nullptr) {
        if (print) {
            std::fprintf(stream, "%*s: %04x\n", w, "Opcode", opcode);
            std::fprintf(stream, "%*s: %04x (%u)\n", w, "Status", status, status);
        }
        return false;
    }
    find_head(msg, rules, info);
    // The search has been made by now even though no head is wanted, because pgcp_print takes the
    // body printer from info.
    if (!print) {
        return info->op != nullptr;
    }
    const uint16_t size = pgcp_size(msg);
    const uint16_t seqnum = pgcp_seqnum(msg);
    std::fprintf(stream, "%*s: %04x\n%*s: %4u (%u bytes data)\n%*s: %04x (%u)\n", w, "Version",
                 pgcp_version(msg), w, "Size", size, pgcp_pkt_data_size(msg), w, "SeqNum", seqnum,
                 seqnum);
    if (info->op != nullptr) {
        std::fprintf(stream, "%*s: %04x %s\n", w, "Opcode", opcode, text_or_null(info->op->name));
    } else {
        std::fprintf(stream, "%*s: %04x [** Unknown **]\n", w, "Opcode", opcode);
    }
    if (info->status != nullptr) {
        std::fprintf(stream, "%*s: %04x %s", w, "Status", status, text_or_null(info->status->name));
        for (uint32_t i = 0; i < info->flag_count; ++i) {
            // The first flag opens the parenthesis and later ones add a comma, giving "NAME (A,
            // B)"; the line end below closes it only if a flag was printed.
            std::fprintf(stream, i == 0 ? " (%s" : ", %s", text_or_null(info->flags[i]->name));
        }
        std::fprintf(stream, info->flag_count > 0 ? ")\n" : "\n");
    } else {
        std::fprintf(stream, "%*s: %04x [** Unknown **] (%u)\n", w, "Status", status, status);
    }
    return info->op != nullptr;
}

bool pgcp_print(FILE* stream, const pgcp_msg_head* msg, const pgcp_print_rules* given_rules,
                pgcp_print_info* given_info) {
    PrintArgs args(given_rules, given_info);
    const pgcp_print_rules* rules = args.rules;
    pgcp_print_info* info = args.info;
    // The resolved rules and info are passed on, not the given ones, so that the printer chosen by
    // the head stage can be read here even when the caller passed a null info.
    const bool found = pgcp_print_head(stream, msg, rules, info);
    bool dump = (rules->flags & PGCP_PRINT_ALWAYS_DUMP) != 0;
    if ((rules->flags & PGCP_PRINT_BODY) != 0) {
        if (found && info->printer != nullptr) {
            // The call must stay on the left of the ||: with the dump flag already set, the other
            // order would skip the printer altogether. A printer that returns 0 after writing
            // something has its output followed by the dump.
            dump = info->printer(stream, msg, rules->width) == 0 || dump;
        } else {
            dump = true;
        }
    }
    if (dump) {
        pgcp_dump_data(stream, msg, rules->words, rules->width);
    }
    return found;
}

void pgcp_dump_data(FILE* stream, const pgcp_msg_head* msg, uint32_t words, uint32_t width) {
    const uint16_t size = pgcp_size(msg);
    // A message of just a head prints nothing at all, not even an empty line.
    if (size > PGCP_HEAD_SIZE) {
        pgcp_dump_data_unchecked(stream, msg, words, width, PGCP_HEAD_SIZE, size);
    }
}

void pgcp_dump_data_from_to(FILE* stream, const pgcp_msg_head* msg, uint32_t words, uint32_t width,
                            uint16_t from, uint16_t to) {
    const uint16_t size = pgcp_size(msg);
    const uint16_t end = to < size ? to : size;
    // Also covers a start at or beyond the end of the message, as when a property message has no
    // data after its entries.
    if (end > from) {
        pgcp_dump_data_unchecked(stream, msg, words, width, from, end);
    }
}

// Needs from below to, which the two callers above make sure of: the odd-byte steps at both ends
// print without comparing the two.
void pgcp_dump_data_unchecked(FILE* stream, const pgcp_msg_head* msg, uint32_t words,
                              uint32_t width, uint16_t from, uint16_t to) {
    vel_wire_reader r = message_reader(msg);
    // The space and the four hex digits of the offset take 5 columns, so the colon lines up with
    // the head's labels: width 16 leaves 11 for the label, and 11 + 5 is 16. Width 0 drops the
    // labels entirely.
    const int label = width > 5 ? label_width(width) - 5 : 0;
    if (width > 0) {
        std::fprintf(stream, "%*s %04x: ", label, "Data", from);
    }
    // Words are counted from the one that holds `from`, so that lines keep
    // the same word boundaries whatever byte the dump starts at.
    const size_t first = from / 2u;
    size_t n = 0;
    size_t i = first;
    // An odd start prints the second half of its word behind two blanks in place of the first
    // half. From 11, word 5 shows only byte 11, counts as one word, and the loop goes on with word
    // 6 at offset 12.
    if ((from & 1u) != 0) {
        std::fprintf(stream, "  %02x", r.u8_at(from));
        n = 1;
        i = first + 1;
    }
    for (; i < to / 2u; ++i, ++n) {
        const uint16_t word = r.be16_at(i * 2);
        if (n == 0) {
            std::fprintf(stream, "%04x", word);
        } else if (words != 0 && n % words == 0) {
            std::fprintf(stream, "\n");
            if (width > 0) {
                // Continuation lines show the bytes counted from the first word, then the offset
                // in the message. Dumping 10 to 20 with 4 words a line prints words 5 to 8, then
                // starts a line with 8 and 0012 for the word at offset 18.
                std::fprintf(stream, "%*u %04x: ", label, static_cast<unsigned>(n * 2),
                             static_cast<unsigned>(i * 2));
            }
            std::fprintf(stream, "%04x", word);
        } else {
            std::fprintf(stream, " %04x", word);
        }
    }
    // The loop stops at the last whole word, so an odd end leaves one byte: for 21 it covers
    // offsets up to 19 and this prints byte 20. It stays on the current line even if that one is
    // full.
    if ((to & 1u) != 0) {
        std::fprintf(stream, " %02x", r.u8_at(to - 1u));
    }
    std::fprintf(stream, "\n");
}

// --- Properties -------------------------------------------------------------------------------

namespace {

const pgcp_word_info* word(const pgcp_word_list* words, uint16_t key) {
    return pgcp_word_info_lookup(words, key, 1);
}

void print_key(FILE* stream, const pgcp_word_info* row, uint16_t key) {
    if (row != nullptr) {
        std::fprintf(stream, "0x%04x (%s)", key, row->name);
    } else {
        // The decimal form leaves out the top bit, so an unnamed 0x8012 is shown as 18.
        std::fprintf(stream, "0x%04x (%4u)", key, key & 0x7FFFu);
    }
}

// The count, then each entry of an array message of `esize`-byte entries
// after its index, as print_entry makes of it. Nothing, and false, when
// the message is shorter than its entries.
template <typename PrintEntry>
bool print_entries(FILE* stream, const pgcp_msg_head* msg, uint32_t width, uint16_t esize,
                   PrintEntry&& print_entry) {
    const uint8_t count = pgcp_array_msg_count(msg);
    // Checked before the first line is written, so a caller that gets false can fall back to a
    // dump without half a listing in front of it.
    if (pgcp_size(msg) < PGCP_ARRAY_MSG_HEAD_SIZE ||
        pgcp_array_msg_size(msg, esize) > pgcp_size(msg)) {
        return false;
    }
    const int w = label_width(width);
    std::fprintf(stream, "%*s: %u\n", w, "Count", count);
    for (unsigned i = 0; i < count; ++i) {
        std::fprintf(stream, "%*u: ", w, i);
        const uint8_t* entry = pgcp_array_msg_entry_at_index(msg, i, esize);
        // The index is already printed, so this ends its line and the walk goes on with the next
        // entry. print_entry must likewise end its own line.
        if (entry == nullptr) {
            std::fprintf(stream, "<error>\n");
            continue;
        }
        print_entry(entry);
    }
    return true;
}

void print_property_data(FILE* stream, const pgcp_msg_head* msg, const pgcp_word_info* row,
                         pgcp_offset_t off, uint16_t heap) {
    // Without a row neither the type nor the size of the data is known, so the line ends after the
    // offset; the bytes still appear in the dump that follows the entries.
    if (row == nullptr) {
        std::fprintf(stream, "\n");
        return;
    }
    if (row->string != 0) {
        size_t len = 0;
        const char* s = pgcp_get_string(msg, off, heap, 0, &len);
        // The 1 stands for the terminator. For a size of 8, a string of 7 characters is printed,
        // while one of 5 gives 6 < 8 and is shown as <null>.
        if (s != nullptr && len + 1 < row->size) {
            s = nullptr;  // shorter than the property's data
        }
        std::fprintf(stream, " = \"%s\" [%d bytes]\n", s != nullptr ? s : "<null>", row->size);
        return;
    }
    if (row->min_size == row->size && row->size != 0) {
        // If the offset does not resolve to the full size, the value is left out and just the
        // expected byte count is printed.
        const uint8_t* data = pgcp_offset_resolve(msg, off, heap, 0, row->size);
        if (data != nullptr) {
            std::fprintf(stream, " = ");
            for (unsigned i = 0; i < row->size; ++i) {
                // Bytes are grouped by four: 01 to 06 come out as "01020304 0506".
                std::fprintf(stream, (i % 4 == 3) ? "%02x " : "%02x", data[i]);
            }
        }
        std::fprintf(stream, " [%u bytes]\n", row->size);
        return;
    }
    std::fprintf(stream, " <error: bad offset>\n");
}

}  // namespace

int pgcp_print_properties_str(FILE* stream, const pgcp_msg_head* msg, uint32_t width,
                              const pgcp_word_list* words) {
    // The offset just past the entries. It is handed to the data lookups and is also where the
    // closing dump starts.
    const uint16_t heap = static_cast<uint16_t>(pgcp_array_msg_size(msg, PGCP_PROP_SIZE));
    const bool printed =
        print_entries(stream, msg, width, PGCP_PROP_SIZE, [&](const uint8_t* entry) {
            const uint16_t key = pgcp_prop_key(entry);
            const pgcp_word_info* row = word(words, key);
            print_key(stream, row, key);
            std::fprintf(stream, " ");
            // This key bit decides how the entry's second part is read: clear, it is the value
            // itself; set, it is an offset to data elsewhere in the message.
            if ((key & PGCP_PROP_KEY_HAS_DATA) == 0) {
                const uint16_t value = pgcp_prop_valint(entry);
                std::fprintf(stream, "= 0x%04x (%u)\n", value, value);
                return;
            }
            const pgcp_offset_t off = pgcp_prop_offset(entry);
            // Converted for display only; the lookups below take the offset in wire order, so off
            // must be passed on unconverted.
            const uint16_t at = pgcp_offset_from_wire(off);
            std::fprintf(stream, "-> 0x%04x (offset %u)", at, at);
            print_property_data(stream, msg, row, off, heap);
        });
    if (!printed) {
        // Nothing has been printed in this case, and 0 makes pgcp_print dump the body when this
        // runs as a body printer.
        return 0;
    }
    pgcp_dump_data_from_to(stream, msg, 4, width, heap, pgcp_size(msg));
    return 1;
}

int pgcp_print_properties_query_str(FILE* stream, const pgcp_msg_head* msg, uint32_t width,
                                    const pgcp_word_list* words) {
    // A query lists bare keys without values, so its entries are narrower than those of a property
    // message.
    constexpr uint16_t kKeySize = 2;
    return print_entries(stream, msg, width, kKeySize, [&](const uint8_t* entry) {
        const uint16_t key = vel_load_be16(entry);  // inside the message: checked by the walk
        print_key(stream, word(words, key), key);
        std::fprintf(stream, "\n");
    });
}

int pgcp_print_properties_avail_str(FILE* stream, const pgcp_msg_head* msg, uint32_t width,
                                    const pgcp_word_list* words) {
    return print_entries(stream, msg, width, PGCP_PROP_SIZE, [&](const uint8_t* entry) {
        const uint16_t key = pgcp_prop_key(entry);
        const uint16_t flags = pgcp_prop_valint(entry);
        print_key(stream, word(words, key), key);
        const bool read = (flags & PGCP_PROP_AVAIL_READ) != 0;
        const bool write = (flags & PGCP_PROP_AVAIL_WRITE) != 0;
        // The raw flags are printed too, so bits other than read and write stay visible; with
        // neither of those set the parentheses are empty.
        std::fprintf(stream, " = %04x (%s)\n", flags,
                     read && write ? "read, write"
                     : read        ? "read"
                     : write       ? "write"
                                   : "");
    });
}

// This and the two wrappers below have the signature of pgcp_body_printer, so they can be placed
// in an opcode row; the forms that take a word list cannot.
int pgcp_print_properties(FILE* stream, const pgcp_msg_head* msg, uint32_t width) {
    return pgcp_print_properties_str(stream, msg, width, &k_pgcp_print_props_default);
}

int pgcp_print_properties_query(FILE* stream, const pgcp_msg_head* msg, uint32_t width) {
    return pgcp_print_properties_query_str(stream, msg, width, &k_pgcp_print_props_default);
}

int pgcp_print_properties_avail(FILE* stream, const pgcp_msg_head* msg, uint32_t width) {
    return pgcp_print_properties_avail_str(stream, msg, width, &k_pgcp_print_props_default);
}

// --- Offset arrays ----------------------------------------------------------------------------

namespace {

// Offset 0 means that the sender included no array, which is kept apart from an offset that is
// present but does not resolve.
enum class ArrayFound { ABSENT, INVALID, ARRAY };

// Sets *array only when the offset is not 0, so callers may use it after ARRAY alone.
ArrayFound find_array(const pgcp_offset_array_state* state, const uint8_t** array) {
    if (pgcp_offset_from_wire(state->offset) == 0) {
        return ArrayFound::ABSENT;
    }
    // Only as many slots as the message holds are read.
    *array = pgcp_offset_array_resolve(state->msg, state->offset, 0);
    return *array != nullptr ? ArrayFound::ARRAY : ArrayFound::INVALID;
}

enum class SlotFound { EMPTY, ELEMENT, INVALID };

// Each slot of the array: an empty one, an element that resolves (set in
// the state for the element printer), or an offset that does not.
template <typename Visit>
void for_each_slot(const pgcp_offset_array_printer* printer, pgcp_offset_array_state* state,
                   const uint8_t* array, Visit&& visit) {
    vel_wire_reader r = message_reader(state->msg);
    const uint8_t count = array[1];
    for (unsigned i = 0; i < count; ++i) {
        // The slots follow two leading bytes, the second of which is the count, and take 2 bytes
        // each: slot 3 lies 8 bytes into the array. The value stays in wire order for
        // pgcp_offset_resolve.
        const pgcp_offset_t off = r.host16_at(offset_in(state->msg, array) + 2 + 2u * i);
        if (pgcp_offset_from_wire(off) == 0) {
            visit(i, SlotFound::EMPTY, 0u);
            continue;
        }
        const uint8_t* element =
            pgcp_offset_resolve(state->msg, off, 0, printer->k, printer->min_size);
        if (element == nullptr) {
            visit(i, SlotFound::INVALID, pgcp_offset_from_wire(off));
            continue;
        }
        // Refreshed before each element visit, so an element printer may overwrite these four
        // fields. It must leave msg alone, as the loop reads that again for the next slot. For
        // empty and invalid slots the fields still hold the previous element.
        state->array = array;
        state->element = element;
        state->index = i;
        state->count = count;
        visit(i, SlotFound::ELEMENT, pgcp_offset_from_wire(off));
    }
}

}  // namespace

void pgcp_print_offset_array_long(const pgcp_offset_array_printer* printer,
                                  pgcp_offset_array_state* state) {
    FILE* out = state->stream;
    const int w = label_width(state->width);
    const char* label = printer->label != nullptr ? printer->label : "";
    const uint8_t* array = nullptr;
    switch (find_array(state, &array)) {
        case ArrayFound::ABSENT:
            // A missing array is mentioned only under a label, while an invalid offset is reported
            // even without one.
            if ((printer->flags & PGCP_OFFSET_ARRAY_QUIET_ABSENT) == 0 &&
                printer->label != nullptr) {
                std::fprintf(out, "%*s: empty\n", w, label);
            }
            return;
        case ArrayFound::INVALID:
            std::fprintf(out, "%*s: <invalid offset %u>\n", w, label,
                         pgcp_offset_from_wire(state->offset));
            return;
        case ArrayFound::ARRAY:
            break;
    }
    if (printer->label != nullptr) {
        std::fprintf(out, "%*s: %u entries\n", w, label, array[1]);
    }
    for_each_slot(printer, state, array, [&](unsigned i, SlotFound found, unsigned off) {
        if (found == SlotFound::EMPTY) {
            if ((printer->flags & PGCP_OFFSET_ARRAY_SKIP_EMPTY) == 0) {
                std::fprintf(out, "%*u: <nil>\n", w, i);
            }
        } else if (found == SlotFound::INVALID) {
            std::fprintf(out, "%*u: <invalid offset %u>\n", w, i, off);
        } else {
            // Only the index is written here; the element printer has to end the line.
            if ((printer->flags & PGCP_OFFSET_ARRAY_NO_INDEX) == 0) {
                std::fprintf(out, "%*u: ", w, i);
            }
            if (printer->print != nullptr) {
                printer->print(state);
            }
        }
    });
}

void pgcp_print_offset_array_short_array(const pgcp_offset_array_printer* printer,
                                         pgcp_offset_array_state* state) {
    FILE* out = state->stream;
    const uint8_t* array = nullptr;
    switch (find_array(state, &array)) {
        case ArrayFound::ABSENT:
            // The quiet flag is read from the state here, not from the printer as in the long
            // form, whereas skipping empty slots is still the printer's setting.
            if ((state->flags & PGCP_OFFSET_ARRAY_QUIET_ABSENT) == 0) {
                std::fprintf(out, "[]");
            }
            return;
        case ArrayFound::INVALID:
            std::fprintf(out, "[<invalid %u>]", pgcp_offset_from_wire(state->offset));
            return;
        case ArrayFound::ARRAY:
            break;
    }
    // The whole array stays on one line without a line end: two slots, one empty and one with a
    // bad offset 40, give "[(2) <nil> <invalid offset 40>]". An element printer must write its own
    // leading space, since none is added for it.
    std::fprintf(out, "[(%u)", array[1]);
    for_each_slot(printer, state, array, [&](unsigned, SlotFound found, unsigned off) {
        if (found == SlotFound::EMPTY) {
            if ((printer->flags & PGCP_OFFSET_ARRAY_SKIP_EMPTY) == 0) {
                std::fprintf(out, " <nil>");
            }
        } else if (found == SlotFound::INVALID) {
            std::fprintf(out, " <invalid offset %u>", off);
        } else if (printer->print != nullptr) {
            printer->print(state);
        }
    });
    std::fprintf(out, "]");
}
