// The system's power source on Linux: systemd-logind on the system bus,
// through sd-bus.
//
// While it runs, the source holds a delay inhibitor for sleep
// (org.freedesktop.login1.Manager.Inhibit("sleep", <program>, <why>,
// "delay")): logind then tells us PrepareForSleep(true) and waits, up to its
// own InhibitDelayMaxSec, until that descriptor is closed. PrepareForSleep(true)
// is the will-sleep notification and allowing it closes the inhibitor, so
// the machine sleeps only once the monitor's owner has prepared;
// PrepareForSleep(false) is the has-woken notification, after which a new
// inhibitor is taken for the next sleep. <program> is the process's name
// ("vekd", "Quillane").
//
// Why a thread of its own rather than the environment's loop: the settings
// window never runs its environment's loop, so a bus read there would never
// happen; the monitor already takes notifications from a thread under its
// mutex; and Inhibit is a call that waits for logind's answer, which must not
// stall the loop's timers and sockets. sd-bus is used by that thread alone
// (after creation); the inhibitor's descriptor is shared, under the
// source's mutex, because the acknowledgement closes it on the owner's thread.
//
// No system bus, or no logind on it, at creation: the null source, after one
// Notice line on the creator's log. The bus lost while running: the source
// tells its owner (VEL_POWER_MESSAGE_SOURCE_LOST) and connects again after
// 1 s, then 2 s and so on up to 30 s between tries, never faster, and says
// VEL_POWER_MESSAGE_SOURCE_BACK once it holds an inhibitor again. A sleep it
// had announced counts as over when the bus goes: its thread runs again, so
// the machine is awake.
//
// Ownership: the creator owns the source until a monitor (or the window's
// watch) takes it over; stopping or deleting it closes the bus and the
// inhibitor. Threads: created, started and stopped on the owner's thread;
// allow may come from any thread.
#pragma once

#include <memory>

#include "platform/vel_power_source.h"

struct _vel_log;

// logind's source, or null (the reason logged at Notice on log) when the
// system bus or logind cannot be reached.
std::unique_ptr<vel_power_source> vel_power_source_new_logind(_vel_log* log);
