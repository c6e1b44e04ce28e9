// Payload encryption of VTPv3 audio packets, with a real AES-256 counter-mode
// cipher (OpenSSL) behind the hook and real encryption sessions.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "libs/media_confidentiality/encryption_session.h"
#include "libs/transports/vtpv3/tests/vtpv3_test_util.h"
#include "libs/transports/vtpv3/vtpv3_audio.h"
#include "libs/transports/vtpv3/vtpv3_pkt.h"
#include "test_support/crypto/ts_crypto.h"

using vek_test::Bytes;
using vek_test::hex;

namespace {

// Slots as a flow's encryption block holds them: slot 0 valid with a known
// key, slot 1 parametrised but without a key.
void known_slots(pelix_media_session_data_aes256_t slots[2]) {
    // The parameter is really a pointer, so the size is spelled out as two elements; sizeof slots
    // would give only the size of a pointer. The zeroing also leaves slot 1 with valid 0 and an
    // all-zero key.
    std::memset(slots, 0, 2 * sizeof slots[0]);
    slots[0].valid = 1;
    slots[0].params.session_key_id = 7;
    for (int i = 0; i < 32; ++i) {
        // The key bytes run from A0 to BF. The first test rebuilds the same 32 bytes by hand, so a
        // change here has to be made there too.
        slots[0].key.key[i] = static_cast<uint8_t>(0xA0 + i);
    }
    const Bytes ivp = hex("F0E1D2C3B4A59687");
    // These 8 bytes become the first half of the 16-byte IV; the packet counter and the block
    // counter fill the rest.
    std::memcpy(slots[0].params.iv_prefix, ivp.data(), 8);
    // Only the id is set. With valid still 0, this slot stands for parameters that have arrived
    // without a usable key.
    slots[1].params.session_key_id = 8;
}

// A transmit crypto context that draws from counters of its own (as a session would give).
struct TxCrypto {
    // Passing a first counter lets a test begin at the end of the range, and passing a cipher lets
    // it put in one that fails. The set-up is checked with EXPECT because the fatal ASSERT macros
    // return from the function and cannot be used in a constructor.
    explicit TxCrypto(uint64_t first = Pelix::Encryption::PacketCounters::kFirst,
                      sape_vtpv3_cipher_fn cipher = vek_test::aes256_ctr) {
        pelix_media_session_data_aes256_t slots[2];
        known_slots(slots);
        EXPECT_EQ(sape_vtpv3_encryption_info_set(&crypto.info, slots, 0), VEL_ERR_SUCCESS);
        crypto.encrypt = cipher;
        // The holder is allocated here and handed to the context. Nothing else in this struct
        // frees it, so the clear call in the destructor is what ends its life.
        crypto.counters = new encryption_packet_counters{
            std::make_shared<Pelix::Encryption::PacketCounters>(first)};
        // The local slots hold key bytes, so they are wiped before the stack frame is given up.
        pelix_media_wipe(slots, sizeof slots);
    }
    ~TxCrypto() { sape_vtpv3_tx_crypto_clear__control(&crypto); }
    sape_vtpv3_tx_crypto crypto{};
};

// The receiving counterpart of TxCrypto. It has no counters, because the receiver reads the
// counter of each packet from that packet's header.
struct RxCrypto {
    explicit RxCrypto(sape_vtpv3_cipher_fn cipher = vek_test::aes256_ctr) {
        pelix_media_session_data_aes256_t slots[2];
        known_slots(slots);
        EXPECT_EQ(sape_vtpv3_rx_crypto_setup__control(&crypto, slots, 0, cipher), VEL_ERR_SUCCESS);
        pelix_media_wipe(slots, sizeof slots);
    }
    ~RxCrypto() { sape_vtpv3_rx_crypto_clear__control(&crypto); }
    sape_vtpv3_rx_crypto crypto{};
};

// One encrypted audio packet as the transmit handler makes it: head, check
// word, frames.
Bytes make_packet(sape_vtpv3_tx_crypto* crypto, const Bytes& frames, vel_error_t* err) {
    // Only the stream id is given. Preparing the header adds the extension fields (key-valid bit,
    // slot, session key id) and draws the packet counter, so it must run before the header is
    // serialised and before the payload is encrypted with the same h.
    sape_vtpv3_header h{};
    h.stream_id = 1;
    *err = sape_vtpv3_prepare_header__processing(crypto, &h);
    if (*err != VEL_ERR_SUCCESS) {
        return {};
    }
    // 24 bytes of header with its extension, 4 for the check word, then the frames. With the 18
    // bytes of kFrames that makes 46.
    Bytes packet(24 + 4 + frames.size());
    size_t head = 0;
    *err = sape_vtpv3_set_header(packet.data(), packet.size(), &h, &head);
    if (*err != VEL_ERR_SUCCESS) {
        return {};
    }
    // The frames go in behind a gap of 4 bytes. This helper never writes the check word; the
    // encrypt call gets the region from the gap onwards and fills it in before encrypting both
    // together.
    std::memcpy(packet.data() + head + 4, frames.data(), frames.size());
    *err = sape_vtpv3_packet_encrypt__processing(crypto, &h, packet.data() + head,
                                                 packet.size() - head);
    // The packet is returned even when encryption failed, so that a test can look at what was left
    // in the payload. The two earlier failures return an empty packet instead, so err must be
    // checked before indexing into it.
    return packet;
}

// Receives one packet as the receive handler does: the frames, or the error.
vel_error_t receive(const sape_vtpv3_rx_crypto* crypto, Bytes packet, Bytes* frames) {
    // The packet is taken by value because decryption gets a writable pointer into it; the
    // caller's copy stays as it was and can be received again.
    sape_vtpv3_header h{};
    size_t head = 0;
    vel_error_t err = sape_vtpv3_get_header(packet.data(), packet.size(), &h, &head);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    uint8_t* payload = packet.data() + head;
    size_t length = packet.size() - head;
    // Both payload and length are in-out: on return they describe the frames alone, with the 4
    // bytes of the check word skipped.
    err = sape_vtpv3_packet_decrypt__processing(crypto, &h, &payload, &length);
    // Copied before the error is looked at, since a refused packet must still yield frames of the
    // right length, filled with zeros. A header that cannot be read returns earlier and leaves
    // frames untouched.
    frames->assign(payload, payload + length);
    return err;
}

// 18 bytes, or 22 with the check word, so the encrypted region crosses a 16-byte AES block
// boundary and the tests also cover the second block of key stream.
const Bytes kFrames = hex("00112233 44556677 8899AABB CCDDEEFF 0123");

}  // namespace

