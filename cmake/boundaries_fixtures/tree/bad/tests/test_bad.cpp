// Its own tests and library are fine; support is not in its TEST_DEPS.
#include "bad/bad.h"
#include "bad/tests/bad_util.h"
#include "support/support.h"
