// One subscription record and the table that holds it: what a setter counts
// as a change, which fields equality compares, and the match rules the
// client's look-ups rely on.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>

#include "halvex/halvex_subscription.h"

namespace {

// The key lives only inside the helper; the record comes back by value, so each test can alter its
// own copy without a table.
halvex_client_subscription rx(uint16_t channel_type, const char* name, uint16_t port, uint16_t status) {
    halvex_client_subscription s{};
    halvex_client_rx_key key{channel_type, name, port};
    halvex_client_subscription_initialise_rx(&s, &key, status);
    return s;
}

// Hands the table back through its own delete function, also when an ASSERT leaves the test early.
// A unique_ptr does not call its deleter for a null pointer, so a failed creation needs no extra
// care.
struct TableDeleter {
    void operator()(halvex_client_subscriptions* t) const { halvex_client_subscriptions_delete(t); }
};

}  // namespace

TEST(SubscriptionRecord, SettersReportOnlyRealChanges) {
    halvex_client_subscription s = rx(2, "dev-a", 0, 0x0012);
    EXPECT_FALSE(halvex_client_subscription_set_device_name(&s, "dev-a"));
    EXPECT_TRUE(halvex_client_subscription_set_device_name(&s, "dev-b"));
    // An empty name clears the field: it counts as a change because "dev-b" was set, and it drops
    // the valid flag checked next.
    EXPECT_TRUE(halvex_client_subscription_set_device_name(&s, ""));
    EXPECT_EQ(s.flags & HALVEX_CLIENT_SUBSCRIPTION_DEVICE_NAME_VALID, 0u);
    EXPECT_FALSE(halvex_client_subscription_set_device_name(&s, nullptr));  // already clear

    pelix_instance_id id{{{1, 2, 3, 4, 5, 6, 7, 8}}, 0x0077};
    EXPECT_TRUE(halvex_client_subscription_set_instance_id(&s, &id));
    EXPECT_FALSE(halvex_client_subscription_set_instance_id(&s, &id));
    // Only the instance number moves, from 0x0077 to 0x0078, so the setter has to compare it as
    // well as the eight id bytes.
    id.instance = 0x0078;
    EXPECT_TRUE(halvex_client_subscription_set_instance_id(&s, &id));
    EXPECT_TRUE(halvex_client_subscription_set_instance_id(&s, nullptr));
    EXPECT_EQ(halvex_client_subscription_get_instance_id(&s), nullptr);

    halvex_endpoint_addresses a{1, 0x1, {{htonl(0xC0A8010A), 9000}, {0, 0}}};
    EXPECT_TRUE(halvex_client_subscription_set_addresses(&s, &a));
    EXPECT_FALSE(halvex_client_subscription_set_addresses(&s, &a));
    // The mask 0x1 marks entry 0 as valid, so a new port in that entry alone must count as a
    // change.
    a.addresses[0].port = 9001;
    EXPECT_TRUE(halvex_client_subscription_set_addresses(&s, &a));

    // rx() already stored 0x0012 at the top of the test, so writing it again reports nothing.
    EXPECT_FALSE(halvex_client_subscription_set_status(&s, 0x0012));
    EXPECT_TRUE(halvex_client_subscription_set_status(&s, 0x0011));
}

TEST(SubscriptionRecord, ActiveConnectionsStayWithinTheAvailableOnes) {
    halvex_client_subscription s = rx(2, "dev-a", 0, 0);
    ASSERT_TRUE(halvex_client_subscription_set_connections_available(&s, 0x0007));
    ASSERT_TRUE(halvex_client_subscription_set_connections_active(&s, 0x0005));
    // Shrinking the available set trims the active one: 0x0005 & 0x0003 leaves 0x0001, and the
    // connection at bit 2 is dropped.
    EXPECT_TRUE(halvex_client_subscription_set_connections_available(&s, 0x0003));
    EXPECT_EQ(s.connections_active, 0x0001);
    // The trimming already left 0x0001 active, so setting that value is no change.
    EXPECT_FALSE(halvex_client_subscription_set_connections_active(&s, 0x0001));
}

