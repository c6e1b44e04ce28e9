/*
 * Follows logind's sleep signal on the system bus and holds a delay inhibitor, an open descriptor
 * that keeps the machine awake until it is closed or logind's own limit runs out. connect
 * subscribes and takes the first inhibitor on the creator's thread; start then hands the bus to a
 * thread that drains it, polls and passes signals to the callback. allow closes the inhibitor
 * whose number the will-sleep carried, and a wake takes a new one when none is left. A lost bus or
 * a refused inhibitor is tried again with growing delays. The inhibitor fields are shared between
 * threads under mutex_.
 */
#include "platform/vel_power_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/vel_log.h"

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kWhy = "Stops the sound card's audio before the machine sleeps";
// logind answers at once when it runs; a bus that starts it on demand and
// never gets it going must not hold a program's start for sd-bus's 25 s.
constexpr uint64_t kCallTimeoutUs = 5 * 1000 * 1000;
// Retry delays double between these two: 1, 2, 4, 8 and 16 s, then 30 s for as long as the
// attempts fail.
constexpr int64_t kFirstRetryMs = 1000;
constexpr int64_t kLastRetryMs = 30 * 1000;

// Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345. On Linux this clock stands
// still during suspend, so time asleep does not count towards a retry.
int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct SlotDeleter {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotDeleter>;

class vel_power_source_logind final : public vel_power_source {
  public:
    ~vel_power_source_logind() override {
        stop();
        close_inhibitor(0);
    }

    // On the creator's thread: the bus, the subscription and the first
    // inhibitor; false with the reason when any is missing.
    bool connect(std::string* why) {
        // The bus, slot and descriptor stay in locals until all three steps have succeeded, so a
        // failed attempt leaves bus_ empty and run can try again.
        sd_bus* raw = nullptr;
        int r = sd_bus_open_system(&raw);
        if (r < 0) {
            *why = std::string("no system bus: ") + std::strerror(-r);
            return false;
        }
        BusPtr bus(raw);
        (void)sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUs);
        sd_bus_slot* slot = nullptr;
        r = sd_bus_match_signal(bus.get(), &slot, kLogind, kLogindPath, kLogindManager,
                                "PrepareForSleep", &vel_power_source_logind::on_prepare, this);
        if (r < 0) {
            *why = std::string("cannot follow logind's sleep signal: ") + std::strerror(-r);
            return false;
        }
        SlotPtr match(slot);
        int fd = -1;
        if (!inhibit(bus.get(), &fd, why)) {
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fd_ = fd;
            // Counted up for each inhibitor, so the first is number 1 and 0 stays free to mean
            // none.
            ++generation_;
            offered_ = false;
        }
        // The slot goes before the bus: declared after it.
        bus_ = std::move(bus);
        match_ = std::move(match);
        return true;
    }

    vel_error_t start(vel_power_notify_fn fn, void* context) override {
        if (fn == nullptr || thread_.joinable() || !bus_) {
            return VEL_ERR_INVALIDSTATE;
        }
        stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop_fd_ < 0) {
            return VEL_ERR_SYSTEM;
        }
        fn_ = fn;
        context_ = context;
        thread_ = std::thread([this] { run(); });
        return VEL_ERR_SUCCESS;
    }

    // Wakes the thread's poll through the eventfd and joins it before touching the bus, which that
    // thread uses without a lock. Each step checks its own state, so the call may be repeated or
    // come without a start. The caller must not hold a lock that the callback takes, or the join
    // could wait for ever.
    void stop() override {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            // An eventfd's counter cannot overflow from one write.
            (void)!write(stop_fd_, &one, sizeof one);
            thread_.join();
        }
        if (stop_fd_ >= 0) {
            close(stop_fd_);
            stop_fd_ = -1;
        }
        match_.reset();
        bus_.reset();
        close_inhibitor(0);
    }

    // A number from an earlier sleep closes nothing: once a wake has replaced inhibitor 1 by 2, a
    // late allow(1) leaves 2 held. 0 comes from a will-sleep sent without an inhibitor and must
    // stop here, because close_inhibitor would take it as "whichever is held".
    void allow(intptr_t id) override {
        if (id != 0) {
            close_inhibitor(id);
        }
    }

  private:
    // Closes the inhibitor when it is the one numbered id (0: whichever is held).
    void close_inhibitor(intptr_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0 && (id == 0 || id == generation_)) {
            close(fd_);
            fd_ = -1;
        }
    }

    // On success the caller owns the descriptor in out, and the inhibitor lasts until it is
    // closed. On failure out is untouched and why holds the bus error's text or, without one, the
    // errno text.
    static bool inhibit(sd_bus* bus, int* out, std::string* why) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus, kLogind, kLogindPath, kLogindManager, "Inhibit", &error,
                                   &reply, "ssss", "sleep", program_invocation_short_name, kWhy,
                                   "delay");
        int fd = -1;
        if (r >= 0) {
            r = sd_bus_message_read(reply, "h", &fd);
        }
        if (r >= 0) {
            // The message owns its descriptor and goes with it.
            fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            r = fd >= 0 ? 0 : -errno;
        }
        if (r < 0) {
            *why = std::string("no sleep inhibitor from logind: ") +
                   (sd_bus_error_is_set(&error) && error.message != nullptr ? error.message
                                                                            : std::strerror(-r));
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        if (r < 0) {
            return false;
        }
        *out = fd;
        return true;
    }

    // Inside sd_bus_process: only noted, handled once it has returned, as the
    // has-woken handling calls logind again.
    static int on_prepare(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<vel_power_source_logind*>(userdata);
        // An int, because sd-bus writes a boolean field as one and would overrun a bool.
        int sleeping = 0;
        if (sd_bus_message_read(m, "b", &sleeping) >= 0) {
            self->signals_.push_back(sleeping != 0);
        }
        return 0;
    }

    void notify(uint32_t message, intptr_t id) { fn_(context_, message, id); }

    // The number is copied under mutex_ but sent after its release. The callback takes the
    // monitor's mutex, which poll_event holds while its allow call takes mutex_, so notifying
    // under the lock could deadlock. Without an inhibitor the owner is still told, with number 0,
    // but this source then does nothing to hold the sleep back.
    void on_will_sleep() {
        intptr_t id = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (fd_ >= 0) {
                offered_ = true;
                id = generation_;
            }
        }
        announced_ = true;
        notify(VEL_POWER_MESSAGE_WILL_SLEEP, id);
    }

    // Usually allow has closed inhibitor 1 by now, so fd_ is -1 and number 2 is taken. One that a
    // retry obtained after the will-sleep was never offered; it is kept for the next sleep.
    void on_has_woken() {
        bool need = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // One the owner never released belongs to the sleep that is over.
            if (fd_ >= 0 && offered_) {
                close(fd_);
                fd_ = -1;
            }
            need = fd_ < 0;
        }
        announced_ = false;
        if (need) {
            take_inhibitor();
        }
        notify(VEL_POWER_MESSAGE_HAS_POWERED_ON, 0);
    }

    void take_inhibitor() {
        int fd = -1;
        std::string why;
        // Asked for outside mutex_, since the call can block for up to kCallTimeoutUs and allow
        // needs that lock on the loop thread.
        if (!inhibit(bus_.get(), &fd, &why)) {
            want_inhibitor_ = true;
            retry_later();
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        fd_ = fd;
        ++generation_;
        offered_ = false;
        want_inhibitor_ = false;
        retry_ms_ = kFirstRetryMs;
    }

    void retry_later() {
        retry_at_ = now_ms() + retry_ms_;
        retry_ms_ = std::min(retry_ms_ * 2, kLastRetryMs);
    }

    // An owner that was told of a sleep gets a wake first, because the real signal can no longer
    // arrive and its state would stay asleep. Signals not yet handled are dropped with the
    // connection.
    void on_lost() {
        match_.reset();
        bus_.reset();
        close_inhibitor(0);
        signals_.clear();
        if (announced_) {
            announced_ = false;
            notify(VEL_POWER_MESSAGE_HAS_POWERED_ON, 0);
        }
        notify(VEL_POWER_MESSAGE_SOURCE_LOST, 0);
        retry_ms_ = kFirstRetryMs;
        retry_later();
    }

    // Reads what the bus holds; false once the connection is gone.
    bool drain() {
        for (;;) {
            // A positive result means progress was made and more may be waiting; 0 means the bus
            // has nothing left to process.
            int r = sd_bus_process(bus_.get(), nullptr);
            if (r < 0) {
                return false;
            }
            std::vector<bool> signals;
            signals.swap(signals_);
            for (bool sleeping : signals) {
                if (sleeping) {
                    on_will_sleep();
                } else {
                    on_has_woken();
                }
            }
            if (r == 0) {
                return sd_bus_is_open(bus_.get()) > 0;
            }
        }
    }

    void run() {
        for (;;) {
            // Drained before each poll, because sd-bus may already have read messages into its own
            // queue, for instance during the Inhibit call, and poll would not report those.
            if (bus_ && !drain()) {
                on_lost();
            }
            const int64_t now = now_ms();
            // One timer serves both a lost bus and a refused inhibitor. If a wake has obtained the
            // inhibitor in the meantime, want_inhibitor_ is false and the retry lapses.
            if (retry_at_ != 0 && now >= retry_at_) {
                retry_at_ = 0;
                if (!bus_) {
                    std::string why;
                    if (connect(&why)) {
                        retry_ms_ = kFirstRetryMs;
                        notify(VEL_POWER_MESSAGE_SOURCE_BACK, 0);
                        continue;  // what came with the connection is read first
                    }
                    retry_later();
                } else if (want_inhibitor_) {
                    take_inhibitor();
                }
            }
            pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {-1, 0, 0}};
            int64_t wait_ms = -1;
            if (bus_) {
                fds[1].fd = sd_bus_get_fd(bus_.get());
                int events = sd_bus_get_events(bus_.get());
                fds[1].events = static_cast<short>(events > 0 ? events : POLLIN);
                uint64_t until = 0;
                if (sd_bus_get_timeout(bus_.get(), &until) > 0 && until != UINT64_MAX) {
                    timespec ts{};
                    clock_gettime(CLOCK_MONOTONIC, &ts);
                    const uint64_t at = static_cast<uint64_t>(ts.tv_sec) * 1000000u +
                                        static_cast<uint64_t>(ts.tv_nsec) / 1000u;
                    // Rounded up, so that poll does not return just before the deadline and spin:
                    // 1500 us left give (1500 + 999) / 1000 = 2 ms. A deadline already past gives
                    // 0.
                    wait_ms = until > at ? static_cast<int64_t>((until - at + 999) / 1000) : 0;
                }
            }
            if (retry_at_ != 0) {
                const int64_t to_retry = std::max<int64_t>(retry_at_ - now_ms(), 0);
                wait_ms = wait_ms < 0 ? to_retry : std::min(wait_ms, to_retry);
            }
            // The cap keeps the value within poll's int; a wait_ms of -1 is the smaller one and
            // passes through as "no limit".
            const int n = poll(fds, bus_ ? 2 : 1, static_cast<int>(std::min<int64_t>(
                                                      wait_ms, kLastRetryMs)));
            if (n < 0 && errno != EINTR) {
                return;  // cannot wait: stopping is all that is left
            }
            if (n > 0 && (fds[0].revents & POLLIN) != 0) {
                return;
            }
        }
    }

    // The source's thread alone, after creation.
    BusPtr bus_;
    SlotPtr match_;
    std::vector<bool> signals_;  // PrepareForSleep arguments not yet handled
    bool announced_ = false;     // a will-sleep went out and no has-woken yet
    bool want_inhibitor_ = false;
    int64_t retry_at_ = 0;  // 0: nothing to try again
    int64_t retry_ms_ = kFirstRetryMs;
    vel_power_notify_fn fn_ = nullptr;
    void* context_ = nullptr;

    // Set by start and stop on the owner's thread.
    int stop_fd_ = -1;
    std::thread thread_;

    // Guards the inhibitor: the source's thread takes it, allow closes it.
    std::mutex mutex_;
    int fd_ = -1;
    intptr_t generation_ = 0;  // numbers each inhibitor; a will-sleep carries it
    bool offered_ = false;     // announced to the owner in a will-sleep
};

}  // namespace

// Null when the first connect fails, and nothing tries again later: retries run on the source's
// thread, which only start creates.
std::unique_ptr<vel_power_source> vel_power_source_new_logind(_vel_log* log) {
    auto source = std::make_unique<vel_power_source_logind>();
    std::string why;
    if (!source->connect(&why)) {
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: %s: sleep is not watched\n",
                "vel_power_source_new_system", why.c_str());
        return nullptr;
    }
    return source;
}

// Falls back to the null source so that the result is not null, which
// vel_power_state_monitor_new_with_source would reject as an invalid parameter.
std::unique_ptr<vel_power_source> vel_power_source_new_system(_vel_log* log) {
    std::unique_ptr<vel_power_source> source = vel_power_source_new_logind(log);
    if (!source) {
        source = std::make_unique<vel_power_source_null>();
    }
    return source;
}
