// Linux identity of the running system: the distribution's name as vendor
// (from os-release), the kernel's name and its release numbers.
#include "platform/vel_env_linux.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

#include "platform/vel_env.h"
#include "platform/vel_util.h"

namespace {

vel_error_t copy_whole(const char* text, char* buf, size_t size) {
    if (buf == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return vel_strlcpy(buf, text, size) >= size ? VEL_ERR_INVALIDPARAMETER : VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t vel_linux_os_release_name(const char* path, char* buf, size_t size) {
    if (path == nullptr || buf == nullptr || size == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return VEL_ERR_NOTFOUND;
    }
    const vel_error_t result = vel_linux_os_release_name_from_stream(f, buf, size);
    std::fclose(f);
    return result;
}

vel_error_t vel_linux_os_release_name_from_stream(FILE* f, char* buf, size_t size) {
    if (f == nullptr || buf == nullptr || size == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t result = VEL_ERR_NOTFOUND;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // The last line of a file need not end with a newline.
        bool whole = std::strchr(line, '\n') != nullptr || std::feof(f);
        if (std::strncmp(line, "NAME=", 5) != 0) {
            // Skip the rest of an overlong line so it is not read as a new one.
            while (!whole && std::fgets(line, sizeof line, f) != nullptr) {
                whole = std::strchr(line, '\n') != nullptr || std::feof(f);
            }
            continue;
        }
        const char* v = line + 5;
        size_t n = std::strcspn(v, "\r\n");
        char quote = 0;
        if (n >= 1 && (v[0] == '"' || v[0] == '\'')) {
            quote = v[0];
            ++v;
            --n;
            if (n >= 1 && v[n - 1] == quote) {
                --n;
            }
        }
        // Shell-style escapes: a backslash takes the next character literally.
        size_t out = 0;
        bool cut = !whole;
        for (size_t i = 0; i < n; ++i) {
            char c = v[i];
            if (quote != '\'' && c == '\\' && i + 1 < n) {
                c = v[++i];
            }
            if (out + 1 >= size) {
                cut = true;
                break;
            }
            buf[out++] = c;
        }
        buf[out] = '\0';
        result = cut ? VEL_ERR_TRUNCATED : VEL_ERR_SUCCESS;
        break;
    }
    return result;
}

vel_error_t vel_os_get_vendor(char* buf, size_t size) {
    char name[256];
    if (vel_linux_os_release_name("/etc/os-release", name, sizeof name) != VEL_ERR_SUCCESS &&
        vel_linux_os_release_name("/usr/lib/os-release", name, sizeof name) != VEL_ERR_SUCCESS) {
        vel_strlcpy(name, "Linux", sizeof name);
    }
    return copy_whole(name, buf, size);
}

vel_error_t vel_os_get_name(char* buf, size_t size) {
    utsname u{};
    return copy_whole(uname(&u) == 0 ? u.sysname : "Linux", buf, size);
}

vel_error_t vel_os_get_version(char* buf, size_t size) {
    unsigned long major = 0, minor = 0, patch = 0;
    utsname u{};
    if (uname(&u) == 0) {
        // "6.1.0-18-amd64": the numbers before the first other character.
        std::sscanf(u.release, "%lu.%lu.%lu", &major, &minor, &patch);
    }
    if (buf == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    int n = std::snprintf(buf, size, "%lu.%lu.%lu", major, minor, patch);
    if (n < 0) {
        return VEL_ERR_SYSTEM;
    }
    return static_cast<size_t>(n) >= size ? VEL_ERR_INVALIDPARAMETER : VEL_ERR_SUCCESS;
}
