// The device credential record and the enrolment record, as read from their
// files (the device record also as received on enrolment).
// The seeds come from the tests' stand-in domain manager, with keys it made
// for the purpose and threw away: no key of a product is among them.
#include <sodium.h>

#include <cstddef>
#include <cstdint>

#include "garvel_crypto/crypto_credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypto_device_credentials device{};
    crypto_record_fault fault = CRYPTO_RECORD_OK;
    if (crypto_device_record_read(data, size, &device, &fault) == VEL_ERR_SUCCESS &&
        fault != CRYPTO_RECORD_OK) {
        __builtin_trap();
    }
    sodium_memzero(&device, sizeof device);
    uint8_t cert[CRYPTO_CERT_SIZE];
    (void)crypto_enrol_record_read(data, size, cert, &fault);  // only its bounds matter here
    return 0;
}
