// The Linux layer under the system-identity queries of the environment. A port
// to another system replaces vel_env_linux.cpp and this header only.
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/vel_error.h"

// The NAME value of an os-release file ("Debian GNU/Linux"), quotes removed.
// NOTFOUND when the file cannot be read or has no NAME line; TRUNCATED when
// the value did not fit (it is then cut).
vel_error_t vel_linux_os_release_name(const char* path, char* buf, size_t size);
// The same over an open stream, read from where it stands.
vel_error_t vel_linux_os_release_name_from_stream(FILE* stream, char* buf, size_t size);
