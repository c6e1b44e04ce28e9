// The generated layout as a person meets it: under a display of the test's
// own, the panel in a frame, its pages and placeholders read back, keys
// typed and icons clicked through the X test extension, the handler that
// each reaches counted. One screenshot per case.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/menu.h>

#include <map>
#include <memory>
#include <string>

#include "test_support/wx/ts_wx.h"
#include "vek_gui/gen/VekGuiGen.h"

namespace {

using namespace std::chrono_literals;
namespace twx = vek_test::wx;

// A panel that counts what reaches each handler, and a frame around it.
class CountingPanel : public VekPanelGen {
  public:
    // The base constructor has finished before this object becomes a CountingPanel. A handler
    // reached while the controls are being created therefore runs the base's empty body, and
    // counting starts with the finished panel.
    CountingPanel(wxWindow* parent, const VekGenPictureSource& pictures)
        : VekPanelGen(parent, pictures) {}

    // Hits per handler, keyed by the handler's method name. Reading a missing key with [] inserts
    // 0, so a handler that was never reached compares as 0. The counts only grow, and a new panel
    // from open() starts from nothing.
    std::map<std::string, int> calls;
    VekPanelGen& gen() { return *this; }

// #name turns the method name into the key, so VEK_COUNT(onLockPinChar, wxKeyEvent) counts under
// "onLockPinChar". The override makes a renamed handler or a changed event type a compile error
// instead of a count stuck at 0. Skip() must stay: without it a typed key would stop at the
// counter and never get into the PIN field.
#define VEK_COUNT(name, type)             \
    void name(type& event) override {     \
        ++calls[#name];                   \
        event.Skip();                     \
    }
    VEK_COUNT(onNoteBookPageChanged, wxBookCtrlEvent)
    VEK_COUNT(onChannelSelected, wxCommandEvent)
    VEK_COUNT(onLatencySelected, wxCommandEvent)
    VEK_COUNT(onInterfaceSelected, wxCommandEvent)
    VEK_COUNT(onInterfaceWarningButtonClicked, wxCommandEvent)
    VEK_COUNT(onLockPinChar, wxKeyEvent)
    VEK_COUNT(updateLockUnlockButtonStates, wxCommandEvent)
    VEK_COUNT(onDeviceLockButtonClicked, wxCommandEvent)
    VEK_COUNT(onDeviceUnlockButtonClicked, wxCommandEvent)
    VEK_COUNT(onClearDomainCredentialsClicked, wxCommandEvent)
    VEK_COUNT(onMainLockIconClicked, wxMouseEvent)
    VEK_COUNT(onMainGarvelIconClicked, wxMouseEvent)
    VEK_COUNT(onMainMessageIconClicked, wxMouseEvent)
    VEK_COUNT(onPowerButtonClicked, wxCommandEvent)
    VEK_COUNT(onHelpButtonClicked, wxCommandEvent)
#undef VEK_COUNT

    // The controls, for the test to read and drive.
    using VekPanelGen::m_aboutPage;
    using VekPanelGen::m_channelChoice;
    using VekPanelGen::m_clearCredentialsButton;
    using VekPanelGen::m_confirmPinText;
    using VekPanelGen::m_copyrightText;
    using VekPanelGen::m_deviceLockPage;
    using VekPanelGen::m_domainIcon;
    using VekPanelGen::m_domainLockedIcon;
    using VekPanelGen::m_domainNameText;
    using VekPanelGen::m_domainStatusText;
    using VekPanelGen::m_domainWarningIcon;
    using VekPanelGen::m_errorIcon;
    using VekPanelGen::m_helpButton;
    using VekPanelGen::m_infoIcon;
    using VekPanelGen::m_interfaceChoice;
    using VekPanelGen::m_interfaceWarningButton;
    using VekPanelGen::m_ipAddressText;
    using VekPanelGen::m_kvrAddressText;
    using VekPanelGen::m_kvrConfigText;
    using VekPanelGen::m_kvrHostnameText;
    using VekPanelGen::m_kvrStatusTitleText;
    using VekPanelGen::m_latencyChoice;
    using VekPanelGen::m_learnMoreLink;
    using VekPanelGen::m_learnMoreText;
    using VekPanelGen::m_linkSpeedText;
    using VekPanelGen::m_lockButton;
    using VekPanelGen::m_lockIcon;
    using VekPanelGen::m_lockInstructionText;
    using VekPanelGen::m_lockStatusText;
    using VekPanelGen::m_notebook;
    using VekPanelGen::m_pinMismatchText;
    using VekPanelGen::m_pinText;
    using VekPanelGen::m_powerButton;
    using VekPanelGen::m_settingsNotSavedText;
    using VekPanelGen::m_unlockButton;
    using VekPanelGen::m_versionText;
    using VekPanelGen::m_warningIcon;
};

// Counts menu commands for the whole window. It keeps its own map, apart from the panel's, so a
// test has to look in the frame for menu handlers and in the panel for control handlers.
class CountingFrame : public VekFrameGen {
  public:
    // The base declares no virtual handler for the quit item, so the command is bound here by its
    // id and counted under "quit". The lambda does not skip the event, so the command ends here
    // and the window stays open for the checks that follow.
    CountingFrame() : VekFrameGen(nullptr, wxID_ANY, "Quillane") {
        Bind(wxEVT_MENU, [this](wxCommandEvent&) { ++calls["quit"]; }, wxID_EXIT);
    }
    std::map<std::string, int> calls;

#define VEK_COUNT(name, type)             \
    void name(type& event) override {     \
        ++calls[#name];                   \
        event.Skip();                     \
    }
    VEK_COUNT(onHelpMenuSelected, wxCommandEvent)
    VEK_COUNT(onOfflineHelpMenuSelected, wxCommandEvent)
    VEK_COUNT(onEulaMenuSelected, wxCommandEvent)
    VEK_COUNT(onCollectLogsMenuSelected, wxCommandEvent)
#undef VEK_COUNT

    using VekFrameGen::m_aboutMenuItem;
    using VekFrameGen::m_collectLogsMenuItem;
    using VekFrameGen::m_helpMenu;
    using VekFrameGen::m_helpMenuItem;
    using VekFrameGen::m_offlineHelpMenuItem;
    using VekFrameGen::m_quitMenuItem;
};

// Pictures drawn in memory, one colour per file, at the size its name says.
wxBitmap drawn_picture(const wxString& file) {
    // 64 is the fallback for a name that does not contain 16x16. A name with "Logo" in it gets 210
    // by 50 whatever size it mentions.
    int size = 64;
    if (file.Contains("16x16")) {
        size = 16;
    }
    wxImage image(file.Contains("Logo") ? 210 : size, file.Contains("Logo") ? 50 : size);
    // The colour follows from the length of the name alone. "lock-circle-64x64.png" has 21
    // characters, so shade is 147 and the picture is filled with (147, 80, 108). The cast wraps
    // larger products: 40 characters give 280, stored as 24.
    const unsigned char shade = static_cast<unsigned char>(file.length() * 7);
    image.SetRGB(wxRect(image.GetSize()), shade, 80, 255 - shade);
    return wxBitmap(image);
}

// Gives each test a fresh frame and panel on the screen, already laid out and with all counts at
// zero. A test may call open() again to replace both with a window built from other pictures.
class GeneratedLayout : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so no window is created and frame_ stays null.
        // TearDown still runs after a skip, which is why it tests the pointer.
        if (!twx::ready()) {
            GTEST_SKIP() << twx::why_not_ready();
        }
        open(drawn_picture);
    }
    void TearDown() override {
        if (frame_ != nullptr) {
            frame_->Destroy();
            // Destroy() on a frame only schedules the deletion, which happens once events are
            // processed. Pumping until the list of top-level windows is empty keeps this window
            // out of the next test.
            twx::pump_until([] { return wxTopLevelWindows.empty(); });
        }
    }
    // Returns void because the ASSERT macros need it. A failed wait during SetUp counts as a fatal
    // failure there, and the test body is then not run.
    void open(const VekGenPictureSource& pictures) {
        if (frame_ != nullptr) {
            // The old frame takes its panel with it, so pointers to controls taken before this
            // call are dead afterwards. Waiting for the real deletion also lets a caller count
            // top-level windows and find just the new one.
            frame_->Destroy();
            twx::pump_until([] { return wxTopLevelWindows.empty(); });
        }
        frame_ = new CountingFrame();
        panel_ = new CountingPanel(frame_, pictures);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        // Proportion 1 with wxEXPAND makes the panel fill the client area, and Fit() then derives
        // the frame's size from what the panel needs. The frame owns the sizer once it is set.
        sizer->Add(panel_, 1, wxEXPAND, 0);
        frame_->SetSizer(sizer);
        frame_->Fit();
        frame_->Show();
        ASSERT_TRUE(twx::pump_until([&] { return panel_->IsShownOnScreen(); }));
        // The menu bar has its height once it is on the screen; the frame
        // fits the panel again then, as the application's frame does.
        ASSERT_TRUE(twx::pump_until([&] { return frame_->GetMenuBar()->IsShownOnScreen(); }));
        frame_->Fit();
        // A resize may take effect only after further events. Waiting until the client area is at
        // least as tall as the panel's best size ensures that the bar at the bottom is not cut off
        // when a test clicks in it.
        ASSERT_TRUE(twx::pump_until(
            [&] { return frame_->GetClientSize().y >= panel_->GetBestSize().y; }));
    }
    // Reads through the wxWindow base, so static texts, buttons and the hyperlink fit in one
    // table. Mnemonic markers are not stripped: an ampersand in a label would show up as a
    // difference.
    static wxString label(wxWindow* w) { return w->GetLabel(); }

