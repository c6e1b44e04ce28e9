#pragma once
#include "base/base.h"
#include "mid/mid.h"
