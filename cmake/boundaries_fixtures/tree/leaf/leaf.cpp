// A module that names mid only: base is in its closure through mid, but an
// include from it must be named (one planted fault).
#include "mid/mid.h"
#include "base/base.h"
