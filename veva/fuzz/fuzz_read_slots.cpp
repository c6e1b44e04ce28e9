// The slot-list and address-list readers as the slot maps use them:
// byte 0 picks the limits, byte 1 the reader, bytes 2-5 the count and words
// per slot (or entry), the rest is the list.
#include <cstdint>

#include "veva/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) {
        return 0;
    }
    const zaz_limits& limits = veva_fuzz::pick_limits(data[0]);
    uint32_t count = vel_load_be16(data + 2);
    uint32_t words = vel_load_be16(data + 4);
    const uint8_t* list = data + 6;
    size_t list_size = size - 6;
    switch (data[1] % 3) {
        case 0: {
            veva_fuzz::TxStorage tx;
            zaz_veva_read_txflow_slots(&tx.config, count, words, list, list_size, &limits);
            break;
        }
        case 1: {
            veva_fuzz::RxStorage rx;
            zaz_veva_read_rxflow_slots(&rx.config, count, words, list, list_size, &limits);
            break;
        }
        default: {
            zaz_veva_ipv4_address addresses[ZAZ_MAX_NETWORKS];
            zaz_veva_read_ipv4_addresses(count, words, list, list_size, &limits, addresses);
            break;
        }
    }
    return 0;
}
