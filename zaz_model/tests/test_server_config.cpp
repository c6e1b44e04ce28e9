/*
 * Checks that a new server configuration carries its default values, and that cloning fails
 * without the per-channel arrays its flags call for but otherwise gives an independent copy.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "zaz_model/zaz_server_config.h"

TEST(ServerConfig, ClonesDeeplyAndRefusesMissingArrays) {
    zaz_server_config* c = nullptr;
    ASSERT_EQ(zaz_server_config_new_defaults(&c), VEL_ERR_SUCCESS);
    EXPECT_EQ(c->limits.num_txchannels, 8);
    EXPECT_EQ(c->default_samplerate, 48000u);
    EXPECT_EQ(zaz_capabilities_get_rxflow_counter_types(&c->capabilities), 0x0017);
    c->capabilities.flags |= ZAZ_CAPABILITY_PER_CHANNEL_ENCODINGS;
    // Starts null so that the check below shows the refused clone left no object behind.
    zaz_server_config* copy = nullptr;
    EXPECT_EQ(zaz_server_config_clone(c, &copy), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(copy, nullptr);
    c->tx_channel_encodings = static_cast<zaz_encodings*>(std::calloc(8, sizeof(zaz_encodings)));
    c->rx_channel_encodings = static_cast<zaz_encodings*>(std::calloc(8, sizeof(zaz_encodings)));
    // Marks the last of the eight entries, so a copy that stops short is noticed.
    c->rx_channel_encodings[7].count = 1;
    ASSERT_EQ(zaz_server_config_clone(c, &copy), VEL_ERR_SUCCESS);
    EXPECT_NE(copy->rx_channel_encodings, c->rx_channel_encodings);
    EXPECT_EQ(copy->rx_channel_encodings[7].count, 1u);
    zaz_server_config_delete(copy);
    zaz_server_config_delete(c);
}