TEST(SubscriptionRecord, EqualityComparesTheValidFieldsButNotStatusOrConnections) {
    halvex_client_subscription a = rx(2, "dev-a", 5000, 0x0012);
    // Marks the status as valid, so that the equality below cannot be explained by an invalid
    // field being skipped.
    a.flags |= HALVEX_CLIENT_SUBSCRIPTION_STATUS_VALID;
    ASSERT_EQ(a.flags, 0x27u);
    halvex_client_subscription b = a;
    b.rxstatus = 0x0011;
    b.connections_available = 3;
    EXPECT_TRUE(halvex_client_subscription_equals(&a, &b));
    // Only the flag differs here, not the id bytes: a field valid on one side alone is enough to
    // make two records unequal.
    b.flags |= HALVEX_CLIENT_SUBSCRIPTION_INSTANCE_ID_VALID;
    EXPECT_FALSE(halvex_client_subscription_equals(&a, &b));
    // Starts again from an exact copy, which leaves the case of the name as the single difference.
    b = a;
    std::snprintf(b.device_name, sizeof b.device_name, "DEV-A");
    EXPECT_FALSE(halvex_client_subscription_equals(&a, &b));  // names compare exactly here
    EXPECT_FALSE(halvex_client_subscription_equals(&a, nullptr));
}

TEST(SubscriptionTable, LookUpsMatchByTypeNameAndPort) {
    // Room for two records; the NOBUFS check further down depends on this number.
    std::unique_ptr<halvex_client_subscriptions, TableDeleter> table(halvex_client_subscriptions_new(2));
    ASSERT_NE(table, nullptr);
    halvex_client_rx_key key{2, "dev-a", 0};
    halvex_client_subscription* added = nullptr;
    ASSERT_EQ(halvex_client_subscriptions_add_rx_subscription(table.get(), &key, 0x0012, &added), VEL_ERR_SUCCESS);
    // Written straight into the record, so the port 0 it was added with no longer finds it by
    // exact look-up.
    added->port = 7000;

    halvex_client_rx_key other_case{2, "DEV-A", 7000};
    halvex_client_rx_key other_port{2, "dev-a", 0};
    halvex_client_rx_key other_type{3, "dev-a", 7000};
    // Look-ups ignore the case of the name, unlike the equality test above.
    EXPECT_EQ(halvex_client_subscriptions_get_rx_subscription(table.get(), &other_case), added);
    // Port 0 in a key is no wildcard: it is compared with 7000 and fails. Only the look-up that
    // ignores the port finds the record.
    EXPECT_EQ(halvex_client_subscriptions_get_rx_subscription(table.get(), &other_port), nullptr);
    EXPECT_EQ(halvex_client_subscriptions_get_rx_subscription_ignore_port(table.get(), &other_port), added);
    EXPECT_EQ(halvex_client_subscriptions_get_rx_subscription(table.get(), &other_type), nullptr);

    halvex_client_tx_key tx{1, {{9, 9, 9, 9, 9, 9, 9, 9}}, 0x0042, 8700};
    halvex_client_subscription* listener = nullptr;
    ASSERT_EQ(halvex_client_subscriptions_add_tx_subscription(table.get(), &tx, 0, &listener), VEL_ERR_SUCCESS);
    EXPECT_EQ(halvex_client_subscriptions_get_tx_subscription(table.get(), &tx), listener);
    // Type, id and port stay the same, so a different process id alone must make the look-up miss.
    tx.process_id = 0x0043;
    EXPECT_EQ(halvex_client_subscriptions_get_tx_subscription(table.get(), &tx), nullptr);

    // The rx and tx records fill both slots. The null last argument shows that a caller may
    // decline the pointer to the new record.
    EXPECT_EQ(halvex_client_subscriptions_add_rx_subscription(table.get(), &key, 0, nullptr), VEL_ERR_NOBUFS);
    // Removal empties slot 0, and the add that failed above then succeeds with the same key.
    halvex_client_subscriptions_remove_subscription(table.get(), added);
    EXPECT_EQ(halvex_client_subscriptions_subscription_at_index_const(table.get(), 0), nullptr);
    EXPECT_EQ(halvex_client_subscriptions_add_rx_subscription(table.get(), &key, 0, nullptr), VEL_ERR_SUCCESS);
}

TEST(SubscriptionRecord, SocketAddressesFollowTheValidEndpointAddresses) {
    halvex_client_subscription s = rx(1, "dev-a", 0, 0);
    // The mask 0x2 makes only entry 1 valid although both entries hold an address, so socket
    // address 0 must keep the port 0 of the zeroed record.
    halvex_endpoint_addresses a{2, 0x2, {{htonl(0x0A000001), 9000}, {htonl(0x0A000002), 9001}}};
    halvex_client_subscription_set_addresses(&s, &a);
    halvex_client_subscription_update_sockaddrs(&s);
    EXPECT_EQ(vel_sockaddr_port(&s.sockaddrs[0]), 0);  // not valid: left alone
    EXPECT_EQ(vel_sockaddr_port(&s.sockaddrs[1]), 9001);
}