    // Neither pointer owns its window: the panel belongs to the frame, and the frame is removed
    // with Destroy(), never with delete.
    CountingFrame* frame_ = nullptr;
    CountingPanel* panel_ = nullptr;
};

TEST_F(GeneratedLayout, BuildsTheFourPagesWithEveryControlShowingItsPlaceholder) {
    CountingPanel& p = *panel_;
    ASSERT_EQ(p.m_notebook->GetPageCount(), 4u);
    const char* pages[] = {"Settings", "Device Lock", "Domains", "About"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(p.m_notebook->GetPageText(i), pages[i]);
    }
    EXPECT_EQ(p.m_notebook->GetSelection(), 0);
    // Ties the page positions to the members. Other tests select the PIN page by its index 1 and
    // rely on this order.
    EXPECT_EQ(p.m_notebook->GetPage(1), p.m_deviceLockPage);
    EXPECT_EQ(p.m_notebook->GetPage(3), p.m_aboutPage);

    const std::pair<wxWindow*, const char*> texts[] = {
        {p.m_linkSpeedText, "1 Gbps"},
        {p.m_ipAddressText, "0.0.0.0"},
        {p.m_settingsNotSavedText, "Settings not saved"},
        {p.m_lockStatusText, "<Device Name> is locked"},
        {p.m_lockInstructionText, "Select a 4-digit PIN to lock this device."},
        {p.m_lockButton, "Lock"},
        {p.m_pinMismatchText, "PINs do not match!"},
        {p.m_unlockButton, "Unlock"},
        {p.m_domainStatusText, "<device name> is enrolled in the <domain name> domain"},
        {p.m_domainNameText, "Domain Name: n/a"},
        {p.m_kvrStatusTitleText, "Kavro Status"},
        {p.m_kvrHostnameText, "Hostname: <hostname>"},
        {p.m_kvrAddressText, "IP Address: 192.168.10.99"},
        {p.m_kvrConfigText, "Configuration of this device: "},
        {p.m_learnMoreText, "Learn more "},
        {p.m_learnMoreLink, "about Kavro"},
        {p.m_clearCredentialsButton, "Clear Domain Credentials"},
        {p.m_versionText, "Quillane Version: 4.0.0"},
        {p.m_copyrightText, VEK_QUILLANE_COPYRIGHT},
        {p.m_powerButton, "Start"},
    };
    for (const auto& [window, text] : texts) {
        EXPECT_EQ(label(window), text);
        // IsShown() reports the control's own flag, not whether its parents are visible. Controls
        // on the three unselected pages pass here too, without switching pages.
        EXPECT_TRUE(window->IsShown()) << text;
    }
    EXPECT_EQ(p.m_learnMoreLink->GetURL(), VEK_QUILLANE_KAVRO_URL);

    const std::pair<wxChoice*, std::vector<const char*>> choices[] = {
        {p.m_channelChoice, {"8x8", "16x16"}},
        {p.m_latencyChoice, {"Medium"}},
        {p.m_interfaceChoice, {"Local Area Connection"}},
    };
    for (const auto& [choice, items] : choices) {
        // The count is asserted first so that GetString() below is never given an index out of
        // range.
        ASSERT_EQ(choice->GetCount(), items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(choice->GetString(i), items[i]);
        }
        // A wxChoice has no selection until one is set, so 0 shows that the layout preselects the
        // first entry.
        EXPECT_EQ(choice->GetSelection(), 0);
        EXPECT_TRUE(choice->IsEnabled());
    }

    // Only the credentials button starts disabled.
    EXPECT_FALSE(p.m_clearCredentialsButton->IsEnabled());
    // IsEnabled() takes the parents into account, unlike IsShown(): a disabled panel around either
    // button would make these checks fail as well.
    EXPECT_TRUE(p.m_lockButton->IsEnabled());
    EXPECT_TRUE(p.m_powerButton->IsEnabled());

    const std::pair<wxWindow*, const char*> tips[] = {
        {p.m_interfaceWarningButton, "Interface issues found. Press to get more information."},
        {p.m_lockIcon, "<DeviceName> is locked"},
        {p.m_domainIcon, "<DeviceName> is enrolled in a domain"},
        {p.m_domainLockedIcon, "<DeviceName> is enrolled in a domain but access is prevented"},
        {p.m_domainWarningIcon, "<DeviceName> is unable to contact the domain server"},
        {p.m_warningIcon, "This is a warning icon"},
        {p.m_errorIcon, "This is an error icon"},
        {p.m_infoIcon, "This is an information icon"},
    };
    for (const auto& [window, tip] : tips) {
        // A window without a tooltip gives an empty string, so a missing tip is reported as a text
        // mismatch.
        EXPECT_EQ(window->GetToolTipText(), tip);
        EXPECT_TRUE(window->IsShown()) << tip;
    }
    // The help button is visible with a picture of its own; the seven icons
    // take 32 by 32 pixels, the 64-pixel files scaled to fit.
    EXPECT_EQ(p.m_helpButton->GetId(), wxID_HELP);
    EXPECT_TRUE(p.m_helpButton->GetBitmap().IsOk());
    for (wxStaticBitmap* icon : {p.m_lockIcon, p.m_domainIcon, p.m_infoIcon}) {
        // drawn_picture makes 64 by 64 bitmaps for ordinary names, so a size of 32 shows that the
        // layout did the scaling and did not just pass the source picture on.
        EXPECT_EQ(icon->GetBitmap().GetSize(), wxSize(32, 32));
    }

    for (size_t page = 0; page < 4; ++page) {
        p.m_notebook->SetSelection(page);
        // Only the selected page can be visible on the screen, so the wait confirms the switch
        // before the picture is taken. Without it the screenshot could show the previous page
        // under the new title.
        ASSERT_TRUE(twx::pump_until([&] { return p.m_notebook->GetPage(page)->IsShownOnScreen(); }));
        EXPECT_FALSE(twx::screenshot(pages[page]).empty());
    }
}

TEST_F(GeneratedLayout, PinFieldsHideAndCentreFourCharactersAndReturnInEitherReachesTheLockHandler) {
    CountingPanel& p = *panel_;
    // The fields can take real keystrokes only while their page is the selected one.
    p.m_notebook->SetSelection(1);
    for (wxTextCtrl* field : {p.m_pinText, p.m_confirmPinText}) {
        EXPECT_TRUE(field->HasFlag(wxTE_PASSWORD));
        EXPECT_TRUE(field->HasFlag(wxTE_CENTRE));
        ASSERT_TRUE(twx::type(field, "123456"));
        // Six keys are sent and four are kept, so "123456" must end as "1234". The keys arrive as
        // X events, hence the wait for the value instead of an immediate comparison.
        ASSERT_TRUE(twx::pump_until([&] { return field->GetValue() == "1234"; }))
            << field->GetValue();
    }
    // Every typed key reached the filter handler, the four that fit the text
    // handler.
    EXPECT_GE(p.calls["onLockPinChar"], 8);
    // Two fields with four accepted characters each give exactly 8, since a refused character
    // changes no text. The key count above is only a lower bound: up to 12 keys can reach that
    // handler, but the wait ends at the fourth character, when later ones may still be queued.
    EXPECT_EQ(p.calls["updateLockUnlockButtonStates"], 8);
    twx::screenshot("typed");

    // Nothing is typed here; the call brings the keyboard to the field so that the Return after it
    // lands there.
    ASSERT_TRUE(twx::type(p.m_pinText, ""));
    twx::key(WXK_RETURN);
    // The waits compare a running total: 1 after Return in the first field, 2 after the second, 3
    // after the button. An action that fired the handler twice would overshoot the next value and
    // fail the wait.
    ASSERT_TRUE(twx::pump_until([&] { return p.calls["onDeviceLockButtonClicked"] == 1; }));
    ASSERT_TRUE(twx::type(p.m_confirmPinText, ""));
    twx::key(WXK_RETURN);
    ASSERT_TRUE(twx::pump_until([&] { return p.calls["onDeviceLockButtonClicked"] == 2; }));
    ASSERT_TRUE(twx::click(p.m_lockButton));
    ASSERT_TRUE(twx::pump_until([&] { return p.calls["onDeviceLockButtonClicked"] == 3; }));
    ASSERT_TRUE(twx::click(p.m_unlockButton));
    EXPECT_TRUE(twx::pump_until([&] { return p.calls["onDeviceUnlockButtonClicked"] == 1; }));
}

TEST_F(GeneratedLayout, TheDomainIconsShareOneHandlerAndTheMessageIconsAnother) {
    CountingPanel& p = *panel_;
    const std::pair<std::vector<wxWindow*>, const char*> groups[] = {
        {{p.m_lockIcon}, "onMainLockIconClicked"},
        {{p.m_domainIcon, p.m_domainLockedIcon, p.m_domainWarningIcon}, "onMainGarvelIconClicked"},
        {{p.m_warningIcon, p.m_errorIcon, p.m_infoIcon}, "onMainMessageIconClicked"},
    };
    // The icon panels hold one icon's room: the window shows one of each
    // group at a time.
    std::vector<wxWindow*> all;
    for (const auto& group : groups) {
        all.insert(all.end(), group.first.begin(), group.first.end());
    }
    int clicked = 0;
    for (const auto& [icons, handler] : groups) {
        int n = 0;
        for (wxWindow* icon : icons) {
            for (wxWindow* other : all) {
                // Hides the icons that share a parent with the one under test and shows the rest.
                // For m_errorIcon, any other icon in its panel disappears, while icons in the
                // other panel are all shown.
                other->Show(other == icon || (icon->GetParent() != other->GetParent()));
            }
            // Showing and hiding does not move anything by itself. Without a new layout the icon
            // could still lie where its hidden neighbours had pushed it, and the click would miss.
            icon->GetParent()->Layout();
            ASSERT_TRUE(twx::click(icon));
            ++n;
            ++clicked;
            // A structured binding cannot be captured by a C++17 lambda, so handler is copied into
            // h. n restarts for each group because each group has a counter of its own, while
            // clicked runs on across all of them.
            ASSERT_TRUE(twx::pump_until([&, h = handler] { return p.calls[h] == n; }))
                << handler << " after " << n;
        }
    }
    // The groups hold 1, 3 and 3 icons, so the sum must be 7. A click that also reached another
    // group's handler would raise the sum above the number of clicks.
    EXPECT_EQ(p.calls["onMainLockIconClicked"] + p.calls["onMainGarvelIconClicked"] +
                  p.calls["onMainMessageIconClicked"],
              clicked);
    ASSERT_TRUE(twx::click(p.m_powerButton));
    ASSERT_TRUE(twx::pump_until([&] { return p.calls["onPowerButtonClicked"] == 1; }));
    ASSERT_TRUE(twx::click(p.m_helpButton));
    ASSERT_TRUE(twx::pump_until([&] { return p.calls["onHelpButtonClicked"] == 1; }));
    // This button sits on the Settings page, which is still selected because the test never
    // changes pages.
    ASSERT_TRUE(twx::click(p.m_interfaceWarningButton));
    EXPECT_TRUE(twx::pump_until([&] { return p.calls["onInterfaceWarningButtonClicked"] == 1; }));
    twx::screenshot();
}

TEST_F(GeneratedLayout, TheAddressRowHasNoThirdCellAndTheWarningButtonStandsBesideTheInterface) {
    CountingPanel& p = *panel_;
    // The cast gives null for any other kind of sizer, and the assertion then stops the test
    // before the grid is used.
    auto* grid = dynamic_cast<wxFlexGridSizer*>(p.m_channelChoice->GetContainingSizer());
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->GetCols(), 3);
    ASSERT_EQ(grid->GetItemCount(), 14u);  // five rows of three, the last one short
    // Items are stored row by row, so an index is row * 3 + column, counted from 0. Item 7 is row
    // 2, column 1; item 8 is the cell to its right; item 13 is row 4, column 1, the last one.
    EXPECT_EQ(grid->GetItem(size_t{7})->GetWindow(), p.m_interfaceChoice);
    EXPECT_EQ(grid->GetItem(size_t{8})->GetWindow(), p.m_interfaceWarningButton);
    EXPECT_EQ(grid->GetItem(size_t{13})->GetWindow(), p.m_ipAddressText);
    // Drawn where the sizer says: beside the interface choice, one row.
    const wxRect choice = p.m_interfaceChoice->GetScreenRect();
    const wxRect button = p.m_interfaceWarningButton->GetScreenRect();
    // GetRight() is the last pixel inside the rectangle, so a greater x means that the two do not
    // overlap sideways. The two checks below demand that their vertical ranges do overlap, without
    // requiring equal heights or tops.
    EXPECT_GT(button.x, choice.GetRight());
    EXPECT_LT(button.y, choice.GetBottom());
    EXPECT_GT(button.GetBottom(), choice.y);
}

