/*
 * Puts one Pelix::KeepaliveServer behind plain functions that take an opaque record. Creation
 * gives the server its tag, version and opcode, and the getters read these back from the server
 * itself, so the record keeps no copy that could differ. A null record is tolerated throughout:
 * calls that return an error give INVALIDPARAMETER, getters give 0, and the rest do nothing.
 */
#include "vek_manager/vek_manager_keepalives.h"

#include <memory>
#include <new>

#include "lib_pelix_cpp/keepalive_server/pelix_keepalive_server.h"
#include "platform/vel_time.h"

struct vek_manager_keepalives {
    // Set in every record that creation hands out, so the functions below check only the record
    // pointer before using it.
    std::shared_ptr<Pelix::KeepaliveServer> server;
};

vek_manager_keepalives* vek_manager_keepalives_new(Pelix::Runtime* runtime) {
    if (runtime == nullptr) {
        return nullptr;
    }
    // Held by a unique_ptr so that the early return below, when the server cannot be allocated,
    // frees the record too.
    std::unique_ptr<vek_manager_keepalives> record(new (std::nothrow) vek_manager_keepalives());
    if (!record) {
        return nullptr;
    }
    record->server = std::shared_ptr<Pelix::KeepaliveServer>(
        new (std::nothrow) Pelix::KeepaliveServer(*runtime));
    if (!record->server) {
        return nullptr;
    }
    uint64_t tag = 0;
    vel_monotonic_counter_get_value(&tag);
    record->server->setServerTag(tag);
    record->server->setPgcpVersion(VEK_KEEPALIVE_PGCP_VERSION);
    record->server->setPgcpOpcode(VEK_KEEPALIVE_PGCP_OPCODE);
    // From here the caller owns the record and must give it back to vek_manager_keepalives_delete.
    return record.release();
}

void vek_manager_keepalives_delete(vek_manager_keepalives* keepalives) {
    // Drops only the record's share: the server goes now unless another shared_ptr still holds it.
    // Terminate is not called here.
    delete keepalives;
}

vel_error_t vek_manager_keepalives_initialise(vek_manager_keepalives* keepalives) {
    return keepalives != nullptr ? keepalives->server->initialise() : VEL_ERR_INVALIDPARAMETER;
}

void vek_manager_keepalives_terminate(vek_manager_keepalives* keepalives) {
    if (keepalives != nullptr) {
        keepalives->server->terminate();
    }
}

uint16_t vek_manager_keepalives_get_server_port(const vek_manager_keepalives* keepalives) {
    return keepalives != nullptr ? keepalives->server->getServerPort() : 0;
}

uint64_t vek_manager_keepalives_get_server_id(const vek_manager_keepalives* keepalives) {
    return keepalives != nullptr ? keepalives->server->getServerTag() : 0;
}

uint16_t vek_manager_keepalives_get_pgcp_version(const vek_manager_keepalives* keepalives) {
    return keepalives != nullptr ? keepalives->server->getPgcpVersion() : 0;
}

uint16_t vek_manager_keepalives_get_pgcp_opcode(const vek_manager_keepalives* keepalives) {
    return keepalives != nullptr ? keepalives->server->getPgcpOpcode() : 0;
}

vel_error_t vek_manager_keepalives_add_child_process(vek_manager_keepalives* keepalives,
                                                     uint16_t tag) {
    if (keepalives == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return keepalives->server->addClient(tag, VEK_KEEPALIVE_TIMEOUT_MS);
}

void vek_manager_keepalives_remove_child_process(vek_manager_keepalives* keepalives,
                                                 uint16_t tag) {
    if (keepalives != nullptr) {
        // Takes the same tag that was given to addClient, as nothing else here identifies the
        // program.
        keepalives->server->removeClient(tag);
    }
}
