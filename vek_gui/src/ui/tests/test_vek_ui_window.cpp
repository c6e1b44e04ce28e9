// The utilities on real windows, as a person meets them: under a desktop of
// the test's own (Xvfb with XTest), the pictures as bitmaps and an icon, a
// choice filled and selected, the device-name field typed into, and log
// collection aborted from its progress dialog's button. A screenshot of each
// step is kept with the test's artefacts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/uiaction.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "test_support/ts_display.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_wait.h"
#include "vek_gui/src/VekUtil.h"
#include "vek_gui/src/ui/VekUi.h"

// Fontconfig's caches, which it keeps until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using namespace std::chrono_literals;

// Brings up a display of its own, then the toolkit on it, then an event loop, and takes them down
// in reverse. TearDown also runs when SetUp skips or fails half way, so started_ and the null
// pointers tell it what there is to undo.
class VekUiWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* missing = vek_test::OwnDisplay::missing_program()) {
            GTEST_SKIP() << missing << " is not installed";
        }
        display_ = std::make_unique<vek_test::OwnDisplay>();
        ASSERT_TRUE(display_->ok()) << display_->why();
        // The application object has to be in place before wxEntryStart, which takes the instance
        // it finds; wxEntryCleanup deletes it.
        wxApp::SetInstance(new wxApp());
        static char name[] = "vek_gui_ui_tests";
        static char* argv[] = {name, nullptr};
        int argc = 1;
        ASSERT_TRUE(wxEntryStart(argc, argv));
        started_ = true;
        // The test doesn't run the application's main loop, so this supplies an active one for
        // Yield and the progress dialog to work with.
        loop_ = std::make_unique<wxEventLoopGuarantor>();
    }
    void TearDown() override {
        if (frame_ != nullptr) {
            // Destroy on a frame defers the deletion to the toolkit's idle work, so settle has to
            // run that while the loop still exists.
            frame_->Destroy();
            settle();
        }
        loop_.reset();
        if (started_) {
            wxEntryCleanup();
        }
        display_.reset();
    }

    // Runs the toolkit's pending work until cond holds.
    bool until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
        return vek_test::wait_until(
            [&] {
                wxTheApp->Yield(true);
                return cond();
            },
            limit, 10ms);
    }
    void settle() {
        for (int i = 0; i < 5; ++i) {
            wxTheApp->Yield(true);
        }
    }

    std::unique_ptr<vek_test::OwnDisplay> display_;
    std::unique_ptr<wxEventLoopGuarantor> loop_;
    bool started_ = false;
    wxFrame* frame_ = nullptr;
};

// The real dialog, whose Cancel button the test presses once it shows.
class PressingCancel : public VekLogCollectionDialog {
  public:
    explicit PressingCancel(const vek_test::OwnDisplay& display)
        : VekLogCollectionDialog(nullptr), m_display(display) {}
    bool Pulse() override {
        const bool going = VekLogCollectionDialog::Pulse();
        // Equality makes it a single click, about half a second in (10 pulses, 50 ms apart). The
        // base class's answer was read before the click, so the false that ends the run comes from
        // a later pulse.
        if (++pulses == 10 && GetDialog() != nullptr) {
            shot = m_display.screenshot("progress");
            wxWindow* cancel = GetDialog()->FindWindow(wxID_CANCEL);
            if (cancel != nullptr) {
                // The simulator moves the real pointer, so it needs screen coordinates. The click
                // goes to the button's middle: a left edge at 100 and a width of 80 give x = 140.
                const wxRect r = cancel->GetScreenRect();
                wxUIActionSimulator sim;
                sim.MouseMove(r.x + r.width / 2, r.y + r.height / 2);
                sim.MouseClick();
                pressed = true;
            }
        }
        return going;
    }
    int pulses = 0;
    bool pressed = false;
    std::string shot;

  private:
    const vek_test::OwnDisplay& m_display;
};

