/*
 * Runs a private dbus-daemon and, when asked, a mock logind on it, and drives the mock through
 * sd-bus calls. The constructor prepares the configuration and the environment first, then starts
 * the daemon and after it the mock, since the mock needs a bus to connect to. Each start step
 * polls until its process really serves. The queries share no connection: every call opens one
 * with open_bus() and drops it on return. Stopping runs in the reverse order, the mock before its
 * bus.
 */
#include "test_support/ts_logind.h"

#include <signal.h>
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "test_support/ts_child.h"
#include "test_support/ts_wait.h"

namespace vek_test {

namespace {

using namespace std::chrono_literals;

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

BusPtr open_bus(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
        return nullptr;
    }
    // Owned from here on, so the early return below releases the bus too.
    BusPtr owned(bus);
    // Being a bus client makes sd-bus introduce itself to the daemon with Hello, without which a
    // daemon routes no calls. The start fails while nobody listens on the socket, and
    // start_daemon() relies on that.
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        return nullptr;
    }
    return owned;
}

bool has_owner(const std::string& address, const char* name) {
    BusPtr bus = open_bus(address);
    if (!bus) {
        return false;
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s", name);
    // sd-bus writes a D-Bus boolean as an int; a C++ bool here would be too small for it.
    int owned = 0;
    if (r >= 0) {
        r = sd_bus_message_read(reply, "b", &owned);
    }
    sd_bus_message_unref(reply);
    return r >= 0 && owned != 0;
}

// Lets anyone do anything: the bus serves one test.
constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

}  // namespace

LogindBus::LogindBus(bool with_logind) : with_logind_(with_logind) {
    if (!dir_.ok()) {
        return;
    }
    const std::string socket = dir_.at("system_bus_socket");
    address_ = "unix:path=" + socket;
    {
        // The block closes the stream before start_bus(), so the daemon reads a complete file.
        std::ofstream config(dir_.at("bus.conf"));
        char text[2048];
        std::snprintf(text, sizeof text, kConfig, socket.c_str());
        config << text;
    }
    if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        previous_address_ = previous;
        // Kept beside the text because a variable set to nothing and an unset one are restored
        // differently.
        had_previous_ = true;
    }
    // Set before the start: the mock runs with --system and finds this bus through the variable.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    ok_ = start_bus();
}

LogindBus::~LogindBus() {
    stop_bus();
    if (had_previous_) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_address_.c_str(), 1);
    } else {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

bool LogindBus::start_bus() {
    return start_daemon() && (!with_logind_ || start_logind());
}

bool LogindBus::start_daemon() {
    const char* daemon = find_program({"/usr/bin/dbus-daemon", "/bin/dbus-daemon"});
    if (daemon == nullptr) {
        return false;
    }
    // On a restart the previous daemon's socket file may still lie here. The result is ignored,
    // since the first start has nothing to remove.
    std::remove(dir_.at("system_bus_socket").c_str());
    // Its complaints (a system bus that may not raise its descriptor limit)
    // go to a file of the test's.
    daemon_ = start_program(
        {daemon, "--config-file=" + dir_.at("bus.conf"), "--nofork", "--nopidfile", "--nosyslog"},
        ChildOutput{dir_.at("daemon.log"), true});
    if (daemon_ < 0) {
        return false;
    }
    // A started process does not listen yet, so this connects again and again until one attempt
    // succeeds.
    return wait_until([&] { return open_bus(address_) != nullptr; }, 10000ms, 5ms);
}

bool LogindBus::start_logind() {
    logind_ = start_program({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                             VEK_LOGIND_MOCK});
    if (logind_ < 0) {
        return false;
    }
    // Owning the name is the sign that the mock can be called; its process exists well before
    // that.
    return wait_until([&] { return has_owner(address_, kLogind); }, 20000ms, 10ms);
}

void LogindBus::stop_bus() {
    stop_program(&logind_, SIGTERM, 2000ms);
    stop_program(&daemon_, SIGTERM, 2000ms);
}

bool LogindBus::emit_prepare_for_sleep(bool sleeping) {
    BusPtr bus = open_bus(address_);
    if (!bus) {
        return false;
    }
    // EmitSignal takes an interface, a signal name, a signature and an array of variants. The
    // array is built step by step, and r keeps the first error, so that later steps are left out.
    // For sleeping = true the array holds one variant: "b" with 1.
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &call, kLogind, kLogindPath,
                                           "org.freedesktop.DBus.Mock", "EmitSignal");
    if (r >= 0) {
        r = sd_bus_message_append(call, "sss", "org.freedesktop.login1.Manager", "PrepareForSleep",
                                  "b");
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(call, 'a', "v");
    }
    if (r >= 0) {
        r = sd_bus_message_append(call, "v", "b", sleeping ? 1 : 0);
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(call);
    }
    if (r >= 0) {
        // A timeout of 0 means sd-bus's default. The call waits for the reply, so true means that
        // the mock has answered without an error.
        r = sd_bus_call(bus.get(), call, 0, nullptr, nullptr);
    }
    sd_bus_message_unref(call);
    return r >= 0;
}

std::vector<LogindBus::Inhibitor> LogindBus::inhibitors() {
    std::vector<Inhibitor> out;
    BusPtr bus = open_bus(address_);
    if (!bus) {
        return out;
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus.get(), kLogind, kLogindPath, "org.freedesktop.DBus.Mock",
                               "GetInhibitors", nullptr, &reply, "");
    if (r >= 0) {
        r = sd_bus_message_enter_container(reply, 'a', "(ssssb)");
    }
    while (r > 0) {
        // These point into the reply; push_back copies them into strings before the reply is
        // released below.
        const char *what, *who, *why, *mode;
        int open = 0;
        r = sd_bus_message_read(reply, "(ssssb)", &what, &who, &why, &mode, &open);
        if (r > 0) {
            out.push_back({what, who, why, mode, open != 0});
        }
    }
    sd_bus_message_unref(reply);
    return out;
}

size_t LogindBus::open_inhibitors() {
    size_t n = 0;
    for (const Inhibitor& i : inhibitors()) {
        n += i.open ? 1 : 0;
    }
    return n;
}

bool LogindBus::wait_open_inhibitors(size_t count, std::chrono::milliseconds limit) {
    return wait_until([&] { return open_inhibitors() == count; }, limit, 5ms);
}

}  // namespace vek_test
