/*
 * Builds modal message boxes on the stack, so each is gone when its function returns; the caller's
 * style bits are kept and the buttons added to them.
 */
#include "vek_gui/VekDialogs.h"

#include <wx/msgdlg.h>

#include "vek_gui/src/osx/vek_opener_linux.h"

namespace {

// Made on first use, so no static initialisation order is relied on.
const wxString& critError() {
    static const wxString text("Error");
    return text;
}
const wxString& warning() {
    static const wxString text("Warning");
    return text;
}

}  // namespace

const wxString& kStrCritError = critError();
const wxString& kStrWarning = warning();

void displayAlert(const wxString& message, const wxString& caption, long style) {
    wxMessageDialog dialog(nullptr, message, caption, style | wxOK);
    dialog.ShowModal();
}

void displayAlertWithHelp(const wxString& message, const wxString& caption, long style,
                          const wxString& address) {
    wxMessageDialog dialog(nullptr, message, caption, style | wxOK | wxHELP);
    // Help ends the modal loop as the other button does, so the address is opened after the box
    // has closed; OK opens nothing.
    if (dialog.ShowModal() == wxID_HELP) {
        (void)vek_linux_open(address.utf8_string());  // the opener reports its own failure
    }
}

int displayQuery(const wxString& message, const wxString& caption, long style) {
    wxMessageDialog dialog(nullptr, message, caption, style | wxOK | wxCANCEL);
    return dialog.ShowModal();
}
