/*
 * Answers the packet engine's questions about the audio rings by forwarding them to the buffers a
 * view holds. Lookups first reduce the view to a plain pointer that is null for a null view or
 * null buffers. Plain getters then answer 0, while calls with an error code tell a bad argument
 * from buffers that are missing or not connected. A ring index worked out from a network time can
 * serve as the start of a run, which is then split at the ring's end.
 */
#include "software_zaz/sape_channel_buffers.h"

#include <new>
#include <utility>

// The pointer may itself be null, since sape_channel_buffers_new stores whatever it is given.
struct sape_channel_buffers {
    std::shared_ptr<Talvern::AudioBuffers> buffers;
};

namespace {

const Talvern::AudioBuffers* buffersOf(const sape_channel_buffers* view) {
    return view != nullptr ? view->buffers.get() : nullptr;
}

// Channel 0 has to be turned away first, as channel - 1 would wrap to a huge index. With the list
// {24, 32}, channel 2 gives 32 and channel 3 gives 0.
uint16_t channelEncoding(const std::vector<uint16_t>& list, uint32_t channel) {
    if (channel == 0 || channel > list.size()) {
        return 0;
    }
    return list[channel - 1];
}

vel_error_t ring(const sape_channel_buffers* view, bool tx, uint32_t channel, void** out) {
    const Talvern::AudioBuffers* b = buffersOf(view);
    if (view == nullptr || out == nullptr || channel == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (b == nullptr || !b->isConnected()) {
        return VEL_ERR_INVALIDSTATE;
    }
    // A channel past the end still counts as success, so a caller has to test the ring pointer as
    // well as the result.
    const std::vector<void*>& rings = tx ? b->getTxBuffers() : b->getRxBuffers();
    *out = channel <= rings.size() ? rings[channel - 1] : nullptr;
    return VEL_ERR_SUCCESS;
}

vel_error_t rings(const sape_channel_buffers* view, bool tx, void* const** out, uint32_t* count) {
    const Talvern::AudioBuffers* b = buffersOf(view);
    if (view == nullptr || out == nullptr || count == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (b == nullptr || !b->isConnected()) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Bound by reference: the caller gets a pointer into this vector's storage, and a local copy
    // would leave it dangling on return.
    const std::vector<void*>& all = tx ? b->getTxBuffers() : b->getRxBuffers();
    *out = all.data();
    *count = static_cast<uint32_t>(all.size());
    return VEL_ERR_SUCCESS;
}

}  // namespace

// Returns null when the allocation fails; the reference passed in is then released with the
// parameter.
sape_channel_buffers* sape_channel_buffers_new(std::shared_ptr<Talvern::AudioBuffers> buffers) {
    auto* view = new (std::nothrow) sape_channel_buffers;
    if (view != nullptr) {
        view->buffers = std::move(buffers);
    }
    return view;
}

// Drops the view's reference, which frees the buffers if it was the last one; a null view is
// accepted.
void sape_channel_buffers_delete(sape_channel_buffers* view) {
    delete view;
}

uint16_t sape_channel_buffers_get_encoding(const sape_channel_buffers* view) {
    const Talvern::AudioBuffers* b = buffersOf(view);
    return b != nullptr ? b->getConfig().encoding : 0;
}

uint16_t sape_channel_buffers_get_tx_channel_encoding(const sape_channel_buffers* view,
                                                      uint32_t channel) {
    const Talvern::AudioBuffers* b = buffersOf(view);
    return b != nullptr ? channelEncoding(b->getConfig().txChannelEncodings, channel) : 0;
}

uint16_t sape_channel_buffers_get_rx_channel_encoding(const sape_channel_buffers* view,
                                                      uint32_t channel) {
    const Talvern::AudioBuffers* b = buffersOf(view);
    return b != nullptr ? channelEncoding(b->getConfig().rxChannelEncodings, channel) : 0;
}

uint32_t sape_channel_buffers_get_length_samples(const sape_channel_buffers* view) {
    const Talvern::AudioBuffers* b = buffersOf(view);
    return b != nullptr ? b->getRingLength() : 0;
}

uint32_t sape_channel_buffers_get_bytes_per_sample(const sape_channel_buffers* view) {
    const Talvern::AudioBuffers* b = buffersOf(view);
    return b != nullptr ? b->getBytesPerSample() : 0;
}

uint32_t sape_channel_buffers_get_sample_stride_bytes(const sape_channel_buffers* view) {
    return sape_channel_buffers_get_bytes_per_sample(view);
}

vel_error_t sape_channel_buffers_get_tx_buffer(const sape_channel_buffers* view, uint32_t channel,
                                               void** out) {
    return ring(view, true, channel, out);
}

vel_error_t sape_channel_buffers_get_rx_buffer(const sape_channel_buffers* view, uint32_t channel,
                                               void** out) {
    return ring(view, false, channel, out);
}

vel_error_t sape_channel_buffers_get_tx_rings(const sape_channel_buffers* view, void* const** out,
                                              uint32_t* count) {
    return rings(view, true, out, count);
}

vel_error_t sape_channel_buffers_get_rx_rings(const sape_channel_buffers* view, void* const** out,
                                              uint32_t* count) {
    return rings(view, false, out, count);
}

// Turns the distance from the last reset into samples, then wraps it to the ring. With a reset at
// 1000 s and 47000 samples, a rate of 48000 and a ring of 4800, the time 1001 s and 1000 samples
// gives 48000 - 46000 = 2000, so index 2000. The sample difference may be negative as long as the
// sum is not.
vel_error_t sape_channel_buffers_get_network_time_offset_samples__processing(
    const sape_channel_buffers* view, const pelix_sampletime* time, uint32_t* out) {
    const Talvern::AudioBuffers* b = buffersOf(view);
    if (view == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (b == nullptr || !b->isConnected()) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Read once into a copy, so that the seconds, samples and rate used below come from the same
    // read.
    const Talvern::TimeReset reset = b->readTimeReset();
    const uint32_t length = b->getRingLength();

    int64_t offset = 0;
    // With a null time or a rate of 0 the offset stays 0 and the call succeeds with index 0.
    if (time != nullptr && reset.sampleRate != 0) {
        // |seconds difference| < 2^32 and the rate < 2^32: the product can
        // leave 64 bits only for rates no engine runs at, but it must not wrap.
        int64_t seconds = static_cast<int64_t>(time->seconds) - reset.seconds;
        int64_t samples = static_cast<int64_t>(time->samples) - reset.samples;
        if (__builtin_mul_overflow(seconds, static_cast<int64_t>(reset.sampleRate), &offset) ||
            __builtin_add_overflow(offset, samples, &offset)) {
            return VEL_ERR_INVALIDDATA;
        }
        // Has to come before the modulo: % keeps the sign in C++, and the cast would turn a
        // negative remainder into a huge index.
        if (offset < 0) {
            return VEL_ERR_INVALIDDATA;
        }
    }
    *out = length != 0 ? static_cast<uint32_t>(offset % length) : 0;
    return VEL_ERR_SUCCESS;
}

// With a ring of 4800, a start of 4700 and a count of 300, there is room for 100, so the runs are
// 100 samples from 4700 and 200 from 0. As count is at most the ring length, the second run never
// reaches past start.
vel_error_t sape_ring_split(uint32_t ring_length, uint32_t start, uint32_t count,
                            sape_ring_runs* out) {
    if (out == nullptr || ring_length == 0 || start >= ring_length) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (count > ring_length) {
        return VEL_ERR_RANGE;
    }
    // At least 1, because start is below ring_length.
    const uint32_t room = ring_length - start;
    out->first_start = start;
    out->first_count = count <= room ? count : room;
    out->second_count = count - out->first_count;
    return VEL_ERR_SUCCESS;
}

// Fails without touching the out pointer, as do the three other transfer functions below.
vel_error_t sape_channel_buffers_get_tx_audio_transfer_mix_fn(const sape_channel_buffers*, void**) {
    return VEL_ERR_NOTSUPPORTED;
}

vel_error_t sape_channel_buffers_get_rx_audio_transfer_fn(const sape_channel_buffers*, void**) {
    return VEL_ERR_NOTSUPPORTED;
}

vel_error_t sape_channel_buffers_generate_tx_audio_transfer_mix_params(const sape_channel_buffers*,
                                                                       const void*, void*) {
    return VEL_ERR_NOTSUPPORTED;
}

vel_error_t sape_channel_buffers_generate_rx_audio_transfer_params(const sape_channel_buffers*,
                                                                   const void*, void*) {
    return VEL_ERR_NOTSUPPORTED;
}

uint32_t sape_channel_buffers_get_signal_presence_mode(const sape_channel_buffers*) {
    return SAPE_SIGNAL_PRESENCE_MODE_TRANSPORT;
}

vel_error_t sape_channel_buffers_get_signal_presence__control(const sape_channel_buffers*, void*,
                                                              void*) {
    return VEL_ERR_NOTSUPPORTED;
}

uint32_t sape_channel_buffers_get_signal_presence_subsample_interval(const sape_channel_buffers*) {
    return 479;
}

uint32_t sape_channel_buffers_get_signal_presence_transfer_check_interval(
    const sape_channel_buffers*) {
    return 47;
}
