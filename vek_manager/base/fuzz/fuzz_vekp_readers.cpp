// Every vekp reader over one received body: the root readers at offset 0 and
// the nested readers at every even offset of the body and a little past it.
#include <cstdint>

#include "test_support/pgcp2/ts_pgcp2_fuzz.h"
#include "vek_manager/base/vekp_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pgcp2_fuzz::PoisonedBody body(data, size);
    const pgcp2_message* m = body.message();

    // api, like action below, is set beforehand; info, options and state aren't, so what they hold
    // is left to the readers.
    vek_api api = 0;
    vekp_read_connect_request(m, &api);
    vek_info info;
    vekp_read_info(m, &info);
    vek_options options;
    vekp_read_options(m, &options);
    vek_state state;
    vekp_read_state(m, &state);
    // The name starts as an empty text because vekp_read_name leaves the buffer alone when the
    // body carries no name.
    char name[VEK_DEVICE_NAME_SIZE] = "";
    vekp_read_name(m, name);
    uint16_t action = 0;
    vekp_read_throttle_action(m, &action);

    // The counter is 32 bits wide, so the step past the last offset doesn't wrap; the readers take
    // 16 bits.
    for (uint32_t offset = 0; offset <= body.body_size() + 8u; offset += 2) {
        auto at = static_cast<uint16_t>(offset);
        vek_config config;
        vekp_read_config(m, at, &config);
        vek_interface rows[VEK_LIST_CAPACITY];
        // count carries the room in and the number read out, so it is set again before each list
        // reader.
        uint16_t count = VEK_LIST_CAPACITY;
        vekp_read_interfaces(m, at, &count, rows);
        vek_sample_rate_option rates[VEK_LIST_CAPACITY];
        count = VEK_LIST_CAPACITY;
        vekp_read_sample_rate_options(m, at, &count, rates);
        vek_latency_option latencies[VEK_LIST_CAPACITY];
        count = VEK_LIST_CAPACITY;
        vekp_read_latency_options(m, at, &count, latencies);
        vekp_read_garvel_config(m, at, &state);
        char texts[4][8];
        count = 4;
        vekp_read_fixed_str_array(m, at, &count, sizeof texts[0], texts[0]);
    }
    return 0;
}
