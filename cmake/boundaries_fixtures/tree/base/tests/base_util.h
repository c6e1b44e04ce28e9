#pragma once
#include "base/base_internal.h"
