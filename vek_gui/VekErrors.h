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
#include <wx/stattext.h>
#include <wx/weakref.h>

#include <chrono>
#include <cstdint>

#include "vek_gui/src/VekGuiClient.h"

class VekConnectionFailedPopup : public wxDialog {
  public:
    // message empty: the service does not answer, and the advice fits how
    // this machine runs it (vek_linux_service_restart_advice).
    VekConnectionFailedPopup(wxWindow* parent, wxWindowID id, const wxString& title,
                             const wxPoint& pos, const wxSize& size, long style,
                             const wxString& message = wxEmptyString);

    static const char* const kTitle;  // "Unable to connect to the VEK Manager"
    // What it tells the user, before it is broken into lines.
    wxString message() const { return m_message; }

    bool Show(bool show = true) override;

  protected:
    void onCloseButtonClicked(wxCommandEvent& event);
    void onCloseWindow(wxCloseEvent& event);
    void onCollectLogsButtonClicked(wxCommandEvent& event);

  private:
    // Ends the application the way closing its window does.
    void endApplication();

    wxString m_message;
    wxSize m_clientSize;  // what the content needs, or the size asked for when larger
    wxStaticText* m_text;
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
    // What the window says while the service refuses it for want of room
    // (status 130), in the connecting dialog and the popup; the dialog adds
    // that it waits.
    static const char* const kServiceFull;
    static constexpr const char* kConnectingMessage =
        "Connecting to the VEK Manager. Please wait...";
    static constexpr const char* kServiceFullWaiting = "The window tries again until one is free.";
    static constexpr const char* kServiceFullAdvice =
        "Close those programs, then open Quillane again.";

  protected:
    virtual void onConnectionChanged();
    virtual void onStateChanged();

  private:
    void handle(vek_client_event_t event);
    void showFailedPopup();
    // Not connected because the service's table of windows is full.
    bool serviceFull() const;
    // What the connecting dialog says: that it waits, or why.
    wxString connectingMessage() const;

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
