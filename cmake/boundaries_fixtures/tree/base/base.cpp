#include "base/base.h"

#include <vector>

#include "base_internal.h"
