// Each include below is one planted fault.
#include "bad/bad.h"

#include "libs/top/top.h"
#include "base/tests/base_util.h"
#include "base/base_internal.h"
#include "mid/fuzz/fuzz_support.h"
#include "bad/tests/bad_util.h"
#include "tools/app/app.h"
#include "docs/notes.h"
#include "../base/base_internal.h"
