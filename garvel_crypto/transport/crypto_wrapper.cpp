/*
 * Offers a transport to C-style callers as a wrapper pointer with plain function pointers. Calls
 * go down through a check for a null wrapper or an absent transport, and the transport's own
 * result comes back. Events and messages come up through lambdas installed on the transport at
 * creation, which find the wrapper through a weak token and then call the function pointer with
 * the context stored by start. Several wrappers can hold the same transport, but it keeps one set
 * of callables, so the latest wrapper's set is the one in force.
 */
#include "garvel_crypto/transport/crypto_wrapper.h"

#include <sodium.h>

#include <cstring>
#include <new>
#include <vector>

using Garvel::Transport::ITransport;

struct crypto_wrapper {
    // As the first member it is destroyed last, after self. If this was the last reference, the
    // token has already expired when the transport is torn down, and a report made during that
    // reaches nobody.
    std::shared_ptr<ITransport> transport;
    crypto_wrapper_event_fn event_fn = nullptr;
    crypto_wrapper_recv_fn recv_fn = nullptr;
    crypto_wrapper_trace_fn trace_fn = nullptr;
    void* context = nullptr;
    // The transport's callables reach the wrapper through this: once the
    // wrapper is gone they find nothing, even if another wrapper still
    // shares the transport.
    std::shared_ptr<crypto_wrapper*> self;
};

