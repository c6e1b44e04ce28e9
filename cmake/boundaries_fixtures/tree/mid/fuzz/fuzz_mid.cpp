#include "mid/fuzz/fuzz_support.h"
