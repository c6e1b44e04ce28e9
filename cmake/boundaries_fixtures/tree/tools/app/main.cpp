#include "app.h"
#include "base/base.h"
