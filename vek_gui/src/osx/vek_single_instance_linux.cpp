#include "vek_gui/src/osx/vek_single_instance_linux.h"

#include <wx/utils.h>

#include <cstdlib>

bool VekSingleInstance::acquire(const std::string& folder) {
    std::string where = folder;
    if (where.empty()) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime != nullptr && *runtime == '/') {
            where = runtime;
        }
    }
    // Empty: the checker's own default, the home folder.
    const wxString name = "Quillane-" + wxGetUserId() + ".lock";
    if (!checker_.Create(name, wxString::FromUTF8(where))) {
        return true;  // no lock to be had: better two windows than none
    }
    return !checker_.IsAnotherRunning();
}
