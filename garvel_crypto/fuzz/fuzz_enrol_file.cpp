// The text of the enrolment file.
// The seeds come from the tests' stand-in domain manager, with keys it made
// for the purpose and threw away: no key of a product is among them.
#include <sodium.h>

#include <cstddef>
#include <cstdint>

#include "garvel_crypto/crypto_credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypto_enrolment e{};
    crypto_record_fault fault = CRYPTO_RECORD_OK;
    (void)crypto_enrol_file_parse(reinterpret_cast<const char*>(data), size, &e, &fault);
    sodium_memzero(&e, sizeof e);
    return 0;
}
