// Nothing wrong here: its own module, its dependency, a system header.
#include <vector>

#include "bad/bad.h"
#include "base/base.h"
#include "gtest/gtest.h"