// Pins the wire layout: flags in byte 16, session key id in byte 17, a big-endian 48-bit counter
// in bytes 18 to 23, and the encrypted check word from byte 24.
TEST(Vtpv3Encryption, EncryptsCheckWordAndFramesUnderTheHeadersCounter) {
    TxCrypto tx;
    vel_error_t err;
    const Bytes packet = make_packet(&tx.crypto, kFrames, &err);
    ASSERT_EQ(err, VEL_ERR_SUCCESS);
    // The extension as the receiver sees it.
    EXPECT_EQ(Bytes(packet.begin() + 16, packet.begin() + 24), hex("80"  // key valid, slot 0
                                                                   "07"  // session key id
                                                                   "000000000001"));  // counter 1

    // The same bytes encrypted independently: IV = prefix, counter, 00 00.
    Bytes plain = Bytes(SAPE_VTPV3_KEY_CHECK_VALUE, SAPE_VTPV3_KEY_CHECK_VALUE + 4);
    // The check word comes first in the plain text, so it uses the first 4 bytes of the key stream
    // and the frames start at the fifth.
    plain.insert(plain.end(), kFrames.begin(), kFrames.end());
    // 8 + 6 + 2 bytes. The last two are zero because counter mode counts blocks there: these 22
    // bytes use blocks 0 and 1. Up to 65536 blocks, or 1 MiB, fit in one packet before the count
    // would carry into the packet counter.
    const Bytes iv = hex("F0E1D2C3B4A59687 000000000001 0000");
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<uint8_t>(0xA0 + i);
    }
    Bytes expected(plain.size());
    ASSERT_TRUE(vek_test::aes256_ctr(plain.data(), expected.data(), plain.size(), key, iv.data()));
    EXPECT_EQ(Bytes(packet.begin() + 24, packet.end()), expected);
}

