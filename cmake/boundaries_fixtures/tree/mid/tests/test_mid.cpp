#include "gtest/gtest.h"
#include "mid/mid.h"
#include "support/support.h"
