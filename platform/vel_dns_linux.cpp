// The resolver queries over glibc's res_ninit (libresolv): the name servers
// and default domain of /etc/resolv.conf, with LOCALDOMAIN and RES_OPTIONS
// applied as the resolver itself applies them. A port replaces this file.
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cerrno>
#include <cstring>

#include "platform/vel_dns.h"

namespace {

// A private resolver state, released however the caller leaves.
class ResolverState {
  public:
    ResolverState() {
        std::memset(&state_, 0, sizeof state_);
        errno = 0;
        if (res_ninit(&state_) == 0) {
            ok_ = true;
        } else {
            err_ = vel_error_from_last_system_error();
            if (err_ == VEL_ERR_SUCCESS) {
                err_ = VEL_ERR_SYSTEM;
            }
        }
    }
    ~ResolverState() {
        if (ok_) {
            res_nclose(&state_);
        }
    }
    ResolverState(const ResolverState&) = delete;
    ResolverState& operator=(const ResolverState&) = delete;

    vel_error_t error() const { return ok_ ? VEL_ERR_SUCCESS : err_; }
    const struct __res_state& get() const { return state_; }

  private:
    struct __res_state state_;
    bool ok_ = false;
    vel_error_t err_ = VEL_ERR_SUCCESS;
};

}  // namespace

vel_error_t vel_inet_get_dns_servers(uint32_t* count, vel_sockaddr* servers) {
    if (count == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    ResolverState res;
    if (res.error() != VEL_ERR_SUCCESS) {
        return res.error();
    }
    const struct __res_state& s = res.get();
    uint32_t have = s.nscount > 0 ? static_cast<uint32_t>(s.nscount) : 0;
    if (have > MAXNS) {
        have = MAXNS;
    }
    if (servers != nullptr) {
        uint32_t n = *count < have ? *count : have;
        for (uint32_t i = 0; i < n; ++i) {
            const sockaddr_in& sin = s.nsaddr_list[i];
            if (sin.sin_family != AF_INET ||
                vel_sockaddr_init_struct_sockaddr(&servers[i],
                                                  reinterpret_cast<const sockaddr*>(&sin),
                                                  sizeof sin) != VEL_ERR_SUCCESS) {
                // An IPv6 server: glibc keeps it elsewhere and marks this slot unused.
                std::memset(&servers[i], 0, sizeof servers[i]);
                continue;
            }
            vel_sockaddr_set_port(&servers[i], 0);
        }
    }
    *count = have;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_inet_get_dns_domain_name(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    ResolverState res;
    if (res.error() != VEL_ERR_SUCCESS) {
        return res.error();
    }
    const char* domain = res.get().defdname;
    // defdname is a fixed array of the state: bounded by it, not by a terminator alone.
    size_t len = strnlen(domain, sizeof res.get().defdname);
    if (len == 0) {
        buffer[0] = '\0';
        return VEL_ERR_NOTFOUND;
    }
    size_t n = len < size - 1 ? len : size - 1;
    std::memcpy(buffer, domain, n);
    buffer[n] = '\0';
    return n < len ? VEL_ERR_TRUNCATED : VEL_ERR_SUCCESS;
}