// Checks the cipher helper against a published vector. The test above compares the packet with
// output of this same helper, so without an outside reference an error in it would cancel out.
TEST(Vtpv3Encryption, TheCipherHookIsRealAes256Ctr) {
    // NIST SP 800-38A, F.5.5 CTR-AES256.Encrypt, first block.
    const Bytes key = hex("603deb1015ca71be2b73aef0857d7781 1f352c073b6108d72d9810a30914dff4");
    const Bytes iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172a");
    Bytes out(16);
    ASSERT_TRUE(vek_test::aes256_ctr(plain.data(), out.data(), 16, key.data(), iv.data()));
    EXPECT_EQ(out, hex("601ec313775789a5b7a7f504bbf3d228"));
}

TEST(Vtpv3Encryption, DecryptsWhatWasEncrypted) {
    TxCrypto tx;
    RxCrypto rx;
    // Three packets, with counters 1 to 3, go through the same pair of contexts, which shows that
    // decryption works for later counters and not only for the first one.
    for (int i = 0; i < 3; ++i) {
        vel_error_t err;
        const Bytes packet = make_packet(&tx.crypto, kFrames, &err);
        ASSERT_EQ(err, VEL_ERR_SUCCESS);
        Bytes frames;
        ASSERT_EQ(receive(&rx.crypto, packet, &frames), VEL_ERR_SUCCESS);
        EXPECT_EQ(frames, kFrames);
    }
}

TEST(Vtpv3Encryption, EveryPacketHasItsOwnCounter) {
    TxCrypto tx;
    std::set<Bytes> ivs;
    std::set<Bytes> ciphertexts;
    for (int i = 0; i < 50; ++i) {
        vel_error_t err;
        const Bytes packet = make_packet(&tx.crypto, kFrames, &err);
        ASSERT_EQ(err, VEL_ERR_SUCCESS);
        // Bytes 18 to 23 are the packet counter, the only part of the IV that differs between
        // packets under one key and prefix.
        ivs.insert(Bytes(packet.begin() + 18, packet.begin() + 24));
        // Key and plain text are the same in each round, so two equal ciphertexts would mean a
        // repeated key stream. In counter mode that would let the XOR of two packets reveal the
        // XOR of their contents.
        ciphertexts.insert(Bytes(packet.begin() + 24, packet.end()));
    }
    EXPECT_EQ(ivs.size(), 50u);
    EXPECT_EQ(ciphertexts.size(), 50u);  // same frames, never the same key stream
}

TEST(Vtpv3Encryption, StopsWithRangeWhenTheCountersAreUsedUp) {
    // Starting at the last value leaves exactly one counter to draw: the first packet gets
    // FFFFFFFFFFFF, the top of the 48-bit field, and the next draw has to fail.
    TxCrypto tx(Pelix::Encryption::PacketCounters::kLast);
    vel_error_t err;
    const Bytes last = make_packet(&tx.crypto, kFrames, &err);
    ASSERT_EQ(err, VEL_ERR_SUCCESS);
    EXPECT_EQ(Bytes(last.begin() + 18, last.begin() + 24), hex("FFFFFFFFFFFF"));
    sape_vtpv3_header h{};
    EXPECT_EQ(sape_vtpv3_prepare_header__processing(&tx.crypto, &h), VEL_ERR_RANGE);
    // A failed draw must not leave a header that claims a valid key, or a caller that ignored the
    // error would send it as encrypted.
    EXPECT_EQ(h.key_valid, 0u);
    // Here make_packet stops at the header step and returns an empty packet, so only err may be
    // looked at.
    make_packet(&tx.crypto, kFrames, &err);
    EXPECT_EQ(err, VEL_ERR_RANGE);  // never wraps to 0
}

TEST(Vtpv3Encryption, RefusesToEncryptUnderCounterZero) {
    TxCrypto tx;
    // The header is filled in by hand, because counters drawn in the normal way start at 1 and
    // would never produce this case. The other fields match slot 0, which leaves the counter as
    // the only ground for refusal.
    sape_vtpv3_header h{};
    h.extension = 1;
    h.key_valid = 1;
    h.session_key_id = 7;
    h.packet_counter = 0;
    Bytes payload = Bytes(4, 0) + kFrames;
    EXPECT_EQ(sape_vtpv3_packet_encrypt__processing(&tx.crypto, &h, payload.data(), payload.size()),
              VEL_ERR_RANGE);
    // The payload held plain frames before the call. A refusal overwrites the whole of it with
    // zeros, so nothing readable is left in a buffer that might still be sent.
    EXPECT_EQ(payload, Bytes(payload.size(), 0));
}