namespace {

// Tells the two unusable cases apart for the calls below, which use the transport only after this
// succeeds.
vel_error_t check(const crypto_wrapper* w) {
    if (w == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return w->transport ? VEL_ERR_SUCCESS : VEL_ERR_INVALIDDATA;
}

// The lambdas capture a weak reference, so they neither keep the token alive nor touch a deleted
// wrapper. Setting them replaces those of an earlier wrapper on the same transport.
void install_forwarders(crypto_wrapper* w) {
    std::weak_ptr<crypto_wrapper*> self = w->self;
    w->transport->setEventFn([self](const ITransport::Event& event) {
        auto held = self.lock();
        if (!held || event.type != ITransport::Event::kStateChanged) {
            return;
        }
        // The lock holds only the token, not the wrapper it points to, which is why a callback
        // must not delete its wrapper.
        crypto_wrapper* wrapper = *held;
        uint32_t code = Garvel::Transport::cryptoStateFromTransport(wrapper->transport->getState());
        if (wrapper->event_fn != nullptr) {
            wrapper->event_fn(wrapper->context, code);
        }
    });
    // The function pointer is looked up at each message, so one set or cleared after creation
    // takes effect without installing the lambdas again.
    w->transport->setRecvFn([self](const uint8_t* data, size_t length) {
        auto held = self.lock();
        if (held && (*held)->recv_fn != nullptr) {
            (*held)->recv_fn((*held)->context, data, length);
        }
    });
    w->transport->setTraceFn([self](bool sent, crypto_packet_t type) {
        auto held = self.lock();
        if (held && (*held)->trace_fn != nullptr) {
            (*held)->trace_fn((*held)->context, sent, type);
        }
    });
}

}  // namespace

vel_error_t crypto_wrapper_new(crypto_wrapper** out, vel_env* env,
                               std::shared_ptr<ITransport> transport) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    auto* w = new (std::nothrow) crypto_wrapper;
    if (w == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    if (!transport) {
        auto [err, made] = Garvel::Transport::createCryptoClientTransport(env);
        if (err != VEL_ERR_SUCCESS) {
            // The wrapper has not been handed out yet and *out is still null, so it is dropped
            // here and the caller has nothing to free.
            delete w;
            return err;
        }
        transport = std::move(made);
    }
    w->transport = std::move(transport);
    // Must come before install_forwarders, which takes its weak reference from self; an empty one
    // would make the lambdas drop every report.
    w->self = std::make_shared<crypto_wrapper*>(w);
    install_forwarders(w);
    *out = w;
    return VEL_ERR_SUCCESS;
}

void crypto_wrapper_delete(crypto_wrapper* wrapper) {
    // Its token goes with it, so the transport's callables, which may outlive
    // it in another wrapper's hands, find nothing to call.
    delete wrapper;
}

// A null fn is accepted and switches the callback off, since the lambda tests it before calling.
vel_error_t crypto_wrapper_set_event_fn(crypto_wrapper* wrapper, crypto_wrapper_event_fn fn) {
    if (wrapper == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    wrapper->event_fn = fn;
    return VEL_ERR_SUCCESS;
}

vel_error_t crypto_wrapper_set_recv_fn(crypto_wrapper* wrapper, crypto_wrapper_recv_fn fn) {
    if (wrapper == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    wrapper->recv_fn = fn;
    return VEL_ERR_SUCCESS;
}

vel_error_t crypto_wrapper_set_trace_fn(crypto_wrapper* wrapper, crypto_wrapper_trace_fn fn) {
    if (wrapper == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    wrapper->trace_fn = fn;
    return VEL_ERR_SUCCESS;
}

vel_error_t crypto_wrapper_initialise_credentials(crypto_wrapper* wrapper,
                                                  const crypto_client_persist_context* context) {
    vel_error_t err = check(wrapper);
    return err != VEL_ERR_SUCCESS ? err : wrapper->transport->initialise(context);
}

vel_error_t crypto_wrapper_start(crypto_wrapper* wrapper, void* context,
                                 const crypto_client_start_config* config) {
    if (wrapper == nullptr || config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = check(wrapper);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Stored before the transport starts, so a report made during the start already carries the
    // new context. It stays stored when the start fails.
    wrapper->context = context;
    ITransport::Config c;
    c.serverAddress = config->server_address != nullptr ? config->server_address : "";
    c.port = config->port;
    c.interfaceName = config->interface_name != nullptr ? config->interface_name : "";
    // The subject id wins when both are given, and the instance id is then not passed on. The copy
    // reads CRYPTO_UUID_SIZE bytes, so the caller's buffer must hold that many.
    if (config->subject_id != nullptr) {
        std::memcpy(c.subjectId.data(), config->subject_id, c.subjectId.size());
    } else if (config->instance_id != nullptr) {
        c.instanceId = *config->instance_id;
    }
    return wrapper->transport->start(c);
}

vel_error_t crypto_wrapper_stop(crypto_wrapper* wrapper) {
    vel_error_t err = check(wrapper);
    return err != VEL_ERR_SUCCESS ? err : wrapper->transport->stop();
}

vel_error_t crypto_wrapper_sendmsg(crypto_wrapper* wrapper, const void* data, size_t length) {
    vel_error_t err = check(wrapper);
    return err != VEL_ERR_SUCCESS
               ? err
               : wrapper->transport->sendMessage(static_cast<const uint8_t*>(data), length);
}

bool crypto_wrapper_is_conn_enrolled(const crypto_wrapper* wrapper) {
    return check(wrapper) == VEL_ERR_SUCCESS && wrapper->transport->isConnEnrolled();
}

// Null stands for an unusable wrapper as well as for a transport that has no id to give.
const uint8_t* crypto_wrapper_get_domain_uuid(const crypto_wrapper* wrapper) {
    return check(wrapper) == VEL_ERR_SUCCESS ? wrapper->transport->getDomainUuid() : nullptr;
}

const uint8_t* crypto_wrapper_get_subject_uuid(const crypto_wrapper* wrapper) {
    return check(wrapper) == VEL_ERR_SUCCESS ? wrapper->transport->getSubjectUuid() : nullptr;
}

vel_error_t crypto_wrapper_save_key(crypto_wrapper* wrapper, const void* data, size_t length) {
    vel_error_t err = check(wrapper);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Null with length 0 passes and reaches the transport as an empty record.
    if (data == nullptr && length > 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> record(bytes, bytes + length);
    err = wrapper->transport->saveKey(record);
    // Wiped before the vector releases its memory, whether or not the save succeeded;
    // sodium_memzero is not optimised away as a plain memset could be. The caller's buffer is left
    // as it was.
    sodium_memzero(record.data(), record.size());  // a record holds a (sealed) secret key
    return err;
}

vel_error_t crypto_wrapper_delete_key(crypto_wrapper* wrapper) {
    vel_error_t err = check(wrapper);
    return err != VEL_ERR_SUCCESS ? err : wrapper->transport->deleteKey();
}

// The caller gets a reference of its own, which keeps the transport alive even after this wrapper
// is deleted.
std::shared_ptr<ITransport> crypto_wrapper_get_transport(const crypto_wrapper* wrapper) {
    return wrapper != nullptr ? wrapper->transport : nullptr;
}
