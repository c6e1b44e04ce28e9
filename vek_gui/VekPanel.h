// VekPanel: the content of the settings window, on the generated layout
// (vek_gui/gen) and a listener of the service client. It gets the client
// and the lock client from the frame, and the frame's menu asks it to show
// a page, the licence agreement, and the end of a lock operation.
//
// What it shows follows the service: every options, state and request event
// refreshes the Settings page (the choices offered and selected, whether
// each may be changed, the link's speed and address), the power button, the
// Device Lock and Domains pages and the icons of the bottom bar. The power
// button follows what the service wants: "Stop" while it wants the card on,
// "Waiting for Interface" while it wants it on but the machine lacks the
// configured interface (a click still switches it off), "Starting" while it
// recovers; a system error shows as the bottom bar's error icon and leaves
// the power state alone. Settings the service says it has not saved show
// apart from any error, as the bar's warning icon and a line on the Settings
// page that points to the service's log; a click on the icon shows the page.
//
// When the user acts it builds a configuration from the service's own and
// the selections, checks its values with the shared check (the interface is
// the service's to judge) and sends it; it changes nothing it shows on its
// own except the power flag, which a click flips and disables the button
// until the service answers; a click whose configuration is not sent puts
// both back at once. Lock and unlock run on the lock client; their failures
// come back through onLockClientOpResults.
//
// Interface names are shown as the kernel names them; the interface check
// (vek_gui/src/osx/vek_interface_check_linux.h) shows its warning button
// after each options event and its dialog when the user picks an
// interface.
//
// Ownership: the window tree owns the panel and its licence window; it
// borrows the factory, the image manager, the client and the lock client.
// Threads: the wx main thread only. update() runs under the client's lock,
// inside its processing pass: it opens nothing modal.
#pragma once

#include <wx/arrstr.h>
#include <wx/dialog.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <cstdint>

#include "vek_gui/gen/VekGuiGen.h"
#include "vek_gui/src/VekGuiClient.h"

class VekConfig;
class VekFactory;
class VekImageManager;
class VekInfo;
class VekLockClient;
class VekOptions;
class VekState;

// The licence agreement: the resources' License.txt, read-only, and OK,
// which hides the window for the next time.
class VekEulaWindow : public wxDialog {
  public:
    VekEulaWindow(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                  const wxSize& size, long style);

    wxTextCtrl* text() const { return m_text; }

  private:
    void onOk(wxCommandEvent& event);

    wxTextCtrl* m_text;
};

// The speed class of a link speed in Mbit/s: 0 below 1000 up to 7 above
// 99999.
int vek_gui_get_link_speed(uint32_t mbps);
// The Network Status text: "N/A" for a link that is down (link state 0),
// "Unknown" for an up link of unknown speed (0), the real figure below
// 100 Mbit/s ("10Mbps"), and the speed class's text from "100Mbps" up.
wxString vekLinkSpeedText(int linkState, uint32_t mbps);

// Display names of interfaces, and back: the kernel's names as they are.
wxString getInterfaceDisplayName(const wxString& bsdName);
// Also remembers each display name's interface for the way back.
wxArrayString getInterfaceDisplayNameArray(const wxArrayString& bsdNames);
// Empty for a display name not seen.
wxString getInterfaceNameFromDisplayName(const wxString& displayName);

class VekPanel : public VekPanelGen, public VekClientListener {
  public:
    // The pages, in the notebook's order.
    enum Page { PAGE_SETTINGS = 0, PAGE_DEVICE_LOCK = 1, PAGE_DOMAINS = 2, PAGE_ABOUT = 3 };

    // The Settings page's line, and the warning icon's tooltip, while the
    // service has not saved the settings.
    static const char* const kSettingsNotSaved;

    VekPanel(wxWindow* parent, VekFactory* factory, VekImageManager* images);
    ~VekPanel() override;

    // Null is allowed. Registers the panel with the new client, removes it
    // from the old one, and shows what the new one holds.
    virtual void setClient(VekClient* client);
    virtual void setLockClient(VekLockClient* lockClient);
    // The client's events.
    void update(vek_client_event_t event) override;

