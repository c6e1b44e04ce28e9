// VTPv3, version 3 of the engine's audio transport: audio packets with a
// 16-byte head (24 with the encryption extension) followed by the frames of
// the flow's slots as in VTP, and on the same sockets a back channel from
// receivers to the transmitter (keepalives, session-key queries) and
// metadata packets from the transmitter to its receivers (session-key
// notifications). The wire layouts are the codec's (libs/transports/vtpv3);
// ring arithmetic, continuity, statistics, suppression and signal presence
// are VTP's (sape_vtp.h): each VTPv3 context holds a VTP context for its
// audio and hands it the frames behind a VTP head written in place.
//
// Rules this transport keeps:
// - The sequence number and, when encrypted, the packet counter advance once
//   per packet time. The copies of one packet on two networks are the same
//   bytes: same sequence number, same counter, same ciphertext.
// - The packet counter is the flow session's (PacketCounters): the transmit
//   context holds a handle on it and never counts on its own, so a context
//   made again under the same session continues where the last one stopped.
// - A session-key notification is taken only from the address that the flow
//   last accepted audio from on that network, and only for the flow's stream.
//   The processing thread checks that and copies the datagram into the
//   context's mailbox; the control thread parses its JSON
//   (sape_vtpv3_process_rx_metadata__control) and hands the result back; the
//   next packet handled by the processing thread puts it into the device's
//   received-key table.
// - Every receive path checks lengths before it reads; a malformed datagram
//   is refused (the processing step counts and drops it), so it never names
//   the flow's peer.
//
// Ownership: a context belongs to the flow configuration that holds it, from
// set-up (operation 0) to tear-down (operation 1), together with its VTP
// context, its copies of the session keys (wiped at tear-down) and, for
// transmit, its hold on the session's packet counters.
//
// Threads: the flow updates, the builders (keepalive, query, notification),
// the back-channel handler and the metadata processing run on the control
// thread; the packet handlers and operation 2 on the processing thread that
// owns the flow, where they neither allocate, lock nor log above Debug.
#pragma once

#include <atomic>
#include <cstdint>

#include "libs/transports/vtpv3/vtpv3_audio.h"
#include "libs/transports/vtpv3/vtpv3_pkt.h"
#include "platform/vel_error.h"
#include "software_zaz/sape_device.h"
#include "software_zaz/sape_vtp.h"

// The hooks a VTPv3 flow puts into its configuration, called by the control
// step through the types of sape_device.h:
//   receive session_key_builder (sape_rx_skey_query_fn):
//       sape_vtpv3_encryption_skey_query_packet_handler
//   receive back_channel (sape_rx_keepalive_builder_fn): sape_vtpv3_keepalive_handler
//   transmit session_key_builder (sape_tx_skey_notification_fn):
//       sape_vtpv3_encryption_skey_notification_packet_handler
//   transmit back_channel (sape_tx_back_channel_fn): sape_vtpv3_back_channel_packet_handler
// The control step also calls sape_vtpv3_process_rx_metadata__control before
// it fetches the received session parameters.

struct sape_vtpv3_tx_context {
    sape_vtp_tx_context* audio;
    sape_device* device;
    uint16_t stream_id;
    uint32_t encrypted;
    uint32_t redundant;  // more than one network: keep the last packet for the others
    sape_vtpv3_tx_crypto crypto;
    // Processing thread: the sequence number of the next packet time, and
    // the last packet built, sent again unchanged for the same packet time on
    // the other network.
    uint16_t sequence;
    uint32_t has_last;
    pelix_sampletime last_time;
    uint64_t last_length;
    uint8_t last_packet[SAPE_PACKET_CAPACITY];
    // Control thread.
    uint32_t notification_counter;
};

