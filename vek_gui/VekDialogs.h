// The settings application's message boxes, which every part of the window
// uses, and the two captions they share. Each box is modal with no parent,
// at the default place, and returns when it closes; callers pass the icon in
// the style (wxICON_ERROR with kStrCritError or "VEK Error", wxICON_WARNING
// with kStrWarning).
//
// A modal box runs an event loop of its own: never open one while holding
// the service client's lock, or from a client listener's update (queue it
// with CallAfter instead), or the client's keepalives stop while it is open.
//
// Threads: the wx main thread only.
#pragma once

#include <wx/string.h>

extern const wxString& kStrCritError;  // "Error"
extern const wxString& kStrWarning;    // "Warning"

// OK.
void displayAlert(const wxString& message, const wxString& caption, long style);
// OK and Help; Help opens the web address in the default browser.
void displayAlertWithHelp(const wxString& message, const wxString& caption, long style,
                          const wxString& address);
// OK and Cancel: wxID_OK or wxID_CANCEL.
int displayQuery(const wxString& message, const wxString& caption, long style);
