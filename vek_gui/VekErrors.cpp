#include "vek_gui/VekErrors.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textwrapper.h>
#include <wx/toplevel.h>

#include <algorithm>

#include "vek_gui/VekDialogs.h"
#include "vek_gui/src/VekModel.h"
#include "vek_gui/src/osx/vek_service_linux.h"
#include "vek_gui/src/ui/VekUi.h"
#include "libs/lib_pgcp2/pgcp2.h"
#include "vek_manager/base/vek_strings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kSystemErrorSleeping = 0x102;

}  // namespace

// --- The popup ------------------------------------------------------------------------------

const char* const VekConnectionFailedPopup::kTitle = "Unable to connect to the VEK Manager";

const char* const VekErrors::kServiceFull =
    "The VEK Manager has no free connection slot for this window: other programs on this "
    "computer, perhaps another user's, hold all 16 of them.";

namespace {

// The text in lines of at most `width` pixels of the window's font (a
// progress dialog grows to the width of its longest line).
wxString wrapped(wxWindow* window, const wxString& text, int width) {
    class Lines : public wxTextWrapper {
      public:
        wxString text;

      protected:
        void OnOutputLine(const wxString& line) override { text += line; }
        void OnNewLine() override { text += '\n'; }
    };
    if (window == nullptr) {
        return text;
    }
    Lines lines;
    lines.Wrap(window, text, width);
    return lines.text;
}

}  // namespace

VekConnectionFailedPopup::VekConnectionFailedPopup(wxWindow* parent, wxWindowID id,
                                                   const wxString& title, const wxPoint& pos,
                                                   const wxSize& size, long style,
                                                   const wxString& message)
    : wxDialog(parent, id, title, pos, size, style) {
    SetBackgroundColour(wxColour(255, 255, 255, 255));

    auto* grid = new wxFlexGridSizer(2, 1, 0, 0);
    grid->AddGrowableCol(0);
    grid->AddGrowableRow(0);
    grid->SetFlexibleDirection(wxBOTH);
    grid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_ALL);

    // Restarting the service, not the computer, brings it back: its unit
    // where systemd runs it, else its command line.
    m_message = !message.empty()
                    ? message
                    : "\nThe Quillane manager service is no longer responding.\n\n" +
                          wxString::FromUTF8(vek_linux_service_restart_advice());
    m_text = new wxStaticText(this, wxID_ANY, m_message, wxDefaultPosition, wxDefaultSize,
                              wxALIGN_CENTRE_HORIZONTAL);
    // A command to type is never broken over two lines.
    m_text->Wrap(std::max(280, m_text->GetTextExtent(VEK_SERVICE_BY_HAND).x));
    grid->Add(m_text, 0, wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL | wxALL, 5);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    m_collectLogsButton = new wxButton(this, wxID_ANY, "Collect Logs for Support");
    buttons->Add(m_collectLogsButton, 0, 0, 0);
    buttons->Add(5, 0, 1, wxEXPAND, 0);
    m_closeButton = new wxButton(this, wxID_CLOSE, wxEmptyString);
    buttons->Add(m_closeButton, 0, 0, 0);
    grid->Add(buttons, 0, wxEXPAND | wxALL, 5);

    SetSizer(grid);
    // The size asked for, or more where the text needs it; never less, so
    // that the window manager cannot shrink it below its content.
    const wxSize need = grid->GetMinSize();
    const wxSize have = GetClientSize();
    m_clientSize = wxSize(std::max(have.x, need.x), std::max(have.y, need.y));
    SetMinClientSize(need);
    SetClientSize(m_clientSize);
    Layout();
    Centre(wxBOTH);

    m_closeButton->Bind(wxEVT_BUTTON, &VekConnectionFailedPopup::onCloseButtonClicked, this);
    Bind(wxEVT_CLOSE_WINDOW, &VekConnectionFailedPopup::onCloseWindow, this);
    m_collectLogsButton->Bind(wxEVT_BUTTON, &VekConnectionFailedPopup::onCollectLogsButtonClicked,
                              this);
}

bool VekConnectionFailedPopup::Show(bool show) {
    const bool changed = wxDialog::Show(show);
    // GTK may realise the window at 1x1 on its way to the screen (seen
    // when its size was given at construction and not changed since).
    if (show && GetClientSize() != m_clientSize) {
        SetClientSize(m_clientSize);
        Layout();
    }
    return changed;
}

void VekConnectionFailedPopup::onCloseButtonClicked(wxCommandEvent& event) {
    Hide();
    event.Skip();
    endApplication();
}

void VekConnectionFailedPopup::onCloseWindow(wxCloseEvent& event) {
    Hide();
    event.Skip();
    endApplication();
}

void VekConnectionFailedPopup::onCollectLogsButtonClicked(wxCommandEvent& event) {
    vek_util_collect_logs(this);
    event.Skip();
}

void VekConnectionFailedPopup::endApplication() {
    // Through the main window's own close, which stops the client's watcher
    // and lets the application end with status 0 after its usual clean-up,
    // instead of leaving the process at once with its threads running.
    wxWindow* top = GetParent() != nullptr ? wxGetTopLevelParent(GetParent()) : nullptr;
    if (top != nullptr && !top->IsBeingDeleted()) {
        top->Close(true);
    } else if (wxTheApp != nullptr) {
        wxTheApp->ExitMainLoop();
    }
}

// --- The listener ---------------------------------------------------------------------------

VekErrors::VekErrors(VekClient* client, wxWindow* parent) : m_client(client), m_parent(parent) {
    m_client->addListener(this);
}

