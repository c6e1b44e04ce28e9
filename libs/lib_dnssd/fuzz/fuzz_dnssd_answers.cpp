// The answer handlers of service queries and host objects on outside
// bytes, delivered through the fake daemon: the input is a sequence of
// answers, each
//   u8 target (bit 0: the host's A query, else bit 1: TXT, else SRV)
//   u8 flags (bit 0 more coming, bit 1 add)   u8 interface (255: local-only)
//   u8 data length   then that many bytes (fewer when the input ends)
// The first byte of the input chooses a shared (odd) or unshared handle.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "libs/lib_dnssd/px_dnssd.h"
#include "libs/lib_dnssd/px_dnssd_fake.h"
#include "libs/lib_dnssd/px_dnssd_host.h"
#include "libs/lib_pelix/px_log.h"
#include "platform/vel_env.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_wire.h"

namespace {

constexpr const char* kService = "Node._pelix-vrc._udp.local";
constexpr const char* kHost = "vek.local";

void on_query(px_dnssd_query* query, void*, uint32_t) {
    px_dnssd_rdata_list* list = px_dnssd_query_results_srv(query);
    uint32_t index = 0;
    while (px_dnssd_rdata* srv = px_dnssd_rdata_list_get_next(list, &index)) {
        char text[256];
        px_dnssd_srv_host(srv, text, 255);
        ++index;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        px_logto(0);
        return true;
    }();
    (void)quiet;
    vel_wire_reader r(data, size);
    const bool shared = (r.u8() & 1) != 0;

    Pelix::FakeDnssdDaemon fake;
    fake.set_version(shared ? PX_DNSSD_SHARED_CONNECTION_VERSION : 0);
    vel_event_loop* loop = nullptr;
    vel_env* env = nullptr;
    px_dnssd* handle = nullptr;
    if (vel_event_loop_new(&loop) != VEL_ERR_SUCCESS ||
        vel_env_setup_local_no_log(&env, loop) != VEL_ERR_SUCCESS ||
        px_dnssd_new_with_size(env, &handle, 1, 0) != 0) {
        return 0;
    }
    px_dnssd_query* query = px_dnssd_query_service(handle, kService, on_query, nullptr);
    px_dnssd_host* host = nullptr;
    px_dnssd_host_new(&host, handle, kHost, 0);

    size_t answers = 0;
    while (r.remaining() >= 4) {
        const uint8_t target = r.u8();
        const uint8_t flags = r.u8();
        const uint8_t interface = r.u8();
        const uint8_t length = r.u8();
        const size_t n = length < r.remaining() ? length : r.remaining();
        const uint8_t* bytes = r.span(n);
        Pelix::FakeDnssdDaemon::Record record;
        record.flags = flags & (PX_DNSSD_FLAG_MORE_COMING | PX_DNSSD_FLAG_ADD);
        record.interface = interface == 255 ? PX_DNSSD_INTERFACE_LOCAL_ONLY : interface;
        record.rdata.assign(bytes, bytes + n);
        if ((target & 1) != 0) {
            fake.answer(kHost, PX_DNS_TYPE_A, record);
        } else {
            fake.answer(kService, (target & 2) != 0 ? PX_DNS_TYPE_TXT : PX_DNS_TYPE_SRV, record);
        }
        ++answers;
    }
    const vel_utime none{0, 0};
    for (size_t pass = 0; pass <= answers + 1; ++pass) {
        vel_event_loop_process(loop, &none, nullptr);
    }
    px_dnssd_host_release(host);
    px_dnssd_query_delete(query);
    px_dnssd_release(handle);
    vel_env_release(env);
    vel_event_loop_delete(loop);
    return 0;
}
