#include "libs/lib_dnssd/px_dnssd.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "libs/lib_pelix/px_log.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_socket.h"

namespace {

const px_dnssd_api* api() {
    return px_dnssd_api_get();
}

vel_event_loop* handle_loop(const px_dnssd* handle) {
    return handle != nullptr && handle->env != nullptr ? handle->env->event_loop : nullptr;
}

vel_error_t register_read(px_dnssd* handle, int fd, vel_socket_event_fn fn, void* user) {
    vel_event_loop* loop = handle_loop(handle);
    if (loop == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    return vel_event_loop_socket_update(loop, fd, VEL_SOCKET_EVENT_READ, fn, user,
                                        VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST);
}

vel_error_t unregister_read(px_dnssd* handle, int fd) {
    vel_event_loop* loop = handle_loop(handle);
    if (loop == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    return vel_event_loop_socket_update(loop, fd, VEL_SOCKET_EVENT_READ, nullptr, nullptr,
                                        VEL_EVENT_LOOP_UPDATE_MUST_EXIST);
}

void free_handle(px_dnssd* handle) {
    px_dnssd_postprocess_free(&handle->postprocess);
    std::free(handle->domain);
    std::free(handle);
}

// A handle released while one of its dispatches runs is freed when the
// last of them has returned, so that the code after a user callback never
// meets a freed handle.
void handle_enter(px_dnssd* handle) {
    ++handle->busy;
}

void handle_leave(px_dnssd* handle) {
    if (--handle->busy == 0 && handle->release_pending != 0) {
        free_handle(handle);
    }
}

// Tells a dispatch whether the operation it serves was released while a
// callback ran (a query deleted, a host released); the record may be freed
// already, so it is touched only while it lives. The dispatches in progress
// on this thread are kept in a list of their own, not in the record: a
// release marks every frame of its operation, the nested ones with it.
struct DispatchFrame {
    const px_dnssd_service* service;
    bool alive;
    DispatchFrame* outer;
};

thread_local DispatchFrame* t_dispatches = nullptr;

class ServiceAlive {
  public:
    explicit ServiceAlive(const px_dnssd_service* service) : frame_{service, true, t_dispatches} {
        t_dispatches = &frame_;
    }
    ~ServiceAlive() { t_dispatches = frame_.outer; }
    ServiceAlive(const ServiceAlive&) = delete;
    ServiceAlive& operator=(const ServiceAlive&) = delete;
    bool alive() const { return frame_.alive; }

  private:
    DispatchFrame frame_;
};

void mark_released(const px_dnssd_service* service) {
    for (DispatchFrame* frame = t_dispatches; frame != nullptr; frame = frame->outer) {
        if (frame->service == service) {
            frame->alive = false;
        }
    }
}

// Takes the shared connection out of the loop and out of the handle; the
// caller deallocates it. Operations riding on it go with it.
px_dnssd_sdref detach_connection(px_dnssd* handle, const char* caller) {
    px_dnssd_sdref connection = handle->connection;
    const int fd = api()->ref_sock_fd(connection);
    const vel_error_t err = unregister_read(handle, fd);
    if (err != VEL_ERR_SUCCESS) {
        px_log(PX_LOG_ERROR, "%s(%p): Failed to delete event for socket %d: %s (%d)", caller,
               static_cast<void*>(handle), fd, vel_error_get_name(err), static_cast<int>(err));
    }
    handle->connection = nullptr;
    handle->flags = 0;
    ++handle->connection_serial;
    return connection;
}

int dnssd_init_shared_body(px_dnssd* handle) {
    px_dnssd_sdref connection = nullptr;
    const int32_t err = api()->create_connection(&connection);
    if (err != PX_DNSSD_NO_ERROR) {
        px_log(PX_LOG_ERROR, "%s: failed to initialise DNS-SD connection: %d", __func__, err);
        return PX_DNSSD_ERR_DAEMON;
    }
    handle->connection = connection;
    handle->flags = PX_DNSSD_FLAG_SHARE_CONNECTION;
    handle->shared_mode = 1;
    const vel_error_t e = register_read(handle, api()->ref_sock_fd(connection),
                                        px_dnssd_handle_handle_event_callback, handle);
    if (e != VEL_ERR_SUCCESS) {
        px_log(PX_LOG_ERROR, "%s: could not add to event loop: %s (%d)", __func__,
               vel_error_get_name(e), static_cast<int>(e));
        api()->ref_deallocate(connection);
        return PX_DNSSD_ERR_ALLOC;
    }
    return 0;
}

int dnssd_init_shared(px_dnssd* handle) {
    uint32_t version = 0;
    uint32_t size = sizeof version;
    if (api()->get_property(PX_DNSSD_PROPERTY_DAEMON_VERSION, &version, &size) !=
        PX_DNSSD_NO_ERROR) {
        px_log(PX_LOG_ERROR, "%s: failed to get DNS-SD version", __func__);
        return PX_DNSSD_ERR_DAEMON;
    }
    if (version < PX_DNSSD_SHARED_CONNECTION_VERSION) {
        px_log(PX_LOG_NOTICE,
               "%s: shared mode not supported - initialising as non-shared mDNS connection",
               __func__);
        return 0;
    }
    return dnssd_init_shared_body(handle);
}

const char* type_name(uint16_t type) {
    return type == PX_DNS_TYPE_SRV ? "SRV" : "TXT";
}

void query_notify(void** context);
void query_reply(px_dnssd_sdref ref, uint32_t flags, uint32_t interface, int32_t error,
                 const char* fullname, uint16_t rrtype, uint16_t rrclass, uint16_t rdlen,
                 const void* rdata, uint32_t ttl, void* context);

int query_start_one(px_dnssd_query* query, uint16_t type, px_dnssd_query_callback callback,
                    void* context) {
    px_dnssd* handle = query->handle;
    px_dnssd_service* service = type == PX_DNS_TYPE_SRV ? &query->srv : &query->txt;
    px_dnssd_sdref ref = handle->connection;
    const int32_t err = api()->query_record(&ref, handle->flags | PX_DNSSD_FLAG_LONG_LIVED_QUERY,
                                            PX_DNSSD_INTERFACE_ANY, query->name, type,
                                            PX_DNS_CLASS_IN, query_reply, query);
    if (err != PX_DNSSD_NO_ERROR) {
        px_log(PX_LOG_ERROR, "%s(%p, \"%s\",%u,%p,%p): failed to create query: %d",
               "px_dnssd_query_service", static_cast<void*>(handle), query->name, type,
               reinterpret_cast<void*>(callback), context, err);
        return PX_DNSSD_ERR_DAEMON;
    }
    service->shared = 1;
    if (px_dnssd_add_handler(handle, ref, service) != VEL_ERR_SUCCESS) {
        px_log(PX_LOG_ERROR, "%s(%p, \"%s\",%u,%p,%p): failed to add service as event",
               "px_dnssd_query_service", static_cast<void*>(handle), query->name, type,
               reinterpret_cast<void*>(callback), context);
        api()->ref_deallocate(ref);
        *service = px_dnssd_service{};
        return PX_DNSSD_ERR_EVENT_LOOP;
    }
    return 0;
}

void query_reply(px_dnssd_sdref, uint32_t flags, uint32_t interface, int32_t error,
                 const char* fullname, uint16_t rrtype, uint16_t, uint16_t rdlen, const void* rdata,
                 uint32_t ttl, void* context) {
    auto* query = static_cast<px_dnssd_query*>(context);
    if (query == nullptr) {
        return;
    }
    if (error != PX_DNSSD_NO_ERROR) {
        px_log(PX_LOG_WARNING, "%s: error %d", __func__, error);
        return;
    }
    const char* name = fullname != nullptr ? fullname : "";
    px_dnssd_rdata_list* list = nullptr;
    px_dnssd_service* service = nullptr;
    uint32_t added = 0;
    uint32_t removed = 0;
    if (rrtype == PX_DNS_TYPE_SRV) {
        list = &query->srv_results;
        service = &query->srv;
        added = PX_DNSSD_QUERY_SRV_ADDED;
        removed = PX_DNSSD_QUERY_SRV_REMOVED;
    } else if (rrtype == PX_DNS_TYPE_TXT) {
        list = &query->txt_results;
        service = &query->txt;
        added = PX_DNSSD_QUERY_TXT_ADDED;
        removed = PX_DNSSD_QUERY_TXT_REMOVED;
    } else {
        px_log(PX_LOG_ERROR, "%s: unexpected RR type %u for %s", __func__, rrtype, name);
        return;
    }
    // Nothing of an SRV record is read unless its fixed fields and at least
    // an empty target are there.
    if ((rdata == nullptr && rdlen > 0) ||
        (rrtype == PX_DNS_TYPE_SRV && rdlen < PX_DNSSD_SRV_MIN_LENGTH)) {
        px_log(PX_LOG_ERROR, "%s: dropped %s record of %u bytes for '%s'", __func__,
               type_name(rrtype), rdlen, name);
        return;
    }
    px_log(PX_LOG_DEBUG, "%s: '%s', type %s (%u), intf %ld, flags 0x%4.4x %u bytes, ttl %u",
           __func__, name, type_name(rrtype), rrtype, static_cast<long>(interface), flags, rdlen,
           ttl);
    const int found = px_dnssd_rdata_list_find_match(list, rdata, rdlen, PX_DNSSD_INTERFACE_ANY);
    const bool add = (flags & PX_DNSSD_FLAG_ADD) != 0;
    if (found < 0) {
        if (add) {
            if (interface == PX_DNSSD_INTERFACE_LOCAL_ONLY &&
                px_dnssd_rdata_list_get(list, 0) != nullptr) {
                px_dnssd_rdata_list_remove_intf(list, 0, PX_DNSSD_INTERFACE_LOCAL_ONLY);
            }
            const int rc = px_dnssd_rdata_list_add(list, rdata, rdlen, interface);
            if (rc >= 0) {
                query->flags |= added;
            } else {
                px_log(PX_LOG_ERROR, "%s: failed to add to list: %d", __func__, rc);
            }
        } else {
            px_log(PX_LOG_INFO, "%s: remove of non-existent %s record: '%s', len %u", __func__,
                   type_name(rrtype), name, rdlen);
        }
    } else if (px_dnssd_rdata_on_intf(px_dnssd_rdata_list_get(list, found), interface)) {
        if (add) {
            px_log(PX_LOG_DEBUG, "%s: already seen this %s record: '%s', len %u, intf %ld",
                   __func__, type_name(rrtype), name, rdlen, static_cast<long>(interface));
        } else {
            const int rc = px_dnssd_rdata_list_remove_intf(list, found, interface);
            if (rc < 0) {
                px_log(PX_LOG_ERROR, "%s: failed to remove from list: %d", __func__, rc);
            } else if (px_dnssd_rdata_list_get(list, found) == nullptr) {
                query->flags |= removed;
            }
        }
    } else if (add) {
        px_log(PX_LOG_DEBUG, "%s: seen this %s record on other interface: '%s', len %u, intf %ld",
               __func__, type_name(rrtype), name, rdlen, static_cast<long>(interface));
        px_dnssd_rdata_list_add_intf(list, found, interface);
    } else {
        px_log(PX_LOG_INFO, "%s: remove of non-existent %s record: '%s', len %u, intf %ld",
               __func__, type_name(rrtype), name, rdlen, static_cast<long>(interface));
    }
    px_dnssd_set_notify_when_done(service, query_notify, query);
    px_dnssd_process_morecoming(service, flags);
}

void query_notify(void** context) {
    auto* query = context != nullptr ? static_cast<px_dnssd_query*>(*context) : nullptr;
    if (query == nullptr) {
        px_log(PX_LOG_CRITICAL, "%s: NULL context", __func__);
        return;
    }
    if (query->name == nullptr) {
        px_log(PX_LOG_CRITICAL, "%s: processing query 0x%p with null name", __func__,
               static_cast<void*>(query));
        query->flags = 0;
        return;
    }
    if ((query->flags & PX_DNSSD_QUERY_EVENTS) != 0 && query->callback != nullptr) {
        query->flags |= PX_DNSSD_QUERY_IN_CALLBACK;
        query->callback(query, query->context, query->flags);
        query->flags &= ~PX_DNSSD_QUERY_IN_CALLBACK;
        if ((query->flags & PX_DNSSD_QUERY_DELETE_PENDING) != 0) {
            px_dnssd_query_delete(query);
            return;
        }
    }
    query->flags = 0;
}

void record_reply(px_dnssd_sdref, uint32_t flags, uint32_t interface, int32_t error,
                  const char* fullname, uint16_t rrtype, uint16_t, uint16_t rdlen,
                  const void* rdata, uint32_t ttl, void* context) {
    auto* query = static_cast<px_dnssd_record_query*>(context);
    if (query == nullptr) {
        return;
    }
    if (error != PX_DNSSD_NO_ERROR) {
        px_log(PX_LOG_WARNING, "%s: error %d", __func__, error);
    }
    px_log(PX_LOG_DEBUG, "%s: '%s', type %u, intf %u, flags 0x%4.4x %u bytes, ttl %u", __func__,
           fullname != nullptr ? fullname : "", rrtype, interface, flags, rdlen, ttl);
    ServiceAlive guard(&query->service);
    if (query->callback != nullptr) {
        const px_dnssd_record_result result{query,
                                            error,
                                            flags,
                                            interface,
                                            fullname,
                                            rrtype,
                                            rdata == nullptr ? uint16_t{0} : rdlen,
                                            rdata};
        query->callback(&result, query->context);
    }
    if (guard.alive()) {
        px_dnssd_process_morecoming(&query->service, flags);
    }
}

}  // namespace

// --- Handle -----------------------------------------------------------------------------------

int px_dnssd_new_with_size(vel_env* env, px_dnssd** out, uint32_t flags, size_t) {
    if (out == nullptr) {
        return PX_DNSSD_ERR_BAD_ARGUMENT;
    }
    *out = nullptr;
    auto* handle = static_cast<px_dnssd*>(std::calloc(1, sizeof(px_dnssd)));
    if (handle == nullptr) {
        return PX_DNSSD_ERR_ALLOC;
    }
    handle->env = env;
    px_dnssd_postprocess_init(&handle->postprocess);
    if ((flags & PX_DNSSD_NEW_SHARED) != 0) {
        const int rc = dnssd_init_shared(handle);
        if (rc != 0) {
            std::free(handle);
            return rc;
        }
    }
    *out = handle;
    return 0;
}

vel_error_t px_dnssd_stop_processing(px_dnssd* handle) {
    if (handle == nullptr) {
        px_log(PX_LOG_WARNING, "%s: null handle", __func__);
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (handle->shared_mode == 0) {
        return VEL_ERR_SUCCESS;
    }
    if (handle->connection == nullptr) {
        px_log(PX_LOG_WARNING, "%s: null SD ref for handle 0x%p", __func__,
               static_cast<void*>(handle));
        return VEL_ERR_SUCCESS;
    }
    // Out of the handle first, so that callbacks of the last batch that
    // stop or release the handle find nothing more to stop; their
    // operations still ride on the connection until it goes.
    px_dnssd_sdref connection = detach_connection(handle, __func__);
    handle_enter(handle);
    px_dnssd_postprocess(&handle->postprocess);
    api()->ref_deallocate(connection);
    handle_leave(handle);
    return VEL_ERR_SUCCESS;
}

void px_dnssd_release(px_dnssd* handle) {
    if (handle == nullptr || handle->release_pending != 0) {
        return;
    }
    handle->release_pending = 1;
    handle_enter(handle);
    px_dnssd_stop_processing(handle);
    handle_leave(handle);
}

vel_error_t px_dnssd_set_domain(px_dnssd* handle, const char* text) {
    if (handle == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    char* copy = nullptr;
    if (text != nullptr) {
        copy = strdup(text);
        if (copy == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
    }
    std::free(handle->domain);
    handle->domain = copy;
    return VEL_ERR_SUCCESS;
}

const char* px_dnssd_domain(const px_dnssd* handle) {
    return handle != nullptr ? handle->domain : nullptr;
}

const char* px_dnssd_domain_name(const px_dnssd* handle) {
    const char* domain = px_dnssd_domain(handle);
    return domain != nullptr ? domain : "local";
}

// --- Operations -------------------------------------------------------------------------------

vel_error_t px_dnssd_add_handler(px_dnssd* handle, px_dnssd_sdref ref, px_dnssd_service* service) {
    if (handle == nullptr || service == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (service->shared == 0 || handle->connection == nullptr) {
        const vel_error_t err = register_read(handle, api()->ref_sock_fd(ref),
                                              px_dnssd_service_handle_event_callback, service);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        service->shared = 0;
    }
    service->handle = handle;
    service->ref = ref;
    service->connection_serial = handle->connection_serial;
    service->notify = nullptr;
    service->notify_context = nullptr;
    return VEL_ERR_SUCCESS;
}

vel_error_t px_dnssd_remove_handler(px_dnssd_service* service) {
    if (service == nullptr || service->handle == nullptr || service->handle->env == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (service->shared != 0) {
        return VEL_ERR_SUCCESS;
    }
    const int fd = api()->ref_sock_fd(service->ref);
    const vel_error_t err = unregister_read(service->handle, fd);
    if (err != VEL_ERR_SUCCESS) {
        px_log(PX_LOG_ERROR, "%s(%p): Failed to delete event for socket %d: %s (%d)", __func__,
               static_cast<void*>(service), fd, vel_error_get_name(err), static_cast<int>(err));
    }
    return err;
}

int px_dnssd_init_service(px_dnssd* handle, px_dnssd_service* service) {
    if (service == nullptr) {
        return PX_DNSSD_ERR_BAD_ARGUMENT;
    }
    px_dnssd_sdref ref = nullptr;
    const int32_t err = api()->create_connection(&ref);
    if (err != PX_DNSSD_NO_ERROR) {
        px_log(PX_LOG_ERROR, "%s: failed to initialise DNS-SD connection: %d", __func__, err);
        return PX_DNSSD_ERR_DAEMON;
    }
    service->shared = 0;
    const vel_error_t e = px_dnssd_add_handler(handle, ref, service);
    if (e != VEL_ERR_SUCCESS) {
        api()->ref_deallocate(ref);
        return static_cast<int>(e);
    }
    return 0;
}

vel_error_t px_dnssd_release_service(px_dnssd_service* service) {
    if (service == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    px_dnssd* handle = service->handle;
    if (service->shared != 0) {
        if (handle != nullptr) {
            px_dnssd_postprocess_remove_service(&handle->postprocess, service);
        }
    } else {
        service->notify = nullptr;
        service->notify_context = nullptr;
    }
    const vel_error_t rc = px_dnssd_remove_handler(service);
    if (handle != nullptr && service->ref != nullptr) {
        // A reference riding on a connection that was given up went with it.
        const bool gone =
            service->shared != 0 && (handle->connection == nullptr ||
                                     service->connection_serial != handle->connection_serial);
        if (!gone) {
            api()->ref_deallocate(service->ref);
        }
    }
    mark_released(service);
    *service = px_dnssd_service{};
    return rc;
}

void px_dnssd_disconnect_service(px_dnssd_service* service) {
    if (service != nullptr && service->handle != nullptr) {
        api()->ref_deallocate(service->ref);
        service->ref = nullptr;
        service->handle = nullptr;
    }
}

void px_dnssd_disconnect_sdref(px_dnssd*, px_dnssd_sdref ref) {
    if (ref != nullptr) {
        api()->ref_deallocate(ref);
    }
}

void px_dnssd_service_handle_event_callback(int cause, int fd, vel_socket_event_type type,
                                            void* user) {
    auto* service = static_cast<px_dnssd_service*>(user);
    if (service == nullptr) {
        px_log(PX_LOG_ERROR, "%s(%d,%d,%d,%p): Null context", __func__, cause, fd, type, user);
        return;
    }
    if (cause != VEL_EVENT_CAUSE_RUN || service->ref == nullptr) {
        return;
    }
    const int own = api()->ref_sock_fd(service->ref);
    if (fd != own) {
        px_log(PX_LOG_ERROR,
               "%s(%d,%d,%d,%p): Mismatch between passed socket (%d) and service ref fd (%d)",
               __func__, cause, fd, type, user, fd, own);
        return;
    }
    px_dnssd* handle = service->handle;
    if (handle != nullptr) {
        handle_enter(handle);
    }
    int32_t err = PX_DNSSD_NO_ERROR;
    bool alive = true;
    {
        ServiceAlive guard(service);
        err = px_dns_sd_process_result(nullptr, service->ref);
        alive = guard.alive();
    }
    if (err != PX_DNSSD_NO_ERROR) {
        px_log(PX_LOG_CRITICAL, "%s(%d,%d,%d,%p): px_dns_sd_process_result failed: %d", __func__,
               cause, fd, type, user, err);
        if (alive) {
            px_dnssd_release_service(service);
        }
    }
    if (handle != nullptr) {
        handle_leave(handle);
    }
}

void px_dnssd_handle_handle_event_callback(int cause, int fd, vel_socket_event_type type,
                                           void* user) {
    auto* handle = static_cast<px_dnssd*>(user);
    if (handle == nullptr) {
        px_log(PX_LOG_ERROR, "%s(%d,%d,%d,%p): Null context", __func__, cause, fd, type, user);
        return;
    }
    if (cause != VEL_EVENT_CAUSE_RUN || handle->connection == nullptr) {
        return;
    }
    const int own = api()->ref_sock_fd(handle->connection);
    if (fd != own) {
        px_log(PX_LOG_ERROR,
               "%s(%d,%d,%d,%p): Mismatch between passed socket (%d) and service ref fd (%d)",
               __func__, cause, fd, type, user, fd, own);
        return;
    }
    handle_enter(handle);
    px_dnssd_sdref connection = handle->connection;
    const int32_t err = px_dns_sd_process_result(nullptr, connection);
    if (err != PX_DNSSD_NO_ERROR) {
        px_log(PX_LOG_CRITICAL, "%s(%d,%d,%d,%p): px_dns_sd_process_result failed: %d", __func__,
               cause, fd, type, user, err);
        // Unless a callback of this batch stopped the handle already.
        if (handle->connection == connection) {
            api()->ref_deallocate(detach_connection(handle, __func__));
        }
    }
    handle_leave(handle);
}

int32_t px_dns_sd_process_result(void*, px_dnssd_sdref ref) {
    return api()->process_result(ref);
}

int px_dnssd_sdref_process_one(px_dnssd_sdref ref, const vel_utime* timeout) {
    const vel_utime span = timeout != nullptr ? *timeout : vel_utime{0, 500000};
    vel_utime now{};
    vel_utime_get_for_timing(&now);
    const vel_utime deadline = vel_utime_add(now, span);
    const int fd = api()->ref_sock_fd(ref);
    vel_utime remaining = span;
    for (;;) {
        const vel_error_t err = vel_socket_wait_for_read(fd, &remaining);
        vel_utime_get_for_timing(&now);
        const bool passed = !vel_utime_lt(now, deadline);
        remaining = passed ? vel_utime{0, 0} : vel_utime_sub(deadline, now);
        if (err == VEL_ERR_SUCCESS) {
            px_dns_sd_process_result(nullptr, ref);
            return 0;
        }
        if (err == VEL_ERR_INTERRUPTED) {
            px_log(PX_LOG_INFO, "%s: interrupted (%d.%06ld remains), %s", __func__,
                   static_cast<int>(remaining.seconds), static_cast<long>(remaining.microseconds),
                   passed ? "timed out" : "restarting");
            if (passed) {
                return PX_DNSSD_ERR_NOT_FOUND;
            }
            continue;
        }
        if (err == VEL_ERR_TIMEDOUT) {
            if (passed) {
                return PX_DNSSD_ERR_NOT_FOUND;
            }
            px_log(PX_LOG_NOTICE, "%s: early return from wait (%d.%06ld remains), restarting",
                   __func__, static_cast<int>(remaining.seconds),
                   static_cast<long>(remaining.microseconds));
            continue;
        }
        char text[VEL_ERROR_MESSAGE_SIZE];
        px_log(PX_LOG_ERROR, "%s: %s (%d)", __func__, vel_error_message(err, text),
               static_cast<int>(err));
        return PX_DNSSD_ERR_STATE;
    }
}

int px_dnssd_sdref_process_until(px_dnssd_sdref ref, const vel_utime* timeout,
                                 const bool* answered) {
    const vel_utime span = timeout != nullptr ? *timeout : vel_utime{0, 500000};
    vel_utime now{};
    vel_utime_get_for_timing(&now);
    const vel_utime deadline = vel_utime_add(now, span);
    for (;;) {
        const vel_utime remaining =
            vel_utime_lt(now, deadline) ? vel_utime_sub(deadline, now) : vel_utime{0, 0};
        const int rc = px_dnssd_sdref_process_one(ref, &remaining);
        if (rc != 0 || *answered) {
            return rc;
        }
        vel_utime_get_for_timing(&now);
    }
}

// --- Batches ----------------------------------------------------------------------------------

int px_dnssd_set_notify_when_done(px_dnssd_service* service, px_dnssd_notify_fn function,
                                  void* context) {
    if (service == nullptr) {
        return PX_DNSSD_ERR_BAD_ARGUMENT;
    }
    if (service->shared != 0 && service->handle != nullptr) {
        return px_dnssd_postprocess_add_node(&service->handle->postprocess, function, context,
                                             service);
    }
    service->notify = function;
    service->notify_context = context;
    return 0;
}

int px_dnssd_clear_notify_when_done(px_dnssd_service* service, px_dnssd_notify_fn function,
                                    void* context) {
    if (service == nullptr) {
        return PX_DNSSD_ERR_BAD_ARGUMENT;
    }
    if (service->shared != 0 && service->handle != nullptr) {
        px_dnssd_postprocess_queue* queue = &service->handle->postprocess;
        if (function != nullptr || context != nullptr) {
            return px_dnssd_postprocess_remove_node(queue, function, context);
        }
        return px_dnssd_postprocess_remove_service(queue, service);
    }
    service->notify = nullptr;
    service->notify_context = nullptr;
    return 0;
}

void px_dnssd_process_morecoming(px_dnssd_service* service, uint32_t flags) {
    if (service == nullptr || (flags & PX_DNSSD_FLAG_MORE_COMING) != 0) {
        return;
    }
    if (service->shared != 0) {
        if (service->handle != nullptr) {
            px_dnssd_postprocess(&service->handle->postprocess);
        }
        return;
    }
    // Taken before the call, as a shared entry is, so that each batch end
    // calls it once and the callback may free the service.
    px_dnssd_notify_fn function = service->notify;
    void* context = service->notify_context;
    service->notify = nullptr;
    service->notify_context = nullptr;
    if (function != nullptr) {
        function(&context);
    }
}

void px_dnssd_postprocess_init(px_dnssd_postprocess_queue* queue) {
    *queue = px_dnssd_postprocess_queue{};
}

void px_dnssd_postprocess(px_dnssd_postprocess_queue* queue) {
    if (queue == nullptr || queue->running != nullptr) {
        return;  // a run is in progress: what was queued waits for the next batch end
    }
    queue->running = queue->pending;
    queue->pending = nullptr;
    while (px_dnssd_postprocess_node* node = queue->running) {
        for (uint32_t i = 0; i < node->count; ++i) {
            px_dnssd_postprocess_entry& entry = node->entries[i];
            if (entry.function == nullptr) {
                continue;
            }
            px_dnssd_notify_fn function = entry.function;
            void* context = entry.context;
            entry = px_dnssd_postprocess_entry{};
            function(&context);
        }
        queue->running = node->next;
        std::free(node);
    }
}

int px_dnssd_postprocess_add_node(px_dnssd_postprocess_queue* queue, px_dnssd_notify_fn function,
                                  void* context, px_dnssd_service* service) {
    if (queue == nullptr || function == nullptr) {
        return PX_DNSSD_ERR_BAD_ARGUMENT;
    }
    px_dnssd_postprocess_node* last = nullptr;
    for (px_dnssd_postprocess_node* node = queue->pending; node != nullptr; node = node->next) {
        for (uint32_t i = 0; i < node->count; ++i) {
            if (node->entries[i].function == function && node->entries[i].context == context) {
                return 0;
            }
        }
        last = node;
    }
    if (last == nullptr || last->count == PX_DNSSD_POSTPROCESS_NODE_ENTRIES) {
        auto* node = static_cast<px_dnssd_postprocess_node*>(
            std::calloc(1, sizeof(px_dnssd_postprocess_node)));
        if (node == nullptr) {
            return PX_DNSSD_ERR_ALLOC;
        }
        if (last != nullptr) {
            last->next = node;
        } else {
            queue->pending = node;
        }
        last = node;
    }
    last->entries[last->count++] = px_dnssd_postprocess_entry{function, context, service};
    return 0;
}

int px_dnssd_postprocess_remove_node(px_dnssd_postprocess_queue* queue, px_dnssd_notify_fn function,
                                     void* context) {
    if (queue == nullptr) {
        return PX_DNSSD_ERR_NOT_FOUND;
    }
    bool found = false;
    for (px_dnssd_postprocess_node* list : {queue->pending, queue->running}) {
        for (px_dnssd_postprocess_node* node = list; node != nullptr; node = node->next) {
            for (uint32_t i = 0; i < node->count; ++i) {
                px_dnssd_postprocess_entry& entry = node->entries[i];
                if (entry.function != nullptr && entry.function == function &&
                    entry.context == context) {
                    entry = px_dnssd_postprocess_entry{};
                    found = true;
                }
            }
        }
    }
    return found ? 0 : PX_DNSSD_ERR_NOT_FOUND;
}

int px_dnssd_postprocess_remove_service(px_dnssd_postprocess_queue* queue,
                                        px_dnssd_service* service) {
    if (queue == nullptr || service == nullptr ||
        (queue->pending == nullptr && queue->running == nullptr)) {
        return PX_DNSSD_ERR_NOT_FOUND;
    }
    for (px_dnssd_postprocess_node* list : {queue->pending, queue->running}) {
        for (px_dnssd_postprocess_node* node = list; node != nullptr; node = node->next) {
            for (uint32_t i = 0; i < node->count; ++i) {
                px_dnssd_postprocess_entry& entry = node->entries[i];
                if (entry.function != nullptr && entry.service == service) {
                    px_log(PX_LOG_DEBUG, "%s: %p at index %u, context %p",
                           "clear_nodes_for_service", reinterpret_cast<void*>(entry.function), i,
                           entry.context);
                    entry = px_dnssd_postprocess_entry{};
                }
            }
        }
    }
    return 0;
}

void px_dnssd_postprocess_free(px_dnssd_postprocess_queue* queue) {
    for (px_dnssd_postprocess_node* list : {queue->pending, queue->running}) {
        while (list != nullptr) {
            px_dnssd_postprocess_node* next = list->next;
            std::free(list);
            list = next;
        }
    }
    *queue = px_dnssd_postprocess_queue{};
}

// --- Service queries --------------------------------------------------------------------------

px_dnssd_query* px_dnssd_query_service(px_dnssd* handle, const char* name,
                                       px_dnssd_query_callback callback, void* context) {
    if (name == nullptr || name[0] == '\0') {
        px_log(PX_LOG_ERROR, "%s: empty service name", __func__);
        return nullptr;
    }
    if (handle == nullptr) {
        px_log(PX_LOG_ERROR, "%s(\"%s\"): null handle", __func__, name);
        return nullptr;
    }
    auto* query = static_cast<px_dnssd_query*>(std::calloc(1, sizeof(px_dnssd_query)));
    char* copy = query != nullptr ? strdup(name) : nullptr;
    if (copy == nullptr) {
        px_log(PX_LOG_ERROR, "%s(\"%s\",%p,%p): failed to allocate memory", __func__, name,
               reinterpret_cast<void*>(callback), context);
        std::free(query);
        return nullptr;
    }
    query->handle = handle;
    query->name = copy;
    px_dnssd_rdata_list_init(&query->srv_results);
    px_dnssd_rdata_list_init(&query->txt_results);
    if (query_start_one(query, PX_DNS_TYPE_SRV, callback, context) != 0 ||
        query_start_one(query, PX_DNS_TYPE_TXT, callback, context) != 0) {
        px_dnssd_query_delete(query);
        return nullptr;
    }
    query->callback = callback;
    query->context = context;
    query->flags = 0;
    return query;
}

void px_dnssd_query_delete(px_dnssd_query* query) {
    if (query == nullptr) {
        return;
    }
    if ((query->flags & PX_DNSSD_QUERY_IN_CALLBACK) != 0) {
        query->callback = nullptr;
        query->context = nullptr;
        query->flags |= PX_DNSSD_QUERY_DELETE_PENDING;
        return;
    }
    px_dnssd_release_service(&query->srv);
    px_dnssd_release_service(&query->txt);
    px_dnssd_rdata_list_clear(&query->srv_results);
    px_dnssd_rdata_list_clear(&query->txt_results);
    std::free(query->name);
    std::free(query);
}

const char* px_dnssd_query_name(const px_dnssd_query* query) {
    return query != nullptr ? query->name : nullptr;
}

px_dnssd_rdata_list* px_dnssd_query_results_srv(px_dnssd_query* query) {
    return query != nullptr ? &query->srv_results : nullptr;
}

px_dnssd_rdata_list* px_dnssd_query_results_txt(px_dnssd_query* query) {
    return query != nullptr ? &query->txt_results : nullptr;
}

int px_dnssd_query_retry(px_dnssd_query* query) {
    if (query == nullptr) {
        return PX_DNSSD_ERR_BAD_ARGUMENT;
    }
    for (uint16_t type : {PX_DNS_TYPE_SRV, PX_DNS_TYPE_TXT}) {
        px_dnssd_release_service(type == PX_DNS_TYPE_SRV ? &query->srv : &query->txt);
        const int rc = query_start_one(query, type, query->callback, query->context);
        if (rc != 0) {
            px_dnssd_query_delete(query);
            return rc;
        }
    }
    return 0;
}

vel_error_t px_dnssd_query_reconfirm(px_dnssd_query* query) {
    if (query == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return px_dnssd_rdata_list_reconfirm(&query->srv_results, query->name, PX_DNS_TYPE_SRV);
}

// --- Record queries ---------------------------------------------------------------------------

int px_dnssd_query_record(px_dnssd* handle, px_dnssd_record_query* query,
                          const px_dnssd_record_params* params) {
    if (handle == nullptr || query == nullptr || params == nullptr || params->name == nullptr) {
        return PX_DNSSD_ERR_BAD_ARGUMENT;
    }
    *query = px_dnssd_record_query{};
    px_dnssd_sdref ref = handle->connection;
    const int32_t err =
        api()->query_record(&ref, params->flags | handle->flags, PX_DNSSD_INTERFACE_ANY,
                            params->name, params->rrtype, PX_DNS_CLASS_IN, record_reply, query);
    if (err != PX_DNSSD_NO_ERROR) {
        px_log(PX_LOG_ERROR, "%s(%p,%p): failed to register query: %d", __func__,
               static_cast<void*>(handle), static_cast<void*>(query), err);
        return PX_DNSSD_ERR_DAEMON;
    }
    query->service.shared = 1;
    if (px_dnssd_add_handler(handle, ref, &query->service) != VEL_ERR_SUCCESS) {
        px_log(PX_LOG_ERROR, "%s(%p,%p): failed to add query as event", __func__,
               static_cast<void*>(handle), static_cast<void*>(query));
        api()->ref_deallocate(ref);
        query->service = px_dnssd_service{};
        return PX_DNSSD_ERR_EVENT_LOOP;
    }
    query->callback = params->callback;
    query->context = params->context;
    return 0;
}

void px_dnssd_query_record_delete(px_dnssd_record_query* query) {
    if (query == nullptr) {
        return;
    }
    px_dnssd_release_service(&query->service);
    query->callback = nullptr;
    query->context = nullptr;
}