VekErrors::~VekErrors() {
    m_client->removeListener(this);
    // Still there only when the window tree did not take them down first.
    delete m_progressDialog.get();
    if (VekConnectionFailedPopup* popup = m_failedPopup.get()) {
        popup->Destroy();
    }
}

void VekErrors::update(vek_client_event_t event) {
    // Under the client's lock, inside its processing pass: the work, which
    // may open a modal dialog, runs once the pass is over.
    m_queue.CallAfter([this, event] { handle(event); });
}

void VekErrors::handle(vek_client_event_t event) {
    // A window on its way out shows nothing new.
    if (!m_parent || m_parent->IsBeingDeleted()) {
        return;
    }
    switch (event) {
        case VEK_CLIENT_EVENT_REQUEST_COMPLETED:
            // Another request may have gone out since this one completed;
            // the clear then waits for that one.
            if (m_clearPending && !m_client->hasPendingRequest()) {
                m_clearPending = false;
                (void)m_client->clearSystemError();  // a refusal comes back as the error again
            }
            break;
        case VEK_CLIENT_EVENT_CONNECTION_CHANGED:
            onConnectionChanged();
            break;
        case VEK_CLIENT_EVENT_STATE_CHANGED:
            onStateChanged();
            break;
        default:
            break;
    }
}

bool VekErrors::serviceFull() const {
    return m_client->getConnectionState() != VEK_CONNECTION_STATE_CONNECTED &&
           m_client->getLastReplyStatus() == PGCP2_STATUS_TOO_MANY_CLIENTS;
}

wxString VekErrors::connectingMessage() const {
    if (!serviceFull()) {
        return kConnectingMessage;
    }
    return wrapped(m_parent.get(), wxString(kServiceFull) + " " + kServiceFullWaiting, 360);
}

void VekErrors::showFailedPopup() {
    m_connectFailed = true;
    if (wxProgressDialog* progress = m_progressDialog.get()) {
        delete progress;
    }
    m_connectStart = {};
    auto* popup = new VekConnectionFailedPopup(
        m_parent.get(), wxID_ANY, VekConnectionFailedPopup::kTitle, wxDefaultPosition,
        wxSize(300, 200), wxCAPTION | wxSTAY_ON_TOP | wxCLOSE_BOX | wxSYSTEM_MENU,
        serviceFull() ? wxString("\n") + kServiceFull + "\n\n" + kServiceFullAdvice : wxString());
    m_failedPopup = popup;
    popup->Show();
}

void VekErrors::onConnectionChanged() {
    if (m_connectFailed) {
        return;
    }
    const vek_connection_state_t state = m_client->getConnectionState();
    if (m_progressDialog && state != VEK_CONNECTION_STATE_CONNECTED &&
        m_connectStart != Clock::time_point{}) {
        if (Clock::now() - m_connectStart > kConnectLimit || m_progressDialog->WasCancelled()) {
            showFailedPopup();
            return;
        }
    }
    // The client has given up for good (its link's final error): it will
    // not connect again, so say so now rather than show nothing.
    if (state == VEK_CONNECTION_STATE_NONE) {
        showFailedPopup();
        return;
    }
    if (state == VEK_CONNECTION_STATE_DISCONNECTED || state == VEK_CONNECTION_STATE_CONNECTING) {
        if (m_checkingService) {
            return;
        }
        if (wxProgressDialog* progress = m_progressDialog.get()) {
            // A service that answers, but has no room for the window, is
            // not one that is still starting: say why it waits.
            (void)progress->Pulse(connectingMessage());
            return;
        }
        // Tell the user when the service is off for good; its alert runs a
        // loop of its own, in which further connection changes wait.
        m_checkingService = true;
        const std::string advice = vek_linux_service_advice(vek_linux_service_status());
        if (!advice.empty()) {
            displayAlert(wxString::FromUTF8(advice), kStrCritError, wxICON_ERROR);
        }
        m_checkingService = false;
        if (!m_parent || m_parent->IsBeingDeleted() || m_connectFailed) {
            return;
        }
        // The client went on while the alert was open: connected meanwhile,
        // there is nothing left to wait for (the event that told of it found
        // no dialog to close).
        const vek_connection_state_t now = m_client->getConnectionState();
        if (now != VEK_CONNECTION_STATE_DISCONNECTED && now != VEK_CONNECTION_STATE_CONNECTING) {
            return;
        }
        m_connectStart = Clock::now();
        auto* progress =
            new wxProgressDialog("Connecting to VEK Manager", connectingMessage(), 100,
                                 m_parent.get(), wxPD_CAN_ABORT | wxPD_AUTO_HIDE);
        m_progressDialog = progress;
        progress->Pulse();
        return;
    }
    if (wxProgressDialog* progress = m_progressDialog.get()) {
        progress->Update(100, wxEmptyString);
        delete progress;
        m_connectStart = {};
    }
}

void VekErrors::onStateChanged() {
    const VekState* state = m_client->getSystemState();
    const uint16_t error = state != nullptr ? state->getSystemError() : 0;
    if (error == m_lastSystemError) {
        return;
    }
    m_lastSystemError = error;
    if (error == 0 || error == kSystemErrorSleeping) {
        return;
    }
    const char* text = vek_system_error_to_string(error);
    displayAlert(wxString::Format("%s (%d)", text != nullptr ? text : "Unknown error code",
                                  static_cast<int>(error)),
                 "VEK Error", wxICON_ERROR);
    // Asked after the user has seen it, however long the alert stayed open.
    if (m_client->hasPendingRequest()) {
        m_clearPending = true;
    } else {
        (void)m_client->clearSystemError();  // a refusal comes back as the error again
    }
}
