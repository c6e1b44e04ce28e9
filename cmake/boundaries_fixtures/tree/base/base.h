/*
 * Declares one int function that other modules reach through base/base.h.
 */
#pragma once
int base_value();
