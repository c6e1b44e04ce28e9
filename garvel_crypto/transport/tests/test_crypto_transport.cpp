// The transport over the crypto client and its C wrapper: state mapping,
// events only on change, and a session with the Python domain manager
// through the wrapper.
#include "garvel_crypto/transport/crypto_client_transport.h"
#include "garvel_crypto/transport/crypto_wrapper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_support/ts_domain_manager.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_temp_dir.h"

namespace {

using Garvel::Transport::CryptoClientTransport;
using Garvel::Transport::ITransport;
using namespace std::chrono_literals;

// Stands in for the user of the wrapper: its address is the context given to crypto_wrapper_start,
// and the static functions cast it back and record what arrives, in order.
struct Owner {
    std::vector<uint32_t> codes;
    std::vector<std::string> messages;

    static void onEvent(void* context, uint32_t code) {
        static_cast<Owner*>(context)->codes.push_back(code);
    }
    static void onMessage(void* context, const uint8_t* data, size_t length) {
        // Copies the bytes by length, so a message outlives the callback and may contain zero
        // bytes.
        static_cast<Owner*>(context)->messages.emplace_back(reinterpret_cast<const char*>(data),
                                                            length);
    }
};

class CryptoTransport : public ::testing::Test {
  protected:
    // Runs before the members are destroyed, so the wrapper and its client go while the loop
    // environment and the log still exist. It also covers a test that never made a wrapper, since
    // deleting null does nothing.
    ~CryptoTransport() override { crypto_wrapper_delete(wrapper_); }

    // A wrapper with callbacks; its transport's receivers are what the
    // crypto client calls.
    void makeWrapper() {
        // With no transport given, the wrapper makes one over a real crypto client, which is what
        // transport() relies on for its cast. The old pointer in wrapper_ is overwritten, so a
        // test that calls this again deletes the first wrapper beforehand.
        ASSERT_EQ(crypto_wrapper_new(&wrapper_, env_.env()), VEL_ERR_SUCCESS);
        ASSERT_EQ(crypto_wrapper_set_event_fn(wrapper_, Owner::onEvent), VEL_ERR_SUCCESS);
        ASSERT_EQ(crypto_wrapper_set_recv_fn(wrapper_, Owner::onMessage), VEL_ERR_SUCCESS);
    }
    CryptoClientTransport* transport() {
        // The shared pointer returned here is a temporary, but the raw pointer stays good as long
        // as wrapper_ holds its own reference.
        return dynamic_cast<CryptoClientTransport*>(crypto_wrapper_get_transport(wrapper_).get());
    }

