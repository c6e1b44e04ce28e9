/*
 * Checks the manager that joins sessions to flow groups and has a KMS provider derive their
 * session keys. updateFlowGroup() records a group's flow key and refreshes the sessions that
 * already exist, while a transmit session created later derives its keys at creation. A receive
 * session gets its slot parameters through setSessionParams(), normally copied from a transmitter.
 * Tests of refusal use the standard stub provider, and tests of derivation use vek_test::HmacKms,
 * which can be told to refuse halfway through. Random words can be scripted, which makes nonces
 * predictable.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>

#include "libs/media_confidentiality/encryption_session.h"
#include "platform/vel_wire.h"
#include "test_support/crypto/ts_crypto.h"

using Pelix::Encryption::ISession;
using Pelix::Encryption::SessionManagerStandard;

namespace {

// Counts what the manager asks of the system's provider, which refuses all.
class CountingStub : public Pelix::KmsCryptoStub {
  public:
    // Counts the call and then passes it on, so the manager still sees the stub's own answer.
    vel_error_t updateFlowKey(const char* id,
                              const pelix_media_crypto_key_aes256_wrapped_t* key) override {
        ++calls;
        return KmsCryptoStub::updateFlowKey(id, key);
    }
    vel_error_t removeFlowKey(const char* id) override {
        ++calls;
        return KmsCryptoStub::removeFlowKey(id);
    }
    int calls = 0;
};

// Hands out the given words, then fails.
SessionManagerStandard::RandomSource scripted(std::deque<uint32_t> words) {
    // The queue is held by shared pointer so that copies of the returned callable draw from the
    // same sequence and do not each start again at the first word.
    auto queue = std::make_shared<std::deque<uint32_t>>(std::move(words));
    return [queue](uint32_t* out) {
        // Running dry is reported as an error and leaves *out unwritten, which lets a test choose
        // the exact draw that fails.
        if (queue->empty()) {
            return VEL_ERR_SYSTEM;
        }
        *out = queue->front();
        queue->pop_front();
        return VEL_ERR_SUCCESS;
    };
}

// Word n starts at byte 4 * n and is read low byte first: bytes 01 02 03 04 give 0x04030201.
uint32_t nonceWord(const pelix_media_nonce_t& n, int word) {
    return vel_load_le32(n.bytes + 4 * word);
}

// Returns a reference into the session, so a test that keeps it sees later changes. It must not
// outlive the session.
const pelix_media_session_data_aes256_t& slotOf(const std::shared_ptr<ISession>& s, int slot) {
    return s->getSessionData()[slot];
}

struct WithHmac {
    // Has to stay declared before the manager, because members are initialised in declaration
    // order and the manager is built from this pointer. Tests also use it to look at the provider
    // and to switch on its refusal.
    std::shared_ptr<vek_test::HmacKms> kms = std::make_shared<vek_test::HmacKms>();
    SessionManagerStandard manager{kms};
};

}  // namespace

TEST(EncryptionSessionManager, TxSessionBeforeAnyFlowKeyHasTwoParametrisedSlots) {
    SessionManagerStandard manager(Pelix::createStandardKmsCrypto());
    auto s = manager.createTxSession(4);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->isTxSession());
    for (int slot = 0; slot < 2; ++slot) {
        SCOPED_TRACE(slot);
        const auto& d = slotOf(s, slot);
        // With no flow key recorded there is nothing to derive from, so the slots have a nonce and
        // an IV prefix but no key, no session key id and no flow key id.
        EXPECT_EQ(d.valid, 0u);
        EXPECT_EQ(d.params.session_key_id, 0);
        EXPECT_STREQ(d.params.flow_key_id, "");
        for (int w = 0; w < 4; ++w) {
            EXPECT_NE(nonceWord(d.params.nonce, w), 0u);
        }
        const uint8_t prefix[8] = {0, 0, 0, 0, 0, 0, 0, 1};
        EXPECT_EQ(std::memcmp(d.params.iv_prefix, prefix, 8), 0);
    }
    EXPECT_NE(std::memcmp(&slotOf(s, 0).params.nonce, &slotOf(s, 1).params.nonce, 16), 0);
    EXPECT_FALSE(s->needsAdvert());
}

TEST(EncryptionSessionManager, NonceWordsAreDrawnAgainUntilNonZeroLowByteFirst) {
    SessionManagerStandard manager(
        Pelix::createStandardKmsCrypto(),
        scripted({0, 0x04030201, 0x08070605, 0, 0x0C0B0A09, 0x100F0E0D,  // slot 0
                  0x11111111, 0x22222222, 0x33333333, 0x44444444}));     // slot 1
    auto s = manager.createTxSession(1);
    ASSERT_NE(s, nullptr);
    // Two zero words are drawn and thrown away, so slot 0 uses six of the ten scripted words and
    // keeps four. Stored low byte first, 0x04030201 becomes 01 02 03 04 and 0x100F0E0D ends the
    // nonce with 0D 0E 0F 10, so byte i holds i + 1.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(slotOf(s, 0).params.nonce.bytes[i], i + 1) << i;
    }
    // The last word of slot 1 is the tenth and last scripted one, so one draw too many or too few
    // before it would show here.
    EXPECT_EQ(nonceWord(slotOf(s, 1).params.nonce, 3), 0x44444444u);
}

TEST(EncryptionSessionManager, FailingRandomSourceMakesNoTxSession) {
    // Each slot needs four words: five fill slot 0 and one word of slot 1, and the sixth draw
    // fails. The half-made session is given up and the caller gets null.
    SessionManagerStandard manager(Pelix::createStandardKmsCrypto(), scripted({1, 2, 3, 4, 5}));
    EXPECT_EQ(manager.createTxSession(1), nullptr);
    // A receive session asking for fresh parameters meets the same failure.
    auto rx = manager.createRxSession(1);
    // The scripted words are used up by now, so creating a receive session must not depend on
    // random data.
    ASSERT_NE(rx, nullptr);
    // Null parameters ask the manager to draw new ones, and the error of the random source comes
    // back unchanged.
    EXPECT_EQ(manager.setSessionParams(rx, 0, nullptr), VEL_ERR_SYSTEM);
}

TEST(EncryptionSessionManager, WithTheStubProviderKeyUpdateLeavesSlotsInvalidAndSilent) {
    SessionManagerStandard manager(Pelix::createStandardKmsCrypto());
    auto s = manager.createTxSession(3);
    ASSERT_NE(s, nullptr);
    const auto fk = vek_test::flow_key("flow-key-1", "0123456789abcdef0123456789abcdef");
    // The manager records the key and reports success although the provider refuses it. The
    // refusal shows later, when a derivation is needed.
    EXPECT_EQ(manager.updateFlowGroup(3, &fk), VEL_ERR_SUCCESS);
    for (int slot = 0; slot < 2; ++slot) {
        EXPECT_EQ(slotOf(s, slot).valid, 0u);
        EXPECT_STREQ(slotOf(s, slot).params.flow_key_id, "flow-key-1");
    }
    EXPECT_FALSE(s->needsAdvert());
    // Once the group has a flow key, a new transmit session needs a derivation
    // that the stub refuses.
    EXPECT_EQ(manager.createTxSession(3), nullptr);
    // Group 4 has no flow key, so creation needs no derivation and works as it did for group 3
    // before the update.
    EXPECT_NE(manager.createTxSession(4), nullptr);
}

TEST(EncryptionSessionManager, RemovingAKeyNobodyRecordedDoesNothing) {
    auto stub = std::make_shared<CountingStub>();
    SessionManagerStandard manager(stub);
    auto s = manager.createTxSession(3);
    ASSERT_NE(s, nullptr);
    // A copy, not a reference: it has to keep the old bytes for the comparison at the end.
    auto before = s->getSessionData();
    EXPECT_EQ(manager.updateFlowGroup(3, nullptr), VEL_ERR_SUCCESS);
    // The provider is not asked to remove a key that no group ever recorded.
    EXPECT_EQ(stub->calls, 0);
    EXPECT_EQ(std::memcmp(before.data(), s->getSessionData().data(), 2 * sizeof before[0]), 0);
}

TEST(EncryptionSessionManager, RefusesSessionsItDoesNotHold) {
    SessionManagerStandard a(Pelix::createStandardKmsCrypto());
    SessionManagerStandard b(Pelix::createStandardKmsCrypto());
    auto s = a.createRxSession(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(b.setSessionParams(s, 0, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(b.setSessionParams(nullptr, 0, nullptr), VEL_ERR_INVALIDPARAMETER);
    // The session belongs to this manager, so here it is the slot index 2 that is refused.
    EXPECT_EQ(a.setSessionParams(s, 2, nullptr), VEL_ERR_INVALIDPARAMETER);

    // deleteSession() clears the pointer it is given. The second pointer keeps the session object
    // alive, so the last refusal comes from the manager no longer holding it and not from a null
    // argument.
    auto kept = s;
    a.deleteSession(s);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(a.setSessionParams(kept, 0, nullptr), VEL_ERR_INVALIDPARAMETER);
}

TEST(EncryptionSessionManager, KeyUpdateDerivesBothTxSlotsWithFreshIdsAndAsksForAdvert) {
    WithHmac h;
    // Created before the group has a key, so the update below has to find this session and fill
    // its slots.
    auto s = h.manager.createTxSession(9);
    ASSERT_NE(s, nullptr);
    const auto fk = vek_test::flow_key("fk-A", "secret material A");
    ASSERT_EQ(h.manager.updateFlowGroup(9, &fk), VEL_ERR_SUCCESS);
    EXPECT_TRUE(h.kms->holds("fk-A"));
    const auto& d0 = slotOf(s, 0);
    const auto& d1 = slotOf(s, 1);
    EXPECT_EQ(d0.valid, 1u);
    EXPECT_EQ(d1.valid, 1u);
    EXPECT_NE(d0.params.session_key_id, 0);
    // Both slots draw from one counter, slot 0 first: 41 is followed by 42, and 255 by 1 because 0
    // is skipped.
    EXPECT_EQ(d1.params.session_key_id,
              d0.params.session_key_id == 255 ? 1 : d0.params.session_key_id + 1);
    EXPECT_EQ(d0.key.id, d0.params.session_key_id);
    EXPECT_NE(std::memcmp(d0.key.key, d1.key.key, 32), 0);  // different nonces
    EXPECT_TRUE(s->needsAdvert());
}

TEST(EncryptionSessionManager, ReceiverDerivesTheTransmittersKeyFromTheAdvert) {
    WithHmac tx;
    WithHmac rx;
    const auto fk = vek_test::flow_key("fk-shared", "the same flow key on both ends");
    // Here the flow key is recorded first, so the transmit session derives both slots while it is
    // being created.
    ASSERT_EQ(tx.manager.updateFlowGroup(1, &fk), VEL_ERR_SUCCESS);
    ASSERT_EQ(rx.manager.updateFlowGroup(77, &fk), VEL_ERR_SUCCESS);  // handles are local
    auto t = tx.manager.createTxSession(1);
    auto r = rx.manager.createRxSession(77);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(slotOf(t, 1).valid, 1u);

    // Just the parameters cross over: session key id, flow key id, nonce and IV prefix. Both ends
    // hold the same flow key, so the receiver arrives at the same 32 bytes by itself.
    ASSERT_EQ(rx.manager.setSessionParams(r, 1, &slotOf(t, 1).params), VEL_ERR_SUCCESS);
    EXPECT_EQ(slotOf(r, 1).valid, 1u);
    EXPECT_EQ(slotOf(r, 1).key.id, slotOf(t, 1).params.session_key_id);
    EXPECT_EQ(std::memcmp(slotOf(r, 1).key.key, slotOf(t, 1).key.key, 32), 0);
    EXPECT_EQ(slotOf(r, 0).valid, 0u);
    // Adverts are the transmitter's task, so deriving a key on the receiving side does not ask for
    // one.
    EXPECT_FALSE(r->needsAdvert());
}

TEST(EncryptionSessionManager, GenerateSessionKeyErrors) {
    WithHmac h;
    const auto fk = vek_test::flow_key("fk", "material");
    ASSERT_EQ(h.manager.updateFlowGroup(5, &fk), VEL_ERR_SUCCESS);
    auto r = h.manager.createRxSession(5);
    auto unkeyed = h.manager.createRxSession(6);
    ASSERT_NE(r, nullptr);

    auto with = [](const char* id, uint8_t nonceByte) {
        pelix_media_session_params_aes256_t p{};
        p.session_key_id = 3;
        // Copies at most 36 characters into a zeroed struct, so the byte after them ends the
        // string.
        std::strncpy(p.flow_key_id, id, 36);
        // One non-zero byte, even the last of the 16, makes the nonce usable, while passing 0
        // leaves it all zero.
        p.nonce.bytes[15] = nonceByte;
        return p;
    };
    struct Case {
        const char* what;
        std::shared_ptr<ISession> session;
        uint8_t slot;
        pelix_media_session_params_aes256_t params;
        vel_error_t expected;
    } cases[] = {
        {"slot beyond the slots", r, 2, with("fk", 1), VEL_ERR_INVALIDPARAMETER},
        {"no flow key id yet", r, 0, with("", 1), VEL_ERR_TRYAGAIN},
        {"nonce all zero", r, 0, with("fk", 0), VEL_ERR_TRYAGAIN},
        {"group has no flow key", unkeyed, 0, with("fk", 1), VEL_ERR_NOTFOUND},
        {"group has another flow key", r, 0, with("other", 1), VEL_ERR_NOTFOUND},
        {"derived", r, 1, with("fk", 1), VEL_ERR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // setSlotParams() would itself refuse slot 2, so that case goes straight to
        // generateSessionKey(). TRYAGAIN stands for parameters that are still incomplete, NOTFOUND
        // for complete ones whose flow key the group does not have.
        if (c.slot < 2) {
            ASSERT_EQ(c.session->setSlotParams(c.slot, c.params), VEL_ERR_SUCCESS);
        }
        EXPECT_EQ(h.manager.generateSessionKey(c.session, c.slot), c.expected);
    }
    EXPECT_EQ(slotOf(r, 1).key.id, 3);

    // Slot 1 still holds the complete parameters of the last case, so from here the provider's
    // refusal is what makes a derivation fail.
    h.kms->refuse = true;
    EXPECT_EQ(h.manager.generateSessionKey(r, 1), VEL_ERR_NOTSUPPORTED);
    // Outside, nothing to derive yet is success; a refusal is not.
    EXPECT_EQ(h.manager.setSessionParams(r, 0, &cases[1].params), VEL_ERR_SUCCESS);
    // Case 5 has complete parameters, so the call gets as far as the provider and its error is
    // passed on. Case 1 has no flow key id, stops earlier and counts as success.
    EXPECT_EQ(h.manager.setSessionParams(r, 0, &cases[5].params), VEL_ERR_NOTSUPPORTED);
}

TEST(EncryptionSessionManager, NewAdvertThatCannotBeDerivedLeavesNoStaleKey) {
    WithHmac h;
    const auto fk = vek_test::flow_key("fk", "material");
    ASSERT_EQ(h.manager.updateFlowGroup(5, &fk), VEL_ERR_SUCCESS);
    auto r = h.manager.createRxSession(5);
    pelix_media_session_params_aes256_t p{};
    p.session_key_id = 10;
    std::strcpy(p.flow_key_id, "fk");
    p.nonce.bytes[0] = 1;
    ASSERT_EQ(h.manager.setSessionParams(r, 0, &p), VEL_ERR_SUCCESS);
    ASSERT_EQ(slotOf(r, 0).valid, 1u);

    // The nonce stays as it was. The group knows "fk" and not the new id, so no key can be derived
    // for this advert.
    p.session_key_id = 11;
    std::strcpy(p.flow_key_id, "fk-unknown");
    EXPECT_EQ(h.manager.setSessionParams(r, 0, &p), VEL_ERR_NOTFOUND);
    // The new parameters are stored before the derivation is tried, and storing them drops the old
    // key. Otherwise the slot would pair key 10 with an advert for key 11.
    EXPECT_EQ(slotOf(r, 0).valid, 0u);
    EXPECT_EQ(slotOf(r, 0).params.session_key_id, 11);
}

TEST(EncryptionSessionManager, KeyRemovalForgetsTheKeyButSessionsKeepTheirSlots) {
    WithHmac h;
    const auto fk = vek_test::flow_key("fk", "material");
    ASSERT_EQ(h.manager.updateFlowGroup(5, &fk), VEL_ERR_SUCCESS);
    auto s = h.manager.createTxSession(5);
    ASSERT_NE(s, nullptr);
    // A null key takes the flow key away from the group. Session keys already derived stay usable,
    // so running streams are not cut off.
    ASSERT_EQ(h.manager.updateFlowGroup(5, nullptr), VEL_ERR_SUCCESS);
    EXPECT_FALSE(h.kms->holds("fk"));
    EXPECT_EQ(slotOf(s, 0).valid, 1u);
    EXPECT_EQ(slotOf(s, 1).valid, 1u);
    // Without a recorded key the next derivation has nothing to go on.
    EXPECT_EQ(h.manager.generateSessionKey(s, 0), VEL_ERR_NOTFOUND);
}

TEST(EncryptionSessionManager, FlowKeySharedByTwoGroupsStaysUntilTheLastLetsGo) {
    WithHmac h;
    const auto fk = vek_test::flow_key("fk", "material");
    ASSERT_EQ(h.manager.updateFlowGroup(1, &fk), VEL_ERR_SUCCESS);
    ASSERT_EQ(h.manager.updateFlowGroup(2, &fk), VEL_ERR_SUCCESS);
    ASSERT_EQ(h.manager.updateFlowGroup(1, nullptr), VEL_ERR_SUCCESS);
    // Group 2 still uses the key, so the provider must keep it. Creating a transmit session for
    // that group then shows that it can still be derived from.
    EXPECT_TRUE(h.kms->holds("fk"));
    EXPECT_NE(h.manager.createTxSession(2), nullptr);
    ASSERT_EQ(h.manager.updateFlowGroup(2, nullptr), VEL_ERR_SUCCESS);
    EXPECT_FALSE(h.kms->holds("fk"));
}

TEST(EncryptionSessionManager, ReplacedFlowKeyIsForgottenAndItsSessionKeysReplaced) {
    WithHmac h;
    const auto a = vek_test::flow_key("fk-A", "material A");
    const auto b = vek_test::flow_key("fk-B", "material B");
    ASSERT_EQ(h.manager.updateFlowGroup(5, &a), VEL_ERR_SUCCESS);
    auto s = h.manager.createTxSession(5);
    ASSERT_NE(s, nullptr);
    uint8_t oldKey[32];
    // Copies the bytes out because slotOf() shows the live slot, which the update overwrites.
    std::memcpy(oldKey, slotOf(s, 0).key.key, 32);
    // Cleared so that the flag checked at the end can come from nothing but the key update.
    s->setNeedsAdvert(false);

    ASSERT_EQ(h.manager.updateFlowGroup(5, &b), VEL_ERR_SUCCESS);
    EXPECT_FALSE(h.kms->holds("fk-A"));
    EXPECT_STREQ(slotOf(s, 0).params.flow_key_id, "fk-B");
    EXPECT_EQ(slotOf(s, 0).valid, 1u);
    EXPECT_NE(std::memcmp(oldKey, slotOf(s, 0).key.key, 32), 0);
    EXPECT_TRUE(s->needsAdvert());
}

TEST(EncryptionSessionManager, KeyUpdateTheProviderCannotDeriveRetiresTheOldSessionKeys) {
    WithHmac h;
    const auto a = vek_test::flow_key("fk", "material A");
    // Same id with different material. An unchanged flow key id does not invalidate a slot by
    // itself, so the manager has to retire the old session keys on its own account.
    const auto a2 = vek_test::flow_key("fk", "material A, rotated");
    ASSERT_EQ(h.manager.updateFlowGroup(5, &a), VEL_ERR_SUCCESS);
    auto t = h.manager.createTxSession(5);
    auto r = h.manager.createRxSession(5);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(h.manager.setSessionParams(r, 0, &slotOf(t, 0).params), VEL_ERR_SUCCESS);
    ASSERT_EQ(slotOf(r, 0).valid, 1u);

    h.kms->refuse = true;
    ASSERT_EQ(h.manager.updateFlowGroup(5, &a2), VEL_ERR_SUCCESS);
    // Before the update both slots of the transmitter and slot 0 of the receiver held keys from
    // the old material, and none may remain valid.
    for (const auto& s : {t, r}) {
        for (int slot = 0; slot < 2; ++slot) {
            EXPECT_EQ(slotOf(s, slot).valid, 0u);
        }
    }
}

TEST(EncryptionSessionManager, KeyUpdateReachesOnlyTheSessionsOfItsGroup) {
    WithHmac h;
    auto mine = h.manager.createTxSession(1);
    auto other = h.manager.createTxSession(2);
    const auto fk = vek_test::flow_key("fk", "material");
    // Both sessions exist by now, so the group handle alone decides which of them the new key
    // reaches.
    ASSERT_EQ(h.manager.updateFlowGroup(1, &fk), VEL_ERR_SUCCESS);
    EXPECT_EQ(slotOf(mine, 0).valid, 1u);
    EXPECT_EQ(slotOf(other, 0).valid, 0u);
    EXPECT_STREQ(slotOf(other, 0).params.flow_key_id, "");
}

TEST(EncryptionSessionManager, MalformedFlowKeyIsRefusedAndChangesNothing) {
    WithHmac h;
    auto s = h.manager.createTxSession(1);
    auto longKey = vek_test::flow_key("fk", "m");
    longKey.key.length = 41;
    auto noId = vek_test::flow_key("", "material");
    auto unterminated = vek_test::flow_key("fk", "material");
    // Fills the whole id field, so there is no terminator for a string function to stop at.
    std::memset(unterminated.id, 'x', sizeof unterminated.id);
    for (const auto* k : {&longKey, &noId, &unterminated}) {
        EXPECT_EQ(h.manager.updateFlowGroup(1, k), VEL_ERR_INVALIDPARAMETER);
    }
    // The key is checked before the provider is called, so a refused one leaves no trace there.
    EXPECT_EQ(h.kms->updates, 0);
    EXPECT_STREQ(slotOf(s, 0).params.flow_key_id, "");
    EXPECT_NE(h.manager.createTxSession(1), nullptr);  // still no key recorded
}

TEST(EncryptionSessionManager, FactoryNeedsAProvider) {
    // Without a provider the factory returns null and not a manager that would fail later.
    EXPECT_EQ(Pelix::Encryption::createStandardSessionManager(nullptr), nullptr);
    EXPECT_NE(Pelix::Encryption::createStandardSessionManager(Pelix::createStandardKmsCrypto()),
              nullptr);
}

// Tests above count on these refusals whenever they pair a manager with the stub to get slots that
// have parameters but no key.
TEST(EncryptionSessionManager, StubProviderRefusesEverything) {
    auto kms = Pelix::createStandardKmsCrypto();
    ASSERT_NE(kms, nullptr);
    pelix_media_crypto_key_aes256_wrapped_t wrapped{};
    pelix_media_nonce_t nonce{};
    pelix_media_crypto_key_aes256_t key{};
    EXPECT_EQ(kms->updateFlowKey("fk", &wrapped), VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(kms->removeFlowKey("fk"), VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(kms->generateSessionKey("fk", &nonce, &key), VEL_ERR_NOTSUPPORTED);
}
