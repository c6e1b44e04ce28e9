/*
 * Shows in the settings window what the service client holds and sends the user's changes back as
 * a whole configuration. Client events arrive in update, where setOptionsState runs before the
 * other refreshes because it settles m_powerOn and m_cardRuns, which they read. The handlers of
 * the choices and the power button go through onConfigChanged, which copies the service's
 * configuration, lays the controls over it with getConfig and sends it; the client's next event
 * brings the controls into line. Device lock operations take a separate path through the lock
 * client and end in onLockClientOpResults.
 */
#include "vek_gui/VekPanel.h"

#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textfile.h>

#include <algorithm>
#include <map>

#include "garvel_pdp/device/lock_client.h"
#include "platform/vel_error.h"
#include "vek_gui/VekDialogs.h"
#include "vek_gui/src/VekFactory.h"
#include "vek_gui/src/VekLockClient.h"
#include "vek_gui/src/VekModel.h"
#include "vek_gui/src/VekUtil.h"
#include "vek_gui/src/osx/vek_interface_check_linux.h"
#include "vek_gui/src/osx/vek_opener_linux.h"
#include "vek_gui/src/ui/VekUi.h"
#include "vek_manager/base/vek_strings.h"

namespace {

// The configuration-lock flags of the state.
constexpr uint16_t kConfigLockStarting = 0x0001;
// While this bit is set in the state's lock flags, setOptionsState keeps the interface choice
// disabled; the starting bit does the same for latency and channel count.
constexpr uint16_t kConfigLockInterface = 0x0004;

const wxString kNotRunning = "Quillane is not running.";

// The room the layout gives the line of settings not saved.
constexpr int kSettingsNotSavedWidth = 400;

// The order is the contract with vek_gui_get_link_speed, whose result 0 to 7 indexes this table
// directly: a speed class added to one has to be added to the other at the same place.
const wchar_t* const kLinkSpeedTexts[8] = {L"100Mbps", L"1Gbps",  L"2.5Gbps", L"5Gbps",
                                           L"10Gbps",  L"25Gbps", L"40Gbps",  L"100Gbps"};

// Display name to kernel name; main thread only, but the map is the
// process's, so it keeps its own lock.
wxMutex gInterfaceMapMutex;
std::map<wxString, wxString> gMapInterfaceDisplayName;

// The constructor calls this while it initialises the generated base, before m_images is set, so
// the manager comes in as an argument. The returned function keeps the bare pointer and must not
// outlive the manager. Without a manager it yields an empty bitmap.
VekGenPictureSource picturesOf(VekImageManager* images) {
    return [images](const wxString& file) {
        wxBitmap bitmap;
        if (images != nullptr) {
            images->LoadBitmap(bitmap, file, wxBITMAP_TYPE_PNG);
        }
        return bitmap;
    };
}

// The interface check's dialog: Continue, Help and, when offered, Ignore.
VekInterfaceIssueChoice interfaceIssueDialog(const wxString& message, bool offerIgnore) {
    // Ignore rides on the dialog's Cancel button, so the cancel style is added only when Ignore is
    // offered, and the labels below are set to match the buttons that exist.
    wxMessageDialog dialog(
        nullptr, message, kStrWarning,
        wxOK | wxHELP | (offerIgnore ? wxCANCEL : 0) | wxICON_WARNING | wxCENTRE);
    if (offerIgnore) {
        dialog.SetOKCancelLabels("Continue", "Ignore");
    } else {
        dialog.SetOKLabel("Continue");
    }
    switch (dialog.ShowModal()) {
        case wxID_HELP:
            return VekInterfaceIssueChoice::HELP;
        case wxID_CANCEL:
            // A cancel that comes back when Ignore was not offered counts as Continue, so the
            // caller never gets a choice the user was not shown.
            return offerIgnore ? VekInterfaceIssueChoice::IGNORE
                               : VekInterfaceIssueChoice::CONTINUE;
        default:
            return VekInterfaceIssueChoice::CONTINUE;
    }
}

// The address lies in memory in network order, so its bytes are read as they stand, whatever the
// machine's own byte order: C0 A8 01 0A in memory reads 192.168.1.10. Shifting the value, as
// dottedQuadOfValue does, would turn it round on a little-endian machine.
wxString dottedQuadOfBytes(uint32_t networkOrder) {
    const auto* b = reinterpret_cast<const uint8_t*>(&networkOrder);
    return wxString::Format("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// The domain manager's address is a value, high byte first.
wxString dottedQuadOfValue(uint32_t value) {
    // Shifts make this independent of the machine's byte order: 0xC0A8010A gives 192.168.1.10.
    return wxString::Format("%u.%u.%u.%u", (value >> 24) & 0xFF, (value >> 16) & 0xFF,
                            (value >> 8) & 0xFF, value & 0xFF);
}

// The number is shown in both cases, so a code that has no text can still be told apart.
wxString systemErrorText(uint16_t code) {
    const char* text = vek_system_error_to_string(code);
    return text != nullptr ? wxString::Format("%s (%u)", text, code)
                           : wxString::Format("Unknown error code (%u)", code);
}

}  // namespace

// --- Texts ------------------------------------------------------------------------------------

int vek_gui_get_link_speed(uint32_t mbps) {
    // The tests run from the fastest class down and the first that holds wins, so a speed between
    // two classes falls to the lower one: 2500 passes the test against 2499 and gives 2, while
    // 9999 fails the one for 10Gbps and gives 3. Anything under 1000 gives 0, which is why
    // vekLinkSpeedText deals with speeds below 100 before it asks here.
    if (mbps > 99999)
        return 7;
    if (mbps > 39999)
        return 6;
    if (mbps > 24999)
        return 5;
    if (mbps > 9999)
        return 4;
    if (mbps > 4999)
        return 3;
    if (mbps > 2499)
        return 2;
    if (mbps >= 1000)
        return 1;
    return 0;
}

// Only a zero linkState matters here; the other values are told alike. With the link up, 0 gives
// "Unknown", 10 gives "10Mbps", and from 100 on the class table answers, so 1000 gives "1Gbps".
wxString vekLinkSpeedText(int linkState, uint32_t mbps) {
    if (linkState == 0) {
        return "N/A";
    }
    // The kernel's "unknown" is no speed at all, and a slow link is told as
    // it is rather than as the lowest class.
    if (mbps == 0) {
        return "Unknown";
    }
    if (mbps < 100) {
        return wxString::Format("%uMbps", mbps);
    }
    return kLinkSpeedTexts[vek_gui_get_link_speed(mbps)];
}

// Display and kernel names are the same here. Callers still go through this function and the map,
// so a friendlier name could be made here without changing them.
wxString getInterfaceDisplayName(const wxString& bsdName) {
    return bsdName;
}

// Rebuilds the map from scratch along with the list, so names of interfaces that have gone no
// longer resolve. If two interfaces had the same display name, the later one would win in the map.
// The choice must be filled from this result, or selectedInterface could not turn its text back
// into a kernel name.
wxArrayString getInterfaceDisplayNameArray(const wxArrayString& bsdNames) {
    wxMutexLocker lock(gInterfaceMapMutex);
    gMapInterfaceDisplayName.clear();
    wxArrayString displayNames;
    for (const wxString& name : bsdNames) {
        const wxString display = getInterfaceDisplayName(name);
        displayNames.Add(display);
        gMapInterfaceDisplayName[display] = name;
    }
    return displayNames;
}

wxString getInterfaceNameFromDisplayName(const wxString& displayName) {
    wxMutexLocker lock(gInterfaceMapMutex);
    // A lookup with find leaves the map as it is; the index operator would add an empty entry for
    // an unknown name. Callers take the empty result as no interface.
    const auto it = gMapInterfaceDisplayName.find(displayName);
    return it != gMapInterfaceDisplayName.end() ? it->second : wxString();
}

// --- VekEulaWindow ----------------------------------------------------------------------------

VekEulaWindow::VekEulaWindow(wxWindow* parent, wxWindowID id, const wxString& title,
                             const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    SetBackgroundColour(wxColour(255, 255, 255, 255));
    auto* sizer = new wxFlexGridSizer(2, 1, 0, 0);
    sizer->AddGrowableCol(0);
    // The text's row takes the height left over when the dialog is larger than its content; the
    // button row keeps its own.
    sizer->AddGrowableRow(0);
    sizer->SetFlexibleDirection(wxBOTH);
    sizer->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_ALL);
    m_text = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                            wxTE_MULTILINE | wxTE_READONLY | wxTE_WORDWRAP);
    sizer->Add(m_text, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
    const wxString licence = vekResourcePath("License.txt");
    if (wxFileExists(licence)) {
        m_text->LoadFile(licence);  // a file that does not read leaves the view empty
    }
    auto* buttons = new wxStdDialogButtonSizer();
    auto* ok = new wxButton(this, wxID_OK);
    buttons->AddButton(ok);
    buttons->Realize();
    sizer->Add(buttons, 1, wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL | wxALL, 10);
    SetSizer(sizer);
    Layout();
    Centre(wxBOTH);
    ok->Bind(wxEVT_BUTTON, &VekEulaWindow::onOk, this);
}

// The window is opened with Show, not as a modal dialog, so there is no modal loop to end. Hiding
// it keeps the loaded text for the next time openEulaPopup shows it.
void VekEulaWindow::onOk(wxCommandEvent&) {
    Hide();
}

// --- VekPanel: construction -------------------------------------------------------------------

const char* const VekPanel::kSettingsNotSaved =
    "Settings not saved: the VEK Manager could not store its configuration. Changes last only "
    "until it restarts. See /var/log/vek/vek_manager.log.";

// The generated base has built the controls by the time the body runs. The body puts them in the
// state that fits having no client yet: no link speed, no lock or domain icons, and the line of
// settings not saved hidden. Live values come later through setClient.
VekPanel::VekPanel(wxWindow* parent, VekFactory* factory, VekImageManager* images)
    : VekPanelGen(parent, picturesOf(images), wxID_ANY, wxDefaultPosition, wxDefaultSize,
                  wxTAB_TRAVERSAL, wxEmptyString),
      m_factory(factory),
      m_images(images),
      m_notificationTimer(this) {
    // The platform's interface check asks the window for its dialog.
    vek_linux_set_interface_issue_dialog(interfaceIssueDialog);

    m_linkSpeedText->SetLabel(vekLinkSpeedText(0, 0));
    m_unlockPanel->Hide();
    sizeLockEntry();
    m_settingsNotSavedText->SetLabel(kSettingsNotSaved);
    // Wrap puts line breaks into the label that is set now, so it has to follow SetLabel; setting
    // the label again would lose them.
    m_settingsNotSavedText->Wrap(kSettingsNotSavedWidth);
    m_settingsNotSavedText->Hide();
    m_warningIcon->SetToolTip(kSettingsNotSaved);
    // The icons are cast to their common base because a braced list in a range loop needs a single
    // element type.
    for (wxWindow* icon :
         {static_cast<wxWindow*>(m_lockIcon), static_cast<wxWindow*>(m_domainIcon),
          static_cast<wxWindow*>(m_domainWarningIcon), static_cast<wxWindow*>(m_domainLockedIcon),
          static_cast<wxWindow*>(m_warningIcon), static_cast<wxWindow*>(m_errorIcon),
          static_cast<wxWindow*>(m_infoIcon)}) {
        icon->Hide();
    }
    m_notebook->SetSelection(PAGE_SETTINGS);
    Bind(wxEVT_TIMER, &VekPanel::onNotificationTimerEvent, this);
    // Fires once an hour (3600000 ms) and refreshes the notification icons even when no client
    // event comes.
    m_notificationTimer.Start(3600000, wxTIMER_CONTINUOUS);

    // Both sizes go into one bundle, from which the toolkit picks by display scale. A picture that
    // does not load is left out, and if neither loads the button keeps the bitmap it was built
    // with.
    wxVector<wxBitmap> warning;
    for (const char* file : {"vek-warning-icon-16x16.png", "vek-warning-icon-32x32.png"}) {
        wxBitmap bitmap;
        if (images != nullptr && images->LoadBitmap(bitmap, file, wxBITMAP_TYPE_ANY)) {
            warning.push_back(bitmap);
        }
    }
    if (!warning.empty()) {
        m_interfaceWarningButton->SetBitmap(wxBitmapBundle::FromBitmaps(warning));
    }
    m_interfaceWarningButton->SetBitmapPosition(wxLEFT);
    // The layout's fixed sizes fit pictures of another toolkit's size: a
    // picture button takes at least its picture's.
    for (wxBitmapButton* button : {m_interfaceWarningButton, m_helpButton}) {
        const wxSize picture = button->GetBitmap().GetSize();
        const wxSize min = button->GetMinSize();
        // Each dimension is raised on its own and neither is lowered: a minimum of 24 by 24 with a
        // 32 by 20 picture becomes 32 by 24.
        button->SetMinSize(wxSize(std::max(min.x, picture.x), std::max(min.y, picture.y)));
    }
}

// On a normal close the frame has already called setClient with null. This covers a frame
// destroyed without closing, such as a start-up that fails: the client outlives the panel and
// would otherwise call update on a destroyed listener.
VekPanel::~VekPanel() {
    m_notificationTimer.Stop();
    if (m_client != nullptr) {
        m_client->removeListener(this);
        m_client = nullptr;
    }
}

// --- Refreshes --------------------------------------------------------------------------------

void VekPanel::setClient(VekClient* client) {
    // Setting the same client again returns here, so the panel is not registered as its listener
    // twice.
    if (client == m_client) {
        return;
    }
    if (m_client != nullptr) {
        m_client->removeListener(this);
    }
    // m_client changes before the refreshes because several of them, deviceLocked and
    // updateClearCredentialsButton among them, read it rather than an argument. With null they
    // clear the panel: the version becomes a question mark and the power button is disabled.
    m_client = client;
    if (m_client == nullptr) {
        setInfo(nullptr);
        setOptionsState(nullptr, nullptr);
        return;
    }
    m_client->addListener(this);
    setInfo(m_client->getSystemInfo());
    VekState* state = m_client->getSystemState();
    setOptionsState(m_client->getSystemOptions(), state);
    if (state != nullptr) {
        // This has to follow setOptionsState, which has just worked out m_cardRuns for this state.
        // A locked device whose card does not run is passed as not locked.
        setLocked(state->isLocked() && m_cardRuns);
        updateLabelText();
        updateNotificationIconsState();
        updatePowerButtonState(state);
    }
    setDeviceName(m_client->getSystemDeviceName());
}

void VekPanel::setLockClient(VekLockClient* lockClient) {
    m_lockClient = lockClient;
    // The idle state of the new lock client decides whether the Lock button may be used; having no
    // lock client counts as idle.
    updateLockUnlockButtonStates();
}

void VekPanel::update(vek_client_event_t event) {
    if (m_client == nullptr) {
        return;
    }
    // Each event refreshes what it can have changed. A completed request puts the controls back to
    // what the client holds, so a choice the service did not take does not stay on screen.
    switch (event) {
        case VEK_CLIENT_EVENT_REQUEST_COMPLETED:
            setOptionsState(m_client->getSystemOptions(), m_client->getSystemState());
            break;
        case VEK_CLIENT_EVENT_CONNECTION_CHANGED:
            // The connection dialogs are VekErrors'; here only what needs the
            // service at all.
            updateClearCredentialsButton();
            break;
        case VEK_CLIENT_EVENT_INFO_CHANGED:
            setInfo(m_client->getSystemInfo());
            break;
        case VEK_CLIENT_EVENT_OPTIONS_CHANGED:
        case VEK_CLIENT_EVENT_STATE_CHANGED: {
            VekState* state = m_client->getSystemState();
            // The last argument reaches the interface check in setOptionsState and tells it
            // whether the options themselves changed or only the state did.
            setOptionsState(m_client->getSystemOptions(), state,
                            event == VEK_CLIENT_EVENT_OPTIONS_CHANGED);
            if (state != nullptr) {
                setLocked(state->isLocked() && m_cardRuns);
                updateLabelText();
                updateNotificationIconsState();
                updatePowerButtonState(state);
            }
            break;
        }
        case VEK_CLIENT_EVENT_NAME_CHANGED:
            setDeviceName(m_client->getSystemDeviceName());
            break;
        default:
            break;
    }
}

void VekPanel::setInfo(VekInfo* info) {
    m_versionText->SetLabel("Quillane Version: " + (info != nullptr ? info->getVersion() : "?"));
    m_copyrightText->SetLabel(VEK_QUILLANE_COPYRIGHT);
    m_aboutPage->Layout();
}

// Either pointer may be null, and the controls are then emptied or disabled to suit. The order
// inside matters: the interface list comes first, then the selection, then m_powerOn and
// m_cardRuns, and only then the labels and buttons that depend on them. Callers run this before
// the other refreshes for the same reason.
void VekPanel::setOptionsState(VekOptions* options, VekState* state, bool optionsChanged) {
    VekConfig* config = state != nullptr ? state->getConfig() : nullptr;

    if (options != nullptr) {
        // This also rebuilds the name map, which selectedInterface needs further down.
        const wxArrayString names = getInterfaceDisplayNameArray(options->getInterfaces());
        vekSetChoiceOptions(m_interfaceChoice, &names);
    } else {
        vekSetChoiceOptions(m_interfaceChoice, nullptr);
    }
    bool interfaceFound = false;
    if (config != nullptr) {
        const wxString display = getInterfaceDisplayName(config->getInterfaceName());
        // The result tells whether this machine has the configured interface. If it does not,
        // m_cardRuns is false and the link speed and address are not shown, even if the service
        // wants to run.
        interfaceFound = vekSetChoiceOption(m_interfaceChoice, &display);
    } else {
        vekSetChoiceOption(m_interfaceChoice, nullptr);
    }

    vekSetChoiceOptions(m_latencyChoice, options != nullptr ? &options->getLatenciesMs() : nullptr);
    vekSetChoiceOption(m_latencyChoice, config != nullptr ? &config->getLatencyMs() : nullptr);

    // The service's wish, whatever keeps it from being met for now: a system
    // error shows apart, a missing interface on the button's label.
    m_powerOn = config != nullptr && config->getWantToRun();
    // Recovering outranks the other button labels and also keeps the interface choice and the
    // power button disabled.
    const bool recovering = state != nullptr && state->isRecovering();
    m_cardRuns = m_powerOn && state != nullptr && state->getSystemError() == 0 && !recovering &&
                 interfaceFound;

    int linkState = 0;
    uint32_t speed = 0;
    uint32_t address = 0;
    if (state != nullptr && interfaceFound) {
        // 0 means the link is down, 1 that it is up without an address, 2 that it is up with one.
        // It stays 0 when the configured interface is missing.
        linkState = !state->isLinkUp() ? 0 : (state->getIpAddress() == 0 ? 1 : 2);
        speed = state->getLinkSpeed();
        address = state->getIpAddress();
    }

    // The first case that holds wins. The service may want to run with its interface missing, and
    // the button then says what it waits for instead of offering Stop; the tooltip still tells
    // which way a click goes.
    if (recovering) {
        m_powerButton->SetLabel("Starting");
    } else if (m_powerOn && !interfaceFound) {
        m_powerButton->SetLabel("Waiting for Interface");
    } else {
        m_powerButton->SetLabel(m_powerOn ? "Stop" : "Start");
    }
    m_powerButton->SetToolTip(wxString::Format("Turn VEK %s", m_powerOn ? "OFF" : "ON"));

    const wxString selected = selectedInterface();
    m_interfaceWarningButton->Show(
        !selected.empty() && osx_check_network_interface(selected, true, false, optionsChanged));

    m_linkSpeedText->SetLabel(interfaceFound ? vekLinkSpeedText(linkState, speed) : "N/A");

    // Runs once the interface selection and m_powerOn are settled, since both feed the decision.
    updatePowerButtonState(state);

    const bool locked = deviceLocked();
    const uint16_t lockFlags = state != nullptr ? state->getConfigLockFlags() : 0;
    // With no state there is nothing to forbid a change and the choice stays enabled. Otherwise a
    // starting card or a locked device blocks it.
    m_latencyChoice->Enable(state == nullptr ||
                            ((lockFlags & kConfigLockStarting) == 0 && !locked));
    // Stricter than latency: the interface can change only while the card is switched off and not
    // recovering.
    m_interfaceChoice->Enable(
        state == nullptr || ((lockFlags & kConfigLockInterface) == 0 && !recovering && !m_powerOn));

    m_ipAddressText->SetLabel(address != 0 && !m_interfaceChoice->GetStringSelection().empty()
                                  ? dottedQuadOfBytes(address)
                                  : wxString("No Address"));

    // Options without a configuration fall through both branches and leave the channel choice as
    // it was.
    if (options == nullptr) {
        vekSetChoiceOptions(m_channelChoice, nullptr);
    } else if (config != nullptr) {
        const wxArrayString& counts = options->getChannelCounts();
        // The sample rate limits how many counts are offered, and at least the first one is, if
        // there is one. With counts 64, 128 and 256 and two of them allowed, last is 1 and the
        // list holds 64 and 128. The items are a leading part of the counts in the same order, so
        // an index in the choice is also an index into the counts; getConfig relies on that.
        const uint32_t below = options->numChannelCountsBelow(config->getSampleRate());
        const size_t last = below > 0 ? below - 1 : 0;
        wxArrayString items;
        for (size_t i = 0; i <= last && i < counts.size(); ++i) {
            items.Add(counts[i] + L" \u00D7 " + counts[i]);
        }
        vekSetChoiceOptions(m_channelChoice, &items);
        const int at = counts.Index(config->getChannelCount());
        // A configured count beyond the offered part cannot be selected, so the highest offered
        // one is shown: index 2 in a list of two items selects item 1. Setting the selection from
        // code raises no choice event, so nothing is sent to the service by it.
        if (at != wxNOT_FOUND && static_cast<size_t>(at) < items.size()) {
            m_channelChoice->SetSelection(at);
        } else if (!items.empty()) {
            m_channelChoice->SetSelection(static_cast<int>(items.size()) - 1);
        }
        m_channelChoice->Enable((lockFlags & kConfigLockStarting) == 0 && !locked);
    }

    updateClearCredentialsButton();
    // The power button's label and the warning button change the bar and
    // the grid.
    Layout();
}

// Without a state the button stays disabled. Otherwise an invalid configuration, no interface to
// start on, a recovering card, or a running card that is locked or barred by its domain disables
// it. A locked device that is switched off can still be started.
void VekPanel::updatePowerButtonState(VekState* state) {
    bool enabled = false;
    if (state != nullptr) {
        // Switching off needs no interface: the service keeps the one it has.
        const bool haveInterface = !selectedInterface().empty() || m_powerOn;
        // The domain manager bars switching off only while it is connected and refuses
        // configuration; an enrolled device that cannot reach its manager is not held back.
        const bool domainBars = m_powerOn && state->isEnrolled() && state->isKvrConnected() &&
                                !state->isKvrConfigAllowed();
        enabled = state->getSystemError() != VEK_SYSTEM_ERROR_INVALID_CONFIG && haveInterface &&
                  !(state->isLocked() && m_powerOn) && !domainBars && !state->isRecovering();
    }
    m_powerButton->Enable(enabled);
}

// The Lock button needs two equal entries of four characters, an interface and an idle lock
// client. "1234" with "1234" enables it, "1234" with "1235" shows the mismatch text, and "123"
// does neither, so no mismatch is told while the user still types.
void VekPanel::updateLockUnlockButtonStates() {
    const wxString pin = m_pinText->GetValue();
    const wxString confirmation = m_confirmPinText->GetValue();
    const bool bothFour = pin.length() == 4 && confirmation.length() == 4;
    const bool differ = pin != confirmation;
    const bool idle = m_lockClient == nullptr || m_lockClient->isIdle();
    m_lockButton->Enable(idle && !selectedInterface().empty() && bothFour && !differ);
    m_pinMismatchText->Show(bothFour && differ);
    // Showing or hiding the mismatch text changes what the page needs.
    fitPage(m_deviceLockPage);
}

// Three cases, tested in this order: the card does not run, it runs in a domain, it runs outside
// one. The first hides the domain details even for an enrolled device. Without a connection the
// texts stay as they were.
void VekPanel::updateLabelText() {
    if (m_client == nullptr || m_client->getConnectionState() == VEK_CONNECTION_STATE_NONE) {
        return;
    }
    wxWindow* const domainTexts[] = {m_kvrAddressText, m_kvrHostnameText, m_kvrConfigText,
                                     m_domainNameText, m_kvrStatusTitleText};
    VekState* state = m_client->getSystemState();
    const wxString name = m_client->getSystemDeviceName();
    if (!m_cardRuns || state == nullptr) {
        m_lockStatusText->SetLabel(kNotRunning);
        m_domainStatusText->SetLabel(kNotRunning);
        for (wxWindow* w : domainTexts) {
            w->Hide();
        }
        m_learnMorePanel->Hide();
    } else if (state->isEnrolled()) {
        for (wxWindow* w : domainTexts) {
            w->Show();
        }
        m_learnMorePanel->Hide();
        m_lockStatusText->SetLabel(name + " is enrolled in a domain.");
        m_domainStatusText->SetLabel(name + (state->isKvrConnected()
                                                 ? " is enrolled and connected to a domain manager."
                                                 : " is unable to contact the domain server."));
        const uint32_t kvrAddress = state->getKvrIpAddress();
        // The manager's address is a plain value, unlike the interface address in setOptionsState,
        // hence the other conversion function.
        m_kvrAddressText->SetLabel("IP Address: " +
                                   (kvrAddress != 0 ? dottedQuadOfValue(kvrAddress) : "N/A"));
        const wxString host = state->getKvrHostname();
        m_kvrHostnameText->SetLabel("Hostname: " + (host.empty() ? wxString("N/A") : host));
        if (!state->isKvrConnected()) {
            m_kvrConfigText->SetLabel("Configuration of this device: Unknown");
        } else if (state->isKvrConfigAllowed()) {
            m_kvrConfigText->SetLabel("Configuration of this device: Allowed");
        } else {
            m_kvrConfigText->SetLabel(
                "Configuration of this device: Prevented \n"
                "Please contact the KVR administrator for access");
        }
        const wxString domain = state->getKvrDomainName();
        m_domainNameText->SetLabel("Domain Name: " + (domain.empty() ? wxString("N/A") : domain));
    } else {
        m_lockStatusText->SetLabel(name + (state->isLocked() ? " is locked." : " is unlocked."));
        m_domainStatusText->SetLabel(
            name +
            " is not enrolled in a domain.\n\n"
            "This Quillane is operating within a standard Pelix \n"
            "network. Enrollment indicates that the Pelix network is managed using \n"
            "software such as Kavro.");
        m_learnMorePanel->Show();
        for (wxWindow* w : domainTexts) {
            w->Hide();
        }
    }
    // The texts above differ in length and number of lines, so both pages are measured again.
    fitPage(m_deviceLockPage);
    fitPage(m_domainStatusText->GetParent());
}

void VekPanel::updateNotificationIconsState() {
    VekState* state = m_client != nullptr ? m_client->getSystemState() : nullptr;
    if (state == nullptr) {
        return;
    }
    const bool locked = state->isLocked();
    const bool domainOn = state->isEnrolled() && m_cardRuns;
    m_lockIcon->Show(locked);
    if (locked) {
        m_lockDomainIconPanel->Show();
    } else {
        // A PIN can be set only on a running card outside a domain.
        m_lockPanel->Enable(m_cardRuns && !state->isEnrolled());
        const bool connected = state->isKvrConnected();
        const bool allowed = state->isKvrConfigAllowed();
        // The three conditions exclude each other, so at most one domain icon shows.
        m_domainIcon->Show(domainOn && connected && allowed);
        m_domainLockedIcon->Show(domainOn && connected && !allowed);
        m_domainWarningIcon->Show(domainOn && !connected);
        m_lockDomainIconPanel->Show(domainOn);
    }
    // A system error shows here, apart from the power state, for as long as
    // the service reports it; sleeping is none.
    const uint16_t error = state->getSystemError();
    const bool showError = error != VEK_SYSTEM_ERROR_NONE && error != VEK_SYSTEM_ERROR_SLEEPING;
    // Settings not saved are no error: the card runs on and the service
    // clears the flag at its next good save, so it shows apart from the
    // error and its alert, for as long as the service reports it.
    const bool notSaved = state->isSettingsNotSaved();
    m_warningIcon->Show(notSaved);
    m_infoIcon->Hide();
    m_errorIcon->Show(showError);
    if (showError) {
        m_errorIcon->SetToolTip(systemErrorText(error));
    }
    m_messageIconPanel->Show(showError || notSaved);
    // The layout gives the message icons one icon's room; the warning and
    // an error may show together.
    m_messageIconPanel->SetMinSize(m_messageIconSizer->GetMinSize());
    m_lockDomainIconPanel->Layout();
    m_messageIconPanel->Layout();
    // The line is changed and its page fitted only when the flag flips; fitPage can enlarge the
    // window, and the icons are refreshed far more often than the flag changes.
    if (m_settingsNotSavedText->IsShown() != notSaved) {
        m_settingsNotSavedText->Show(notSaved);
        fitPage(m_settingsNotSavedText->GetParent());
    }
    Layout();
}

// Swaps the PIN entry for the unlock controls and refreshes what depends on the lock. The argument
// is already combined with m_cardRuns by the callers, while the lock icon follows the state's own
// flag.
void VekPanel::setLocked(bool locked) {
    updateLabelText();
    updateLockUnlockButtonStates();
    m_lockEntryPanel->Show(!locked);
    m_unlockPanel->Show(locked);
    updateNotificationIconsState();
    updatePowerButtonState(m_client != nullptr ? m_client->getSystemState() : nullptr);
    m_deviceLockPage->Layout();
}

void VekPanel::setKVRState(VekState* state) {
    updateLabelText();
    updateNotificationIconsState();
    updatePowerButtonState(state);
}

void VekPanel::setDeviceName(const wxString& name) {
    // The labels take the name from the client, not from the argument; only the tooltips below use
    // the argument.
    updateLabelText();
    m_lockIcon->SetToolTip(name + " is locked");
    m_domainIcon->SetToolTip(name + " is enrolled in a domain");
    m_domainWarningIcon->SetToolTip(name + " is unable to contact the domain server");
    m_domainLockedIcon->SetToolTip(name + " is enrolled in a domain but access is prevented");
}

// Gives the kernel name, which the configuration and the interface check work with. The result is
// empty when nothing is selected and also when the map does not know the selected text.
wxString VekPanel::selectedInterface() const {
    const wxString display = m_interfaceChoice->GetStringSelection();
    return display.empty() ? wxString() : getInterfaceNameFromDisplayName(display);
}

bool VekPanel::deviceLocked() const {
    const VekState* state = m_client != nullptr ? m_client->getSystemState() : nullptr;
    return state != nullptr && state->isLocked();
}

void VekPanel::updateClearCredentialsButton() {
    // The request needs a service to go to.
    m_clearCredentialsButton->Enable(!m_powerOn && m_client != nullptr &&
                                     m_client->getConnectionState() ==
                                         VEK_CONNECTION_STATE_CONNECTED);
}

void VekPanel::sizeLockEntry() {
    // The layout's fixed width fits another toolkit's font; a password field
    // shows each character as a dot, which may be wider than a digit.
    for (wxTextCtrl* field : {m_pinText, m_confirmPinText}) {
        // The field is made wide enough for four characters in either form, digits or dots,
        // whichever is wider in the current font.
        const int digits = field->GetTextExtent("0000").x;
        const int dots = field->GetTextExtent(wxString(wxUniChar(0x25CF), 4)).x;
        const int room = std::max(digits, dots) + field->GetCharWidth();  // and the cursor
        const wxSize need = field->GetSizeFromTextSize(room);
        const wxSize min = field->GetMinSize();
        field->SetMinSize(wxSize(std::max(min.x, need.x), std::max(min.y, need.y)));
    }
    // The mismatch text is shown while the panel is measured, so the minimum size has room for it
    // and the layout does not jump when it appears later. It is hidden again below.
    m_pinMismatchText->Show();
    m_lockEntryPanel->Layout();
    // Best sizes are cached, so they are dropped from the inner panel outwards before the outer
    // one is asked for its own.
    m_lockEntryPanel->InvalidateBestSize();
    m_lockPanel->InvalidateBestSize();
    m_lockPanel->SetMinSize(m_lockPanel->GetBestSize());
    m_pinMismatchText->Hide();
    m_deviceLockPage->Layout();
}

// Walks the tree below the window and gives each visible text a minimum size that fits its present
// label. The width only grows, the height follows the text both ways. A window's cached best size
// is dropped after its children are done, so the next layout sees their new sizes.
void VekPanel::fitTexts(wxWindow* window) {
    for (wxWindow* child : window->GetChildren()) {
        if (auto* text = dynamic_cast<wxStaticText*>(child); text != nullptr) {
            if (text->IsShown()) {
                text->InvalidateBestSize();
                const wxSize best = text->GetBestSize();
                const wxSize min = text->GetMinSize();
                text->SetMinSize(wxSize(std::max(min.x, best.x), best.y));
            }
        } else {
            fitTexts(child);
        }
    }
    window->InvalidateBestSize();
}

// Fits the texts, then enlarges the whole window by what the page still lacks. A page that needs
// 420 by 300 and has 400 by 310 lacks 20 by 0, so the window gets 20 wider. It does not shrink
// when the content does.
void VekPanel::fitPage(wxWindow* page) {
    fitTexts(page);
    page->Layout();
    wxWindow* top = wxGetTopLevelParent(this);
    if (top == nullptr || page->GetSizer() == nullptr) {
        return;
    }
    // What the page lacks, the window grows by: the notebook's own idea of
    // the room its tabs and frame take is not to be trusted.
    const wxSize need = page->GetSizer()->GetMinSize();
    const wxSize have = page->GetClientSize();
    const wxSize lack(std::max(0, need.x - have.x), std::max(0, need.y - have.y));
    if (lack.x > 0 || lack.y > 0) {
        top->SetClientSize(top->GetClientSize() + lack);
        top->Layout();
    }
}

void VekPanel::onNotificationTimerEvent(wxTimerEvent&) {
    updateNotificationIconsState();
}

// --- Actions ----------------------------------------------------------------------------------

void VekPanel::getConfig(VekConfig* config) {
    // Lays the controls over a configuration the caller has filled already. A choice without a
    // selection leaves its field untouched, and without a client or options nothing is written.
    VekOptions* options = m_client != nullptr ? m_client->getSystemOptions() : nullptr;
    if (config == nullptr || options == nullptr) {
        return;
    }
    // Without a selection the machine lacks the configured interface: the
    // configuration keeps it, for the service to judge.
    const wxString interface = selectedInterface();
    if (!interface.empty()) {
        config->setInterface(interface, options->getInterfaceAddress(interface));
    }
    if (m_latencyChoice->GetSelection() != wxNOT_FOUND) {
        config->setLatencyMs(m_latencyChoice->GetStringSelection());
    }
    // Taken from m_powerOn rather than the state, which is how onPowerButtonClicked gets its new
    // wish into the request.
    config->setWantToRun(m_powerOn);
    const int at = m_channelChoice->GetSelection();
    if (at == wxNOT_FOUND) {
        return;
    }
    const wxArrayString& counts = options->getChannelCounts();
    // The choice lists the first counts in their own order, so its index fits here; the test
    // covers options that have become shorter since it was filled.
    if (static_cast<size_t>(at) < counts.size()) {
        config->setChannelCount(counts[static_cast<size_t>(at)]);
    }
}

// Returns true only if the client accepted the request for sending. False means that no request
// went out, and a caller that changed something beforehand must undo it.
bool VekPanel::onConfigChanged() {
    VekOptions* options = m_client != nullptr ? m_client->getSystemOptions() : nullptr;
    VekState* state = m_client != nullptr ? m_client->getSystemState() : nullptr;
    if (options == nullptr || state == nullptr || m_factory == nullptr) {
        return false;
    }
    VekConfig* config = m_factory->createConfig();
    if (config == nullptr) {
        return false;
    }
    // The copy comes first so that settings without a control read by getConfig, such as the
    // sample rate, go back to the service unchanged.
    config->copy(state->getConfig());
    getConfig(config);

    const uint32_t limit = options->getSampleRateChannelCount(config->getSampleRate());
    unsigned long configured = 0;
    // A count that is not a number becomes 0, which skips the reduction and leaves the judgement
    // to validateValues.
    if (!config->getChannelCount().ToULong(&configured)) {
        configured = 0;
    }
    // With a limit of 256, a count of 512 is set to 256 and the user is told. This comes before
    // validation, so the reduced value is the one checked and sent.
    if (configured > limit) {
        config->setChannelCount(wxString::Format("%u", limit));
        displayAlert(wxString::Format("Channel count reduced to %s due to sample rate %s",
                                      config->getChannelCount(), config->getSampleRate()),
                     kStrWarning, wxICON_WARNING);
    }
    bool sent = false;
    if (config->validateValues(options)) {
        sent = m_client->setSystemConfig(config) == VEL_ERR_SUCCESS;
    }
    // The factory's configuration belongs to this method and is freed whether or not it was sent.
    delete config;
    return sent;
}

void VekPanel::onChannelSelected(wxCommandEvent& event) {
    (void)onConfigChanged();  // the service's answer refreshes the panel
    event.Skip();
}

void VekPanel::onLatencySelected(wxCommandEvent& event) {
    (void)onConfigChanged();  // the service's answer refreshes the panel
    event.Skip();
}

void VekPanel::onInterfaceSelected(wxCommandEvent& event) {
    (void)onConfigChanged();  // the service's answer refreshes the panel
    const wxString interface = selectedInterface();
    if (!interface.empty()) {
        (void)osx_check_network_interface(interface, false, false, false);  // the dialog told it
    }
    event.Skip();
}

void VekPanel::onInterfaceWarningButtonClicked(wxCommandEvent& event) {
    const wxString interface = selectedInterface();
    if (!interface.empty()) {
        (void)osx_check_network_interface(interface, false, true, false);  // the dialog told it
    }
    event.Skip();
}

void VekPanel::onPowerButtonClicked(wxCommandEvent& event) {
    // The wish is flipped before onConfigChanged because getConfig reads it from m_powerOn. The
    // button stays disabled until a refresh from the client enables it again, so a second click
    // cannot reverse a request still on its way.
    m_powerOn = !m_powerOn;
    m_powerButton->Disable();
    if (!onConfigChanged()) {
        // Nothing went out, so no answer will come to put them right.
        m_powerOn = !m_powerOn;
        updatePowerButtonState(m_client != nullptr ? m_client->getSystemState() : nullptr);
    }
    event.Skip();
}

void VekPanel::onHelpButtonClicked(wxCommandEvent& event) {
    (void)vek_linux_open(VEK_QUILLANE_USER_GUIDE_URL);  // a failure is the opener's to report
    event.Skip();
}

void VekPanel::onLockPinChar(wxKeyEvent& event) {
    // Printable characters other than digits stay out; every other key
    // (navigation, Backspace, Delete, Tab, Enter, shortcuts) goes through.
    if (!event.HasModifiers()) {
        // Keys that produce no character, such as the arrows, give WXK_NONE and pass. Backspace is
        // 8, below the printable range, and passes too. A typed "a" is 97 and returns without
        // Skip, so the field never sees it.
        const wxChar c = event.GetUnicodeKey();
        if (c != WXK_NONE && c >= 32 && c != WXK_DELETE && !(c >= '0' && c <= '9')) {
            return;
        }
    }
    event.Skip();
}

void VekPanel::updateLockUnlockButtonStates(wxCommandEvent& event) {
    updateLockUnlockButtonStates();
    event.Skip();
}

void VekPanel::onDeviceLockButtonClicked(wxCommandEvent& event) {
    const wxString pin = m_pinText->GetValue();
    const wxString confirmation = m_confirmPinText->GetValue();
    // The button's own conditions are checked again, so a click that arrives after the entries
    // changed starts nothing. The refresh after the call disables the button while the lock client
    // is busy.
    if (m_lockClient != nullptr && pin.length() == 4 && confirmation.length() == 4 &&
        pin == confirmation) {
        // A busy lock client refuses; its end reports the rest.
        (void)m_lockClient->lockDevice(pin, confirmation);
        updateLockUnlockButtonStates();
    }
    event.Skip();
}

void VekPanel::onDeviceUnlockButtonClicked(wxCommandEvent& event) {
    if (m_lockClient != nullptr) {
        (void)m_lockClient->unlockDevice();  // a busy lock client refuses; its end reports the rest
    }
    event.Skip();
}

void VekPanel::onClearDomainCredentialsClicked(wxCommandEvent& event) {
    if (m_client != nullptr && m_client->getConnectionState() == VEK_CONNECTION_STATE_CONNECTED &&
        displayQuery("Clearing Domain Credentials will prevent your VEK device from contacting "
                     "the Domain Server. You may still need to un-enroll the device from Kavro "
                     "if you have not already done so.\r\rPress OK to clear Domain Credentials",
                     "Clear Domain Credentials?", wxICON_WARNING) == wxID_OK) {
        (void)m_client->clearDomainCredentials();  // the service's state tells the outcome
    }
    event.Skip();
}

void VekPanel::onMainLockIconClicked(wxMouseEvent& event) {
    setMainNotebookPage(PAGE_DEVICE_LOCK);
    event.Skip();
}

void VekPanel::onMainGarvelIconClicked(wxMouseEvent& event) {
    setMainNotebookPage(PAGE_DOMAINS);
    event.Skip();
}

void VekPanel::onMainMessageIconClicked(wxMouseEvent& event) {
    // The warning's whole text is the Settings page's.
    if (event.GetEventObject() == m_warningIcon) {
        setMainNotebookPage(PAGE_SETTINGS);
    }
    event.Skip();
}

// Press and release are only passed on; the action hangs on the click, in onPowerButtonClicked.
void VekPanel::onPowerButtonPressed(wxMouseEvent& event) {
    event.Skip();
}

void VekPanel::onPowerButtonReleased(wxMouseEvent& event) {
    event.Skip();
}

void VekPanel::onAudioInterfaceSelected(wxCommandEvent& event) {
    (void)onConfigChanged();  // the service's answer refreshes the panel
    event.Skip();
}

void VekPanel::onLogCollectClick(wxCommandEvent& event) {
    event.Skip();
}

void VekPanel::onEulaLinkClicked(wxCommandEvent& event) {
    openEulaPopup();
    event.Skip();
}

void VekPanel::onOpenOfflineHelpClick(wxCommandEvent& event) {
    (void)vek_linux_open(vekResourcePath("QuillaneUserGuide.pdf").utf8_string());  // the opener's
    event.Skip();
}

void VekPanel::setMainNotebookPage(int page) {
    // A page outside the notebook is ignored. The test for a negative number comes before the
    // cast, which would turn it into a huge unsigned value.
    if (page >= 0 && static_cast<size_t>(page) < m_notebook->GetPageCount()) {
        m_notebook->SetSelection(static_cast<size_t>(page));
    }
}

int VekPanel::getMainNotebookPage() const {
    return m_notebook->GetSelection();
}

void VekPanel::openEulaPopup() {
    // The window is made on first use and shown again after that. As a child of the panel it goes
    // when the panel goes.
    if (m_eulaWindow.get() == nullptr) {
        m_eulaWindow = new VekEulaWindow(this, wxID_ANY, "Quillane EULA", wxDefaultPosition,
                                         wxSize(600, 400), wxCAPTION);
    }
    m_eulaWindow->Show();
}

void VekPanel::onLockClientOpResults(uint32_t operationResult, uint32_t lockError) {
    // The operation's thread is gone: the Lock button may be used again.
    updateLockUnlockButtonStates();
    // The first result tells whether the operation itself worked, the second what the device
    // answered. The device's code is looked at only when the operation succeeded, so at most one
    // alert appears, and none when both are zero.
    if (operationResult != VEL_ERR_SUCCESS) {
        char text[513] = {};
        vel_error_message(static_cast<vel_error_t>(operationResult), text);
        displayAlert(wxString::Format("An error occurred: %s.", wxString(text, wxConvLocal)),
                     kStrCritError, wxICON_ERROR);
    } else if (lockError != 0) {
        displayAlert(wxString::FromUTF8(lock_client_get_response_code_string(lockError)),
                     kStrCritError, wxICON_ERROR);
    }
}