TEST_F(VekUiWindow, PicturesChoicesTheNameFieldAndAnAbortedLogCollection) {
    setenv(VEK_RESOURCES_DIR_VARIABLE, VEK_SOURCE_RESOURCES_DIR, 1);
    std::unique_ptr<VekImageManager> images = VekImageManager::forResources();
    unsetenv(VEK_RESOURCES_DIR_VARIABLE);
    wxBitmap logo;
    ASSERT_TRUE(images->LoadBitmap(logo, "PelixLogo-VEK-v2@2x.png", wxBITMAP_TYPE_PNG));
    EXPECT_EQ(logo.GetWidth(), 210);
    wxIcon icon;
    ASSERT_TRUE(images->LoadIcon(icon, "vek-info-icon-64x64.png", wxBITMAP_TYPE_PNG));
    EXPECT_EQ(icon.GetWidth(), 64);
    wxBitmap none;
    EXPECT_FALSE(images->LoadBitmap(none, "none.png", wxBITMAP_TYPE_PNG));
    // A failed load leaves its output untouched, and a default-made bitmap is invalid.
    EXPECT_FALSE(none.IsOk());

    // The frame is kept in the fixture so that TearDown destroys it, and the controls it owns,
    // even when an ASSERT leaves the test early.
    frame_ = new wxFrame(nullptr, wxID_ANY, "Quillane utilities", wxPoint(20, 20), wxSize(360, 200));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* choice = new wxChoice(frame_, wxID_ANY);
    auto* name = new VekDeviceNameTextCtrl(frame_, wxID_ANY);
    sizer->Add(new wxStaticBitmap(frame_, wxID_ANY, logo), 0, wxALL, 5);
    sizer->Add(choice, 0, wxEXPAND | wxALL, 5);
    sizer->Add(name, 0, wxEXPAND | wxALL, 5);
    frame_->SetSizer(sizer);
    frame_->Show();
    frame_->Raise();
    ASSERT_TRUE(until([&] { return frame_->IsShownOnScreen(); }));

    wxArrayString rates;
    rates.Add("44.1 KHz");
    rates.Add("48 KHz");
    vekSetChoiceOptions(choice, &rates);
    const wxString pick = "48 KHz";
    ASSERT_TRUE(vekSetChoiceOption(choice, &pick));
    vekSetChoiceOptions(choice, &rates);
    EXPECT_EQ(choice->GetStringSelection(), "48 KHz");
    // Removing "48 KHz" leaves one entry against the control's two, so the items are replaced; the
    // text selected before is gone, and nothing is selected.
    rates.RemoveAt(1);
    vekSetChoiceOptions(choice, &rates);
    EXPECT_EQ(choice->GetSelection(), wxNOT_FOUND);
    EXPECT_EQ(choice->GetCount(), 1u);

    // Typed as a person would: only letters, digits and '-' get in.
    name->SetFocus();
    // Simulated keys go to whatever window has the focus, so the typing waits for it.
    ASSERT_TRUE(until([&] { return name->HasFocus(); }));
    wxUIActionSimulator sim;
    sim.Text("ab c_d-1");
    // The space and the underscore are refused, which turns "ab c_d-1" into "abcd-1". The key
    // events take effect as the toolkit works through them, hence the waiting.
    EXPECT_TRUE(until([&] { return name->GetValue() == "abcd-1"; })) << name->GetValue();
    EXPECT_FALSE(display_->screenshot("window").empty());

    // Log collection: the script starts a child and waits; Cancel ends both.
    vek_test::TempDir dir;
    const std::string child = dir.at("child.pid");
    const std::string script = dir.at("collect.command");
    std::ofstream(script) << "#!/bin/sh\nsleep 30 &\necho $! > " << child << "\nwait\n";
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    PressingCancel progress(*display_);
    EXPECT_FALSE(vekRunLogCollection(script, progress));
    // A false result alone could also mean a script that failed; pressed shows that the click was
    // sent.
    EXPECT_TRUE(progress.pressed);
    EXPECT_FALSE(progress.shot.empty());
    EXPECT_EQ(progress.GetDialog(), nullptr) << "the dialog closes";
    long pid = 0;
    std::ifstream(child) >> pid;
    ASSERT_GT(pid, 0);
    const auto ended = [&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) {
            return true;
        }
        const size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    };
    // After an abort vekRunLogCollection waits for the script, not for its child, so the child's
    // end is polled for. The limit of 5 s is well under the 30 s sleep, which a child left alone
    // would still be in.
    EXPECT_TRUE(vek_test::wait_until(ended, 5000ms)) << "the script's child outlived the abort";
}

}  // namespace