TEST_F(GeneratedLayout, TheMenusHoldQuitAndTheHelpItemsWithSeparatorsOnlyAroundTheLicence) {
    CountingFrame& f = *frame_;
    wxMenuBar* bar = f.GetMenuBar();
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->GetMenuCount(), 2u);
    EXPECT_EQ(bar->GetMenuLabelText(0), "File");
    EXPECT_EQ(bar->GetMenuLabelText(1), "Help");
    EXPECT_EQ(f.m_quitMenuItem->GetId(), wxID_EXIT);
    // GetAccel() returns a new object that the caller must delete, or null when the item has no
    // shortcut.
    const std::unique_ptr<wxAcceleratorEntry> accel(f.m_quitMenuItem->GetAccel());
    ASSERT_NE(accel, nullptr);
    EXPECT_EQ(accel->ToString(), "Ctrl+Q");

    // The expected Help menu in order. wxID_ANY marks an item whose id is not compared, because
    // the toolkit generates one for it; wxID_SEPARATOR marks the separators, at positions 4 and 6.
    const std::pair<int, const char*> items[] = {
        {wxID_ABOUT, "About Quillane"},
        {wxID_PREFERENCES, "Settings"},
        {wxID_HELP, "Quillane Help"},
        {wxID_ANY, "Quillane Offline Help"},
        {wxID_SEPARATOR, ""},
        {wxID_ANY, "Show End User License Agreement..."},
        {wxID_SEPARATOR, ""},
        {wxID_ANY, "Collect Logs For Support..."},
    };
    wxMenu* help = bar->GetMenu(1);
    ASSERT_EQ(help->GetMenuItemCount(), std::size(items));
    for (size_t i = 0; i < std::size(items); ++i) {
        const wxMenuItem* item = help->FindItemByPosition(i);
        EXPECT_EQ(item->IsSeparator(), items[i].first == wxID_SEPARATOR) << i;
        if (items[i].first != wxID_ANY && items[i].first != wxID_SEPARATOR) {
            EXPECT_EQ(item->GetId(), items[i].first) << i;
        }
        // GetItemLabelText() drops mnemonics and shortcut text, so the table holds only the plain
        // words.
        EXPECT_EQ(item->GetItemLabelText(), items[i].second) << i;
    }

    // The toolkit hands a chosen item to its menu, as GTK does on a click.
    const std::pair<wxMenuItem*, const char*> bound[] = {
        {f.m_helpMenuItem, "onHelpMenuSelected"},
        {f.m_offlineHelpMenuItem, "onOfflineHelpMenuSelected"},
        {help->FindItemByPosition(5), "onEulaMenuSelected"},
        {f.m_collectLogsMenuItem, "onCollectLogsMenuSelected"},
    };
    for (const auto& [item, handler] : bound) {
        // SendEvent() dispatches at once, so the count can be read on the next line without
        // pumping events.
        help->SendEvent(item->GetId());
        EXPECT_EQ(f.calls[handler], 1) << handler;
    }

    // Ctrl+Q from the keyboard reaches the quit command.
    panel_->m_notebook->SetSelection(1);
    // Puts the keyboard in a text field first, so the shortcut is shown to work even while a PIN
    // is being entered.
    ASSERT_TRUE(twx::type(panel_->m_pinText, ""));
    twx::key('Q', wxMOD_CONTROL);
    EXPECT_TRUE(twx::pump_until([&] { return f.calls["quit"] == 1; }));
}

TEST_F(GeneratedLayout, PicturesThatCannotBeHadLeaveTheLayoutAsItIsAndOpenNoWindow) {
    // Both sizes are copied before open() below destroys the window they were measured on.
    const wxSize with_pictures = frame_->GetSize();
    const wxSize icon_with_picture = panel_->m_lockIcon->GetSize();
    // Has to exist before open(), so that a dialog raised while the panel is being built is
    // recorded too.
    twx::ModalRecorder dialogs;
    open([](const wxString&) { return wxBitmap(); });
    EXPECT_EQ(frame_->GetSize(), with_pictures);
    EXPECT_FALSE(panel_->m_lockIcon->GetBitmap().IsOk());
    // The icon keeps its room even with an invalid bitmap; this is what lets the whole frame come
    // out at the same size as before.
    EXPECT_EQ(panel_->m_lockIcon->GetSize(), icon_with_picture);
    // Only the new frame may be left. This relies on open() having waited until the first one was
    // really deleted.
    EXPECT_EQ(wxTopLevelWindows.size(), 1u);
    EXPECT_TRUE(dialogs.dialogs().empty());
    twx::screenshot();
}

}  // namespace

int main(int argc, char** argv) { return vek_test::wx::run_tests(argc, argv); }