    vek_test::LogCapture log_;
    // Built from log_, so it has to be declared after it.
    vek_test::LoopEnv env_{log_.log()};
    vek_test::TempDir files_{"vek_transport_"};
    crypto_wrapper* wrapper_ = nullptr;
    Owner owner_;
};

// Checks each code twice over: through the two mapping functions alone, then through the whole
// path from the client's callback to the owner's event function.
TEST_F(CryptoTransport, MapsTheClientsStatesToItsOwnAndBackToTheWrappersCodes) {
    struct Case {
        uint32_t crypto;
        ITransport::State transport;
        uint32_t code;
    } cases[] = {
        {CRYPTO_STATE_CONNECTING, ITransport::State::Connecting, CRYPTO_STATE_CONNECTING},
        {CRYPTO_STATE_ACTIVE_ENROLLED, ITransport::State::ActiveEnrolled,
         CRYPTO_STATE_ACTIVE_ENROLLED},
        {CRYPTO_STATE_ERROR, ITransport::State::Error, CRYPTO_STATE_ERROR},
        {CRYPTO_STATE_ENROLLING, ITransport::State::Enrolling, CRYPTO_STATE_ENROLLING},
        {CRYPTO_STATE_ACTIVE_UNENROLLED, ITransport::State::ActiveUnenrolled,
         CRYPTO_STATE_ACTIVE_UNENROLLED},
        {CRYPTO_STATE_ABORT, ITransport::State::Aborted, CRYPTO_STATE_ABORT},
        {6, ITransport::State::None, CRYPTO_STATE_NONE},  // never reported by the client
        {8, ITransport::State::None, CRYPTO_STATE_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crypto);
        EXPECT_EQ(Garvel::Transport::transportStateFromCrypto(c.crypto), c.transport);
        EXPECT_EQ(Garvel::Transport::cryptoStateFromTransport(c.transport), c.code);

        // Null on the first round. Each case needs a new transport, because the state left by the
        // previous case would decide whether the next report counts as a change.
        crypto_wrapper_delete(wrapper_);
        owner_ = Owner{};
        makeWrapper();
        crypto_client_start_config unused{};
        // The owner context reaches the wrapper through start; with no
        // server address the start itself fails, after storing it.
        (void)crypto_wrapper_start(wrapper_, &owner_, &unused);
        // Reported twice: the second report changes nothing and says nothing.
        CryptoClientTransport::onCryptoState(transport(), static_cast<crypto_state_t>(c.crypto));
        CryptoClientTransport::onCryptoState(transport(), static_cast<crypto_state_t>(c.crypto));
        EXPECT_EQ(transport()->getState(), c.transport);
        // A new transport already stands at None, so a code that maps to None is no change and
        // gives no event: 6 leaves the list empty, while CRYPTO_STATE_CONNECTING reported twice
        // leaves one entry.
        const std::vector<uint32_t> expected = c.transport == ITransport::State::None
                                                   ? std::vector<uint32_t>{}
                                                   : std::vector<uint32_t>{c.code};
        EXPECT_EQ(owner_.codes, expected);
    }
}

TEST_F(CryptoTransport, ANullWrapperIsRefused) {
    crypto_client_start_config config{};
    crypto_client_persist_context context{};
    EXPECT_EQ(crypto_wrapper_set_event_fn(nullptr, Owner::onEvent), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(crypto_wrapper_set_recv_fn(nullptr, Owner::onMessage), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(crypto_wrapper_set_trace_fn(nullptr, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(crypto_wrapper_initialise_credentials(nullptr, &context), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(crypto_wrapper_start(nullptr, nullptr, &config), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(crypto_wrapper_stop(nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(crypto_wrapper_sendmsg(nullptr, "x", 1), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(crypto_wrapper_save_key(nullptr, "x", 1), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(crypto_wrapper_delete_key(nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_FALSE(crypto_wrapper_is_conn_enrolled(nullptr));
    EXPECT_EQ(crypto_wrapper_get_domain_uuid(nullptr), nullptr);
    EXPECT_EQ(crypto_wrapper_get_subject_uuid(nullptr), nullptr);
    crypto_wrapper_delete(nullptr);

    // With a real wrapper, the null config is the only reason left for the refusal.
    makeWrapper();
    EXPECT_EQ(crypto_wrapper_start(wrapper_, nullptr, nullptr), VEL_ERR_INVALIDPARAMETER);
}

// A transport shared with a wrapper that is gone calls nobody.
TEST_F(CryptoTransport, ADeletedWrapperIsNeverCalledBack) {
    makeWrapper();
    crypto_wrapper* second = nullptr;
    // Creating the second wrapper on the same transport replaces the first one's callables, so
    // reports now go to the second.
    ASSERT_EQ(crypto_wrapper_new(&second, env_.env(), crypto_wrapper_get_transport(wrapper_)),
              VEL_ERR_SUCCESS);
    Owner other;
    ASSERT_EQ(crypto_wrapper_set_event_fn(second, Owner::onEvent), VEL_ERR_SUCCESS);
    crypto_client_start_config unused{};
    (void)crypto_wrapper_start(second, &other, &unused);
    CryptoClientTransport::onCryptoState(transport(), CRYPTO_STATE_CONNECTING);
    EXPECT_EQ(other.codes, std::vector<uint32_t>{CRYPTO_STATE_CONNECTING});
    crypto_wrapper_delete(second);
    // Has to differ from the state reported before. A second CONNECTING would be held back as
    // unchanged, and the count below would stay at 1 even if the deleted wrapper could still be
    // reached.
    CryptoClientTransport::onCryptoState(transport(), CRYPTO_STATE_ERROR);
    EXPECT_EQ(other.codes.size(), 1u);
    // The transport lives on through wrapper_ and took the report, so the silence comes from the
    // expired token and not from a lost state.
    EXPECT_EQ(transport()->getState(), ITransport::State::Error);
}

TEST_F(CryptoTransport, AStartWithoutIdentityOrInterfaceIsRefused) {
    if (!vek_test::DomainManager::available()) {
        GTEST_SKIP() << "python3-nacl is not installed (/usr/bin/python3)";
    }
    vek_test::DomainManager manager;
    makeWrapper();
    ASSERT_TRUE(manager.provision(files_.at("enrolment")));
    const std::string enrolment = files_.at("enrolment");
    const std::string device = files_.at("device_data");
    crypto_client_persist_context context{enrolment.c_str(), device.c_str()};
    // Credentials are in place before the start, so the refusal below is down to the start config.
    ASSERT_EQ(crypto_wrapper_initialise_credentials(wrapper_, &context), VEL_ERR_SUCCESS);
    // The pointer to it is not null, so the wrapper copies the id; the transport then finds all
    // zeros and hands the client a null instance id. With no subject either, the client is given
    // no identity.
    const pelix_instance_id zero{};
    crypto_client_start_config config{nullptr, &zero, nullptr, "127.0.0.1", manager.port()};
    EXPECT_EQ(crypto_wrapper_start(wrapper_, &owner_, &config), VEL_ERR_INVALIDPARAMETER);
}

// Runs two complete sessions on one wrapper against a live manager, then saves and deletes a key
// record with the transport stopped.
TEST_F(CryptoTransport, ASessionThroughTheWrapper) {
    if (!vek_test::DomainManager::available()) {
        GTEST_SKIP() << "python3-nacl is not installed (/usr/bin/python3)";
    }
    vek_test::DomainManager manager;
    ASSERT_TRUE(manager.ok());
    ASSERT_TRUE(manager.provision(files_.at("enrolment")));
    makeWrapper();
    const std::string enrolment = files_.at("enrolment");
    const std::string device = files_.at("device_data");
    crypto_client_persist_context context{enrolment.c_str(), device.c_str()};
    ASSERT_EQ(crypto_wrapper_initialise_credentials(wrapper_, &context), VEL_ERR_SUCCESS);
    EXPECT_FALSE(crypto_wrapper_is_conn_enrolled(wrapper_));

    // Given both, the subject id is the identity.
    const pelix_instance_id id{{{1, 2, 3, 4, 5, 6, 7, 8}}, 9};
    // The last byte differs from the others, so an id that was cut short or reversed would show in
    // the hello text compared below.
    const uint8_t subject[16] = {0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e,
                                 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x01};
    crypto_client_start_config config{nullptr, &id, subject, "127.0.0.1", manager.port()};
    // The second round shows that a stopped wrapper can start again and reports from CONNECTING
    // anew, since start and stop both set the remembered state back to None.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        // Emptied in place, so each round's lists hold only its own codes and messages.
        owner_ = Owner{};
        ASSERT_EQ(crypto_wrapper_start(wrapper_, &owner_, &config), VEL_ERR_SUCCESS);
        ASSERT_TRUE(env_.run_until(
            [&] {
                return !owner_.codes.empty() &&
                       owner_.codes.back() == CRYPTO_STATE_ACTIVE_UNENROLLED;
            },
            5000ms));
        // Compares the whole list and not just its end, so a repeated or extra state would fail
        // the test.
        EXPECT_EQ(owner_.codes,
                  (std::vector<uint32_t>{CRYPTO_STATE_CONNECTING, CRYPTO_STATE_ACTIVE_UNENROLLED}));
        // The manager's events add up over both rounds: one hello after the first and two after
        // the second, the newest at the back.
        const auto hellos = manager.events("HELLO");
        ASSERT_EQ(hellos.size(), static_cast<size_t>(run));
        // rfind with position 0 can match only at the start, so a result of 0 means the line
        // begins with this text. The subject is the 16 bytes in hex, fifteen times 5e and then 01,
        // which shows that it was preferred to the instance id.
        EXPECT_EQ(
            hellos.back().rfind("HELLO type=14 kind=2 subject=5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e01", 0),
            0u)
            << hellos.back();

        const std::string text = "over the wrapper";
        ASSERT_EQ(crypto_wrapper_sendmsg(wrapper_, text.data(), text.size()), VEL_ERR_SUCCESS);
        // DATA events pile up as well, so the second round waits for at least two.
        ASSERT_TRUE(env_.run_until(
            [&] { return manager.events("DATA").size() >= static_cast<size_t>(run); }));
        // The argument is the message in hex: 62 61 63 6b are the ASCII codes of "back".
        ASSERT_TRUE(manager.run("send 6261636b"));
        ASSERT_TRUE(env_.run_until([&] { return !owner_.messages.empty(); }));
        EXPECT_EQ(owner_.messages, std::vector<std::string>{"back"});

        ASSERT_EQ(crypto_wrapper_stop(wrapper_), VEL_ERR_SUCCESS);
        // The transport has no state check of its own in sendMessage; this error comes from the
        // stopped client.
        EXPECT_EQ(crypto_wrapper_sendmsg(wrapper_, "x", 1), VEL_ERR_INVALIDSTATE);
    }

    // The record a manager issues makes the device enrolled, through the wrapper.
    const std::string record = files_.at("issued");
    // The manager is given the path at which the record is read back below, and its answer names
    // the subject the record was issued for.
    const std::string answer = manager.command("device_record " + record);
    FILE* f = std::fopen(record.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bytes(2000);
    // fread runs with the full 2000 bytes as its limit, then its count shrinks the vector to what
    // the file held. A longer record would be cut at 2000.
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    ASSERT_EQ(crypto_wrapper_save_key(wrapper_, bytes.data(), bytes.size()), VEL_ERR_SUCCESS);
    EXPECT_TRUE(crypto_wrapper_is_conn_enrolled(wrapper_));
    ASSERT_NE(crypto_wrapper_get_subject_uuid(wrapper_), nullptr);
    // Room for 32 hex digits and the terminator. Byte i goes to position 2 * i, and each call's
    // terminating zero is overwritten by the next; byte 15 fills positions 30 and 31 and leaves
    // the last zero at 32.
    char subject_hex[33] = {};
    for (int i = 0; i < 16; ++i) {
        std::snprintf(subject_hex + 2 * i, 3, "%02x", crypto_wrapper_get_subject_uuid(wrapper_)[i]);
    }
    EXPECT_EQ(vek_test::DomainManager::field(answer, "subject"), subject_hex);
    // Deleting the key undoes the enrolment at once: the flag drops and the domain id is null
    // again, with no restart in between.
    ASSERT_EQ(crypto_wrapper_delete_key(wrapper_), VEL_ERR_SUCCESS);
    EXPECT_FALSE(crypto_wrapper_is_conn_enrolled(wrapper_));
    EXPECT_EQ(crypto_wrapper_get_domain_uuid(wrapper_), nullptr);
}

}  // namespace