TEST(Vtpv3Encryption, WithoutAValidKeySendsSilenceAndDrawsNoCounter) {
    TxCrypto tx;
    // Switches the context to slot 1 after set-up, as if the active slot had changed to one whose
    // key has not arrived.
    tx.crypto.info.active_slot = 1;  // parametrised, no key
    vel_error_t err;
    const Bytes packet = make_packet(&tx.crypto, kFrames, &err);
    // A missing key is not an error for the sender: the packet still goes out, with zeros in place
    // of the check word and frames, so the stream keeps running.
    ASSERT_EQ(err, VEL_ERR_SUCCESS);
    EXPECT_EQ(Bytes(packet.begin() + 16, packet.begin() + 24), hex("40"  // slot 1, not valid
                                                                   "08"  // its session key id
                                                                   "000000000000"));  // no counter
    EXPECT_EQ(Bytes(packet.begin() + 24, packet.end()), Bytes(4 + kFrames.size(), 0));
    uint64_t next = 0;
    ASSERT_EQ(encryption_packet_counters__peek(tx.crypto.counters, 1, &next), VEL_ERR_SUCCESS);
    // The next counter is still the first one. Silence uses no key stream, so drawing a counter
    // for it would only waste part of the range.
    EXPECT_EQ(next, 1u);

    RxCrypto rx;
    Bytes frames;
    // The receiver has a valid key in slot 0, but the packet's key-valid bit is clear and so it is
    // refused. The frames still come back as 18 zero bytes, without the 4 of the check word.
    EXPECT_EQ(receive(&rx.crypto, packet, &frames), VEL_ERR_NOTINITIALISED);
    EXPECT_EQ(frames, Bytes(kFrames.size(), 0));
}

TEST(Vtpv3Encryption, TheBuiltInStubCipherFailsBothWays) {
    // Counters start at 1 as usual; only the cipher is changed, to the built-in function, which
    // reports failure.
    TxCrypto tx(1, encrypt_aes256_ctr);
    vel_error_t err;
    Bytes packet = make_packet(&tx.crypto, kFrames, &err);
    EXPECT_EQ(err, VEL_ERR_SYSTEM);
    // When the cipher fails, the payload is zeroed, check word included, so the frames never leave
    // in the clear.
    EXPECT_EQ(Bytes(packet.begin() + 24, packet.end()), Bytes(4 + kFrames.size(), 0));

    // The receive side needs a properly encrypted packet. Otherwise it would be turned away by the
    // header checks before the failing cipher was ever called.
    TxCrypto real;
    packet = make_packet(&real.crypto, kFrames, &err);
    ASSERT_EQ(err, VEL_ERR_SUCCESS);
    RxCrypto rx(decrypt_aes256_ctr);
    Bytes frames;
    EXPECT_EQ(receive(&rx.crypto, packet, &frames), VEL_ERR_SYSTEM);
    EXPECT_EQ(frames, Bytes(kFrames.size(), 0));
}

TEST(Vtpv3Encryption, DecryptionRefusalsPlaySilence) {
    TxCrypto tx;
    vel_error_t err;
    const Bytes good = make_packet(&tx.crypto, kFrames, &err);
    ASSERT_EQ(err, VEL_ERR_SUCCESS);
    struct Case {
        const char* name;
        size_t offset;  // the byte changed
        uint8_t value;
        vel_error_t expected;
    };
    // Each case changes one byte of a good packet. Byte 16 holds the key-valid bit (80) and the
    // slot bit (40), so C0 means a valid key in slot 1, where this receiver has none. Counter byte
    // 23 goes from 1 to 2, which gives a different IV and a check word that decrypts to the wrong
    // value. Flipping a bit of byte 24 flips the same bit of the decrypted check word.
    const Case cases[] = {
        {"key-valid bit clear", 16, 0x00, VEL_ERR_NOTINITIALISED},
        {"a slot without a key", 16, 0xC0, VEL_ERR_NOTINITIALISED},
        {"another session key id", 17, 0x08, VEL_ERR_NOTINITIALISED},
        {"another counter: wrong key stream", 23, 0x02, VEL_ERR_INVALIDDATA},
        {"a changed check word", 24, static_cast<uint8_t>(good[24] ^ 1), VEL_ERR_INVALIDDATA},
    };
    for (const auto& c : cases) {
        RxCrypto rx;
        Bytes packet = good;
        packet[c.offset] = c.value;
        Bytes frames;
        EXPECT_EQ(receive(&rx.crypto, packet, &frames), c.expected) << c.name;
        // The result is zeros of the full frame length for each refusal, so playback keeps its
        // timing and never gets wrongly decrypted bytes.
        EXPECT_EQ(frames, Bytes(kFrames.size(), 0)) << c.name;
    }
}

