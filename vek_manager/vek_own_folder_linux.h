// Folders that only the service may write to: where it keeps what another
// user must not replace or redirect (the preferences store, the running
// lock). A folder another user owns or may write to would let that user put
// a file or a link where the service reads, renames or locks.
//
// Threads: any; nothing is kept.
#pragma once

#include "platform/vel_error.h"
#include "platform/vel_log.h"

// SUCCESS when the folder is a directory (not a link to one) of this
// process's user that neither its group nor others may write to; ACCES
// (logged, with `what` naming the folder's use) when it is not; the
// system's error when it cannot be looked at.
vel_error_t vek_check_own_folder(const char* folder, const char* what, _vel_log* log);

// Makes the folder with mode 0700 when it is missing (its missing parents
// as ordinary folders), then checks it as above.
vel_error_t vek_make_own_folder(const char* folder, const char* what, _vel_log* log);
