// Creation, setup, limits and thread shares of the device model.
#include "zaz_model/zaz_device.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "zaz_model/zaz_device_internal.h"
#include "zaz_model/zaz_platform.h"

namespace {

// Used in three places: at creation, again in zaz_device_initialise, and when
// zaz_device_set_interlock_timeout is given null.
constexpr vel_utime kDefaultInterlockTimeout{1, 0};

// Records of one kind sit one after another in a block: each stride is the
// caller's size rounded up so that every record stays aligned.
uint64_t stride_of(uint64_t size) {
    // Adding align - 1 before the division rounds up. With an alignment of 16, a size of 40 gives
    // 55 / 16 * 16 = 48, while 48 stays 48.
    constexpr uint64_t align = alignof(std::max_align_t);
    return (size + align - 1) / align * align;
}

// Zeroed storage for count items of size bytes; null on overflow or when
// memory runs out.
void* alloc_block(uint64_t count, uint64_t size) {
    // A zero request gives null, which the builders read as out of memory. They therefore have to
    // skip empty kinds before calling, and the tests on limits and counts in zaz_device_new do
    // that.
    if (count == 0 || size == 0) {
        return nullptr;
    }
    // Dividing avoids computing a product that could wrap. It also covers the casts below: a size
    // beyond SIZE_MAX makes the quotient 0, and any count is then refused.
    if (count > SIZE_MAX / size) {
        return nullptr;
    }
    return std::calloc(static_cast<size_t>(count), static_cast<size_t>(size));
}

// Steps by the stride and not by sizeof(T), because the caller's records may be larger than the
// base type. With a stride of 48, record 2 starts at byte 96; plain array indexing on T would land
// inside another record.
template <typename T>
T* record_at(void* block, uint64_t stride, uint64_t i) {
    return reinterpret_cast<T*>(static_cast<unsigned char*>(block) + stride * i);
}

// A direction exists only when channels, flows and slots are all nonzero. With 8 channels but 0
// flows nothing is built for transmit, and txchannels stays null, which later code tests.
bool limits_have_tx(const zaz_limits& l) {
    return l.num_txchannels != 0 && l.num_txflows != 0 && l.max_txflow_slots != 0;
}

// Same rule for receive; it also decides whether the session parameter block is allocated.
bool limits_have_rx(const zaz_limits& l) {
    return l.num_rxchannels != 0 && l.num_rxflows != 0 && l.max_rxflow_slots != 0;
}

// Callers may ask for records larger than the base types, to keep their own data behind them, but
// a smaller one would make neighbouring records overlap. Record sizes of an unused direction are
// not looked at, and the thread size only counts when there are threads.
vel_error_t check_sizes(const zaz_device_record_sizes& s, uint32_t num_threads,
                        const zaz_limits& l) {
    // Every flow configuration has a fixed array of ZAZ_MAX_NETWORKS pointers, so more networks
    // than that cannot be represented. The network record size is checked even when the network
    // count is 0.
    if (s.device < sizeof(zaz_device) || l.num_networks > ZAZ_MAX_NETWORKS ||
        s.network < sizeof(zaz_network)) {
        return VEL_ERR_INVALIDDATA;
    }
    if (num_threads != 0 && s.thread < sizeof(zaz_thread)) {
        return VEL_ERR_INVALIDDATA;
    }
    if (limits_have_tx(l) &&
        (s.txchannel < sizeof(zaz_txchannel) || s.txflow < sizeof(zaz_txflow) ||
         s.txflow_config < sizeof(zaz_txflow_config) ||
         s.txflow_network < sizeof(zaz_txflow_network))) {
        return VEL_ERR_INVALIDDATA;
    }
    if (limits_have_rx(l) &&
        (s.rxchannel < sizeof(zaz_rxchannel) || s.rxflow < sizeof(zaz_rxflow) ||
         s.rxflow_config < sizeof(zaz_rxflow_config) ||
         s.rxflow_network < sizeof(zaz_rxflow_network))) {
        return VEL_ERR_INVALIDDATA;
    }
    return VEL_ERR_SUCCESS;
}

// Serves both zaz_device_delete and the failure path of zaz_device_new, so it has to cope with a
// half-built device. That works because the device storage starts zeroed: a block not yet
// allocated is null, and std::free ignores null.
void free_device(zaz_device* d) {
    if (d == nullptr) {
        return;
    }
    // Events deferred to the loop's next pass must not reach a freed device:
    // the loop outlives it and runs its entries once more when it goes away.
    if (d->postproc_pending != 0 && d->env != nullptr && d->env->event_loop != nullptr) {
        // The entry is identified by handle, function and device together, so these have to match
        // what was used when it was posted.
        vel_event_loop_postproc_remove(d->env->event_loop, d->postproc_handle,
                                       zaz_device_postprocess_events__control, d);
        d->postproc_pending = 0;
        d->postproc_handle = 0;
    }
    // Also reached when zaz_platform_new gave null, so zaz_platform_delete has to accept a null
    // pointer.
    zaz_platform_delete(d->platform);
    if (d->txconfig_block != nullptr) {
        // Key copies live in the configurations' encryption blocks.
        for (uint32_t i = 0; i <= d->permanent_limits.num_txflows; ++i) {
            // The loop runs up to and including num_txflows because the staging configuration sits
            // behind the flows' own. It walks the block and not the flow pointers, so it also
            // works when the build stopped before those were set.
            auto* c = record_at<zaz_txflow_config>(d->txconfig_block, d->strides.txflow_config, i);
            zaz_internal::wipe(&c->encryption, sizeof(c->encryption));
        }
    }
    // The wiping has to come before the block is freed, and it needs the strides and limits still
    // held in the device.
    if (d->rxconfig_block != nullptr) {
        for (uint32_t i = 0; i <= d->permanent_limits.num_rxflows; ++i) {
            auto* c = record_at<zaz_rxflow_config>(d->rxconfig_block, d->strides.rxflow_config, i);
            zaz_internal::wipe(&c->encryption, sizeof(c->encryption));
        }
    }
    // The pointer arrays and the record blocks are separate allocations. The pointers in the
    // arrays lead into the blocks, so single records are not freed.
    std::free(d->threads);
    std::free(d->thread_block);
    std::free(d->networks);
    std::free(d->network_block);
    std::free(d->txchannels);
    std::free(d->txchannel_block);
    std::free(d->rxchannels);
    std::free(d->rxchannel_block);
    std::free(d->txflows);
    std::free(d->txflow_block);
    std::free(d->rxflows);
    std::free(d->rxflow_block);
    std::free(d->txconfig_block);
    std::free(d->rxconfig_block);
    std::free(d->txnetwork_block);
    std::free(d->rxnetwork_block);
    std::free(d->txslot_block);
    std::free(d->rxset_block);
    std::free(d->rxword_block);
    std::free(d->txstatus_block);
    std::free(d->rxstatus_block);
    std::free(d->peak_block);
    std::free(d->level_block);
    std::free(d->session_params_block);
    std::free(d->samplerate_configs);
    // Last, because every pointer and stride used above is read from this storage.
    std::free(d);
}

// Called only with n above 0. On failure it returns at once and leaves what it did allocate to
// free_device.
vel_error_t build_threads(zaz_device* d, uint32_t n, const zaz_thread_config* configs) {
    d->threads = static_cast<zaz_thread**>(alloc_block(n, sizeof(zaz_thread*)));
    d->thread_block = alloc_block(n, d->strides.thread);
    if (d->threads == nullptr || d->thread_block == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    for (uint32_t i = 0; i < n; ++i) {
        // The base record holds an atomic: construct it in the zeroed storage.
        zaz_thread* t =
            new (record_at<zaz_thread>(d->thread_block, d->strides.thread, i)) zaz_thread{};
        // The thread's device pointer and mark are not set here. They stay zero until
        // zaz_device_initialise, and until then zaz_device_validate_processing_thread answers
        // false.
        t->user_value = configs[i].user_value;
        t->tx = configs[i].tx;
        t->rx = configs[i].rx;
        t->receive = configs[i].receive;
        d->threads[i] = t;
    }
    return VEL_ERR_SUCCESS;
}

// Builds one configuration more than there are flows; the last is the staging one. With 2 flows
// and 4 slots each there are 3 configurations and 12 slot words, and the configurations start at
// words 0, 4 and 8.
vel_error_t build_tx(zaz_device* d, uint32_t status_copies) {
    const zaz_limits& l = d->permanent_limits;
    const uint32_t configs = l.num_txflows + 1u;
    d->txchannels = static_cast<zaz_txchannel**>(alloc_block(l.num_txchannels, sizeof(void*)));
    d->txchannel_block = alloc_block(l.num_txchannels, d->strides.txchannel);
    d->txflows = static_cast<zaz_txflow**>(alloc_block(l.num_txflows, sizeof(void*)));
    d->txflow_block = alloc_block(l.num_txflows, d->strides.txflow);
    d->txconfig_block = alloc_block(configs, d->strides.txflow_config);
    // Each configuration gets ZAZ_MAX_NETWORKS records whatever the device's network count is, so
    // none of its network pointers is null.
    d->txnetwork_block =
        alloc_block(uint64_t{configs} * ZAZ_MAX_NETWORKS, d->strides.txflow_network);
    d->txslot_block =
        static_cast<uint16_t*>(alloc_block(uint64_t{configs} * l.max_txflow_slots, 2));
    if (d->txchannels == nullptr || d->txchannel_block == nullptr || d->txflows == nullptr ||
        d->txflow_block == nullptr || d->txconfig_block == nullptr ||
        d->txnetwork_block == nullptr || d->txslot_block == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    // Without networks there are no status entries to keep, and asking for zero of them would look
    // like running out of memory.
    if (l.num_networks != 0) {
        d->txstatus_block = static_cast<zaz_txflow_status_entry*>(
            alloc_block(uint64_t{status_copies} * l.num_networks * l.num_txflows,
                        sizeof(zaz_txflow_status_entry)));
        if (d->txstatus_block == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
        d->status_records[0].tx = d->txstatus_block;
        // The second copy starts right behind the first. With 2 networks and 4 flows a copy has 8
        // entries, so the processing side's copy starts at entry 8 of 16.
        if (status_copies == 2) {
            d->status_records[1].tx = d->txstatus_block + l.num_networks * l.num_txflows;
        }
    }
    for (uint32_t i = 0; i < l.num_txchannels; ++i) {
        auto* c = record_at<zaz_txchannel>(d->txchannel_block, d->strides.txchannel, i);
        c->index = i;
        // Channels start out absent; zaz_device_set_current_configuration clears the flag for
        // those below the current count.
        c->flags = ZAZ_CHANNEL_ABSENT;
        d->txchannels[i] = c;
    }
    for (uint32_t i = 0; i < configs; ++i) {
        auto* c = record_at<zaz_txflow_config>(d->txconfig_block, d->strides.txflow_config, i);
        for (uint32_t n = 0; n < ZAZ_MAX_NETWORKS; ++n) {
            // The network records of one configuration lie side by side. If ZAZ_MAX_NETWORKS is 2,
            // configuration 3 has records 6 and 7.
            c->networks[n] = record_at<zaz_txflow_network>(
                d->txnetwork_block, d->strides.txflow_network, i * ZAZ_MAX_NETWORKS + n);
        }
        // Widening i first makes the product 64-bit, so large limits do not wrap the offset.
        c->slots = d->txslot_block + uint64_t{i} * l.max_txflow_slots;
        c->max_slots = l.max_txflow_slots;
        // The extra configuration belongs to no flow, so no flow record is made for this index;
        // the flow block has only num_txflows entries.
        if (i == l.num_txflows) {
            d->tx_staging = c;
        } else {
            auto* f = record_at<zaz_txflow>(d->txflow_block, d->strides.txflow, i);
            f->device = d;
            f->flags = ZAZ_FLOW_ABSENT;
            f->index = static_cast<uint16_t>(i);
            // At the start, flow i uses configuration i of the block.
            f->config = c;
            d->txflows[i] = f;
        }
    }
    return VEL_ERR_SUCCESS;
}

// Follows the transmit layout, but a receive slot is a set of channels and not a single one, so
// each slot also needs its own run of bit words.
vel_error_t build_rx(zaz_device* d, uint32_t status_copies) {
    const zaz_limits& l = d->permanent_limits;
    const uint32_t configs = l.num_rxflows + 1u;
    // Rounds up to whole 16-bit words, one bit per channel: 16 channels need 1 word, 20 channels
    // need (20 + 15) / 16 = 2.
    const uint32_t words = (l.num_rxchannels + 15u) / 16u;
    const uint64_t sets = uint64_t{configs} * l.max_rxflow_slots;
    d->rxchannels = static_cast<zaz_rxchannel**>(alloc_block(l.num_rxchannels, sizeof(void*)));
    d->rxchannel_block = alloc_block(l.num_rxchannels, d->strides.rxchannel);
    d->rxflows = static_cast<zaz_rxflow**>(alloc_block(l.num_rxflows, sizeof(void*)));
    d->rxflow_block = alloc_block(l.num_rxflows, d->strides.rxflow);
    d->rxconfig_block = alloc_block(configs, d->strides.rxflow_config);
    d->rxnetwork_block =
        alloc_block(uint64_t{configs} * ZAZ_MAX_NETWORKS, d->strides.rxflow_network);
    d->rxset_block = static_cast<zaz_indexset*>(alloc_block(sets, sizeof(zaz_indexset)));
    // With 20 channels, 2 flows and 4 slots there are 3 * 4 = 12 sets of 2 words each, 24 words in
    // all.
    d->rxword_block = static_cast<uint16_t*>(alloc_block(sets * words, 2));
    if (d->rxchannels == nullptr || d->rxchannel_block == nullptr || d->rxflows == nullptr ||
        d->rxflow_block == nullptr || d->rxconfig_block == nullptr ||
        d->rxnetwork_block == nullptr || d->rxset_block == nullptr || d->rxword_block == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    // As for transmit, zero networks must not reach alloc_block, whose null would be taken for a
    // lack of memory.
    if (l.num_networks != 0) {
        d->rxstatus_block = static_cast<zaz_rxflow_status_entry*>(
            alloc_block(uint64_t{status_copies} * l.num_networks * l.num_rxflows,
                        sizeof(zaz_rxflow_status_entry)));
        if (d->rxstatus_block == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
        d->status_records[0].rx = d->rxstatus_block;
        if (status_copies == 2) {
            d->status_records[1].rx = d->rxstatus_block + l.num_networks * l.num_rxflows;
        }
    }
    for (uint32_t i = 0; i < l.num_rxchannels; ++i) {
        // Constructs only the base record in place; bytes the caller added behind it keep the
        // zeros from the allocation.
        auto* c = new (record_at<zaz_rxchannel>(d->rxchannel_block, d->strides.rxchannel, i))
            zaz_rxchannel{};
        c->index = i;
        c->flags = ZAZ_CHANNEL_ABSENT;
        // Has to be set explicitly, because the zero left by the construction is itself a valid
        // channel index and would name transmit channel 0 as loopback source.
        c->tx_loopback_index = ZAZ_NO_CHANNEL;
        d->rxchannels[i] = c;
    }
    for (uint32_t i = 0; i < configs; ++i) {
        auto* c = record_at<zaz_rxflow_config>(d->rxconfig_block, d->strides.rxflow_config, i);
        for (uint32_t n = 0; n < ZAZ_MAX_NETWORKS; ++n) {
            c->networks[n] = record_at<zaz_rxflow_network>(
                d->rxnetwork_block, d->strides.rxflow_network, i * ZAZ_MAX_NETWORKS + n);
        }
        c->slots = d->rxset_block + uint64_t{i} * l.max_rxflow_slots;
        c->max_slots = l.max_rxflow_slots;
        for (uint32_t s = 0; s < l.max_rxflow_slots; ++s) {
            zaz_indexset* set = &c->slots[s];
            set->count = 0;
            set->num_words = static_cast<uint16_t>(words);
            // The words follow the order of the sets. With 4 slots and 2 words per set, slot 2 of
            // configuration 1 is set 6 and starts at word 12.
            set->words = d->rxword_block + (uint64_t{i} * l.max_rxflow_slots + s) * words;
        }
        // The last configuration is the staging one; its sets are prepared above like the others,
        // so it can hold as much as a flow's own.
        if (i == l.num_rxflows) {
            d->rx_staging = c;
        } else {
            auto* f = record_at<zaz_rxflow>(d->rxflow_block, d->strides.rxflow, i);
            f->device = d;
            f->flags = ZAZ_FLOW_ABSENT;
            f->index = static_cast<uint16_t>(i);
            f->config = c;
            d->rxflows[i] = f;
        }
    }
    return VEL_ERR_SUCCESS;
}

// Cuts a few shared blocks into separate runs for the control and the processing side. The
// pointers for a direction without channels stay null.
vel_error_t build_presence_and_params(zaz_device* d) {
    const zaz_limits& l = d->permanent_limits;
    // Channels of a direction that was not built count as 0, so the limits alone cannot bring
    // memory for channels that have no records.
    const uint32_t ntx = limits_have_tx(l) ? l.num_txchannels : 0;
    const uint32_t nrx = limits_have_rx(l) ? l.num_rxchannels : 0;
    const uint32_t channels = ntx + nrx;
    if (channels != 0) {
        // Two peaks per channel, one for each side. With 8 transmit and 4 receive channels there
        // are 24, and the runs start at 0 and 8 for transmit, at 16 and 20 for receive.
        d->peak_block = static_cast<zaz_signal_presence_peak*>(
            alloc_block(uint64_t{channels} * 2, sizeof(zaz_signal_presence_peak)));
        d->level_block = static_cast<uint8_t*>(alloc_block(channels, 1));
        if (d->peak_block == nullptr || d->level_block == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
        if (ntx != 0) {
            d->tx_peaks_control = d->peak_block;
            d->tx_peaks_processing = d->peak_block + ntx;
            d->tx_levels = d->level_block;
        }
        if (nrx != 0) {
            d->rx_peaks_control = d->peak_block + 2 * ntx;
            d->rx_peaks_processing = d->peak_block + 2 * ntx + nrx;
            // Levels exist once per channel and are not doubled: the receive levels start right
            // behind the transmit ones, at 8 in the same example.
            d->rx_levels = d->level_block + ntx;
        }
    }
    // Session parameters are kept for receive flows only, one per flow, encryption slot and side.
    if (nrx != 0) {
        const uint32_t flows = l.num_rxflows;
        d->session_params_block = static_cast<pelix_media_session_params_aes256_t*>(
            alloc_block(uint64_t{flows} * 2 * ZAZ_ENCRYPTION_NUM_SLOTS,
                        sizeof(pelix_media_session_params_aes256_t)));
        if (d->session_params_block == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
        for (uint32_t s = 0; s < ZAZ_ENCRYPTION_NUM_SLOTS; ++s) {
            // All control runs come first, then all processing runs. If there were 2 encryption
            // slots and 4 flows, control would start at 0 and 4 and processing at 8 and 12.
            d->session_params_control[s] = d->session_params_block + s * flows;
            d->session_params_processing[s] =
                d->session_params_block + (ZAZ_ENCRYPTION_NUM_SLOTS + s) * flows;
        }
    }
    return VEL_ERR_SUCCESS;
}

// Clearing the lowest set bit leaves zero only for a single bit: 64 & 63 is 0, but 48 & 47 is 32.
// For 0 the unsigned subtraction wraps, and 0 & 0xFFFFFFFF is 0, so zero passes too.
bool is_power_of_two_or_zero(uint32_t v) {
    return (v & (v - 1)) == 0;
}

}  // namespace

// Fills in the smallest sizes that check_sizes accepts. A caller with larger records raises the
// entries concerned before passing them to zaz_device_new.
void zaz_device_record_sizes_init(zaz_device_record_sizes* s) {
    if (s == nullptr) {
        return;
    }
    s->device = sizeof(zaz_device);
    s->thread = sizeof(zaz_thread);
    s->network = sizeof(zaz_network);
    s->txchannel = sizeof(zaz_txchannel);
    s->rxchannel = sizeof(zaz_rxchannel);
    s->txflow = sizeof(zaz_txflow);
    s->rxflow = sizeof(zaz_rxflow);
    s->txflow_config = sizeof(zaz_txflow_config);
    s->rxflow_config = sizeof(zaz_rxflow_config);
    s->txflow_network = sizeof(zaz_txflow_network);
    s->rxflow_network = sizeof(zaz_rxflow_network);
}

// Gives the thread the whole flow range of each wanted direction, which suits a single thread.
// When several threads share the work the caller has to narrow the ranges, since
// zaz_device_flow_owner takes the first match.
void zaz_thread_config_init(zaz_thread_config* config, const zaz_limits* limits,
                            uint64_t user_value, bool transmit, bool receive) {
    if (config == nullptr) {
        return;
    }
    *config = zaz_thread_config{};
    config->user_value = user_value;
    // Without limits there is no flow count to make a share from, so the thread keeps its user
    // value and empty shares.
    if (limits == nullptr) {
        return;
    }
    if (transmit) {
        config->tx = zaz_thread_share{0, limits->num_txflows, 1, 1};
    }
    if (receive) {
        config->rx = zaz_thread_share{0, limits->num_rxflows, 1, 1};
        config->receive = 1;
    }
}

// Checks the arguments and record sizes, allocates the zeroed device, then builds each part in
// turn; any failure after that goes through one exit that frees what exists. env may be null. The
// threads are not usable before zaz_device_initialise.
vel_error_t zaz_device_new(vel_env* env, uint32_t num_threads, const zaz_thread_config* threads,
                           uint32_t options, const zaz_limits* permanent_limits,
                           const zaz_device_record_sizes* sizes, zaz_device** out) {
    if (permanent_limits == nullptr || sizes == nullptr || out == nullptr ||
        (num_threads != 0 && threads == nullptr)) {
        // At this point out itself may be null, so it is not written; the later failures leave it
        // holding null.
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    const zaz_limits& l = *permanent_limits;
    vel_error_t err = check_sizes(*sizes, num_threads, l);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The size is the caller's, so its own fields behind the base record share the allocation and
    // start as zero.
    auto* d = static_cast<zaz_device*>(alloc_block(1, stride_of(sizes->device)));
    if (d == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    // Only this atomic is constructed; the device's other fields rely on the zeroed storage.
    new (&d->samplerate) std::atomic<uint32_t>(0);
    // The strides have to be in place before any builder runs, because the builders and
    // free_device step through the blocks with them.
    d->strides.device = stride_of(sizes->device);
    d->strides.thread = stride_of(sizes->thread);
    d->strides.network = stride_of(sizes->network);
    d->strides.txchannel = stride_of(sizes->txchannel);
    d->strides.rxchannel = stride_of(sizes->rxchannel);
    d->strides.txflow = stride_of(sizes->txflow);
    d->strides.rxflow = stride_of(sizes->rxflow);
    d->strides.txflow_config = stride_of(sizes->txflow_config);
    d->strides.rxflow_config = stride_of(sizes->rxflow_config);
    d->strides.txflow_network = stride_of(sizes->txflow_network);
    d->strides.rxflow_network = stride_of(sizes->rxflow_network);

    d->env = env;
    d->log = env != nullptr ? env->log : nullptr;
    d->num_threads = num_threads;
    d->options = options;
    d->event.device = d;
    d->permanent_limits = l;
    d->interlock_timeout = kDefaultInterlockTimeout;
    d->status_control = &d->status_records[0];
    // With processing threads, each side works on its own status record. Without threads both
    // pointers name record 0, so what one side writes the other sees at once, and a single copy of
    // the entries is enough.
    d->status_processing = num_threads != 0 ? &d->status_records[1] : &d->status_records[0];
    const uint32_t status_copies = num_threads != 0 ? 2 : 1;

    // Set beforehand because zaz_platform_new reports failure only by a null pointer; the steps
    // below overwrite it with their own result.
    err = VEL_ERR_NOMEMORY;
    d->platform = zaz_platform_new(d);
    if (d->platform == nullptr) {
        goto fail;
    }
    // The count is tested first, so a device without threads does not ask for an empty block,
    // which would count as a failure.
    if (num_threads != 0 && (err = build_threads(d, num_threads, threads)) != VEL_ERR_SUCCESS) {
        goto fail;
    }
    if (l.num_networks != 0) {
        d->networks = static_cast<zaz_network**>(alloc_block(l.num_networks, sizeof(void*)));
        d->network_block = alloc_block(l.num_networks, d->strides.network);
        if (d->networks == nullptr || d->network_block == nullptr) {
            err = VEL_ERR_NOMEMORY;
            goto fail;
        }
        for (uint32_t i = 0; i < l.num_networks; ++i) {
            // The record holds an atomic: construct it in the zeroed storage.
            d->networks[i] =
                new (record_at<zaz_network>(d->network_block, d->strides.network, i)) zaz_network{};
        }
    }
    // Allocates room only; the number in use stays 0 until zaz_device_set_samplerate_configs
    // copies entries in.
    if (l.num_samplerate_configs != 0) {
        d->samplerate_configs = static_cast<zaz_samplerate_config*>(
            alloc_block(l.num_samplerate_configs, sizeof(zaz_samplerate_config)));
        if (d->samplerate_configs == nullptr) {
            err = VEL_ERR_NOMEMORY;
            goto fail;
        }
    }
    if (limits_have_tx(l) && (err = build_tx(d, status_copies)) != VEL_ERR_SUCCESS) {
        goto fail;
    }
    if (limits_have_rx(l) && (err = build_rx(d, status_copies)) != VEL_ERR_SUCCESS) {
        goto fail;
    }
    // Runs whatever directions exist, since it decides for itself which parts to allocate.
    if ((err = build_presence_and_params(d)) != VEL_ERR_SUCCESS) {
        goto fail;
    }
    zaz_actions_init(&d->actions, d);
    *out = d;
    return VEL_ERR_SUCCESS;

fail:
    free_device(d);
    return err;
}

// Has to run before the processing threads are validated, because it gives them their device and
// mark. It also puts the interlock timeout back to the default, so a different timeout has to be
// set after this call.
vel_error_t zaz_device_initialise(zaz_device* device) {
    if (device == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    for (uint32_t i = 0; i < device->num_threads; ++i) {
        device->threads[i]->device = device;
        device->threads[i]->mark = 1;
    }
    device->self = device;
    device->bookkeeping[0] = 0;
    device->bookkeeping[1] = -1;
    device->bookkeeping[2] = -1;
    device->interlock_timeout = kDefaultInterlockTimeout;
    return VEL_ERR_SUCCESS;
}

// Releases nothing; the memory stays with the device until zaz_device_delete.
vel_error_t zaz_device_terminate(zaz_device*) {
    return VEL_ERR_SUCCESS;
}

// Accepts null. The device must no longer be in use by any thread, since all its records go with
// it.
void zaz_device_delete(zaz_device* device) {
    free_device(device);
}

// Points the table at the device model's own operations, which the zaz_actions functions then
// call. The entries encryption_key_update and update are not touched: in a new device they are
// null from the zeroed storage, in another table they keep their old value.
void zaz_actions_init(zaz_actions* actions, zaz_device* device) {
    if (actions == nullptr) {
        return;
    }
    actions->device = device;
    actions->configure_txflow = zaz_device_configure_txflow;
    actions->configure_rxflow = zaz_device_configure_rxflow;
    actions->set_txflow_slots = zaz_device_set_txflow_slots;
    actions->set_rxflow_slots = zaz_device_set_rxflow_slots;
    actions->set_txflow_address = zaz_device_set_txflow_address;
    actions->set_rxflow_address = zaz_device_set_rxflow_address;
    actions->invalidate_flow = zaz_device_invalidate_flow;
    actions->invalidate_flows = zaz_device_invalidate_flows;
    actions->set_interface_ipv4_address = zaz_device_set_interface_ipv4_address;
    actions->set_samplerate = zaz_device_set_samplerate;
    actions->set_native_encoding = zaz_device_set_native_encoding;
    actions->reset = zaz_device_reset;
    actions->set_io_loopback = zaz_device_set_io_loopback;
    actions->set_rx_loopback = zaz_device_set_rx_loopback;
    actions->set_channel_mute = zaz_device_set_channel_mute;
}

// --- Permanent and current settings ---

void zaz_device_set_permanent_device_flags(zaz_device* device, uint32_t flags) {
    if (device != nullptr) {
        // Replaces the whole flag word, so flags that should stay have to be passed again.
        device->device_flags = flags;
    }
}

void zaz_device_set_permanent_capabilities(zaz_device* device, const zaz_capabilities* caps) {
    if (device != nullptr && caps != nullptr) {
        device->capabilities = *caps;
    }
}

// Mode and default rate are stored even when the list is null; only the list then keeps its former
// value. The default is not checked against the list.
void zaz_device_set_permanent_samplerates(zaz_device* device, uint32_t mode, uint32_t default_rate,
                                          const zaz_samplerates* available) {
    if (device == nullptr) {
        return;
    }
    device->samplerate_mode = mode;
    device->default_samplerate = default_rate;
    if (available != nullptr) {
        device->available_samplerates = *available;
    }
}

void zaz_device_set_permanent_encodings(zaz_device* device, const zaz_encodings* available) {
    if (device != nullptr && available != nullptr) {
        device->available_encodings = *available;
    }
}

void zaz_device_set_native_encodings(zaz_device* device, const zaz_encodings* native) {
    if (device != nullptr && native != nullptr) {
        device->native_encodings = *native;
    }
}

// Stores the scheme as given, without comparing it with the device's capabilities.
void zaz_device_set_encryption_scheme(zaz_device* device, uint32_t scheme) {
    if (device != nullptr) {
        device->encryption_scheme = scheme;
    }
}

void zaz_device_set_samplerate_configs(zaz_device* device, uint16_t count,
                                       const zaz_samplerate_config* configs) {
    // The array is null when the permanent limits allow no sample rate configurations, and the
    // call then has no effect.
    if (device == nullptr || device->samplerate_configs == nullptr || configs == nullptr) {
        return;
    }
    // Never more than the array the limits made room for.
    const uint16_t n = count < device->permanent_limits.num_samplerate_configs
                           ? count
                           : device->permanent_limits.num_samplerate_configs;
    // Copies from the front, replacing earlier entries. With room for 4 and a count of 6, the
    // first 4 are kept and the rest dropped without an error; a count of 0 empties the list.
    std::memcpy(device->samplerate_configs, configs, n * sizeof(zaz_samplerate_config));
    device->num_samplerate_configs = n;
}

const zaz_samplerate_config* zaz_device_get_samplerate_config(const zaz_device* device,
                                                              uint32_t rate) {
    if (device == nullptr) {
        return nullptr;
    }
    // Searches only the entries in use, and the first match wins if a rate is listed twice. The
    // result points into the device's own array, so a later zaz_device_set_samplerate_configs
    // changes what it shows.
    for (uint32_t i = 0; i < device->num_samplerate_configs; ++i) {
        if (device->samplerate_configs[i].samplerate == rate) {
            return &device->samplerate_configs[i];
        }
    }
    return nullptr;
}

// Moves the counts in use up or down within the permanent limits without allocating: records are
// only marked absent or present. All checks come before the first write, so a refused call leaves
// the device as it was.
vel_error_t zaz_device_set_current_configuration(zaz_device* device, const zaz_limits* limits,
                                                 const zaz_flow_format* format) {
    if (device == nullptr || limits == nullptr || format == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const zaz_limits& p = device->permanent_limits;
    // The blocks were sized from the permanent limits, so a larger count here would index past
    // their end.
    if (limits->num_networks > p.num_networks || limits->num_txchannels > p.num_txchannels ||
        limits->num_rxchannels > p.num_rxchannels || limits->num_txflows > p.num_txflows ||
        limits->num_rxflows > p.num_rxflows || limits->max_txflow_slots > p.max_txflow_slots ||
        limits->max_rxflow_slots > p.max_rxflow_slots) {
        return VEL_ERR_INVALIDDATA;
    }
    // The check is skipped when the mode is 0 or when both bounds are 0. Otherwise only the
    // power-of-two mode is accepted: bounds of 16 and 64 pass, an upper bound of 48 gives
    // INVALIDDATA.
    if ((format->tx_fpp_min != 0 || format->tx_fpp_max != 0) && format->tx_fpp_mode != 0) {
        if (format->tx_fpp_mode != ZAZ_TX_FPP_MODE_POWERS_OF_TWO ||
            !is_power_of_two_or_zero(format->tx_fpp_min) ||
            !is_power_of_two_or_zero(format->tx_fpp_max)) {
            return VEL_ERR_INVALIDDATA;
        }
    }
    zaz_limits_store_counts(&device->current_limits, *limits);
    // Replaces the whole format, including the multicast prefix, its length and the receive
    // latency limit, so the separate setters for these have to be called afterwards to last.
    device->format = *format;

    // The permanent counts can be nonzero although the direction was not built, for example 8
    // channels with 0 flows, so the loops test the arrays as well as the counts.
    const bool tx = device->txchannels != nullptr;
    const bool rx = device->rxchannels != nullptr;
    for (uint32_t i = 0; tx && i < p.num_txchannels; ++i) {
        uint32_t& f = device->txchannels[i]->flags;
        // Changes the absent bit alone and keeps the channel's other flags. With 8 permanent and 4
        // current channels, 0 to 3 become present and 4 to 7 absent.
        f = i < limits->num_txchannels ? (f & ~ZAZ_CHANNEL_ABSENT) : (f | ZAZ_CHANNEL_ABSENT);
    }
    for (uint32_t i = 0; rx && i < p.num_rxchannels; ++i) {
        uint32_t& f = device->rxchannels[i]->flags;
        f = i < limits->num_rxchannels ? (f & ~ZAZ_CHANNEL_ABSENT) : (f | ZAZ_CHANNEL_ABSENT);
    }
    for (uint32_t i = 0; tx && i < p.num_txflows; ++i) {
        uint32_t& f = device->txflows[i]->flags;
        // Flows follow the same rule; an absent flow keeps its configuration, since only the flag
        // changes here.
        f = i < limits->num_txflows ? (f & ~ZAZ_FLOW_ABSENT) : (f | ZAZ_FLOW_ABSENT);
    }
    for (uint32_t i = 0; rx && i < p.num_rxflows; ++i) {
        uint32_t& f = device->rxflows[i]->flags;
        f = i < limits->num_rxflows ? (f & ~ZAZ_FLOW_ABSENT) : (f | ZAZ_FLOW_ABSENT);
    }

    if (rx) {
        // Every set keeps its own slice of the permanent word count; only the
        // number of words in use follows the current channel count. The words
        // given up are zeroed so that no old member comes back on growing.
        const uint16_t slice = static_cast<uint16_t>((p.num_rxchannels + 15u) / 16u);
        // With 64 permanent and 20 current channels the slice is 4 words and 2 stay in use, so
        // words 2 and 3 are zeroed.
        const uint16_t words = static_cast<uint16_t>((limits->num_rxchannels + 15u) / 16u);
        // Goes one past the last flow to take in the staging configuration, whose sets must have
        // the same word count as the flows' sets.
        for (uint32_t i = 0; i <= p.num_rxflows; ++i) {
            auto* c = record_at<zaz_rxflow_config>(device->rxconfig_block,
                                                   device->strides.rxflow_config, i);
            for (uint32_t s = 0; s < p.max_rxflow_slots; ++s) {
                zaz_indexset* set = &c->slots[s];
                std::memset(set->words + words, 0, (slice - words) * sizeof(uint16_t));
                set->num_words = words;
                // Zeroing words may have removed members, so the count is taken again from the
                // bits that remain.
                uint32_t members = 0;
                for (uint32_t w = 0; w < words; ++w) {
                    members += static_cast<uint32_t>(__builtin_popcount(set->words[w]));
                }
                set->count = static_cast<uint16_t>(members);
            }
        }
    }
    return VEL_ERR_SUCCESS;
}

// Stored as given, in network byte order. The value sits in the format record, which the next
// zaz_device_set_current_configuration overwrites.
void zaz_device_set_rtp_mcast_prefix(zaz_device* device, uint32_t prefix_netorder) {
    if (device != nullptr) {
        device->format.rtp_mcast_prefix = prefix_netorder;
    }
}

void zaz_device_set_rtp_mcast_prefix_len(zaz_device* device, uint16_t bits) {
    if (device != nullptr) {
        device->format.rtp_mcast_prefix_len = bits;
    }
}

void zaz_device_set_rx_latency_max(zaz_device* device, uint32_t latency) {
    if (device != nullptr) {
        device->format.rx_latency_max = latency;
    }
}

// Null restores the default. A value set before zaz_device_initialise is lost there.
void zaz_device_set_interlock_timeout(zaz_device* device, const vel_utime* timeout) {
    if (device != nullptr) {
        device->interlock_timeout = timeout != nullptr ? *timeout : kDefaultInterlockTimeout;
    }
}

void zaz_device_set_timer_stats_rate(zaz_device* device, uint32_t rate) {
    if (device != nullptr) {
        device->timer_stats_rate = rate;
    }
}

// Both hooks are replaced together, so to change one the other has to be passed again.
void zaz_device_set_interlock_hooks(zaz_device* device, zaz_interlock_hook_fn before,
                                    zaz_interlock_hook_fn after) {
    if (device != nullptr) {
        device->hook_before = before;
        device->hook_after = after;
    }
}

// --- Threads ---

zaz_thread* zaz_device_processing_thread_at_index(const zaz_device* device, uint32_t index) {
    if (device == nullptr || index >= device->num_threads) {
        return nullptr;
    }
    return device->threads[index];
}

// Writes at most capacity entries but returns the full thread count, so a caller can tell that its
// array was too small: 4 threads and a capacity of 2 fill 2 entries and return 4. A null array
// gives 0, not the count.
uint32_t zaz_device_get_processing_threads(const zaz_device* device, uint32_t capacity,
                                           zaz_thread** out) {
    if (device == nullptr || out == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < device->num_threads && i < capacity; ++i) {
        out[i] = device->threads[i];
    }
    return device->num_threads;
}

// The mark is set by zaz_device_initialise, so a thread of a device that has only been created
// does not pass.
bool zaz_device_validate_processing_thread(const zaz_thread* thread) {
    return thread != nullptr && thread->mark == 1;
}

// The range includes first and excludes end: a share from 0 to 4 holds flow 3 but not flow 4, and
// a share with equal bounds holds none.
bool zaz_device_validate_processing_thread_scope_flow(const zaz_thread* thread, uint32_t direction,
                                                      uint16_t flow) {
    if (thread == nullptr) {
        return false;
    }
    // Whatever is_tx does not accept is treated as receive, with no error for an unknown
    // direction.
    const zaz_thread_share& s = zaz_internal::is_tx(direction) ? thread->tx : thread->rx;
    return flow >= s.first && flow < s.end;
}

// Looks at the share's silence field alone, so it can answer true even for a share with an empty
// flow range.
bool zaz_device_validate_processing_thread_scope_silence(const zaz_thread* thread,
                                                         uint32_t direction) {
    if (thread == nullptr) {
        return false;
    }
    return (zaz_internal::is_tx(direction) ? thread->tx : thread->rx).silence != 0;
}

bool zaz_device_validate_processing_thread_scope_signal_presence(const zaz_thread* thread,
                                                                 uint32_t direction) {
    if (thread == nullptr) {
        return false;
    }
    return (zaz_internal::is_tx(direction) ? thread->tx : thread->rx).signal_presence != 0;
}

// Finds the thread whose share covers the flow. Null means either that the device has no
// processing threads or that no share includes the flow.
zaz_thread* zaz_device_flow_owner(const zaz_device* device, uint32_t direction, uint16_t flow) {
    if (device == nullptr || device->num_threads == 0) {
        return nullptr;
    }
    // A lone thread owns every flow, even one outside its share, because the share is not looked
    // at here.
    if (device->num_threads == 1) {
        return device->threads[0];
    }
    // If shares overlap, the thread with the lowest index is the owner.
    for (uint32_t i = 0; i < device->num_threads; ++i) {
        if (zaz_device_validate_processing_thread_scope_flow(device->threads[i], direction, flow)) {
            return device->threads[i];
        }
    }
    return nullptr;
}

void zaz_device_mark_control_thread(zaz_device* device) {
    if (device != nullptr) {
        zaz_platform_mark_control_thread(device->platform);
    }
}

void zaz_device_unmark_control_thread(zaz_device* device) {
    if (device != nullptr) {
        zaz_platform_unmark_control_thread(device->platform);
    }
}

// Only asks the platform and changes nothing; a null device answers false. run_action ignores the
// answer, so acting on it is up to other callers.
bool zaz_device_validate_control_thread(const zaz_device* device) {
    return device != nullptr && zaz_platform_validate_control_thread(device->platform);
}

void zaz_device_validate_structure(const zaz_device*) {}

// --- Flows ---

bool zaz_txflow_is_configured(const zaz_txflow_config* c) {
    // One zero field is enough to make the flow count as not configured. Transmit needs fpp where
    // the receive version needs latency.
    return c != nullptr && c->transport != 0 && c->encoding != 0 && c->fpp != 0 &&
           c->num_networks != 0 && c->num_slots != 0;
}

// Tests the receive configuration's own fields in the same way; the slots' contents are not looked
// at, so slots with empty sets still count.
bool zaz_rxflow_is_configured(const zaz_rxflow_config* c) {
    return c != nullptr && c->transport != 0 && c->encoding != 0 && c->latency != 0 &&
           c->num_networks != 0 && c->num_slots != 0;
}

bool zaz_txflow_has_channel(const zaz_txflow* flow, uint16_t channel) {
    if (flow == nullptr || flow->config == nullptr) {
        return false;
    }
    // Only the first num_slots entries are in use; the array has room for max_slots, and what lies
    // behind the used part is ignored.
    for (uint32_t s = 0; s < flow->config->num_slots; ++s) {
        if (flow->config->slots[s] == channel) {
            return true;
        }
    }
    return false;
}

// A receive slot holds a set, so one channel may be in several slots; the search ends at the first
// that has it.
bool zaz_rxflow_has_channel(const zaz_rxflow* flow, uint16_t channel) {
    if (flow == nullptr || flow->config == nullptr) {
        return false;
    }
    for (uint32_t s = 0; s < flow->config->num_slots; ++s) {
        if (zaz_indexset_is_set(&flow->config->slots[s], channel)) {
            return true;
        }
    }
    return false;
}
