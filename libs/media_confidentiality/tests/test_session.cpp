/*
 * Checks one session on its own, with no manager and no key provider behind it. The helpers
 * params() and key() build slot inputs from a fill byte, the session's setters store them in one
 * of two slots, and the tests read the result back through getSessionData(). Parameters and key
 * reach a slot in separate calls: storing a key makes the slot valid, while changed parameters or
 * a changed flow key id make it invalid again. The session key id counter and the active slot
 * belong to the session as a whole, not to a slot.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "libs/media_confidentiality/encryption_session.h"

using Pelix::Encryption::Session;

namespace {

// The struct starts zeroed and strncpy stops one byte short of the field, so the flow key id stays
// terminated even when it is cut. The fill byte goes into the nonce and the IV prefix, so two
// different fills give parameters that differ in both.
pelix_media_session_params_aes256_t params(uint8_t keyId, const char* flowKeyId, uint8_t fill) {
    pelix_media_session_params_aes256_t p{};
    p.session_key_id = keyId;
    std::strncpy(p.flow_key_id, flowKeyId, sizeof p.flow_key_id - 1);
    std::memset(p.nonce.bytes, fill, sizeof p.nonce.bytes);
    p.iv_prefix[7] = fill;
    return p;
}

pelix_media_crypto_key_aes256_t key(uint8_t id, uint8_t fill) {
    pelix_media_crypto_key_aes256_t k{};
    k.id = id;
    std::memset(k.key, fill, sizeof k.key);
    return k;
}

// Looks at raw memory, so padding inside a struct counts too and has to be zero as well.
bool allZero(const void* bytes, size_t size) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < size; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(EncryptionSession, StartsWithTwoZeroedSlotsAndSlotZeroActive) {
    // The first argument selects the receiving side, so false gives a transmit session. The second
    // is the local flow group handle that match() compares.
    Session tx(false, 7);
    Session rx(true, 8);
    EXPECT_TRUE(tx.isTxSession());
    EXPECT_FALSE(rx.isTxSession());
    EXPECT_TRUE(tx.match(7));
    EXPECT_FALSE(tx.match(8));
    EXPECT_EQ(rx.getFlowGroupLocalhandle(), 8u);
    ASSERT_EQ(tx.getNumSlots(), 2);
    ASSERT_EQ(tx.getSessionData().size(), 2u);
    EXPECT_TRUE(allZero(tx.getSessionData().data(), 2 * sizeof(pelix_media_session_data_aes256_t)));
    EXPECT_EQ(tx.getActiveSlot(), 0);
    EXPECT_FALSE(tx.needsAdvert());
}

TEST(EncryptionSession, SlotBeyondTheSlotsIsRefusedAndChangesNothing) {
    Session s(false, 1);
    // 2 is the first index past the two slots and 255 the largest a uint8_t can carry.
    for (uint8_t slot : {uint8_t{2}, uint8_t{3}, uint8_t{255}}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(s.setSlotParams(slot, params(1, "a", 1)), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(s.setSlotSessionKey(slot, key(1, 1)), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(s.setSlotFlowKeyId(slot, "a"), VEL_ERR_INVALIDPARAMETER);
        EXPECT_EQ(s.setActiveSlot(slot), VEL_ERR_INVALIDPARAMETER);
        // Zero can report the refusal because a drawn id runs from 1 to 255.
        EXPECT_EQ(s.setSlotSessionKeyId(slot), 0);
        // There is no return value to check here, so the comparison with zero after the loop has
        // to show that nothing was written.
        s.invalidateSlot(slot);  // ignored
    }
    EXPECT_TRUE(allZero(s.getSessionData().data(), 2 * sizeof(pelix_media_session_data_aes256_t)));
    EXPECT_EQ(s.getActiveSlot(), 0);
}

TEST(EncryptionSession, SwitchesTheActiveSlot) {
    Session s(false, 1);
    ASSERT_EQ(s.setActiveSlot(1), VEL_ERR_SUCCESS);
    EXPECT_EQ(s.getActiveSlot(), 1);
    ASSERT_EQ(s.setActiveSlot(0), VEL_ERR_SUCCESS);
    EXPECT_EQ(s.getActiveSlot(), 0);
}

TEST(EncryptionSession, SessionKeyIdRunsOneTo255AndSkipsZero) {
    Session s(false, 1);
    uint8_t first = s.setSlotSessionKeyId(0);
    EXPECT_NE(first, 0);
    EXPECT_EQ(s.getSessionData()[0].params.session_key_id, first);
    // Walk to 254 from wherever the random start was, then watch the wrap.
    uint8_t id = first;
    // The longest walk starts at 255: one step wraps to 1 and 253 more reach 254, so 300 rounds
    // are enough. Alternating the slots shows that both draw from one counter.
    for (int i = 0; i < 300 && id != 254; ++i) {
        id = s.setSlotSessionKeyId(i % 2);
        ASSERT_NE(id, 0);
    }
    ASSERT_EQ(id, 254);
    EXPECT_EQ(s.setSlotSessionKeyId(1), 255);
    EXPECT_EQ(s.setSlotSessionKeyId(0), 1);
    EXPECT_EQ(s.getSessionData()[0].params.session_key_id, 1);
    EXPECT_EQ(s.getSessionData()[1].params.session_key_id, 255);
}

TEST(EncryptionSession, SessionKeyIdStartsAtRandom) {
    std::set<uint8_t> starts;
    // A counter carries on within its session, so each round needs a new one to see another start.
    // The test asks for at least nine different values in 64 draws, which leaves room for repeats.
    for (int i = 0; i < 64; ++i) {
        Session s(false, 1);
        starts.insert(s.setSlotSessionKeyId(0));
    }
    EXPECT_EQ(starts.count(0), 0u);
    EXPECT_GT(starts.size(), 8u);
}

TEST(EncryptionSession, KeyMakesSlotValidAndInvalidationWipesIt) {
    Session s(true, 1);
    ASSERT_EQ(s.setSlotParams(1, params(9, "fk", 3)), VEL_ERR_SUCCESS);
    ASSERT_EQ(s.setSlotSessionKey(1, key(9, 0xAB)), VEL_ERR_SUCCESS);
    // This reference is read again after invalidateSlot(), so the test relies on getSessionData()
    // exposing the session's own storage and not a copy.
    const auto& slot = s.getSessionData()[1];
    EXPECT_EQ(slot.valid, 1u);
    EXPECT_EQ(slot.key.id, 9);
    EXPECT_EQ(slot.key.key[31], 0xAB);
    EXPECT_EQ(s.getSessionData()[0].valid, 0u);

    s.invalidateSlot(1);
    EXPECT_EQ(slot.valid, 0u);
    EXPECT_TRUE(allZero(&slot.key, sizeof slot.key));
    // The parameters stay, so a receiver can still compare the next advert.
    EXPECT_EQ(slot.params.session_key_id, 9);
    EXPECT_STREQ(slot.params.flow_key_id, "fk");
}

TEST(EncryptionSession, InvalidateFlowKeyDropsSlotsOfOtherFlowKeys) {
    Session s(true, 1);
    ASSERT_EQ(s.setSlotParams(0, params(1, "keep", 1)), VEL_ERR_SUCCESS);
    ASSERT_EQ(s.setSlotParams(1, params(2, "other", 2)), VEL_ERR_SUCCESS);
    ASSERT_EQ(s.setSlotSessionKey(0, key(1, 1)), VEL_ERR_SUCCESS);
    ASSERT_EQ(s.setSlotSessionKey(1, key(2, 2)), VEL_ERR_SUCCESS);
    // The argument names the flow key to keep: slots whose parameters carry another id lose their
    // key.
    s.invalidateFlowKey("keep");
    EXPECT_EQ(s.getSessionData()[0].valid, 1u);
    EXPECT_EQ(s.getSessionData()[1].valid, 0u);
}

TEST(EncryptionSession, NewParametersInvalidateTheOldKeyButTheSameOnesDoNot) {
    Session s(true, 1);
    ASSERT_EQ(s.setSlotParams(0, params(5, "fk", 1)), VEL_ERR_SUCCESS);
    ASSERT_EQ(s.setSlotSessionKey(0, key(5, 7)), VEL_ERR_SUCCESS);

    // Equal parameters leave the key in place. Below, the session key id alone goes from 5 to 6,
    // and that is enough to drop it.
    ASSERT_EQ(s.setSlotParams(0, params(5, "fk", 1)), VEL_ERR_SUCCESS);
    EXPECT_EQ(s.getSessionData()[0].valid, 1u);

    ASSERT_EQ(s.setSlotParams(0, params(6, "fk", 1)), VEL_ERR_SUCCESS);
    EXPECT_EQ(s.getSessionData()[0].valid, 0u);
    EXPECT_EQ(s.getSessionData()[0].params.session_key_id, 6);

    // Makes the slot valid again, so that the flow key id is what decides the next two results.
    ASSERT_EQ(s.setSlotSessionKey(0, key(6, 7)), VEL_ERR_SUCCESS);
    ASSERT_EQ(s.setSlotFlowKeyId(0, "fk"), VEL_ERR_SUCCESS);
    EXPECT_EQ(s.getSessionData()[0].valid, 1u);
    ASSERT_EQ(s.setSlotFlowKeyId(0, "fk2"), VEL_ERR_SUCCESS);
    EXPECT_EQ(s.getSessionData()[0].valid, 0u);
}

TEST(EncryptionSession, FlowKeyIdIsCutTo36CharactersAndTerminated) {
    Session s(true, 1);
    pelix_media_session_params_aes256_t p = params(1, "", 1);
    std::memset(p.flow_key_id, 'x', sizeof p.flow_key_id);  // no terminator at all
    ASSERT_EQ(s.setSlotParams(0, p), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::strlen(s.getSessionData()[0].params.flow_key_id), 36u);

    // One character more than fits, so the last 'y' is dropped and 36 remain.
    const std::string id37(37, 'y');
    ASSERT_EQ(s.setSlotFlowKeyId(1, id37.c_str()), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::string(s.getSessionData()[1].params.flow_key_id), id37.substr(0, 36));
    // A null id is accepted and empties the field, replacing the 36 characters stored just before.
    ASSERT_EQ(s.setSlotFlowKeyId(1, nullptr), VEL_ERR_SUCCESS);
    EXPECT_STREQ(s.getSessionData()[1].params.flow_key_id, "");
}

TEST(EncryptionSession, NeedsAdvertFollowsTheFlag) {
    Session s(false, 1);
    s.setNeedsAdvert(true);
    EXPECT_TRUE(s.needsAdvert());
    s.setNeedsAdvert(false);
    EXPECT_FALSE(s.needsAdvert());
}
