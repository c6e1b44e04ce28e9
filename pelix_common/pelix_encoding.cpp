/*
 * Maps a sample code to its storage size and format flag, and a receive-flow error number to a
 * fixed name; the two functions are independent of each other.
 */
#include "pelix_common/pelix_encoding.h"

vel_error_t pelix_encoding_get_info(uint32_t code, pelix_encoding_info* info) {
    if (info == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (code == PELIX_ENCODING_NONE) {
        *info = {0, 0, 0};
        return VEL_ERR_SUCCESS;
    }
    // Bits round up to whole bytes: code 20 gives (20 + 7) / 8 = 3, and code 1 gives 1.
    if (pelix_encoding_is_pcm(code)) {
        *info = {(code + 7) / 8, 0, 1};
        return VEL_ERR_SUCCESS;
    }
    // Only the low 16 bits are a code; a wider value is not one.
    if ((code >> 12) == 0x1) {
        *info = {((code >> 8) & 0xF) + 1, 1, (code >> 7) & 1};
        // For 0x1380, bits 8-11 hold 3, so a sample takes 4 bytes, and bit 7 sets the flag.
        return VEL_ERR_SUCCESS;
    }
    return VEL_ERR_NOTFOUND;
}

const char* pelix_rxflow_error_type_to_string(pelix_rxflow_error_type_t type) {
    switch (type) {
        case PELIX_RXFLOW_ERROR_TYPE_EARLY_PACKETS:
            return "EARLY_PACKETS";
        case PELIX_RXFLOW_ERROR_TYPE_LATE_PACKETS:
            return "LATE_PACKETS";
        case PELIX_RXFLOW_ERROR_TYPE_OUT_OF_ORDER_PACKETS:
            return "OUT_OF_ORDER_PACKETS";
        case PELIX_RXFLOW_ERROR_TYPE_DROPPED_PACKETS:
            return "DROPPED_PACKETS";
        case PELIX_RXFLOW_ERROR_TYPE_MAX_LATENCY:
            return "MAX_LATENCY";
        default:
            return "?";
    }
}
