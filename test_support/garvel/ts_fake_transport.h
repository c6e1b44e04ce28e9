// A secure transport that the test drives: it keeps what the domain path
// asks of it (starts, stops, sent messages, saved and deleted keys) and lets
// the test move it between states and hand it messages from the manager, as
// the crypto client would, on the test's loop thread. The tests of what
// runs over the real session use the real crypto client and the stand-in
// manager (ts_domain_manager.h) instead.
//
// Ownership: held in a shared pointer, as every transport. Threads: the
// test's (the loop's) only.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "garvel_crypto/transport/garvel_transport.h"

namespace vek_test {

class FakeTransport : public Garvel::Transport::ITransport {
  public:
    using Bytes = std::vector<uint8_t>;

    // What the calls answer.
    vel_error_t initialiseResult = VEL_ERR_SUCCESS;
    vel_error_t startResult = VEL_ERR_SUCCESS;
    vel_error_t sendResult = VEL_ERR_SUCCESS;
    vel_error_t saveResult = VEL_ERR_SUCCESS;
    vel_error_t deleteResult = VEL_ERR_SUCCESS;
    bool connEnrolled = false;
    bool hasDomainUuid = false;
    std::array<uint8_t, 16> domainUuid{};
    std::array<uint8_t, 16> subjectUuid{};

    // What it was asked.
    std::vector<Config> starts;
    int stops = 0;
    std::vector<Bytes> sent;
    std::vector<Bytes> savedKeys;
    int deletes = 0;
    std::string enrolFile;
    std::string deviceKeyFile;
    // Runs inside each send, before the message is kept (a test that acts
    // from inside the path's own calls).
    std::function<void(const Bytes&)> onSend;

    // The session reaches a state: the path hears of it as from the crypto client.
    void setState(State s) {
        state_ = s;
        if (eventFn_) {
            eventFn_(Event{Event::kStateChanged});
        }
    }
    // An opened message from the manager.
    void deliver(const Bytes& message) {
        if (recvFn_) {
            recvFn_(message.data(), message.size());
        }
    }

    const uint8_t* getDomainUuid() const override {
        return hasDomainUuid ? domainUuid.data() : nullptr;
    }
    const uint8_t* getSubjectUuid() const override {
        return hasDomainUuid ? subjectUuid.data() : nullptr;
    }
    bool isConnEnrolled() const override { return connEnrolled; }
    State getState() const override { return state_; }
    vel_error_t saveKey(const std::vector<uint8_t>& record) override {
        savedKeys.push_back(record);
        return saveResult;
    }
    vel_error_t deleteKey() override {
        ++deletes;
        return deleteResult;
    }
    void setEventFn(EventFn fn) override { eventFn_ = std::move(fn); }
    void setRecvFn(RecvFn fn) override { recvFn_ = std::move(fn); }
    void setTraceFn(TraceFn fn) override { traceFn_ = std::move(fn); }
    vel_error_t initialise(const crypto_client_persist_context* context) override {
        if (context != nullptr) {
            enrolFile = context->enrol_file != nullptr ? context->enrol_file : "";
            deviceKeyFile = context->device_key_file != nullptr ? context->device_key_file : "";
        }
        return initialiseResult;
    }
    vel_error_t start(const Config& config) override {
        state_ = State::None;  // a new run reports from the start, as the real one
        starts.push_back(config);
        return startResult;
    }
    vel_error_t stop() override {
        state_ = State::None;
        ++stops;
        return VEL_ERR_SUCCESS;
    }
    vel_error_t sendMessage(const uint8_t* data, size_t length) override {
        Bytes message(data, data + length);
        if (onSend) {
            onSend(message);
        }
        sent.push_back(std::move(message));
        return sendResult;
    }

  private:
    State state_ = State::None;
    EventFn eventFn_;
    RecvFn recvFn_;
    TraceFn traceFn_;
};

}  // namespace vek_test
