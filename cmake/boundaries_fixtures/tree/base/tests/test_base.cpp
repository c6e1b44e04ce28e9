#include <gtest/gtest.h>

#include "base/base.h"
#include "base/tests/base_util.h"
