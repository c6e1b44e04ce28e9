/*
 * Checks the handle functions over session managers, sessions and packet counters: what they
 * return, what they do with null, and when a handle becomes null. Create functions return a handle
 * or null, and delete functions take the handle's address so that they can clear it. Manager
 * supplies a manager over a working test provider, while two tests use the stub provider to see
 * how refusals surface. Manager releases only the manager handle, so each test deletes the
 * sessions it made.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "libs/media_confidentiality/encryption_session.h"
#include "test_support/crypto/ts_crypto.h"

namespace {

struct Manager {
    // Declared before handle because members are initialised in declaration order and the next
    // initialiser passes kms on.
    std::shared_ptr<vek_test::HmacKms> kms = std::make_shared<vek_test::HmacKms>();
    encryption_session_manager* handle = Pelix::Encryption::create_standard_session_manager(kms);
    ~Manager() { encryption_session_manager__delete_standard(&handle); }
};

}  // namespace

TEST(EncryptionCApi, ManagerHandleIsMadeFromAProviderAndDeletedToNull) {
    // Without a provider there is no manager; the result is null, not a handle that fails later.
    EXPECT_EQ(Pelix::Encryption::create_standard_session_manager(nullptr), nullptr);
    encryption_session_manager* m =
        Pelix::Encryption::create_standard_session_manager(Pelix::createStandardKmsCrypto());
    ASSERT_NE(m, nullptr);
    encryption_session_manager__delete_standard(&m);
    EXPECT_EQ(m, nullptr);
    encryption_session_manager__delete_standard(&m);  // again: nothing
    // The call above passed the address of a null handle; this one passes no address at all. Both
    // must be harmless.
    encryption_session_manager__delete_standard(nullptr);
}

TEST(EncryptionCApi, DeleteSessionLeavesTheHandleNullAndTheManagerWithoutIt) {
    Manager m;
    ASSERT_NE(m.handle, nullptr);
    // Group 3 has no flow key here: a receive session can be made before its key is known.
    encryption_session* s = encryption_session_manager__create_rx_session(m.handle, 3);
    ASSERT_NE(s, nullptr);
    // Taken before the delete, so the manager can still be asked about the session once the handle
    // is gone.
    auto kept = s->session;
    encryption_session_manager__delete_session(m.handle, &s);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(m.handle->manager->setSessionParams(kept, 0, nullptr), VEL_ERR_INVALIDPARAMETER);
    encryption_session_manager__delete_session(m.handle, &s);  // null: nothing
}

TEST(EncryptionCApi, StubManagerRefusesATxSessionOnceItsGroupHasAKey) {
    encryption_session_manager* m =
        Pelix::Encryption::create_standard_session_manager(Pelix::createStandardKmsCrypto());
    ASSERT_NE(m, nullptr);
    const auto fk = vek_test::flow_key("fk", "material");
    // The update succeeds although the stub refuses the key. The refusal shows one step later,
    // when a transmit session of group 8 would need a session key derived from it.
    EXPECT_EQ(encryption_session_manager__update_flow_group(m, 8, &fk), VEL_ERR_SUCCESS);
    EXPECT_EQ(encryption_session_manager__create_tx_session(m, 8), nullptr);
    // Group 9 was never given a flow key, so there is nothing to derive and the session is
    // created.
    encryption_session* other = encryption_session_manager__create_tx_session(m, 9);
    EXPECT_NE(other, nullptr);
    encryption_session_manager__delete_session(m, &other);
    encryption_session_manager__delete_standard(&m);
}

TEST(EncryptionCApi, SessionDataAdvertAndSlotsThroughTheHandles) {
    Manager m;
    const auto fk = vek_test::flow_key("fk", "material");
    ASSERT_EQ(encryption_session_manager__update_flow_group(m.handle, 1, &fk), VEL_ERR_SUCCESS);
    encryption_session* tx = encryption_session_manager__create_tx_session(m.handle, 1);
    encryption_session* rx = encryption_session_manager__create_rx_session(m.handle, 1);
    ASSERT_NE(tx, nullptr);
    ASSERT_NE(rx, nullptr);

    pelix_media_session_data_aes256_t data[ENCRYPTION_SESSION_NUM_SLOTS];
    ASSERT_EQ(encryption_session__get_session_data(tx, data), VEL_ERR_SUCCESS);
    EXPECT_EQ(data[0].valid, 1u);
    EXPECT_EQ(data[1].valid, 1u);
    // Compares whole records, padding included. The fields take 4 + 62 + 33 = 99 bytes, which the
    // alignment of valid rounds up to 100, so the copies must match in that last byte too.
    EXPECT_EQ(std::memcmp(data, tx->session->getSessionData().data(), sizeof data), 0);

    bool advert = false;
    ASSERT_EQ(encryption_session__needs_advert(tx, &advert), VEL_ERR_SUCCESS);
    // A new transmit session with a key starts out wanting to be advertised; the flag stays up
    // until it is cleared explicitly.
    EXPECT_TRUE(advert);
    ASSERT_EQ(encryption_session__set_needs_advert(tx, false), VEL_ERR_SUCCESS);
    ASSERT_EQ(encryption_session__needs_advert(tx, &advert), VEL_ERR_SUCCESS);
    EXPECT_FALSE(advert);

    // A receiver fed with what the transmitter advertises.
    ASSERT_EQ(encryption_session_manager__set_session_params(m.handle, rx, 1, &data[1].params),
              VEL_ERR_SUCCESS);
    pelix_media_session_data_aes256_t got[ENCRYPTION_SESSION_NUM_SLOTS];
    ASSERT_EQ(encryption_session__get_session_data(rx, got), VEL_ERR_SUCCESS);
    EXPECT_EQ(got[1].valid, 1u);
    // Only the params of slot 1 went across, no key bytes, so equal keys mean the receiver derived
    // its own from the flow key id and nonce.
    EXPECT_EQ(std::memcmp(got[1].key.key, data[1].key.key, 32), 0);
    ASSERT_EQ(encryption_session__invalidate_slot(rx, 1), VEL_ERR_SUCCESS);
    ASSERT_EQ(encryption_session__invalidate_slot(rx, 7), VEL_ERR_SUCCESS);  // ignored
    ASSERT_EQ(encryption_session__get_session_data(rx, got), VEL_ERR_SUCCESS);
    EXPECT_EQ(got[1].valid, 0u);

    // Starts at 9, which is not an expected answer, so the 0 below must have been written by the
    // call.
    uint8_t active = 9;
    ASSERT_EQ(encryption_session__get_active_slot(tx, &active), VEL_ERR_SUCCESS);
    EXPECT_EQ(active, 0);
    // Set on the session object and read back through the handle, which shows that the handle
    // reports the session's current state.
    ASSERT_EQ(tx->session->setActiveSlot(1), VEL_ERR_SUCCESS);
    ASSERT_EQ(encryption_session__get_active_slot(tx, &active), VEL_ERR_SUCCESS);
    EXPECT_EQ(active, 1);

    // Both arrays hold copies of session keys, and these copies are the test's own to wipe.
    pelix_media_wipe(data, sizeof data);
    pelix_media_wipe(got, sizeof got);
    encryption_session_manager__delete_session(m.handle, &tx);
    encryption_session_manager__delete_session(m.handle, &rx);
}

TEST(EncryptionCApi, NullHandlesAreRefused) {
    Manager m;
    encryption_session* s = encryption_session_manager__create_rx_session(m.handle, 1);
    ASSERT_NE(s, nullptr);
    pelix_media_session_data_aes256_t data[2];
    uint8_t slot = 0;
    bool flag = false;
    uint64_t counter = 0;
    encryption_packet_counters* counters = nullptr;

    EXPECT_EQ(encryption_session_manager__create_tx_session(nullptr, 1), nullptr);
    EXPECT_EQ(encryption_session_manager__create_rx_session(nullptr, 1), nullptr);
    EXPECT_EQ(encryption_session_manager__update_flow_group(nullptr, 1, nullptr),
              VEL_ERR_INVALIDPARAMETER);
    // The manager is the null under test here, and the session in the next call; the params are
    // null in both.
    EXPECT_EQ(encryption_session_manager__set_session_params(nullptr, s, 0, nullptr),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(encryption_session_manager__set_session_params(m.handle, nullptr, 0, nullptr),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(encryption_session__get_session_data(nullptr, data), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(encryption_session__get_session_data(s, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(encryption_session__get_active_slot(nullptr, &slot), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(encryption_session__get_active_slot(s, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(encryption_session__set_needs_advert(nullptr, true), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(encryption_session__needs_advert(nullptr, &flag), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(encryption_session__needs_advert(s, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(encryption_session__invalidate_slot(nullptr, 0), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(encryption_session__get_packet_counters(nullptr, &counters),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(encryption_session__get_packet_counters(s, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(encryption_packet_counters__next__processing(nullptr, 0, &counter),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(encryption_packet_counters__peek(nullptr, 0, &counter), VEL_ERR_INVALIDPARAMETER);
    encryption_packet_counters__delete(nullptr);
    // counters starts null and its address went only to a call that was refused, so this is the
    // delete of a null handle, after the null address above.
    encryption_packet_counters__delete(&counters);

    // A session handle outlives a deleted manager without dangling.
    encryption_session_manager__delete_standard(&m.handle);
    ASSERT_EQ(encryption_session__get_session_data(s, data), VEL_ERR_SUCCESS);
    // A null manager is accepted, so a session handle can still be freed once its manager is gone.
    // Manager's destructor then deletes a handle that is already null, which does nothing.
    encryption_session_manager__delete_session(nullptr, &s);
    EXPECT_EQ(s, nullptr);
}
