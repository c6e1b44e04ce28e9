#pragma once
#include "libs/top/top.h"
