/*
 * Answers each key-management request with VEL_ERR_NOTSUPPORTED without reading its arguments, and
 * leaves the output key unwritten.
 */
#include "libs/media_confidentiality/pelix_media_crypto.h"

#include <new>

namespace Pelix {

vel_error_t KmsCryptoStub::updateFlowKey(const char*,
                                         const pelix_media_crypto_key_aes256_wrapped_t*) {
    return VEL_ERR_NOTSUPPORTED;
}

vel_error_t KmsCryptoStub::removeFlowKey(const char*) {
    return VEL_ERR_NOTSUPPORTED;
}

vel_error_t KmsCryptoStub::generateSessionKey(const char*, const pelix_media_nonce_t*,
                                              pelix_media_crypto_key_aes256_t*) const {
    return VEL_ERR_NOTSUPPORTED;
}

std::shared_ptr<IKmsCrypto> createStandardKmsCrypto() {
    // make_shared throws when memory runs out; turning that into an empty pointer lets callers
    // test the result instead of catching.
    try {
        return std::make_shared<KmsCryptoStub>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace Pelix
