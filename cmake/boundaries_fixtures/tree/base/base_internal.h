/*
 * Declares one int function for base's own sources and tests.
 */
#pragma once
int base_secret();
