// Opening a web address or a file with the desktop's default application:
// xdg-open, started without a shell and not waited for (it is reparented
// away, so no child is left to reap). The address or path is one argument
// and never an option.
//
// Tests give the opener a program of their own that records what it was
// asked to open.
//
// Threads: any; the opener setting is read once per call.
#pragma once

#include <chrono>
#include <string>

// False when the target is empty or would read as an option, when the
// opener could not be started, or when it ended within failure_wait with a
// failure (xdg-open when no program opens that kind of target: the caller
// then blocks that long at most; an opener still running by then counts as
// one that works).
bool vek_linux_open(const std::string& target,
                    std::chrono::milliseconds failure_wait = std::chrono::milliseconds(0));

// The program started in place of xdg-open; empty goes back to xdg-open.
void vek_linux_set_opener(const std::string& program);