struct sape_vtpv3_rx_context {
    sape_vtp_rx_context* audio;
    sape_device* device;
    uint16_t stream_id;
    uint32_t encrypted;
    uint32_t encryption_valid;
    sape_vtpv3_rx_crypto crypto;
    // Written by the processing thread: relaxed, read by the keepalive builder.
    std::atomic<uint32_t> last_sequence;
    // Processing thread: the source of the last audio packet accepted on each
    // network, the only address a notification is taken from.
    vel_sockaddr transmitter[ZAZ_MAX_NETWORKS];
    // Processing thread to control thread: one metadata datagram (the codec's
    // mailbox and its ordering).
    vtpv3_metadata_mailbox mailbox;
    // Control thread to processing thread: a parsed notification. The control
    // thread writes notification while parsed is 0 and then stores 1
    // (release); the processing thread reads it after an acquire load of 1
    // and stores 0 (release) when done.
    std::atomic<uint32_t> parsed;
    vtpv3_pkt_session_notification notification;
    // Control thread.
    uint32_t notifications_refused;
};

// The cipher the contexts set up from now on use; null restores the built-in
// hooks (which fail: no cipher is linked into the engine). Control thread,
// before the flows are configured.
void sape_vtpv3_set_cipher(sape_vtpv3_cipher_fn encrypt, sape_vtpv3_cipher_fn decrypt);

vel_error_t sape_vtpv3_rxflow_transport_update_audio_kernel(sape_device* device, zaz_thread* thread,
                                                            sape_rxflow_config* config,
                                                            uint32_t operation);
vel_error_t sape_vtpv3_txflow_transport_update_audio_kernel(sape_device* device, zaz_thread* thread,
                                                            sape_txflow_config* config,
                                                            uint32_t operation);

// The next sequence number and the notification counter go on from the
// context a re-apply replaces (the packet counter is the session's already).
void sape_vtpv3_txflow_carry__processing(const sape_txflow_config* from, sape_txflow_config* to);

// Processing thread. Receive: INVALIDDATA for anything malformed, for another
// stream, or for an extension flag that is not the flow's encrypted flag;
// NOTSUPPORTED for a keepalive; ACCES for metadata from anyone but the flow's
// transmitter; TRYAGAIN while a metadata datagram is still pending. A
// decryption without a usable key (none yet, another key id, a cipher
// failure) plays the packet as silence and clears the network's key-ready
// flag; a wrong key-check word is refused like any other bad datagram.
vel_error_t sape_vtpv3_rx_packet_handler_audio_kernel(sape_packet* packet, uint32_t flow_id,
                                                      sape_rx_info* info, void* context);
// Transmit: INVALIDDATA for a buffer too small; RANGE when the session's
// packet counters are used up; SYSTEM when the cipher fails. Nothing is to be
// sent after an error.
vel_error_t sape_vtpv3_tx_packet_handler_audio_kernel(sape_packet* packet, uint32_t flow_id,
                                                      const sape_tx_timing* timing, void* context);

// Control thread: the back-channel packets a receive flow sends to its
// transmitter (8 bytes): a keepalive with the last sequence number received,
// a session-key query.
vel_error_t sape_vtpv3_construct_back_channel_packet(sape_packet* packet, void* context,
                                                     const vtpv3_pkt_back_channel_hdr* header);
vel_error_t sape_vtpv3_keepalive_handler(sape_packet* packet, void* context);
vel_error_t sape_vtpv3_encryption_skey_query_packet_handler(sape_packet* packet, void* context);

// Control thread: the session-key notification of a transmit flow (a
// metadata packet announcing both key slots).
vel_error_t sape_vtpv3_encryption_skey_notification_packet_handler(encryption_session* session,
                                                                   sape_packet* packet,
                                                                   void* context);
// Control thread: one datagram received on a transmit flow's socket.
// INVALIDDATA for another stream; a query asks the session for an advert, a
// keepalive counts for the network when it is sending.
vel_error_t sape_vtpv3_back_channel_packet_handler(sape_txflow* flow, uint32_t network,
                                                   sape_packet* packet, void* context);

// Control thread: parses the metadata datagram a receive flow's processing
// thread posted, if any, and hands a notification back to it. SUCCESS also
// when nothing is pending, when the previous notification has not been taken
// yet (the datagram waits), or for metadata that is no notification.
vel_error_t sape_vtpv3_rxflow_process_metadata__control(sape_rxflow_config* config);
// The same for every VTPv3 receive flow of the device; the first error is
// returned after all flows were handled.
vel_error_t sape_vtpv3_process_rx_metadata__control(sape_device* device);
