// Creation, initialisation, termination and deletion of the packet-engine
// device, and its accessors.
#include "software_zaz/sape_device.h"

#include <cstdlib>
#include <new>

#include "platform/vel_log.h"
#include "software_zaz/sape_flow_socket.h"
#include "software_zaz/sape_thread_log.h"

namespace {

// Calls f with each transmit flow's current configuration and then with the direction's staging
// one. With 4 flows f runs 5 times; a device without transmit flow records gets no call at all. f
// returns nothing that stops the walk, so a caller must collect failures in a variable of its own.
template <typename F>
void for_each_txconfig(sape_device* d, F f) {
    zaz_device* b = &d->base;
    if (b->txflows == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < b->permanent_limits.num_txflows; ++i) {
        f(sape_txcfg(b->txflows[i]->config));
    }
    // The staging record counts as much as the flows' own: a flow change exchanges the two
    // pointers, so the record that is staging now can be a flow's current one later. Leaving it
    // out would leave one record without sockets on creation, or unreleased on deletion.
    f(sape_txcfg(b->tx_staging));
}

// The receive counterpart of for_each_txconfig, with the staging configuration last as well.
template <typename F>
void for_each_rxconfig(sape_device* d, F f) {
    zaz_device* b = &d->base;
    if (b->rxflows == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < b->permanent_limits.num_rxflows; ++i) {
        f(sape_rxcfg(b->rxflows[i]->config));
    }
    f(sape_rxcfg(b->rx_staging));
}

// Also takes a half-built list from make_socket_list: the list comes from calloc, so arrays not
// yet allocated are null, which std::free accepts. The socket wrappers must go before the entries
// array that holds their only owning pointers; poll_sockets merely repeats those pointers and
// frees none of them.
void free_socket_list(sape_socket_list* list) {
    if (list == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < list->capacity && list->entries != nullptr; ++i) {
        sape_socket_free(&list->entries[i].socket);
    }
    std::free(list->entries);
    std::free(list->poll_sockets);
    std::free(list->poll_scratch);
    std::free(list->readable);
    std::free(list->rx_packets);
    std::free(list->rx_batch);
    std::free(list->rx_buffers);
    std::free(list);
}

// Gives back a complete list or null; a failure part way releases what was already made. The
// arrays indexed by socket have one element per entry, the receive arrays one per datagram of a
// batch, SAPE_BATCH, whatever the capacity.
sape_socket_list* make_socket_list(uint32_t capacity) {
    auto* list = static_cast<sape_socket_list*>(std::calloc(1, sizeof(sape_socket_list)));
    if (list == nullptr) {
        return nullptr;
    }
    // calloc with a count of 0 may return null, which the check below would take for lack of
    // memory. A device without flows therefore gets arrays of one unused element, while its
    // capacity stays 0.
    const uint32_t room = capacity != 0 ? capacity : 1;
    list->entries = static_cast<sape_socket_entry*>(std::calloc(room, sizeof(sape_socket_entry)));
    list->poll_sockets =
        static_cast<SapeSocketWrapper**>(std::calloc(room, sizeof(SapeSocketWrapper*)));
    list->poll_scratch = static_cast<pollfd*>(std::calloc(room, sizeof(pollfd)));
    list->readable = static_cast<uint8_t*>(std::calloc(room, 1));
    list->rx_packets = static_cast<sape_packet*>(std::calloc(SAPE_BATCH, sizeof(sape_packet)));
    list->rx_batch = static_cast<Pelix::Platform::Datagram*>(
        std::calloc(SAPE_BATCH, sizeof(Pelix::Platform::Datagram)));
    list->rx_buffers = static_cast<uint8_t(*)[SAPE_PACKET_CAPACITY]>(
        std::calloc(SAPE_BATCH, SAPE_PACKET_CAPACITY));
    // The capacity is still 0 here, so the cleanup frees the arrays and looks for no socket
    // wrappers.
    if (list->entries == nullptr || list->poll_sockets == nullptr ||
        list->poll_scratch == nullptr || list->readable == nullptr || list->rx_packets == nullptr ||
        list->rx_batch == nullptr || list->rx_buffers == nullptr) {
        free_socket_list(list);
        return nullptr;
    }
    // Set after the arrays exist and before the first wrapper is made. If the wrapper of entry 5
    // of 128 fails, the cleanup walks the 128 slots and finds wrappers in the first 5 and zeroed
    // pointers in the rest.
    list->capacity = capacity;
    list->rx_unready = SAPE_BATCH;
    for (uint32_t i = 0; i < capacity; ++i) {
        list->entries[i].socket = sape_socket_calloc();
        if (list->entries[i].socket == nullptr) {
            free_socket_list(list);
            return nullptr;
        }
        // An entry keeps its socket wrapper for the list's life; a rebuild
        // only copies other sockets into it.
        list->poll_sockets[i] = list->entries[i].socket;
    }
    return list;
}

// Starts the lifetime of the atomic words inside the zeroed records.
void construct_atomics(sape_device* d) {
    new (&d->suppress_audio) std::atomic<uint32_t>(0);
    new (&d->audio_suppressed) std::atomic<uint32_t>(0);
    new (&d->silence_head_delay) std::atomic<uint32_t>(0);
    new (&d->rx_rings_read_elsewhere) std::atomic<uint32_t>(0);
    // Busy with no time: the transmit thread may read nothing from the receive rings until a
    // receive step has published a real time.
    new (&d->rx_step) std::atomic<uint64_t>(SAPE_RX_STEP_BUSY);
    new (&d->tx_read_end) std::atomic<uint64_t>(0);
    // 0 means that the transmit thread has not yet said how far back it reads, so receive silence
    // is not cleared while the rings are shared.
    new (&d->tx_read_floor) std::atomic<uint64_t>(0);
    new (&d->rx_loopback_latency) std::atomic<uint32_t>(0);
    new (&d->rx_loopback_read) std::atomic<uint32_t>(0);
    new (&d->tx_silence_cleared) std::atomic<uint32_t>(0);
    zaz_device* b = &d->base;
    for (uint32_t i = 0; i < b->num_threads; ++i) {
        new (&sape_thr(b->threads[i])->network_time_reset_pending) std::atomic<uint32_t>(0);
    }
    for (uint32_t i = 0; b->txflows != nullptr && i < b->permanent_limits.num_txflows; ++i) {
        // The per-network states are an array inside the flow record, so this covers its full
        // ZAZ_MAX_NETWORKS elements, not just the networks the limits allow.
        for (auto& n : sape_tx(b->txflows[i])->net) {
            new (&n.keepalives_received) std::atomic<uint32_t>(0);
            new (&n.sending_enabled) std::atomic<uint32_t>(0);
        }
    }
    for (uint32_t i = 0; b->rxflows != nullptr && i < b->permanent_limits.num_rxflows; ++i) {
        for (auto& n : sape_rx(b->rxflows[i])->net) {
            new (&n.keepalives_requested) std::atomic<uint32_t>(0);
            new (&n.peer_word) std::atomic<uint64_t>(0);
        }
    }
}

}  // namespace

