// The DNS client's question ids from the system's random source (getrandom),
// so that nobody who cannot see the questions can guess an answer's id. A
// port replaces this file with its system's own source.
#pragma once

#include <cstdint>

uint16_t px_nslookup_random_id();
