// Inside the control-and-monitoring channels: what a channel does with one
// datagram its socket received, and its mode set without its sockets, for
// the module's tests and its fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvex/halvex_channels.h"
#include "platform/vel_socket.h"

// The work after a receive: the head checks, the network it came on, the
// channel's duplicate window and its message callback.
void halvex_channel_handle_datagram(halvex_channel* channel, const uint8_t* data, size_t length,
                                    const vel_recv_destination& destination);

// The mode alone, none of its sockets opened (HALVEX_CHANNEL_MODE_COUNT and
// above are refused).
void halvex_channel_set_mode(halvex_channel* channel, uint16_t mode);
