// What the settings window says outside its panel: that it is still
// connecting to the service (a progress dialog), that the service does not
// answer (VekConnectionFailedPopup, after 15 s or when the user cancels, and
// at once when the client has given up for good), and each new system error
// the service reports (an alert, after which the service is asked to clear
// it).
//
// VekErrors is a listener of the service client beside the panel. The
// client calls update under its lock, from inside a processing pass, where
// nothing modal may run: update only queues the work, which then runs from
// the main loop once the pass is over. So the client keeps processing (its
// keepalives go on) while an alert waits for the user, and the clear request
// goes out when it is answered, however late.
//
// Ownership: the application owns VekErrors and deletes it before the
// client. The dialogs it opens are children of the main frame, which may
// destroy them first; VekErrors holds them by weak reference. Work still
// queued when it goes is dropped with it.
// Threads: the wx main thread only.
#pragma once

#include <wx/dialog.h>
#include <wx/event.h>
#include <wx/progdlg.h>
#include <wx/weakref.h>

#include <chrono>
#include <cstdint>

#include "vek_gui/src/VekGuiClient.h"

class VekConnectionFailedPopup : public wxDialog {
  public:
    VekConnectionFailedPopup(wxWindow* parent, wxWindowID id, const wxString& title,
                             const wxPoint& pos, const wxSize& size, long style);

    static const char* const kTitle;  // "Unable to connect to the VEK Manager"

  protected:
    void onCloseButtonClicked(wxCommandEvent& event);
    void onCloseWindow(wxCloseEvent& event);
    void onCollectLogsButtonClicked(wxCommandEvent& event);

  private:
    // Ends the application the way closing its window does.
    void endApplication();

    wxButton* m_closeButton;
    wxButton* m_collectLogsButton;
};

class VekErrors : public VekClientListener {
  public:
    VekErrors(VekClient* client, wxWindow* parent);
    ~VekErrors() override;

    // Queues the event's work for the main loop.
    void update(vek_client_event_t event) override;

    // Seams for the window's tests and the panel: what is open now.
    wxProgressDialog* progressDialog() const { return m_progressDialog.get(); }
    VekConnectionFailedPopup* failedPopup() const { return m_failedPopup.get(); }

    // The connecting dialog gives up after this long without a connection.
    static constexpr std::chrono::milliseconds kConnectLimit{15000};

  protected:
    virtual void onConnectionChanged();
    virtual void onStateChanged();

  private:
    void handle(vek_client_event_t event);
    void showFailedPopup();

    VekClient* m_client;
    uint16_t m_lastSystemError = 0;
    bool m_clearPending = false;
    wxWeakRef<wxWindow> m_parent;
    // When the progress dialog opened; none while it is not.
    std::chrono::steady_clock::time_point m_connectStart{};
    bool m_connectFailed = false;
    bool m_checkingService = false;  // its alert is open
    wxWeakRef<wxProgressDialog> m_progressDialog;
    wxWeakRef<VekConnectionFailedPopup> m_failedPopup;
    // The queue of work for the main loop; what it holds goes with it.
    wxEvtHandler m_queue;
};
