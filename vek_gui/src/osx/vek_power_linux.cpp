/*
 * Brings sleep and wake notifications from the power source's thread to the main thread and
 * answers those that wait for permission. The source calls s_notify, which only queues a call;
 * deliver__main then runs from the event loop, logs, calls the handler and allows the sleep.
 */
#include "vek_gui/src/osx/vek_power_linux.h"

VekPowerWatch::VekPowerWatch(std::unique_ptr<vel_power_source> source, _vel_log* log)
    : log_(log), source_(source ? std::move(source) : vel_power_source_new_system(log)) {}

VekPowerWatch::~VekPowerWatch() { stop(); }

bool VekPowerWatch::start(Handler handler) {
    // A second start keeps the first handler and answers true; without a source the answer is
    // false.
    if (started_ || !source_) {
        return started_;
    }
    handler_ = std::move(handler);
    started_ = source_->start(&VekPowerWatch::s_notify, this) == VEL_ERR_SUCCESS;
    return started_;
}

void VekPowerWatch::stop() {
    if (started_) {
        source_->stop();  // joins: no notification after this
        started_ = false;
    }
}

void VekPowerWatch::s_notify(void* context, uint32_t message, intptr_t id) {
    auto* self = static_cast<VekPowerWatch*>(context);
    self->queue_.CallAfter([self, message, id] { self->deliver__main(message, id); });
}

void VekPowerWatch::deliver__main(uint32_t message, intptr_t id) {
    if (message == VEL_POWER_MESSAGE_SOURCE_LOST) {
        vel_log(log_, VEL_LOGLEVEL_WARNING,
                "%s: the system's sleep notifications are lost: sleep is not watched until they "
                "are back\n",
                "VekPowerWatch");
    } else if (message == VEL_POWER_MESSAGE_SOURCE_BACK) {
        vel_log(log_, VEL_LOGLEVEL_NOTICE, "%s: the system's sleep notifications are back\n",
                "VekPowerWatch");
    }
    // The handler may be empty; a sleep request is still allowed below, so the system is not left
    // waiting.
    if (handler_) {
        handler_(message);
    }
    // The system waits for the answer to these two; the window never
    // refuses sleep.
    if (message == VEL_POWER_MESSAGE_WILL_SLEEP || message == VEL_POWER_MESSAGE_CAN_SLEEP) {
        source_->allow(id);
    }
}
