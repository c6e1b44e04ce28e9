// The packet-engine rig of test_support with the tests' face: make() fails
// the calling test when the device cannot be set up.
#pragma once

#include <gtest/gtest.h>

#include "test_support/sape/ts_sape_rig.h"

namespace sape_test {

struct Rig : DeviceRig {
    // interface: index of the networks' interface; address in network order.
    void make(uint32_t interface_index, uint32_t address,
              uint32_t transports = 1u << ZAZ_TRANSPORT_VTP, uint32_t encryption_scheme = 0) {
        ASSERT_EQ(setup(interface_index, address, transports, encryption_scheme),
                  VEL_ERR_SUCCESS);
    }
};

}  // namespace sape_test