    // Refreshes; null arguments are allowed. optionsChanged: the options
    // event, after which the interface check reads the interfaces again.
    virtual void setInfo(VekInfo* info);
    virtual void setOptionsState(VekOptions* options, VekState* state, bool optionsChanged = false);
    // Writes the selections and the power flag into the configuration.
    virtual void getConfig(VekConfig* config);

    void updatePowerButtonState(VekState* state);
    void updateLockUnlockButtonStates();
    void updateLabelText();
    void updateNotificationIconsState();
    // locked: the device is locked and the card is on.
    void setLocked(bool locked);
    void setKVRState(VekState* state);
    void setDeviceName(const wxString& name);

    // The configuration of the service with the selections, sent when its
    // values hold; false when nothing was sent.
    bool onConfigChanged();

    void setMainNotebookPage(int page);
    int getMainNotebookPage() const;
    // Shows the licence agreement; the same window each time.
    virtual void openEulaPopup();
    // The end of a device-lock operation: its result (a vel_error_t) and the
    // lock error (a pdp_lock_error).
    virtual void onLockClientOpResults(uint32_t operationResult, uint32_t lockError);

    VekClient* client() const { return m_client; }
    VekLockClient* lockClient() const { return m_lockClient; }
    bool powerOn() const { return m_powerOn; }
    bool cardRuns() const { return m_cardRuns; }
    VekEulaWindow* eulaWindow() const { return m_eulaWindow.get(); }

  protected:
    void onChannelSelected(wxCommandEvent& event) override;
    void onLatencySelected(wxCommandEvent& event) override;
    void onInterfaceSelected(wxCommandEvent& event) override;
    void onInterfaceWarningButtonClicked(wxCommandEvent& event) override;
    void onLockPinChar(wxKeyEvent& event) override;
    void updateLockUnlockButtonStates(wxCommandEvent& event) override;
    void onDeviceLockButtonClicked(wxCommandEvent& event) override;
    void onDeviceUnlockButtonClicked(wxCommandEvent& event) override;
    void onClearDomainCredentialsClicked(wxCommandEvent& event) override;
    void onMainLockIconClicked(wxMouseEvent& event) override;
    void onMainGarvelIconClicked(wxMouseEvent& event) override;
    void onMainMessageIconClicked(wxMouseEvent& event) override;
    void onPowerButtonClicked(wxCommandEvent& event) override;
    void onHelpButtonClicked(wxCommandEvent& event) override;

    // Bound to no control.
    virtual void onPowerButtonPressed(wxMouseEvent& event);
    virtual void onPowerButtonReleased(wxMouseEvent& event);
    virtual void onAudioInterfaceSelected(wxCommandEvent& event);
    virtual void onLogCollectClick(wxCommandEvent& event);
    virtual void onEulaLinkClicked(wxCommandEvent& event);
    virtual void onOpenOfflineHelpClick(wxCommandEvent& event);

    VekFactory* m_factory;
    VekImageManager* m_images;
    VekClient* m_client = nullptr;
    VekLockClient* m_lockClient = nullptr;
    wxWeakRef<VekEulaWindow> m_eulaWindow;
    // What the panel takes the service to want of the card: the service's
    // want-to-run at each refresh, flipped by the power button meanwhile.
    bool m_powerOn = false;
    // Whether the card runs, as the service's last state tells: it wants to
    // run, with no system error, not recovering, on an interface this
    // machine has. What the Device Lock and Domains pages speak of.
    bool m_cardRuns = false;
    wxTimer m_notificationTimer;

  private:
    void onNotificationTimerEvent(wxTimerEvent& event);
    // The interface selection's kernel name; empty without one.
    wxString selectedInterface() const;
    bool deviceLocked() const;
    void updateClearCredentialsButton();
    // Lays the page out again after its texts changed, and lets the window
    // grow when they need more room than it has (it never shrinks).
    void fitPage(wxWindow* page);
    // A text's minimum size was taken from the text it had then; a longer
    // one would be wrapped into the room of the old and lose its last lines.
    static void fitTexts(wxWindow* window);
    // The PIN fields take four characters of their own font, and the lock
    // area keeps the room of the mismatch message while it is hidden.
    void sizeLockEntry();
};
