#pragma once
#include "bad/bad.h"
