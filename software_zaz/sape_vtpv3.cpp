/*
 * Carries a flow's audio in VTPv3 datagrams, encrypted or plain, by wrapping the VTP transport.
 * The flow updates first let VTP build its context, then put it inside a VTPv3 context and bind
 * the handlers; tear-down unwraps it again. On the processing thread the packet handlers deal with
 * the VTPv3 head, the encryption and repeated packets, while VTP's handlers move the samples
 * between payload and rings. Key notifications cross threads twice: the receive handler posts the
 * raw packet to a mailbox, the control thread parses it, and the receive handler takes over the
 * result once the parsed flag is 1.
 */
#include "software_zaz/sape_vtpv3.h"

#include <cstring>
#include <new>

#include "platform/vel_log.h"
#include "platform/vel_wire.h"
#include "zaz_model/zaz_platform.h"

namespace {

// Tested on a datagram's second byte: when set, the datagram takes the metadata path and is not
// read as audio.
constexpr uint8_t kFlagMetadata = 0x80;

// Both cipher pointers are read once, at the set-up of an encrypted flow, and passed to its crypto
// state. Changing them later therefore affects only flows set up afterwards. They are null until
// sape_vtpv3_set_cipher is called.
std::atomic<sape_vtpv3_cipher_fn> g_encrypt{nullptr};
std::atomic<sape_vtpv3_cipher_fn> g_decrypt{nullptr};

// As VTP: before the engine marks its control thread any caller is taken as it.
bool on_control_thread(const sape_device* d) {
    const zaz_platform* p = d->base.platform;
    if (p == nullptr || !p->marked.load(std::memory_order_acquire)) {
        return true;
    }
    return zaz_platform_validate_control_thread(p);
}

// Address and port must both agree, and both sides must be IPv4: any other family compares
// unequal, even with itself.
bool same_source(const vel_sockaddr& a, const vel_sockaddr& b) {
    return a.family == VEL_AF_INET && b.family == VEL_AF_INET && a.in.addr == b.in.addr &&
           a.in.port == b.in.port;
}

// A zero address means that no transmitter has been learned yet, so metadata cannot be matched to
// a network before its first accepted audio packet.
bool known(const vel_sockaddr& a) {
    return a.family == VEL_AF_INET && a.in.addr != 0;
}

// The stream id on the wire has 16 bits, so the upper half of the field is dropped: 0x00012345
// gives 0x2345.
uint16_t stream_of(uint32_t field) {
    return static_cast<uint16_t>(field & 0xFFFF);
}

// The transmit session of the flow whose configuration is being set up. The
// hook is given only the configuration, so the session is the one whose
// advertised slot parameters (random nonce and IV prefix, made per session)
// are those of the configuration's encryption block; both slots first, then
// one, and only an unambiguous match counts.
encryption_session* find_tx_session(sape_device* d, const zaz_flow_encryption& block) {
    zaz_device* b = &d->base;
    encryption_session* full = nullptr;
    encryption_session* partial = nullptr;
    uint32_t fulls = 0;
    uint32_t partials = 0;
    for (uint32_t i = 0; b->txflows != nullptr && i < b->permanent_limits.num_txflows; ++i) {
        encryption_session* s = sape_tx(b->txflows[i])->session;
        if (s == nullptr) {
            continue;
        }
        pelix_media_session_data_aes256_t data[ENCRYPTION_SESSION_NUM_SLOTS]{};
        // A session that cannot give its data is passed over, so one such flow does not end the
        // search for the others.
        if (encryption_session__get_session_data(s, data) != VEL_ERR_SUCCESS) {
            continue;
        }
        uint32_t matches = 0;
        for (uint32_t k = 0; k < ENCRYPTION_SESSION_NUM_SLOTS; ++k) {
            const pelix_media_session_params_aes256_t& p = data[k].params;
            const pelix_media_session_params_aes256_t& q = block.slots[k].params;
            static const pelix_media_nonce_t zero{};
            // A zero nonce never counts as a match. Otherwise two slots that were never filled
            // would compare equal and could tie the flow to an unrelated session.
            if (std::memcmp(&p.nonce, &zero, sizeof zero) != 0 &&
                std::memcmp(&p.nonce, &q.nonce, sizeof p.nonce) == 0 &&
                std::memcmp(p.iv_prefix, q.iv_prefix, sizeof p.iv_prefix) == 0) {
                ++matches;
            }
        }
        // The copy of the slot data is needed only for the comparison, so it is wiped before the
        // next flow is looked at.
        pelix_media_wipe(data, sizeof data);
        if (matches == ENCRYPTION_SESSION_NUM_SLOTS) {
            full = s;
            ++fulls;
        } else if (matches != 0) {
            partial = s;
            ++partials;
        }
    }
    // One full match wins whatever the number of partial ones. Two full matches give null, even
    // beside a single partial one, because the partial result is used only when there is no full
    // match at all. With no full match, one partial is returned and two give null.
    if (fulls == 1) {
        return full;
    }
    return fulls == 0 && partials == 1 ? partial : nullptr;
}

// VTP's tear-down looks for its own context in the configuration, so the wrapped one is put back
// there first. The configuration is left pointing at a context that is gone, which is why callers
// follow this with clear_binding. A null context is accepted and leaves the configuration alone.
void free_rx(sape_device* d, sape_rxflow_config* config, sape_vtpv3_rx_context* c) {
    if (c == nullptr) {
        return;
    }
    config->transport_context = c->audio;
    sape_vtp_rxflow_transport_update_audio_kernel(d, nullptr, config, SAPE_TRANSPORT_TEARDOWN);
    // The crypto state and the parsed notification are cleared while the object still exists,
    // since delete alone would leave their bytes in the heap. This also runs for flows whose
    // crypto was never set up.
    sape_vtpv3_rx_crypto_clear__control(&c->crypto);
    pelix_media_wipe(&c->notification, sizeof c->notification);
    delete c;
}

// The transmit counterpart of free_rx, with the same need for clear_binding afterwards. The stored
// last packet is wiped as well.
void free_tx(sape_device* d, sape_txflow_config* config, sape_vtpv3_tx_context* c) {
    if (c == nullptr) {
        return;
    }
    config->transport_context = c->audio;
    sape_vtp_txflow_transport_update_audio_kernel(d, nullptr, config, SAPE_TRANSPORT_TEARDOWN);
    sape_vtpv3_tx_crypto_clear__control(&c->crypto);
    pelix_media_wipe(c->last_packet, sizeof c->last_packet);
    delete c;
}

// Must come after the context is freed, because freeing goes through transport_context. With the
// handler null, the control thread's metadata pass skips this configuration.
void clear_binding(sape_rxflow_config* config) {
    config->packet_handler = nullptr;
    config->session_key_builder = nullptr;
    config->back_channel = nullptr;
    config->transport_context = nullptr;
}

void clear_binding(sape_txflow_config* config) {
    config->packet_handler = nullptr;
    config->session_key_builder = nullptr;
    config->back_channel = nullptr;
    config->transport_context = nullptr;
}

// Builds the receive side from the inside out: VTP's context, the VTPv3 context around it, then
// the crypto. The configuration gets the VTPv3 handlers only when all of that succeeded; each
// failure undoes what was built and leaves the binding empty.
vel_error_t rx_setup(sape_device* d, zaz_thread* thread, sape_rxflow_config* config) {
    vel_error_t err =
        sape_vtp_rxflow_transport_update_audio_kernel(d, thread, config, SAPE_TRANSPORT_SETUP);
    if (err != VEL_ERR_SUCCESS) {
        clear_binding(config);
        return err;
    }
    auto* audio = static_cast<sape_vtp_rx_context*>(config->transport_context);
    auto* c = new (std::nothrow) sape_vtpv3_rx_context{};
    if (c == nullptr) {
        // VTP's context is still the one in the configuration at this point, so VTP can tear it
        // down directly without unwrapping.
        sape_vtp_rxflow_transport_update_audio_kernel(d, thread, config, SAPE_TRANSPORT_TEARDOWN);
        clear_binding(config);
        return VEL_ERR_NOMEMORY;
    }
    c->audio = audio;
    c->device = d;
    // Per-channel encodings with no channel among the flow's slots leave
    // nothing to convert into.
    if (audio->buffer_format.encoding == 0) {
        // Kept in err and not returned at once, so that the shared failure exit below frees both
        // contexts.
        err = VEL_ERR_INVALIDSTATE;
    }
    c->stream_id = stream_of(config->base.rtp_a);
    c->encrypted = config->base.encrypted != 0 ? 1 : 0;
    if (err == VEL_ERR_SUCCESS && c->encrypted) {
        err = sape_vtpv3_rx_crypto_setup__control(&c->crypto, config->base.encryption.slots,
                                                  config->base.encryption.active_slot,
                                                  g_decrypt.load(std::memory_order_relaxed));
        // Worked out even if the crypto set-up failed; in that case the context is freed just
        // below and the value is not used.
        c->encryption_valid = sape_vtpv3_encryption_info_valid(&c->crypto.info);
    }
    if (err != VEL_ERR_SUCCESS) {
        free_rx(d, config, c);
        clear_binding(config);
        return err;
    }
    config->packet_handler = sape_vtpv3_rx_packet_handler_audio_kernel;
    // Stored as an untyped pointer, so the caller must cast it back to exactly this signature. On
    // a receive flow this slot builds the key query and back_channel builds the keepalive; on a
    // transmit flow the same two slots hold functions with other parameters.
    config->session_key_builder =
        reinterpret_cast<void*>(&sape_vtpv3_encryption_skey_query_packet_handler);
    config->back_channel = reinterpret_cast<void*>(&sape_vtpv3_keepalive_handler);
    // From here on the configuration holds the VTPv3 context with VTP's inside it. Code that calls
    // VTP for this flow has to pass the inner context.
    config->transport_context = c;
    return VEL_ERR_SUCCESS;
}

// Follows the order of rx_setup, but an encrypted flow also needs a session that can be identified
// from its configuration; without one the set-up is refused and undone.
vel_error_t tx_setup(sape_device* d, zaz_thread* thread, sape_txflow_config* config) {
    vel_error_t err =
        sape_vtp_txflow_transport_update_audio_kernel(d, thread, config, SAPE_TRANSPORT_SETUP);
    if (err != VEL_ERR_SUCCESS) {
        clear_binding(config);
        return err;
    }
    auto* c = new (std::nothrow) sape_vtpv3_tx_context{};
    if (c == nullptr) {
        sape_vtp_txflow_transport_update_audio_kernel(d, thread, config, SAPE_TRANSPORT_TEARDOWN);
        clear_binding(config);
        return VEL_ERR_NOMEMORY;
    }
    c->audio = static_cast<sape_vtp_tx_context*>(config->transport_context);
    c->device = d;
    c->stream_id = stream_of(config->base.rtp_a);
    c->encrypted = config->base.encrypted != 0 ? 1 : 0;
    // Only a flow on more than one network needs its last packet kept, so a single-network flow is
    // spared a copy per packet.
    c->redundant = config->base.num_networks > 1 ? 1 : 0;
    if (c->encrypted) {
        // Without the session's counters there is no safe IV: refuse rather
        // than count on our own.
        encryption_session* s = find_tx_session(d, config->base.encryption);
        err = s == nullptr ? VEL_ERR_INVALIDSTATE
                           : sape_vtpv3_tx_crypto_setup__control(
                                 &c->crypto, s, config->base.encryption.slots,
                                 config->base.encryption.active_slot,
                                 g_encrypt.load(std::memory_order_relaxed));
        if (err != VEL_ERR_SUCCESS) {
            vel_log(d->base.log, VEL_LOGLEVEL_ERROR,
                    "%s: no packet counters for the encrypted flow: %s\n",
                    "sape_vtpv3_txflow_transport_update_audio_kernel", vel_error_get_name(err));
            free_tx(d, config, c);
            clear_binding(config);
            return err;
        }
    }
    config->packet_handler = sape_vtpv3_tx_packet_handler_audio_kernel;
    // Called with the session as its first argument, unlike the receive side's builder in the same
    // slot. The back_channel function below reads arriving back-channel packets and does not build
    // them.
    config->session_key_builder =
        reinterpret_cast<void*>(&sape_vtpv3_encryption_skey_notification_packet_handler);
    config->back_channel = reinterpret_cast<void*>(&sape_vtpv3_back_channel_packet_handler);
    config->transport_context = c;
    return VEL_ERR_SUCCESS;
}

// Takes over a notification the control thread parsed for this flow.
void take_notification(sape_vtpv3_rx_context* c, uint16_t flow) {
    // The flag says who may touch the notification: at 0 the control thread may write it, at 1 the
    // processing thread may read it. The acquire pairs with the release after the control thread's
    // write, so a complete notification is seen here.
    if (c->parsed.load(std::memory_order_acquire) != 1) {
        return;
    }
    zaz_device* b = &c->device->base;
    // If the flow number is out of range or the parameter tables are missing, the notification is
    // dropped. The flag is still cleared below, as otherwise the control thread would wait on it
    // forever.
    if (flow < b->permanent_limits.num_rxflows && b->session_params_processing[0] != nullptr &&
        b->session_params_processing[1] != nullptr) {
        vtpv3_session_notification_apply(&c->notification, &b->session_params_processing[0][flow],
                                         &b->session_params_processing[1][flow]);
    }
    // The release hands the buffer back and must stay after the apply, or the control thread could
    // overwrite the notification while it is being read.
    c->parsed.store(0, std::memory_order_release);
}

// A metadata packet: only its head is read here, by hand (the codec's
// readers log, which this thread must not); the JSON waits for the control
// thread.
vel_error_t rx_metadata(sape_vtpv3_rx_context* c, const sape_packet* packet, uint16_t network) {
    const uint8_t* p = packet->data;
    const uint64_t length = packet->length;
    // Byte 3 gives the head's length in 4-byte words, so a value of 4 means 16 bytes. It can be
    // read here because the caller has already required VTPV3_PKT_HDR_SIZE bytes. The head may be
    // longer than that minimum but not longer than the datagram.
    const uint64_t head = 4u * uint64_t{p[3]};
    if (length < VTPV3_PKT_HDR_SIZE || p[0] != VTPV3_VERSION || p[3] < VTPV3_PKT_HDR_WORDS ||
        head > length) {
        return VEL_ERR_INVALIDDATA;
    }
    if (vel_load_be16(p + 4) != c->stream_id) {
        return VEL_ERR_INVALIDDATA;
    }
    // Metadata is accepted only from the address and port of the last accepted audio packet on the
    // same network. A notification that arrives before any audio is therefore refused with ACCES.
    if (!known(c->transmitter[network]) || !same_source(packet->peer, c->transmitter[network])) {
        return VEL_ERR_ACCES;
    }
    return vtpv3_metadata_mailbox_post__processing(&c->mailbox, p, length, &packet->peer);
}

vel_error_t back_channel_packet(sape_packet* packet, sape_vtpv3_rx_context* c, uint32_t type,
                                uint16_t value) {
    vtpv3_pkt_back_channel_hdr h{type, c->stream_id, value};
    return sape_vtpv3_construct_back_channel_packet(packet, c, &h);
}

}  // namespace