TEST(Vtpv3Encryption, APayloadWithoutItsCheckWordIsNoData) {
    RxCrypto rx;
    sape_vtpv3_header h{};
    // The key fields match slot 0, so the packet passes the key checks and is refused for its
    // length alone: 3 bytes cannot hold the 4-byte check word.
    h.extension = 1;
    h.key_valid = 1;
    h.session_key_id = 7;
    uint8_t bytes[3] = {1, 2, 3};
    uint8_t* payload = bytes;
    size_t length = sizeof bytes;
    EXPECT_EQ(sape_vtpv3_packet_decrypt__processing(&rx.crypto, &h, &payload, &length),
              VEL_ERR_NODATA);
    // Length must end at 0. Subtracting the 4 bytes of the check word from 3 in an unsigned size
    // would wrap to a huge value.
    EXPECT_EQ(length, 0u);
}

TEST(Vtpv3Encryption, InfoValidIsTheActiveSlotsValidWord) {
    pelix_media_session_data_aes256_t slots[2];
    known_slots(slots);
    sape_vtpv3_encryption_info info{};
    ASSERT_EQ(sape_vtpv3_encryption_info_set(&info, slots, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(sape_vtpv3_encryption_info_valid(&info), 1u);
    info.active_slot = 1;
    EXPECT_EQ(sape_vtpv3_encryption_info_valid(&info), 0u);
    // Slot 2 is past the end of the two slots. The query answers 0 for it, the same as for a slot
    // without a key, and set-up refuses it with an error.
    info.active_slot = 2;
    EXPECT_EQ(sape_vtpv3_encryption_info_valid(&info), 0u);
    EXPECT_EQ(sape_vtpv3_encryption_info_set(&info, slots, 2), VEL_ERR_INVALIDPARAMETER);
    pelix_media_wipe(slots, sizeof slots);
}

// --- With real sessions on both sides -----------------------------------------------------

namespace {

// One side of a link: a key service and the session manager built on it. Member order matters,
// since members are initialised as declared and the manager's initialiser uses kms.
struct Engine {
    std::shared_ptr<vek_test::HmacKms> kms = std::make_shared<vek_test::HmacKms>();
    encryption_session_manager* manager = Pelix::Encryption::create_standard_session_manager(kms);
    // The destructor body runs before the members are destroyed, so the manager is deleted while
    // this struct still holds its key service.
    ~Engine() { encryption_session_manager__delete_standard(&manager); }
};

constexpr uint32_t kGroup = 4;

// Builds what a transmitter advertises about its two slots. The session key itself is never copied
// in, only the id, flow key id, nonce and IV prefix, from which a receiver holding the same flow
// key can derive it.
vtpv3_pkt_session_notification notification_of(const encryption_session* session) {
    pelix_media_session_data_aes256_t data[2];
    EXPECT_EQ(encryption_session__get_session_data(session, data), VEL_ERR_SUCCESS);
    vtpv3_pkt_session_notification n{};
    for (int i = 0; i < 2; ++i) {
        auto& k = n.keys[i];
        // A slot without a key is advertised as NO_KEY rather than ABSENT, because the receiver
        // clears its slot on the first and leaves it alone on the second.
        k.status = data[i].valid ? VTPV3_KEY_INFO_PRESENT : VTPV3_KEY_INFO_NO_KEY;
        k.session_key_id = data[i].params.session_key_id;
        std::memcpy(k.flow_key_id, data[i].params.flow_key_id, sizeof k.flow_key_id);
        std::memcpy(k.nonce, data[i].params.nonce.bytes, sizeof k.nonce);
        std::memcpy(k.iv_prefix, data[i].params.iv_prefix, sizeof k.iv_prefix);
    }
    // The session data included the keys as well as the parameters copied above.
    pelix_media_wipe(data, sizeof data);
    return n;
}

}  // namespace

TEST(Vtpv3Encryption, AReceiverDerivesTheKeyFromANotificationAndDecrypts) {
    Engine sender;
    Engine receiver;
    // Both managers get the same flow key for the same group. It is the shared secret of the two
    // sides and does not travel in the notification.
    const auto fk = vek_test::flow_key("group-4", "shared flow key material");
    encryption_session_manager__update_flow_group(sender.manager, kGroup, &fk);
    encryption_session_manager__update_flow_group(receiver.manager, kGroup, &fk);
    encryption_session* txs = encryption_session_manager__create_tx_session(sender.manager, kGroup);
    encryption_session* rxs =
        encryption_session_manager__create_rx_session(receiver.manager, kGroup);
    ASSERT_NE(txs, nullptr);
    ASSERT_NE(rxs, nullptr);

    // The transmitter advertises its slots.
    uint8_t buffer[1500];
    vtpv3_pkt_write_cursor wc{buffer, sizeof buffer, 0};
    vtpv3_pkt_writer writer = nullptr;
    ASSERT_EQ(vtpv3_pkt_write_init(&writer, &wc), VEL_ERR_SUCCESS);
    vtpv3_pkt_hdr hdr{};
    hdr.metadata = 1;
    hdr.stream_id = 0;
    ASSERT_EQ(vtpv3_pkt_write_pkt_hdr(writer, &hdr), VEL_ERR_SUCCESS);
    const vtpv3_pkt_session_notification advert = notification_of(txs);
    // Without a present key in slot 0 the later steps would have nothing to derive, so the test
    // stops here.
    ASSERT_EQ(advert.keys[0].status, VTPV3_KEY_INFO_PRESENT);
    ASSERT_EQ(vtpv3_pkt_write_payload_session_notification(writer, &advert), VEL_ERR_SUCCESS);

    // The receiver takes it from its transmitter and derives the same keys.
    vel_sockaddr from{};
    from.family = VEL_AF_INET;
    from.len = VEL_SOCKADDR_INET_LEN;
    // Network byte order as seen on a little-endian host: the bytes in memory are 7F 00 00 01, the
    // loopback address. The port below is stored as 27 10, which is 10000.
    from.in.addr = 0x0100007F;
    from.in.port = 0x1027;
    vtpv3_pkt_session_notification got{};
    // The same address is passed as source and as expected transmitter, and stream 0 matches the
    // header written above, so the notification passes the sender and stream checks.
    ASSERT_EQ(
        vtpv3_read_flow_session_notification__control(buffer, wc.position, &from, &from, 0, &got),
        VEL_ERR_SUCCESS);
    pelix_media_session_params_aes256_t received[2]{};
    vtpv3_session_notification_apply(&got, &received[0], &received[1]);
    for (uint8_t slot = 0; slot < 2; ++slot) {
        if (got.keys[slot].status == VTPV3_KEY_INFO_PRESENT) {
            // Only a present slot is handed to the session; this is the step that turns received
            // parameters into a key on the receiving side.
            ASSERT_EQ(encryption_session_manager__set_session_params(receiver.manager, rxs, slot,
                                                                     &received[slot]),
                      VEL_ERR_SUCCESS);
        }
    }

    pelix_media_session_data_aes256_t txdata[2];
    pelix_media_session_data_aes256_t rxdata[2];
    ASSERT_EQ(encryption_session__get_session_data(txs, txdata), VEL_ERR_SUCCESS);
    // Read only after the parameters were set, so that rxdata includes the derived keys.
    ASSERT_EQ(encryption_session__get_session_data(rxs, rxdata), VEL_ERR_SUCCESS);
    sape_vtpv3_tx_crypto tx{};
    sape_vtpv3_rx_crypto rx{};
    // The transmit set-up also takes the session, because the packet counters belong to it. The
    // receive set-up needs only the slots.
    ASSERT_EQ(sape_vtpv3_tx_crypto_setup__control(&tx, txs, txdata, 0, vek_test::aes256_ctr),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(sape_vtpv3_rx_crypto_setup__control(&rx, rxdata, 0, vek_test::aes256_ctr),
              VEL_ERR_SUCCESS);
    // Wiped before the first packet is made, so the packet below also shows that the contexts do
    // not depend on these arrays.
    pelix_media_wipe(txdata, sizeof txdata);
    pelix_media_wipe(rxdata, sizeof rxdata);

    vel_error_t err;
    const Bytes packet = make_packet(&tx, kFrames, &err);
    ASSERT_EQ(err, VEL_ERR_SUCCESS);
    Bytes frames;
    EXPECT_EQ(receive(&rx, packet, &frames), VEL_ERR_SUCCESS);
    EXPECT_EQ(frames, kFrames);

    // The contexts are cleared before the sessions are deleted, so no context still holds a
    // session's counters at that point.
    sape_vtpv3_tx_crypto_clear__control(&tx);
    sape_vtpv3_rx_crypto_clear__control(&rx);
    EXPECT_EQ(tx.counters, nullptr);
    encryption_session_manager__delete_session(sender.manager, &txs);
    encryption_session_manager__delete_session(receiver.manager, &rxs);
}

TEST(Vtpv3Encryption, AReappliedFlowContinuesItsSessionsCounter) {
    Engine sender;
    const auto fk = vek_test::flow_key("group-4", "material");
    encryption_session_manager__update_flow_group(sender.manager, kGroup, &fk);
    encryption_session* txs = encryption_session_manager__create_tx_session(sender.manager, kGroup);
    ASSERT_NE(txs, nullptr);
    pelix_media_session_data_aes256_t data[2];
    ASSERT_EQ(encryption_session__get_session_data(txs, data), VEL_ERR_SUCCESS);

    std::set<uint64_t> seen;
    for (int context = 0; context < 3; ++context) {  // the flow configured three times
        // Each round makes a new context on the same session with the same keys. If it began again
        // at 1, the key stream of the earlier round would be repeated.
        sape_vtpv3_tx_crypto tx{};
        ASSERT_EQ(sape_vtpv3_tx_crypto_setup__control(&tx, txs, data, 0, vek_test::aes256_ctr),
                  VEL_ERR_SUCCESS);
        for (int i = 0; i < 4; ++i) {
            sape_vtpv3_header h{};
            ASSERT_EQ(sape_vtpv3_prepare_header__processing(&tx, &h), VEL_ERR_SUCCESS);
            // Counters run on across contexts: the first round draws 1 to 4, the second 5 to 8,
            // and the last draw is 2 * 4 + 3 + 1 = 12.
            EXPECT_EQ(h.packet_counter, uint64_t(context * 4 + i + 1));
            EXPECT_TRUE(seen.insert(h.packet_counter).second);
        }
        // Clearing drops this context's hold on the counters but must not reset them, as the next
        // round goes on from the value reached here.
        sape_vtpv3_tx_crypto_clear__control(&tx);
    }
    pelix_media_wipe(data, sizeof data);
    encryption_session_manager__delete_session(sender.manager, &txs);
}

TEST(Vtpv3Encryption, SetUpRefusesMissingSessionOrBadSlot) {
    pelix_media_session_data_aes256_t slots[2];
    known_slots(slots);
    sape_vtpv3_tx_crypto tx{};
    EXPECT_EQ(sape_vtpv3_tx_crypto_setup__control(&tx, nullptr, slots, 0, nullptr),
              VEL_ERR_INVALIDPARAMETER);
    // A refused set-up leaves no counters behind, so there is nothing to clear on this path.
    EXPECT_EQ(tx.counters, nullptr);
    sape_vtpv3_rx_crypto rx{};
    EXPECT_EQ(sape_vtpv3_rx_crypto_setup__control(&rx, slots, 2, nullptr),
              VEL_ERR_INVALIDPARAMETER);
    // Slot 1 has no key, yet set-up succeeds. Validity is judged for each packet, so a flow can be
    // configured before its key arrives.
    ASSERT_EQ(sape_vtpv3_rx_crypto_setup__control(&rx, slots, 1, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(rx.decrypt, decrypt_aes256_ctr);  // the built-in hook when none is given
    sape_vtpv3_rx_crypto_clear__control(&rx);
    pelix_media_wipe(slots, sizeof slots);
}