// Builds the device in stages: base records, atomics, buffers, per-thread lists and log rings, the
// configuration copy, then the flow sockets. Once the base exists, each failure goes through
// sape_device_delete, so a new stage must leave the device in a state that function can take
// apart. *out stays null until everything has succeeded.
vel_error_t sape_device_new(vel_env* env, uint32_t num_threads, const zaz_thread_config* threads,
                            const zaz_server_config* server_config,
                            const sape_device_config* settings, sape_device** out) {
    if (server_config == nullptr || settings == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    zaz_device_record_sizes sizes{};
    // The base sizes are filled in first and then replaced by the larger records. A record type
    // that gains packet-engine fields must have its size set here; otherwise the sape_ view of it
    // would reach past the end of its allocation.
    zaz_device_record_sizes_init(&sizes);
    sizes.device = sizeof(sape_device);
    sizes.thread = sizeof(sape_thread);
    sizes.txflow = sizeof(sape_txflow);
    sizes.rxflow = sizeof(sape_rxflow);
    sizes.txflow_config = sizeof(sape_txflow_config);
    sizes.rxflow_config = sizeof(sape_rxflow_config);
    sizes.txflow_network = sizeof(sape_txflow_network);
    sizes.rxflow_network = sizeof(sape_rxflow_network);
    zaz_device* base = nullptr;
    vel_error_t err = zaz_device_new(env, num_threads, threads, ZAZ_DEVICE_OPTION_DEFER_EVENTS,
                                     &server_config->limits, &sizes, &base);
    if (err != VEL_ERR_SUCCESS) {
        // The device owns the session manager whatever the outcome, so the
        // caller never has to guess whether it was taken.
        encryption_session_manager* manager = settings->session_manager;
        if (manager != nullptr) {
            encryption_session_manager__delete_standard(&manager);
        }
        return err;
    }
    sape_device* d = sape_dev(base);
    construct_atomics(d);
    // Taken over at once, so that every failure below frees it with the device.
    d->settings.session_manager = settings->session_manager;
    const zaz_limits& l = base->permanent_limits;
    const uint32_t nets = l.num_networks;
    // Room for each flow of both directions on each network, for example (32 + 32) * 2 = 128
    // entries. Each thread's list gets this full size, so it can hold the flows however they are
    // divided among the threads, and the step never has to grow it.
    const uint32_t capacity = (uint32_t{l.num_txflows} + l.num_rxflows) * nets;
    if (l.num_txflows != 0) {
        d->tx_batch = static_cast<sape_tx_batch*>(std::calloc(1, sizeof(sape_tx_batch)));
        if (d->tx_batch == nullptr) {
            sape_device_delete(d);
            return VEL_ERR_NOMEMORY;
        }
    }
    // One counter per receive channel, with at least one element so that a null result can only
    // mean lack of memory. The values that matter are set by sape_device_initialise.
    d->rx_unsilenced = static_cast<uint32_t*>(
        std::calloc(l.num_rxchannels != 0 ? l.num_rxchannels : 1, sizeof(uint32_t)));
    if (d->rx_unsilenced == nullptr) {
        sape_device_delete(d);
        return VEL_ERR_NOMEMORY;
    }
    for (uint32_t i = 0; i < base->num_threads; ++i) {
        sape_thread* t = sape_thr(base->threads[i]);
        t->sockets = make_socket_list(capacity);
        t->log_ring = new (std::nothrow) sape_log_ring;
        if (t->sockets == nullptr || t->log_ring == nullptr) {
            sape_device_delete(d);
            return VEL_ERR_NOMEMORY;
        }
        // Before any processing thread runs: from here on its lines wait in
        // the ring for the control step.
        _vel_log* log = sape_thread_log(&t->base);
        if (log != nullptr && sape_log_ring_attach(t->log_ring, log) != VEL_ERR_SUCCESS) {
            sape_device_delete(d);
            return VEL_ERR_NOMEMORY;
        }
    }
    // From here on sape_device_delete also runs sape_device_terminate, which it decides by this
    // pointer. The transport tables are still empty at this stage, so their hooks are skipped.
    err = zaz_server_config_clone(server_config, &d->server_config);
    if (err != VEL_ERR_SUCCESS) {
        sape_device_delete(d);
        return err;
    }
    // Copies the remaining settings; the session manager pointer is the same one stored earlier.
    // The loopback and silence test below reads the copy, so it has to come after this line.
    d->settings = *settings;
    // Which thread copies the receive loopback and which clears the
    // transmit rings is fixed by the thread configurations.
    const bool both = d->settings.rx_loopback_enabled != 0 && d->settings.silence_enabled != 0;
    for (uint32_t i = 0; both && i < base->num_threads; ++i) {
        for (uint32_t j = 0; j < base->num_threads; ++j) {
            // The flag is needed only when two different threads do the two jobs. If thread 0
            // receives and thread 1 clears transmit silence it becomes 1; if thread 0 does both
            // and thread 1 neither, i != j never holds for the pair and it stays 0, since one
            // thread runs them in sequence.
            if (i != j && base->threads[i]->receive != 0 && base->threads[j]->tx.silence != 0) {
                d->tx_clearing_follows_loopback = 1;
            }
        }
    }
    // Gathers the outcome of both walks, which carry on after a failed allocation. The single
    // check after them then deletes the device.
    bool ok = true;
    for_each_txconfig(d, [&](sape_txflow_config* c) {
        for (uint32_t n = 0; n < nets; ++n) {
            auto* rec = sape_txnet(c->base.networks[n]);
            rec->socket = sape_socket_calloc();
            ok = ok && rec->socket != nullptr;
        }
    });
    for_each_rxconfig(d, [&](sape_rxflow_config* c) {
        for (uint32_t n = 0; n < nets; ++n) {
            auto* rec = sape_rxnet(c->base.networks[n]);
            rec->socket = sape_socket_calloc();
            ok = ok && rec->socket != nullptr;
        }
    });
    if (!ok) {
        sape_device_delete(d);
        return VEL_ERR_NOMEMORY;
    }
    *out = d;
    return VEL_ERR_SUCCESS;
}

// Puts the device into its starting state from the stored server configuration and settings:
// actions, transports, capabilities, sample rate, then ring positions. An error returns at once
// and undoes nothing here, so the device is not ready for use and is left to sape_device_terminate
// or sape_device_delete.
vel_error_t sape_device_initialise(sape_device* d, const uint32_t* rate) {
    static const char* const fn = "sape_device_initialise";
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_device* b = &d->base;
    vel_error_t err = zaz_device_initialise(b);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    zaz_actions* a = &b->actions;
    // From here a flow change requested through the base device's table reaches the packet
    // engine's functions, which also prepare sockets and transport state.
    a->configure_txflow = sape_device_configure_txflow;
    a->configure_rxflow = sape_device_configure_rxflow;
    a->set_txflow_slots = sape_device_set_txflow_slots;
    a->set_rxflow_slots = sape_device_set_rxflow_slots;
    a->set_txflow_address = sape_device_set_txflow_address;
    a->set_rxflow_address = sape_device_set_rxflow_address;
    a->encryption_key_update = sape_device_handle_encryption_key_update;
    a->invalidate_flow = sape_device_invalidate_flow;
    a->set_io_loopback = sape_device_set_io_loopback;
    zaz_device_set_interlock_hooks(b, sape_device_pre_apply_interlocked_actions__processing,
                                   sape_device_post_apply_interlocked_actions__processing);

    const zaz_server_config* sc = d->server_config;
    const uint32_t mode = d->settings.transfer_mode;
    // This transport is required: any error ends the initialisation, including
    // VEL_ERR_NOTSUPPORTED, which the optional transports below survive. It is set up without
    // looking at the capability mask.
    err = sape_init_transport(ZAZ_TRANSPORT_VTP, &d->transports[ZAZ_TRANSPORT_VTP], mode);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The mask has one bit per transport, at the transport's number. The combination is refused
    // before the loop below sets up RTP.
    if ((sc->capabilities.transports & (1u << ZAZ_TRANSPORT_RTP)) != 0 &&
        mode == SAPE_TRANSFER_MODE_AUDIO_TRANSFER) {
        vel_log(b->log, VEL_LOGLEVEL_ERROR,
                "%s: error initialising SAPE device: invalid transfer mode (AUDIO_TRANSFER) for "
                "RTP transport\n",
                fn);
        return VEL_ERR_INVALIDDATA;
    }
    for (uint32_t t : {ZAZ_TRANSPORT_VTPV3, ZAZ_TRANSPORT_RTP}) {
        if ((sc->capabilities.transports & (1u << t)) == 0) {
            continue;
        }
        err = sape_init_transport(t, &d->transports[t], mode);
        if (err == VEL_ERR_NOTSUPPORTED) {
            // Flows of this transport are then refused as inactive.
            vel_log(b->log, VEL_LOGLEVEL_WARNING, "%s: transport %s is not available\n", fn,
                    zaz_transport_to_string(t));
            d->transports[t] = sape_transport{};
        } else if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }

    zaz_device_set_permanent_capabilities(b, &sc->capabilities);
    zaz_device_set_permanent_device_flags(b, sc->device_flags);
    zaz_device_set_permanent_samplerates(b, sc->samplerate_mode, sc->default_samplerate,
                                         &sc->available_samplerates);
    zaz_device_set_encryption_scheme(b, sc->encryption_scheme);
    // A non-empty native list selects encodings for the whole device; an empty one selects lists
    // per channel. In the first case 3 native encodings with only 2 available ones are refused,
    // since the native ones cannot all be among those available.
    if (sc->native_encodings.count != 0) {
        if (sc->native_encodings.count > sc->available_encodings.count) {
            vel_log(b->log, VEL_LOGLEVEL_ERROR,
                    "%s: error initialising SAPE device: available encoding count less than "
                    "native encoding count\n",
                    fn);
            return VEL_ERR_INVALIDSTATE;
        }
        zaz_device_set_permanent_encodings(b, &sc->available_encodings);
        zaz_device_set_native_encodings(b, &sc->native_encodings);
    } else {
        // The per-channel lists hold one entry per channel of the record's own
        // limits, and exist only with the per-channel capability.
        const zaz_limits& l = b->permanent_limits;
        for (uint32_t i = 0; b->txchannels != nullptr && i < l.num_txchannels; ++i) {
            // Two limits apply: the loop runs over the channel records that exist, while the index
            // into the configuration's list is checked against the configuration's own count. A
            // channel without an entry there gets an empty list rather than a read past the end.
            b->txchannels[i]->encodings =
                sc->tx_channel_encodings != nullptr && i < sc->limits.num_txchannels
                    ? sc->tx_channel_encodings[i]
                    : zaz_encodings{};
        }
        for (uint32_t i = 0; b->rxchannels != nullptr && i < l.num_rxchannels; ++i) {
            b->rxchannels[i]->encodings =
                sc->rx_channel_encodings != nullptr && i < sc->limits.num_rxchannels
                    ? sc->rx_channel_encodings[i]
                    : zaz_encodings{};
        }
        // The device-wide lists are emptied explicitly, so that no encodings set there earlier
        // stand beside the per-channel ones.
        zaz_encodings none{};
        zaz_device_set_permanent_encodings(b, &none);
        zaz_device_set_native_encodings(b, &none);
    }
    if (sc->samplerate_configs != nullptr && sc->limits.num_samplerate_configs != 0) {
        zaz_device_set_samplerate_configs(b, sc->limits.num_samplerate_configs,
                                          sc->samplerate_configs);
    }
    // With a default of 48000, a null pointer or a pointer to 0 starts at 48000 and a pointer to
    // 96000 starts at 96000.
    const uint32_t start = rate != nullptr && *rate != 0 ? *rate : sc->default_samplerate;
    b->samplerate.store(start, std::memory_order_relaxed);
    b->reboot_samplerate = 0;
    // Limits and format may depend on the rate. A rate with no entry of its own falls back to the
    // server configuration's general limits and format, so a missing entry is not an error.
    const zaz_samplerate_config* rc = zaz_device_get_samplerate_config(b, start);
    err = rc != nullptr ? zaz_device_set_current_configuration(b, &rc->limits, &rc->format)
                        : zaz_device_set_current_configuration(b, &sc->limits, &sc->format);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(b->log, VEL_LOGLEVEL_ERROR, "%s: Failed to set ZAZ current config: %d\n", fn,
                static_cast<int>(err));
        return err;
    }
    // The networks in use are those of the current configuration just set.
    const uint32_t in_use = zaz_device_num_networks(b);
    for (uint32_t n = 0; n < b->permanent_limits.num_networks; ++n) {
        // Networks beyond those in use get address 0, which also removes an address left from an
        // earlier initialisation. The second test keeps the index within ZAZ_MAX_NETWORKS.
        b->networks[n]->ipv4_address.store(
            n < in_use && n < ZAZ_MAX_NETWORKS ? sc->ipv4_addresses[n] : 0,
            std::memory_order_relaxed);
    }
    // When suppression follows the clock, audio starts out suppressed, before anything is known of
    // the clock.
    d->audio_suppressed.store(d->settings.suppression_follows_clock != 0 ? 1 : 0,
                              std::memory_order_relaxed);
    d->silence_head_delay.store(d->settings.silence_head_delay, std::memory_order_relaxed);
    d->rx_loopback_latency.store(d->settings.rx_loopback_latency, std::memory_order_relaxed);
    d->nontx_read_position = d->nontx_last_position = d->nontx_wrap = 0;
    d->nontx_peaks = b->tx_peaks_processing;
    d->tx_silence_position = d->rx_silence_position = 0;
    // Whatever the rings held before: every ring is cleared once all round.
    for (uint32_t i = 0; d->rx_unsilenced != nullptr && i < b->permanent_limits.num_rxchannels;
         ++i) {
        // Larger than any real ring length. sape_device_mark_rx_written__processing only raises
        // this value, and to the ring length at most, so writes that arrive early cannot shrink
        // the span still to be cleared.
        d->rx_unsilenced[i] = UINT32_MAX;
    }
    // The copy's own position and the two published ones restart together at 0. If one kept an old
    // value, the copying and the clearing thread would judge their distance from unrelated places.
    d->rx_loopback_position = 0;
    d->rx_loopback_read.store(0, std::memory_order_relaxed);
    d->tx_silence_cleared.store(0, std::memory_order_relaxed);
    // Ticks per second divided by packets per second: 1,000,000,000 ticks and a limit of 8,000
    // packets give 125,000 ticks between packets. The test avoids a division by zero, and a gap of
    // 0 means no limit.
    d->min_packet_gap_ticks = d->settings.packet_rate_limit != 0
                                  ? d->settings.counter_rate / d->settings.packet_rate_limit
                                  : 0;
    for (uint32_t i = 0; i < b->num_threads; ++i) {
        sape_scheduling_stats_initialise(&sape_thr(b->threads[i])->stats, d->settings.counter_rate);
    }
    return VEL_ERR_SUCCESS;
}

