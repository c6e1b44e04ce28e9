// One settings window per user: a lock file in the user's runtime folder
// (XDG_RUNTIME_DIR, else the home folder) through wxSingleInstanceChecker,
// held from acquire to the end of the process. A second start finds it
// held and ends.
//
// Threads: the main thread.
#pragma once

#include <wx/defs.h>
// After defs.h: the header tests a setting it does not include itself.
#include <wx/snglinst.h>

#include <string>

class VekSingleInstance {
  public:
    // True when no other process of this user holds it (it is then held by
    // this one), and when no lock file can be made there. folder empty: the
    // default above.
    bool acquire(const std::string& folder = {});

  private:
    wxSingleInstanceChecker checker_;
};
