/*
 * Runs the websocket server script as a child process and learns what it does from the event file
 * alone. The constructor turns the options into arguments, starts the child and blocks until a
 * PORT line yields the port, which is what makes ok() true. Later waits and queries reread that
 * file from its start, so counts cover the server's whole life.
 */
#include "test_support/ts_driver_side.h"

#include <signal.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "test_support/ts_child.h"
#include "test_support/ts_wait.h"

namespace vek_test {

namespace {

using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

// Whole lines only: the server may be writing the next one.
std::vector<std::string> read_lines(const std::string& path) {
    // A file that cannot be opened reads as empty text and so gives no lines.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    size_t begin = 0;
    size_t eol = 0;
    // With "PORT 80\nOPE" only "PORT 80" is returned; the tail is picked up by a later read, once
    // its newline is there.
    while ((eol = text.find('\n', begin)) != std::string::npos) {
        lines.push_back(text.substr(begin, eol - begin));
        begin = eol + 1;
    }
    return lines;
}

}  // namespace

bool DriverSide::available() {
    return run_program({kPython, "-c", "import websockets"});
}

DriverSide::DriverSide(const Options& o) : eventsPath_(dir_.at("events")) {
    std::vector<std::string> args{
        kPython,         VEK_DRIVER_SIDE_SERVER,      "--mode", o.mode,
        "--status",      std::to_string(o.status),    "--port", std::to_string(o.port)};
    if (o.holdFirst) {
        args.emplace_back("--hold-first");
    }
    if (!o.errorMsg.empty()) {
        args.insert(args.end(), {"--error-msg", o.errorMsg});
    }
    // The key goes along only with a certificate; a key set alone is dropped.
    if (!o.cert.empty()) {
        args.insert(args.end(), {"--cert", o.cert, "--key", o.key});
    }
    if (!o.maxTls.empty()) {
        args.insert(args.end(), {"--max-tls", o.maxTls});
    }
    std::string why;
    pid_ = start_program(args, ChildOutput{eventsPath_, false}, &why);
    if (pid_ < 0) {
        ADD_FAILURE() << "could not start the driver side's server: " << why;
        return;
    }
    // Must succeed before the parsing below, since front() on an empty vector is undefined.
    if (!wait_for("PORT ", 1, 10000ms)) {
        ADD_FAILURE() << "the driver side's server did not report its port";
        return;
    }
    port_ = static_cast<uint16_t>(std::stoi(events("PORT ").front().substr(5)));
}

DriverSide::~DriverSide() {
    stop_program(&pid_, SIGTERM, 5000ms);
}

// port_ keeps its value, so ok() stays true after the server is gone.
void DriverSide::kill() {
    stop_program(&pid_, SIGKILL, 5000ms);
}

bool DriverSide::wait_for(const std::string& prefix, size_t count,
                          std::chrono::milliseconds limit) {
    return wait_until([&] { return events(prefix).size() >= count; }, limit, 5ms);
}

std::vector<std::string> DriverSide::events(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& e : read_lines(eventsPath_)) {
        // Searching backwards from position 0 can match only at the start of the line.
        if (e.rfind(prefix, 0) == 0) {
            out.push_back(e);
        }
    }
    return out;
}

}  // namespace vek_test
