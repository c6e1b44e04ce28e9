// The GUI control server: the service's end of the settings link. A PGCP2
// server (head type 2, 16 client slots, 30 s keepalive) on UDP
// 127.0.0.1:8899 that checks a connecting window's client API, answers every
// Connect with the service's identity, turns the vekp requests into calls on
// the manager, and pushes options, state and name events to the connected
// windows whenever the manager reports a change.
//
// Events are not sent at once. Each client entry has a pending flag per
// message kind; a change marks the kind pending for every connected window
// but the requester (which reads the result in its reply), and a 1 ms
// recurring timer sends one pending event per firing, the entries in index
// order and the kinds in the order options, state, name. A burst of changes
// therefore reaches each window as at most one event of each kind, and a
// newly connected window gets the options, the state and the name, in that
// order, after its Connect response. The timer exists only while something
// is pending.
//
// Replies: a manager error becomes the reply status through
// vekp_status_from_vel_error (INVALIDPARAMETER and INVALIDDATA 0x101,
// INVALIDSTATE 0x102, anything else 0x103); Set Config and Clear System
// Error carry the manager's state after the call, also when it failed; Null
// and unknown opcodes are answered 49, Do Throttle Action 50, a request from
// a window that holds no slot 129.
//
// Ownership: the manager owns the server (made by vek_server_part, or by
// vek_server_new and freed by vek_server_delete); the server owns its socket,
// its PGCP2 server and its timer. A vek_server_client entry is the server's;
// the manager only hands it back as the requester of the request it is
// serving. Threads: everything, callbacks and timer included, runs on the
// service's loop thread; nothing is locked.
#pragma once

#include <cstdint>
#include <memory>

#include "libs/lib_pgcp2/pgcp2_server.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"
#include "vek_manager/vek_manager_parts.h"

struct vek_manager;
struct vek_server;

constexpr uint32_t VEK_SERVER_MAX_CLIENTS = 16;
constexpr uint32_t VEK_SERVER_MESSAGE_COUNT = 3;  // options, state, name
constexpr vel_utime VEK_MANAGER_CLIENT_UPDATE_INTERVAL{0, 1000};
constexpr vel_utime VEK_SERVER_KEEPALIVE_TIMEOUT{30, 0};

// One settings window: the entry at the index of its PGCP2 slot.
struct vek_server_client {
    pgcp2_server_client* slot;  // null while the entry is free
    // Indexed by vek_server_message: 1 when that event is due.
    uint32_t pending[VEK_SERVER_MESSAGE_COUNT];
};

// --- Life cycle -------------------------------------------------------------------------------

// Null when memory runs out (nothing is left allocated).
vek_server* vek_server_new(vel_env* env, vek_manager* manager);
// Binds a datagram socket to the address and serves the settings link on it;
// on failure nothing stays open and the error is returned (ADDRINUSE when
// another service holds the port).
vel_error_t vek_server_initialise(vek_server* server, const vel_sockaddr* address);
// Forgets every client, stops the timer and closes the socket.
void vek_server_terminate(vek_server* server);
void vek_server_delete(vek_server* server);  // null accepted

// --- What the manager calls -------------------------------------------------------------------

// While asleep an expired keepalive does not disconnect; waking gives every
// window a full timeout.
void vek_server_set_sleeping(vek_server* server, bool sleeping);
// Marks the kind pending for every connected window but the requester's, and
// starts the update timer when that marked anything.
void vek_server_set_client_changes(vek_server* server, vek_server_message kind,
                                   vek_server_client* requester);
// Sends the kind at once to every connected window but `skip`, clearing its
// pending flag.
void vek_server_fire_client_changes(vek_server* server, vek_server_message kind,
                                    vek_server_client* skip);
// Builds and sends one event; INVALIDPARAMETER for an unknown kind,
// INVALIDSTATE for a free entry, the body writer's or the send's error
// otherwise (logged; a body that did not fit is not sent).
[[nodiscard]] vel_error_t vek_server_send_message(vek_server* server, vek_server_client* client,
                                                  vek_server_message kind);

// --- Looking in -------------------------------------------------------------------------------

// "Options", "State", "Name"; "?" otherwise.
const char* vek_server_message_to_string(vek_server_message kind);
// The entry at a slot index, null past the table.
const vek_server_client* vek_server_get_client(const vek_server* server, uint32_t index);
// The bound socket's address (its port chosen by the system when 0 was asked).
vel_error_t vek_server_get_address(const vek_server* server, vel_sockaddr* out);
bool vek_server_update_timer_running(const vek_server* server);

// --- The manager's part -----------------------------------------------------------------------

// The settings link as the manager's parts table holds it; owns the server.
class vek_server_part final : public vek_gui_server {
  public:
    explicit vek_server_part(vek_server* server);
    ~vek_server_part() override;
    vek_server_part(const vek_server_part&) = delete;
    vek_server_part& operator=(const vek_server_part&) = delete;

    vel_error_t initialise(const vel_sockaddr& address) override;
    void terminate() override;
    void set_client_changes(vek_server_message kind, vek_server_client* requester) override;
    void set_sleeping(bool asleep) override;

    vek_server* server() const { return server_; }

  private:
    vek_server* server_;
};

// The factory of the manager's parts table (vek_manager_default_parts).
vel_error_t vek_server_part_new(vek_manager* manager, std::unique_ptr<vek_gui_server>* out);