// Call this before encrypted flows are set up. The two stores are separate, so a set-up running at
// the same moment on another thread could see one new pointer and one old.
void sape_vtpv3_set_cipher(sape_vtpv3_cipher_fn encrypt, sape_vtpv3_cipher_fn decrypt) {
    g_encrypt.store(encrypt, std::memory_order_relaxed);
    g_decrypt.store(decrypt, std::memory_order_relaxed);
}

vel_error_t sape_vtpv3_rxflow_transport_update_audio_kernel(sape_device* d, zaz_thread* thread,
                                                            sape_rxflow_config* config,
                                                            uint32_t op) {
    if (d == nullptr || config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (op > SAPE_TRANSPORT_RESET) {
        return VEL_ERR_SYSTEM;
    }
    auto* c = static_cast<sape_vtpv3_rx_context*>(config->transport_context);
    // Handled before the control-thread test, which would refuse this call. Just VTP's per-network
    // resync flags change; the crypto state, the learned transmitters and the last sequence stay.
    if (op == SAPE_TRANSPORT_RESET) {
        // The owning processing thread, after its network time was reset.
        if (c != nullptr && c->audio != nullptr) {
            for (auto& n : c->audio->networks) {
                n.resync = 1;
            }
        }
        return VEL_ERR_SUCCESS;
    }
    if (!on_control_thread(d)) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Tearing down a configuration that holds no context succeeds too, so repeating the operation
    // does no harm.
    if (op == SAPE_TRANSPORT_TEARDOWN) {
        free_rx(d, config, c);
        clear_binding(config);
        return VEL_ERR_SUCCESS;
    }
    // The context read above plays no part in a set-up, so one already held by the configuration
    // must be torn down first.
    return rx_setup(d, thread, config);
}

vel_error_t sape_vtpv3_txflow_transport_update_audio_kernel(sape_device* d, zaz_thread* thread,
                                                            sape_txflow_config* config,
                                                            uint32_t op) {
    if (d == nullptr || config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (op > SAPE_TRANSPORT_RESET) {
        return VEL_ERR_SYSTEM;
    }
    // Transmit flows keep their sequence, crypto state and stored packet across a reset, so there
    // is nothing to change.
    if (op == SAPE_TRANSPORT_RESET) {
        return VEL_ERR_SUCCESS;
    }
    if (!on_control_thread(d)) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (op == SAPE_TRANSPORT_TEARDOWN) {
        free_tx(d, config, static_cast<sape_vtpv3_tx_context*>(config->transport_context));
        clear_binding(config);
        return VEL_ERR_SUCCESS;
    }
    return tx_setup(d, thread, config);
}

// Sorts a datagram into metadata or audio. Audio is checked against the flow's stream and
// encryption, decrypted if need be, and passed to VTP's receive handler under a VTP head made on
// the spot. The sequence and the transmitter are noted only once VTP has accepted the packet.
vel_error_t sape_vtpv3_rx_packet_handler_audio_kernel(sape_packet* packet, uint32_t flow_id,
                                                      sape_rx_info* info, void* context) {
    auto* c = static_cast<sape_vtpv3_rx_context*>(context);
    if (c == nullptr || packet == nullptr || packet->data == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    const uint16_t flow = sape_flow_id_flow(flow_id);
    const uint16_t network = sape_flow_id_network(flow_id);
    if (network >= ZAZ_MAX_NETWORKS) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Done ahead of the datagram's own checks, so a packet refused below still moves a waiting
    // notification along. On a flow that receives nothing, the notification stays waiting.
    take_notification(c, flow);
    if (packet->length > SAPE_PACKET_CAPACITY) {
        return VEL_ERR_INVALIDDATA;
    }
    // The length test has to come first, because a very short datagram may have no second byte.
    // Metadata is taken out before the audio head is parsed, as its head has a different layout.
    if (packet->length >= VTPV3_PKT_HDR_SIZE && (packet->data[1] & kFlagMetadata) != 0) {
        return rx_metadata(c, packet, network);
    }
    sape_vtpv3_header h{};
    size_t head = 0;
    vel_error_t err = sape_vtpv3_get_header(packet->data, packet->length, &h, &head);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The extended head must be present exactly when the flow is encrypted. A plain packet on an
    // encrypted flow is refused, and so is an encrypted one on a plain flow.
    if (h.stream_id != c->stream_id || h.extension != c->encrypted) {
        return VEL_ERR_INVALIDDATA;
    }
    uint8_t* payload = packet->data + head;
    size_t length = packet->length - head;
    if (c->encrypted) {
        // Payload and length are passed by address so that the call can adjust them; the code
        // below uses the values it leaves behind.
        err = sape_vtpv3_packet_decrypt__processing(&c->crypto, &h, &payload, &length);
        // Without a usable key the packet still names the transmitter (its
        // queries go there) and plays as silence; a wrong check word or a
        // payload too short for one is not the transmitter's packet.
        if (err == VEL_ERR_INVALIDDATA || err == VEL_ERR_NODATA ||
            err == VEL_ERR_INVALIDPARAMETER) {
            return VEL_ERR_INVALIDDATA;
        }
        // Reached on success or with an error other than the three refused above. In the second
        // case key_ready becomes 0 and the packet still goes on to VTP.
        zaz_rxflow_processing_status_on_network(&c->device->base, flow, network)->key_ready =
            err == VEL_ERR_SUCCESS ? 1 : 0;
    }
    // The frames go through VTP's receive path behind a VTP head written over
    // the bytes just before them (the VTPv3 head is at least 16 bytes, so
    // this stays inside the datagram, and its fields were read above).
    uint8_t* vtp = payload - SAPE_VTP_HEADER_SIZE;
    // With a payload starting at offset 16, the VTP head takes bytes 7 to 15. That overwrites the
    // end of the VTPv3 head, so the datagram cannot be parsed as VTPv3 again; the time comes from
    // h, which was filled earlier.
    const pelix_sampletime t{h.seconds, h.samples};
    sape_vtp_set_header(vtp, SAPE_VTP_VERSION, &t);
    sape_packet inner{};
    inner.peer = packet->peer;
    inner.data = vtp;
    inner.length = SAPE_VTP_HEADER_SIZE + length;
    err = sape_vtp_rx_packet_handler_audio_kernel(&inner, flow_id, info, c->audio);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Relaxed is enough because the keepalive reads this number on its own and no other data
    // depends on it. One value serves all networks, whereas the transmitter is kept per network.
    c->last_sequence.store(h.sequence, std::memory_order_relaxed);
    // Learned anew from each accepted packet, so the metadata check follows a transmitter that
    // changes its address or port.
    c->transmitter[network] = packet->peer;
    return VEL_ERR_SUCCESS;
}

// Builds one datagram in the caller's buffer, in a fixed order: VTP's frames, the VTPv3 head over
// VTP's, then the encryption. On entry packet->length is the room available, on success the size
// of the datagram. A repeated packet time on a redundant flow is answered from the stored copy.
vel_error_t sape_vtpv3_tx_packet_handler_audio_kernel(sape_packet* packet, uint32_t flow_id,
                                                      const sape_tx_timing* timing, void* context) {
    auto* c = static_cast<sape_vtpv3_tx_context*>(context);
    if (c == nullptr || c->audio == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    const size_t head = c->encrypted ? SAPE_VTPV3_HEADER_SIZE_EXTENDED : SAPE_VTPV3_HEADER_SIZE;
    const size_t check = c->encrypted ? SAPE_VTPV3_KEY_CHECK_SIZE : 0;
    // Widened before multiplying, so the product is not cut to 32 bits. 48 frames of 6 bytes give
    // 288 bytes of audio, to which the head and any check word are added.
    const size_t frames = size_t{c->audio->fpp} * c->audio->bpf;
    const size_t size = head + check + frames;
    if (packet == nullptr || timing == nullptr || packet->data == nullptr ||
        packet->length < size) {
        vel_log(c->audio->log, VEL_LOGLEVEL_DEBUG, "%s(%u,%u): finished (INVALIDDATA)\n",
                "sape_vtpv3_tx_packet_handler_audio_kernel", sape_flow_id_flow(flow_id),
                sape_flow_id_network(flow_id));
        return VEL_ERR_INVALIDDATA;
    }
    // The same packet time on another network: the same packet, so that the
    // redundant streams agree and no counter is drawn twice.
    if (c->has_last && c->last_time.seconds == timing->packet_time.seconds &&
        c->last_time.samples == timing->packet_time.samples && c->last_length == size) {
        std::memcpy(packet->data, c->last_packet, size);
        packet->length = size;
        return VEL_ERR_SUCCESS;
    }
    // From here until the copy at the end no stored packet counts. If a step below fails, the same
    // packet time on another network is built afresh.
    c->has_last = 0;
    // VTP fills the frames behind its own 9-byte head, placed so that the
    // frames land after the VTPv3 head (and check word); the VTPv3 head then
    // overwrites VTP's.
    const size_t offset = head + check - SAPE_VTP_HEADER_SIZE;
    // With a 16-byte head and no check word the offset is 7: VTP's head fills bytes 7 to 15 and
    // the frames start at 16, where the VTPv3 head ends.
    sape_packet inner{};
    inner.data = packet->data + offset;
    inner.length = packet->length - offset;
    vel_error_t err = sape_vtp_tx_packet_handler_audio_kernel(&inner, flow_id, timing, c->audio);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    sape_vtpv3_header h{};
    h.stream_id = c->stream_id;
    h.sequence = c->sequence;
    h.seconds = timing->packet_time.seconds;
    h.samples = timing->packet_time.samples;
    if (c->encrypted) {
        // Completes the header's encryption fields, so it must run before the header is written
        // out below and before the encryption, which is given the same header.
        err = sape_vtpv3_prepare_header__processing(&c->crypto, &h);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    size_t written = 0;
    err = sape_vtpv3_set_header(packet->data, packet->length, &h, &written);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (c->encrypted) {
        // Works in place on one run that starts right behind the head: the room for the check
        // word, then the frames.
        err = sape_vtpv3_packet_encrypt__processing(&c->crypto, &h, packet->data + head,
                                                    check + frames);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    // Every failure has returned before this point, so a packet that could not be built uses up no
    // sequence number.
    ++c->sequence;
    packet->length = size;
    if (c->redundant) {
        // Copied after the encryption, so the other networks send exactly the same bytes, sequence
        // and check word included.
        std::memcpy(c->last_packet, packet->data, size);
        c->last_length = size;
        c->last_time = timing->packet_time;
        c->has_last = 1;
    }
    vel_log(c->audio->log, VEL_LOGLEVEL_DEBUG, "%s(%u,%u): finished\n",
            "sape_vtpv3_tx_packet_handler_audio_kernel", sape_flow_id_flow(flow_id),
            sape_flow_id_network(flow_id));
    return VEL_ERR_SUCCESS;
}

// The context must be a receive flow's, as the cast cannot check it. packet->length goes in as the
// room available and becomes the bytes written only on success.
vel_error_t sape_vtpv3_construct_back_channel_packet(sape_packet* packet, void* context,
                                                     const vtpv3_pkt_back_channel_hdr* header) {
    auto* c = static_cast<sape_vtpv3_rx_context*>(context);
    if (packet == nullptr || packet->data == nullptr || c == nullptr || header == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!on_control_thread(c->device)) {
        return VEL_ERR_INVALIDSTATE;
    }
    vtpv3_pkt_write_cursor cursor{packet->data, packet->length, 0};
    vtpv3_pkt_writer writer = nullptr;
    vel_error_t err = vtpv3_pkt_write_init(&writer, &cursor);
    if (err == VEL_ERR_SUCCESS) {
        err = vtpv3_pkt_back_channel_write_hdr(writer, header);
    }
    if (err != VEL_ERR_SUCCESS) {
        vel_log(c->device->base.log, VEL_LOGLEVEL_ERROR,
                "%s: Unable to write back channel (type: %d) packet - %s(%d)\n",
                "sape_vtpv3_construct_back_channel_packet", static_cast<int>(header->type),
                vel_error_get_description(err), static_cast<int>(err));
        return err;
    }
    packet->length = cursor.position;
    return VEL_ERR_SUCCESS;
}

// Reports the sequence of the last accepted audio packet, whichever network it came on, cut to 16
// bits to fit the value field.
vel_error_t sape_vtpv3_keepalive_handler(sape_packet* packet, void* context) {
    auto* c = static_cast<sape_vtpv3_rx_context*>(context);
    if (c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return back_channel_packet(
        packet, c, VTPV3_BACK_CHANNEL_KEEPALIVE,
        static_cast<uint16_t>(c->last_sequence.load(std::memory_order_relaxed)));
}

// A query carries no value, hence the 0. On the transmit side it marks the flow's session as
// needing an advert, which asks for a new key notification.
vel_error_t sape_vtpv3_encryption_skey_query_packet_handler(sape_packet* packet, void* context) {
    auto* c = static_cast<sape_vtpv3_rx_context*>(context);
    if (c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return back_channel_packet(packet, c, VTPV3_BACK_CHANNEL_SKEY_QUERY, 0);
}

// Tells receivers which keys the session's slots use: for each slot a status, the two key ids, the
// nonce and the IV prefix. The packet head is written first and the payload follows through the
// same cursor.
vel_error_t sape_vtpv3_encryption_skey_notification_packet_handler(encryption_session* session,
                                                                   sape_packet* packet,
                                                                   void* context) {
    static const char* const fn = "sape_vtpv3_encryption_skey_notification_packet_handler";
    auto* c = static_cast<sape_vtpv3_tx_context*>(context);
    if (session == nullptr || packet == nullptr || packet->data == nullptr || c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!on_control_thread(c->device)) {
        return VEL_ERR_INVALIDSTATE;
    }
    _vel_log* log = c->device->base.log;
    vtpv3_pkt_write_cursor cursor{packet->data, packet->length, 0};
    vtpv3_pkt_writer writer = nullptr;
    vel_error_t err = vtpv3_pkt_write_init(&writer, &cursor);
    vtpv3_pkt_hdr hdr{};
    hdr.metadata = 1;
    hdr.stream_id = c->stream_id;
    // The counter is separate from the audio sequence and moves on even if a later step fails, so
    // the numbers sent may have gaps.
    hdr.sequence = static_cast<uint16_t>(c->notification_counter++);
    if (err == VEL_ERR_SUCCESS) {
        err = vtpv3_pkt_write_pkt_hdr(writer, &hdr);
    }
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Unable to write pkt header - %s(%d)\n", fn,
                vel_error_get_description(err), static_cast<int>(err));
        return err;
    }
    pelix_media_session_data_aes256_t data[ENCRYPTION_SESSION_NUM_SLOTS]{};
    err = encryption_session__get_session_data(session, data);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vtpv3_pkt_session_notification n{};
    for (uint32_t k = 0; k < ENCRYPTION_SESSION_NUM_SLOTS; ++k) {
        vtpv3_pkt_key_info& info = n.keys[k];
        // The other fields of an empty slot stay zero, because the notification was zeroed when it
        // was made.
        if (data[k].valid == 0) {
            info.status = VTPV3_KEY_INFO_NO_KEY;
            continue;
        }
        info.status = VTPV3_KEY_INFO_PRESENT;
        info.session_key_id = data[k].params.session_key_id;
        // Copies the characters without a terminator, stopping at the maximum length if none is
        // found. The rest of the field is already zero, so a shorter id ends up padded.
        std::memcpy(info.flow_key_id, data[k].params.flow_key_id,
                    strnlen(data[k].params.flow_key_id, PELIX_MEDIA_FLOW_KEY_ID_MAX));
        std::memcpy(info.nonce, data[k].params.nonce.bytes, sizeof info.nonce);
        std::memcpy(info.iv_prefix, data[k].params.iv_prefix, sizeof info.iv_prefix);
    }
    // Wiped as soon as the notification has its fields, before the write, so that the error return
    // below does not leave the copy behind.
    pelix_media_wipe(data, sizeof data);
    err = vtpv3_pkt_write_payload_session_notification(writer, &n);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR,
                "%s: Unable to write session notification payload - %s(%d)\n", fn,
                vel_error_get_description(err), static_cast<int>(err));
        return err;
    }
    packet->length = cursor.position;
    return VEL_ERR_SUCCESS;
}

// Handles what receivers send back to a transmit flow. A packet for another stream is refused,
// while a type that is neither query nor keepalive is accepted and ignored.
vel_error_t sape_vtpv3_back_channel_packet_handler(sape_txflow* flow, uint32_t network,
                                                   sape_packet* packet, void* context) {
    auto* c = static_cast<sape_vtpv3_tx_context*>(context);
    if (flow == nullptr || packet == nullptr || packet->data == nullptr || c == nullptr ||
        network >= ZAZ_MAX_NETWORKS) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vtpv3_pkt_read_cursor cursor{packet->data, packet->length, 0};
    vtpv3_pkt_reader reader = nullptr;
    vtpv3_pkt_read_init(&reader, &cursor);
    vtpv3_pkt_back_channel_hdr h{};
    vel_error_t err = vtpv3_pkt_back_channel_read_hdr(reader, &h);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (h.stream_id != c->stream_id) {
        return VEL_ERR_INVALIDDATA;
    }
    if (h.type == VTPV3_BACK_CHANNEL_SKEY_QUERY) {
        // The advert is only requested here, not sent. A query to a flow without a session has no
        // effect and still succeeds.
        if (flow->session != nullptr) {
            encryption_session__set_needs_advert(flow->session, true);
        }
    } else if (h.type == VTPV3_BACK_CHANNEL_KEEPALIVE) {
        // Keepalives count only while this network is sending; at other times they are dropped
        // without an error.
        if (flow->net[network].sending_enabled.load(std::memory_order_relaxed) != 0) {
            flow->net[network].keepalives_received.fetch_add(1, std::memory_order_release);
        }
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t sape_vtpv3_rxflow_process_metadata__control(sape_rxflow_config* config) {
    // The handler comparison is what makes the cast of transport_context below valid: a
    // configuration bound to another transport is refused here.
    if (config == nullptr || config->packet_handler != sape_vtpv3_rx_packet_handler_audio_kernel) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* c = static_cast<sape_vtpv3_rx_context*>(config->transport_context);
    if (c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!on_control_thread(c->device)) {
        return VEL_ERR_INVALIDSTATE;
    }
    // The previous notification has not been taken over yet, and writing now would race with the
    // processing thread. The mailbox is left as it is, so its message waits for a later call.
    if (c->parsed.load(std::memory_order_acquire) != 0) {
        return VEL_ERR_SUCCESS;
    }
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    const vel_sockaddr* source = nullptr;
    if (!vtpv3_metadata_mailbox_peek__control(&c->mailbox, &bytes, &length, &source)) {
        return VEL_ERR_SUCCESS;
    }
    // The processing thread posted it only from the flow's transmitter.
    vtpv3_pkt_session_notification n{};
    // The same address is given twice, as the packet's source and as the expected one, since that
    // comparison was made before posting.
    vel_error_t err = vtpv3_read_flow_session_notification__control(bytes, length, source, source,
                                                                    c->stream_id, &n);
    // Released after parsing, because bytes and source come from the mailbox, and before the
    // results are judged, so that a refused message does not block the next one.
    vtpv3_metadata_mailbox_release__control(&c->mailbox);
    if (err == VEL_ERR_NOTFOUND) {
        return VEL_ERR_SUCCESS;
    }
    if (err != VEL_ERR_SUCCESS) {
        ++c->notifications_refused;
        vel_log(c->device->base.log, VEL_LOGLEVEL_ERROR,
                "%s: Unable to read session notification payload - %s(%d)\n",
                "sape_vtpv3_rx_encryption_skey_notification_packet_handler",
                vel_error_get_description(err), static_cast<int>(err));
        return err;
    }
    c->notification = n;
    // Must follow the copy: the release makes the whole notification visible to the processing
    // thread before it can see the 1.
    c->parsed.store(1, std::memory_order_release);
    return VEL_ERR_SUCCESS;
}

// One pass over the receive flows. A failing flow does not stop the others, and the first error is
// the one returned: if flows 1 and 2 both fail, flow 1's error comes back.
vel_error_t sape_vtpv3_process_rx_metadata__control(sape_device* d) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_device* b = &d->base;
    vel_error_t first = VEL_ERR_SUCCESS;
    for (uint32_t i = 0; b->rxflows != nullptr && i < b->permanent_limits.num_rxflows; ++i) {
        sape_rxflow_config* c = sape_rxcfg(b->rxflows[i]->config);
        if (c == nullptr || c->packet_handler != sape_vtpv3_rx_packet_handler_audio_kernel) {
            continue;
        }
        vel_error_t err = sape_vtpv3_rxflow_process_metadata__control(c);
        if (first == VEL_ERR_SUCCESS) {
            first = err;
        }
    }
    return first;
}

// Lets a replacement configuration continue the old one's numbering, so receivers see no jump in
// the sequence. Both contexts must be VTPv3 transmit contexts, since the casts do not check. The
// crypto state is not copied; the new context has its own from set-up.
void sape_vtpv3_txflow_carry__processing(const sape_txflow_config* from, sape_txflow_config* to) {
    const auto* old = from != nullptr
                          ? static_cast<const sape_vtpv3_tx_context*>(from->transport_context)
                          : nullptr;
    auto* now = to != nullptr ? static_cast<sape_vtpv3_tx_context*>(to->transport_context) : nullptr;
    if (old == nullptr || now == nullptr) {
        return;
    }
    now->sequence = old->sequence;
    // The control thread's own counter, written here while it waits for
    // the hand-over, which orders this write before its next use.
    now->notification_counter = old->notification_counter;
}
