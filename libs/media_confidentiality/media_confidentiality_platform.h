// What the module needs of the operating system; media_confidentiality_linux.cpp
// is the only file a port replaces.
#pragma once

#include <cstdint>

#include "platform/vel_error.h"

// A 32-bit value from the system's cryptographic random source. SYSTEM when
// that source fails: a caller must not fall back to a weaker generator, since
// nonces drawn here select session keys.
vel_error_t pelix_media_platform_random32(uint32_t* out);