// Takes each flow down through its transport's hooks, which close the sockets, then deletes its
// encryption session and terminates the base. The records, socket wrappers, configuration copy and
// session manager stay for sape_device_delete. That function calls this one again even after an
// explicit call, so every step here must bear being repeated.
vel_error_t sape_device_terminate(sape_device* d) {
    if (d == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    zaz_device* b = &d->base;
    const uint32_t nets = b->permanent_limits.num_networks;
    for (uint32_t i = 0; b->txflows != nullptr && i < b->permanent_limits.num_txflows; ++i) {
        sape_txflow_config* c = sape_txcfg(b->txflows[i]->config);
        // Read before the configuration is cleared, since it selects the hooks used afterwards. A
        // number outside the table becomes 0, and 0 is served by the VTP entry: with a table of 4,
        // a value of 7 ends up at VTP.
        const uint32_t transport = c->base.transport < SAPE_TRANSPORT_COUNT ? c->base.transport : 0;
        zaz_txflow_config_clear(&c->base);
        const sape_transport& t = d->transports[transport != 0 ? transport : ZAZ_TRANSPORT_VTP];
        for (uint32_t n = 0; n < nets; ++n) {
            // Transmit has one hook for opening and closing, and it is handed the configuration
            // already cleared. The null test covers transports that were never set up, as after a
            // failed creation.
            if (t.tx_socket_update != nullptr) {
                t.tx_socket_update(
                    d, sape_flow_id(static_cast<uint16_t>(i), static_cast<uint16_t>(n)), c);
            }
        }
        if (t.txflow_update != nullptr) {
            // There is no thread to name: the teardown runs on the control thread, after the
            // processing threads have stopped.
            t.txflow_update(d, nullptr, c, SAPE_TRANSPORT_TEARDOWN);
        }
        if (sape_tx(b->txflows[i])->session != nullptr) {
            encryption_session_manager__delete_session(d->settings.session_manager,
                                                       &sape_tx(b->txflows[i])->session);
        }
    }
    for (uint32_t i = 0; b->rxflows != nullptr && i < b->permanent_limits.num_rxflows; ++i) {
        sape_rxflow_config* c = sape_rxcfg(b->rxflows[i]->config);
        const uint32_t transport = c->base.transport < SAPE_TRANSPORT_COUNT ? c->base.transport : 0;
        const sape_transport& t = d->transports[transport != 0 ? transport : ZAZ_TRANSPORT_VTP];
        // Receive has a separate hook for closing, called while the configuration still describes
        // the flow. The clearing therefore comes after this loop, unlike in the transmit loop
        // above.
        for (uint32_t n = 0; n < nets; ++n) {
            if (t.rx_socket_invalidate != nullptr) {
                t.rx_socket_invalidate(
                    d, sape_flow_id(static_cast<uint16_t>(i), static_cast<uint16_t>(n)), c);
            }
        }
        zaz_rxflow_config_clear(&c->base);
        if (t.rxflow_update != nullptr) {
            t.rxflow_update(d, nullptr, c, SAPE_TRANSPORT_TEARDOWN);
        }
        if (sape_rx(b->rxflows[i])->session != nullptr) {
            encryption_session_manager__delete_session(d->settings.session_manager,
                                                       &sape_rx(b->rxflows[i])->session);
        }
    }
    zaz_device_terminate(b);
    return VEL_ERR_SUCCESS;
}

// Releases a finished device or one that sape_device_new gave up on, hence the null tests on parts
// that may not exist. The order matters: sockets are closed before their wrappers go, sessions are
// deleted before their manager, and the base record goes last.
void sape_device_delete(sape_device* d) {
    if (d == nullptr) {
        return;
    }
    zaz_device* b = &d->base;
    // The configuration copy is missing only if creation stopped before or at the cloning. No flow
    // can have been set up by then, so there is nothing to terminate.
    if (d->server_config != nullptr) {
        sape_device_terminate(d);
    }
    // Freeing a wrapper does not close its descriptor. The transport hooks called by
    // sape_device_terminate must have run first, or the descriptors would stay open with nothing
    // left that knows them.
    for_each_txconfig(d, [&](sape_txflow_config* c) {
        for (uint32_t n = 0; n < ZAZ_MAX_NETWORKS; ++n) {
            sape_socket_free(&sape_txnet(c->base.networks[n])->socket);
        }
    });
    for_each_rxconfig(d, [&](sape_rxflow_config* c) {
        for (uint32_t n = 0; n < ZAZ_MAX_NETWORKS; ++n) {
            sape_socket_free(&sape_rxnet(c->base.networks[n])->socket);
        }
    });
    zaz_server_config_delete(d->server_config);
    d->server_config = nullptr;
    // The threads have stopped: their last lines are still to tell.
    sape_device_drain_thread_logs__control(d);
    for (uint32_t i = 0; i < b->num_threads; ++i) {
        sape_thread* t = sape_thr(b->threads[i]);
        free_socket_list(t->sockets);
        t->sockets = nullptr;
        if (t->log_ring != nullptr) {
            // The logger is taken off the ring before the ring is deleted; otherwise a later line
            // from that logger would be written to freed memory.
            sape_log_ring_detach(t->log_ring, sape_thread_log(&t->base));
            delete t->log_ring;
            t->log_ring = nullptr;
        }
    }
    if (d->settings.session_manager != nullptr) {
        encryption_session_manager__delete_standard(&d->settings.session_manager);
    }
    std::free(d->tx_batch);
    d->tx_batch = nullptr;
    std::free(d->rx_unsilenced);
    d->rx_unsilenced = nullptr;
    // The base is the first member of the device, so this frees d itself. Nothing may touch d or b
    // afterwards.
    zaz_device_delete(b);
}

// With a single thread the answer is that thread for any direction and flow, and the flow number
// is not checked. With several, the base device decides.
zaz_thread* sape_device_flow_owner(sape_device* d, uint32_t direction, uint16_t flow) {
    if (d == nullptr || d->base.num_threads == 0) {
        return nullptr;
    }
    if (d->base.num_threads == 1) {
        return d->base.threads[0];
    }
    return zaz_device_flow_owner(&d->base, direction, flow);
}

void* sape_device_get_context(const sape_device* d) {
    return d != nullptr ? d->context : nullptr;
}
void sape_device_set_context(sape_device* d, void* context) {
    if (d != nullptr) {
        d->context = context;
    }
}
void sape_device_set_rx_timestamp_cb(sape_device* d, sape_rx_timestamp_fn fn) {
    if (d != nullptr) {
        d->rx_timestamp_cb = fn;
    }
}
// The three packet hooks are plain pointers, not atomics. Change them only while no processing
// thread is running, or the change races with the step that reads them.
void sape_device_set_acquire_txflow_packet_fn(sape_device* d, sape_packet_hook_fn fn) {
    if (d != nullptr) {
        d->acquire_packet = fn;
    }
}
void sape_device_set_release_txflow_packet_fn(sape_device* d, sape_packet_hook_fn fn) {
    if (d != nullptr) {
        d->release_packet = fn;
    }
}
void sape_device_set_send_txflow_packet_fn(sape_device* d, sape_packet_hook_fn fn) {
    if (d != nullptr) {
        d->send_packet = fn;
    }
}
void sape_device_set_channel_buffers(sape_device* d, sape_channel_buffers* view) {
    if (d != nullptr) {
        d->channel_buffers = view;
    }
}
sape_channel_buffers* sape_device_get_channel_buffers(const sape_device* d) {
    return d != nullptr ? d->channel_buffers : nullptr;
}
uint32_t sape_device_get_io_loopback(const sape_device* d) {
    return d != nullptr ? zaz_device_get_io_loopback(&d->base) : 0;
}
// A null device gives 0, which is also the value of SAPE_TRANSFER_MODE_AUDIO_TRANSFER, so the
// result alone does not tell the two apart.
uint32_t sape_device_get_transfer_mode(const sape_device* d) {
    return d != nullptr ? d->settings.transfer_mode : 0;
}
// Relaxed order is enough because the word stands alone and no other data is published with it.
// sape_device_initialise does not reset it, so the choice outlasts a new initialisation.
void sape_device_set_suppress_audio(sape_device* d, uint32_t on) {
    if (d != nullptr) {
        d->suppress_audio.store(on, std::memory_order_relaxed);
    }
}
// Changes the running value only. The stored settings keep theirs, and the next
// sape_device_initialise puts that one back; the receive loopback latency below behaves the same
// way.
void sape_device_set_silence_head_delay_samples(sape_device* d, uint32_t samples) {
    if (d != nullptr) {
        d->silence_head_delay.store(samples, std::memory_order_relaxed);
    }
}
void sape_device_set_rx_loopback_latency_samples(sape_device* d, uint32_t samples) {
    if (d != nullptr) {
        d->rx_loopback_latency.store(samples, std::memory_order_relaxed);
    }
}

// Looks in the flow's current configuration, so a socket still being prepared in the staging one
// is not reported. The descriptor remains the device's: the caller must not close it, and a later
// change of the flow may replace it.
vel_socket_t sape_device_get_txflow_socket(const sape_device* d, uint16_t flow, uint16_t network) {
    if (d == nullptr || d->base.txflows == nullptr ||
        flow >= d->base.permanent_limits.num_txflows) {
        return VEL_SOCKET_INVALID;
    }
    const zaz_txflow_config* c = d->base.txflows[flow]->config;
    // The network must be within both the flow's own count and the device's limit. A flow set up
    // on one network has no socket to report for network 1, even on a device with two.
    if (network >= c->num_networks || network >= d->base.permanent_limits.num_networks) {
        return VEL_SOCKET_INVALID;
    }
    return sape_socket_get_socket(sape_txnet(c->networks[network])->socket);
}

// Same checks and same ownership as for transmit flows, applied to the receive records.
vel_socket_t sape_device_get_rxflow_socket(const sape_device* d, uint16_t flow, uint16_t network) {
    if (d == nullptr || d->base.rxflows == nullptr ||
        flow >= d->base.permanent_limits.num_rxflows) {
        return VEL_SOCKET_INVALID;
    }
    const zaz_rxflow_config* c = d->base.rxflows[flow]->config;
    if (network >= c->num_networks || network >= d->base.permanent_limits.num_networks) {
        return VEL_SOCKET_INVALID;
    }
    return sape_socket_get_socket(sape_rxnet(c->networks[network])->socket);
}
