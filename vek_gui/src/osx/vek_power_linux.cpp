#include "vek_gui/src/osx/vek_power_linux.h"

VekPowerWatch::VekPowerWatch(std::unique_ptr<vel_power_source> source)
    : source_(source ? std::move(source) : vel_power_source_new_system()) {}

VekPowerWatch::~VekPowerWatch() { stop(); }

bool VekPowerWatch::start(Handler handler) {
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
    if (handler_) {
        handler_(message);
    }
    // The system waits for the answer to these two; the window never
    // refuses sleep.
    if (message == VEL_POWER_MESSAGE_WILL_SLEEP || message == VEL_POWER_MESSAGE_CAN_SLEEP) {
        source_->allow(id);
    }
}
