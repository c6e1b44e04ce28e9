/*
 * Checks the packet counters on their own and then as part of encrypting packets. KeyedTx sets up
 * a manager, a flow key and a transmit session; TxContext copies the session's active slot and
 * takes a hold on its counters. Encrypting draws a counter, builds the IV from it and the slot's
 * prefix, and runs the cipher; decrypt rebuilds the same IV from the counter sent along. The rule
 * behind the tests is that a counter must not repeat under one key, because counter mode would
 * then produce the same key stream twice.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "libs/media_confidentiality/encryption_session.h"
#include "test_support/crypto/ts_crypto.h"

using Pelix::Encryption::PacketCounters;

namespace {

// The part of a transmit context that encryption needs: a copy of the active
// slot, taken when the flow is (re-)applied, and a hold on the counters.
struct TxContext {
    pelix_media_session_data_aes256_t slot{};
    uint8_t active = 0;
    // Owned by this context: filled by the constructor and released by the destructor,
    // independently of the session handle.
    encryption_packet_counters* counters = nullptr;

    explicit TxContext(encryption_session* session) {
        pelix_media_session_data_aes256_t data[ENCRYPTION_SESSION_NUM_SLOTS];
        EXPECT_EQ(encryption_session__get_session_data(session, data), VEL_ERR_SUCCESS);
        EXPECT_EQ(encryption_session__get_active_slot(session, &active), VEL_ERR_SUCCESS);
        // The active index has to be read first, since it picks the record to copy.
        slot = data[active];
        // The temporary array holds the keys of the slots, including those this context does not
        // use, so it is wiped as soon as the copy is made.
        pelix_media_wipe(data, sizeof data);
        EXPECT_EQ(encryption_session__get_packet_counters(session, &counters), VEL_ERR_SUCCESS);
    }
    ~TxContext() {
        pelix_media_wipe(&slot, sizeof slot);
        encryption_packet_counters__delete(&counters);
    }

    // Encrypts in place; the counter goes out with the packet.
    vel_error_t encrypt(std::vector<uint8_t>& payload, uint64_t* counter) {
        // Drawn before the payload is touched, so a failed draw leaves the payload unencrypted and
        // returns the error. If the cipher fails afterwards the counter stays spent, which leaves
        // a gap in the sequence but no repeat.
        vel_error_t err = encryption_packet_counters__next__processing(counters, active, counter);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        uint8_t iv[16];
        vek_test::packet_iv(slot.params.iv_prefix, *counter, iv);
        // Input and output are the same buffer, and a non-zero result means success.
        return vek_test::aes256_ctr(payload.data(), payload.data(), payload.size(), slot.key.key, iv)
                   ? VEL_ERR_SUCCESS
                   : VEL_ERR_SYSTEM;
    }
};

// Runs the same cipher call as encrypt, since counter mode is its own inverse. The payload is
// taken by value, so the caller keeps its encrypted bytes for further comparison.
std::vector<uint8_t> decrypt(const pelix_media_session_data_aes256_t& slot,
                             std::vector<uint8_t> payload, uint64_t counter) {
    uint8_t iv[16];
    vek_test::packet_iv(slot.params.iv_prefix, counter, iv);
    EXPECT_TRUE(
        vek_test::aes256_ctr(payload.data(), payload.data(), payload.size(), slot.key.key, iv));
    return payload;
}

struct KeyedTx {
    std::shared_ptr<vek_test::HmacKms> kms = std::make_shared<vek_test::HmacKms>();
    encryption_session_manager* manager = Pelix::Encryption::create_standard_session_manager(kms);
    encryption_session* session = nullptr;

    KeyedTx() {
        const auto fk = vek_test::flow_key("fk", "flow key material");
        // The group gets its flow key before the session is created, so that the session starts
        // with derived keys in place.
        EXPECT_EQ(encryption_session_manager__update_flow_group(manager, 1, &fk), VEL_ERR_SUCCESS);
        session = encryption_session_manager__create_tx_session(manager, 1);
    }
    ~KeyedTx() {
        // A test may already have deleted the session; its handle is then null and this call does
        // nothing.
        encryption_session_manager__delete_session(manager, &session);
        encryption_session_manager__delete_standard(&manager);
    }
};

}  // namespace

TEST(PacketCounters, StartAtOneAndCountEachSlotOnItsOwn) {
    PacketCounters c;
    uint64_t v = 0;
    ASSERT_EQ(c.next__processing(0, &v), VEL_ERR_SUCCESS);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(c.next__processing(0, &v), VEL_ERR_SUCCESS);
    EXPECT_EQ(v, 2u);
    // Slot 0 has reached 2 by now, yet slot 1 begins at 1.
    ASSERT_EQ(c.next__processing(1, &v), VEL_ERR_SUCCESS);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(c.peek(0, &v), VEL_ERR_SUCCESS);
    // After draws of 1 and 2, peek gives 3: the value the next draw would return, not the last one
    // handed out.
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(c.next__processing(2, &v), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(c.next__processing(0, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(c.peek(2, &v), VEL_ERR_INVALIDPARAMETER);
}

TEST(PacketCounters, StopWithRangeAfterTheLast48BitValueInsteadOfWrapping) {
    // The argument is the value each slot starts from. Starting at the last valid one, 2^48 - 1,
    // leaves exactly one draw per slot.
    PacketCounters c(PacketCounters::kLast);
    uint64_t v = 0;
    ASSERT_EQ(c.next__processing(0, &v), VEL_ERR_SUCCESS);
    EXPECT_EQ(v, 0xFFFFFFFFFFFFu);
    for (int i = 0; i < 3; ++i) {
        // Reset to a marker on each round, so a failing draw that wrote to its output would be
        // noticed.
        v = 7;
        EXPECT_EQ(c.next__processing(0, &v), VEL_ERR_RANGE);
        EXPECT_EQ(v, 7u);  // untouched
    }
    ASSERT_EQ(c.peek(0, &v), VEL_ERR_SUCCESS);
    // Peek still succeeds on a used-up slot and reports a value beyond kLast, which is how
    // exhaustion can be seen without drawing.
    EXPECT_GT(v, PacketCounters::kLast);
    ASSERT_EQ(c.next__processing(1, &v), VEL_ERR_SUCCESS);  // the other slot is its own

    // Zero is not a valid counter: a start at 0 is refused at once instead of being handed out.
    PacketCounters zero(0);
    EXPECT_EQ(zero.next__processing(0, &v), VEL_ERR_RANGE);
}

TEST(PacketCounters, NoCounterIsHandedOutTwiceAcrossThreads) {
    PacketCounters c;
    constexpr int kEach = 20000;
    std::vector<uint64_t> seen[2];
    auto draw = [&c](std::vector<uint64_t>& out) {
        out.reserve(kEach);
        for (int i = 0; i < kEach; ++i) {
            uint64_t v = 0;
            // Failed draws are not recorded, so they show up as a shortfall in the size check
            // below.
            if (c.next__processing(0, &v) == VEL_ERR_SUCCESS) {
                out.push_back(v);
            }
        }
    };
    // Each thread fills a vector of its own, so the counters are the only state they share.
    // std::ref is needed because std::thread would otherwise copy the vector.
    std::thread a(draw, std::ref(seen[0]));
    std::thread b(draw, std::ref(seen[1]));
    a.join();
    b.join();
    std::vector<uint64_t> all(seen[0]);
    all.insert(all.end(), seen[1].begin(), seen[1].end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 2u * kEach);
    // Sorting puts duplicates side by side, where adjacent_find would see them. With 40000
    // distinct values running from 1 to 40000, no value was skipped either.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.front(), 1u);
    EXPECT_EQ(all.back(), 2u * kEach);
}

TEST(PacketCounters, ReappliedFlowContinuesTheCounterOfTheSameKey) {
    KeyedTx tx;
    ASSERT_NE(tx.session, nullptr);
    const std::vector<uint8_t> audio(64, 0x5A);

    std::vector<uint8_t> first = audio;
    std::vector<uint8_t> second = audio;
    uint64_t c1 = 0;
    uint64_t c2 = 0;
    pelix_media_session_data_aes256_t slotBefore;
    {
        TxContext context(tx.session);
        ASSERT_EQ(context.slot.valid, 1u);
        // Kept outside the block because the context wipes its own copy on destruction, and
        // decryption below still needs the key and prefix.
        slotBefore = context.slot;
        ASSERT_EQ(context.encrypt(first, &c1), VEL_ERR_SUCCESS);
    }
    // The control step re-applies the flow: a new context, the same session key.
    {
        TxContext context(tx.session);
        ASSERT_EQ(std::memcmp(context.slot.key.key, slotBefore.key.key, 32), 0);
        ASSERT_EQ(context.encrypt(second, &c2), VEL_ERR_SUCCESS);
    }
    EXPECT_EQ(c1, 1u);
    // The second context goes on at 2 because the count belongs to the session; a count kept in
    // the context would have given 1 again.
    EXPECT_EQ(c2, 2u);
    // The same audio under the same key gives different bytes: no key stream
    // was used twice. Both still decrypt.
    EXPECT_NE(first, second);
    EXPECT_EQ(decrypt(slotBefore, first, c1), audio);
    EXPECT_EQ(decrypt(slotBefore, second, c2), audio);
    pelix_media_wipe(&slotBefore, sizeof slotBefore);
}

TEST(PacketCounters, ReceiverDecryptsWithTheKeyItDerivedFromTheAdvert) {
    KeyedTx tx;
    ASSERT_NE(tx.session, nullptr);
    // The receiver has a provider and manager of its own, so nothing is shared with the
    // transmitter but the flow key and the advertised params.
    auto kms = std::make_shared<vek_test::HmacKms>();
    encryption_session_manager* rxManager = Pelix::Encryption::create_standard_session_manager(kms);
    const auto fk = vek_test::flow_key("fk", "flow key material");
    // Group 40 here against group 1 at the transmitter: the group number need not match, only the
    // flow key does.
    ASSERT_EQ(encryption_session_manager__update_flow_group(rxManager, 40, &fk), VEL_ERR_SUCCESS);
    encryption_session* rx = encryption_session_manager__create_rx_session(rxManager, 40);
    ASSERT_NE(rx, nullptr);

    pelix_media_session_data_aes256_t advert[2];
    ASSERT_EQ(encryption_session__get_session_data(tx.session, advert), VEL_ERR_SUCCESS);
    // Both slots are set, so the receiver can follow whichever one the transmitter has active.
    for (uint8_t slot = 0; slot < 2; ++slot) {
        ASSERT_EQ(encryption_session_manager__set_session_params(rxManager, rx, slot,
                                                                 &advert[slot].params),
                  VEL_ERR_SUCCESS);
    }
    // These records carry the transmitter's key bytes beside the params that were passed on.
    pelix_media_wipe(advert, sizeof advert);

    // 17 bytes, one more than an AES block, so the cipher also has to handle a partial second
    // block.
    const std::vector<uint8_t> audio = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    std::vector<uint8_t> packet = audio;
    uint64_t counter = 0;
    TxContext context(tx.session);
    ASSERT_EQ(context.encrypt(packet, &counter), VEL_ERR_SUCCESS);

    pelix_media_session_data_aes256_t rxSlots[2];
    ASSERT_EQ(encryption_session__get_session_data(rx, rxSlots), VEL_ERR_SUCCESS);
    ASSERT_EQ(rxSlots[context.active].valid, 1u);
    // The receiver labels its derived key with the session key id from the advert.
    EXPECT_EQ(rxSlots[context.active].key.id, context.slot.params.session_key_id);
    EXPECT_EQ(decrypt(rxSlots[context.active], packet, counter), audio);
    pelix_media_wipe(rxSlots, sizeof rxSlots);

    encryption_session_manager__delete_session(rxManager, &rx);
    encryption_session_manager__delete_standard(&rxManager);
}

TEST(PacketCounters, NewKeyInTheSlotDoesNotRestartTheCounter) {
    KeyedTx tx;
    ASSERT_NE(tx.session, nullptr);
    uint64_t v = 0;
    {
        TxContext context(tx.session);
        // Draws 1 to 5 from slot 0, so the next value is 6. The context is gone before the
        // rotation, so the count must survive in the session.
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(encryption_packet_counters__next__processing(context.counters, 0, &v),
                      VEL_ERR_SUCCESS);
        }
    }
    // Rotating the flow key and then rotating back derives the first session
    // key again (same flow key, same nonce): its counter must not start over.
    const auto other = vek_test::flow_key("fk2", "another flow key");
    const auto back = vek_test::flow_key("fk", "flow key material");
    ASSERT_EQ(encryption_session_manager__update_flow_group(tx.manager, 1, &other),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(encryption_session_manager__update_flow_group(tx.manager, 1, &back), VEL_ERR_SUCCESS);
    TxContext context(tx.session);
    ASSERT_EQ(context.slot.valid, 1u);
    ASSERT_EQ(encryption_packet_counters__peek(context.counters, 0, &v), VEL_ERR_SUCCESS);
    // Starting over would give 1, and packets 1 to 5 would then repeat their IVs under the first
    // session key.
    EXPECT_EQ(v, 6u);
}

TEST(PacketCounters, OutliveTheirSessionWhileAContextHoldsThem) {
    KeyedTx tx;
    ASSERT_NE(tx.session, nullptr);
    encryption_packet_counters* held = nullptr;
    ASSERT_EQ(encryption_session__get_packet_counters(tx.session, &held), VEL_ERR_SUCCESS);
    // Leaves tx.session null while held still refers to the counters, so the draw below works
    // without a session.
    encryption_session_manager__delete_session(tx.manager, &tx.session);
    uint64_t v = 0;
    EXPECT_EQ(encryption_packet_counters__next__processing(held, 1, &v), VEL_ERR_SUCCESS);
    // Slot 1 was not drawn from before, so its first value is 1.
    EXPECT_EQ(v, 1u);
    encryption_packet_counters__delete(&held);
    EXPECT_EQ(held, nullptr);
}
