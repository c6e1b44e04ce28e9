// Private to the IPC codec: the offsets and sizes that its writers, readers,
// validation and logger share, so that each layout is stated once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvex/halvex_ipc.h"
#include "platform/vel_wire.h"

namespace halvex_ipc_layout {

constexpr size_t kConnectRequestSize = 44;             // from 0x1400
constexpr size_t kConnectResponseRecords = 324;        // from 0x1200
constexpr size_t kConnectResponseOldRecords = 56;      // below 0x1200
constexpr size_t kNetworksChangedRecords = 16;         // from 0x1200
constexpr size_t kNetworksChangedOldRecords = 12;      // below 0x1200
constexpr size_t kSubscribeRequestPadding = 10;        // zero bytes after the name
constexpr size_t kSubscriptionRecordSize = 72;         // from 0x1100
constexpr size_t kSubscriptionRecordOldSize = 48;      // below 0x1100
constexpr size_t kSubscriptionRecords = 16;            // from 0x1100
constexpr size_t kSubscriptionOldRecords = 12;         // below 0x1100
constexpr size_t kSendMonitoringHead = 12;
constexpr size_t kSendControlHead = 52;
constexpr size_t kSendFlaggedHead = 16;
constexpr size_t kChannelMessageHead = 16;
constexpr size_t kNamedChannelMessageHead = 48;
constexpr size_t kDeviceNameSize = 42;
constexpr size_t kDnsDomainNameSize = 266;
constexpr size_t kRemoteControlAllowedSize = 12;
constexpr size_t kLegacyEntries = 20;
constexpr size_t kLegacyEntrySize = 16;
constexpr size_t kLegacyAddressSize = 8;

constexpr uint16_t kRecordFlagInstanceId = 0x0001;
constexpr uint16_t kRecordFlagAddresses = 0x0002;

inline size_t register_size(uint16_t version) {
    return version >= HALVEX_IPC_VERSION_PORTS ? 16 : 14;
}

inline size_t subscription_record_size(uint16_t version) {
    return version >= HALVEX_IPC_VERSION_PORTS ? kSubscriptionRecordSize : kSubscriptionRecordOldSize;
}

inline size_t subscription_records_offset(uint16_t version) {
    return version >= HALVEX_IPC_VERSION_PORTS ? kSubscriptionRecords : kSubscriptionOldRecords;
}

inline uint16_t legacy_entry_address_count(uint16_t count) {
    return count < HALVEX_ENDPOINT_ADDRESSES_MAX ? count : HALVEX_ENDPOINT_ADDRESSES_MAX;
}

// The new-form records of a Networks Changed event lie inside the datagram,
// where the event says, each big enough to read: sums in 32 bits, so that no
// 16-bit field can wrap the bound.
inline bool networks_changed_records_fit(size_t length, uint16_t count, uint16_t record_size,
                                         uint16_t first) {
    return first >= kNetworksChangedRecords && record_size >= HALVEX_IPC_NETWORK_RECORD_SIZE &&
           uint32_t{first} + uint32_t{count} * uint32_t{record_size} <= length;
}

// An embedded message whose head lies at `head_at` and whose size field says
// `embedded` has at least its head and ends inside the datagram.
inline bool embedded_fits(size_t length, size_t head_at, uint16_t embedded) {
    return embedded >= HALVEX_MESSAGE_HEAD_SIZE && head_at + embedded <= length;
}

// Shared helpers of the codec's writers and readers.
bool begin_message(vel_wire_writer& w, size_t size, uint16_t version, uint16_t seqnum,
                   uint16_t opcode, uint16_t status);
void put_text(vel_wire_writer& w, size_t offset, size_t field, const char* text);
// Copies the text of a field (at most out_size - 1 characters); false when the
// field is not inside the datagram.
bool copy_text(vel_wire_reader& r, size_t offset, size_t field, char* out, size_t out_size);
// The text at `offset` when its terminator lies inside both the field and the
// datagram, else null.
const char* find_terminated(const uint8_t* datagram, size_t length, size_t offset, size_t field);
vel_error_t finish(const vel_wire_writer& w, size_t size, size_t* out_size);
vel_error_t read_result(const vel_wire_reader& r);
void put_endpoint_addresses(vel_wire_writer& w, size_t offset, const halvex_endpoint_addresses* a);
void read_endpoint_addresses(vel_wire_reader& r, size_t offset, halvex_endpoint_addresses* a);
void read_instance_id(vel_wire_reader& r, size_t device_offset, size_t process_offset,
                      pelix_instance_id* id);
void put_instance_id(vel_wire_writer& w, size_t device_offset, size_t process_offset,
                     const pelix_instance_id* id);

}  // namespace halvex_ipc_layout
