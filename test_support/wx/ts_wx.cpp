#include "test_support/wx/ts_wx.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/msgdlg.h>
#include <wx/uiaction.h>
#include <wx/ctrlsub.h>
#include <wx/utils.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "test_support/ts_display.h"

namespace vek_test::wx {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool g_ready = false;
std::string g_why = "the toolkit was not started (run_tests)";
OwnDisplay* g_display = nullptr;

// One pass of the active loop: everything pending, without blocking.
void pump_once() {
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) {
        while (loop->Pending()) {
            loop->Dispatch();
        }
        // Events queued from other threads, and calls queued for later.
        if (wxTheApp != nullptr) {
            wxTheApp->ProcessPendingEvents();
        }
        loop->ProcessIdle();
    } else if (wxTheApp != nullptr) {
        wxTheApp->Yield(true);
    }
}

// Where this process's shown top-level window of that title is on the
// screen, from the X server itself: a message box is the toolkit's own
// window, of which wx knows no place. Without a window manager top-level
// windows are the root's children, the topmost last. Empty when none.
wxRect shown_x11_window(const wxString& title) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return {};
    }
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    const Atom name_atom = XInternAtom(display, "_NET_WM_NAME", True);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", True);
    wxRect found;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (pid_atom != None && name_atom != None &&
        XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        auto property = [&](Window w, Atom name, Atom type) {
            Atom actual = None;
            int format = 0;
            unsigned long items = 0;
            unsigned long left = 0;
            unsigned char* data = nullptr;
            std::string value;
            if (XGetWindowProperty(display, w, name, 0, 1024, False, type, &actual, &format, &items,
                                   &left, &data) == Success &&
                data != nullptr) {
                value.assign(reinterpret_cast<const char*>(data),
                             format == 32 ? items * sizeof(long) : items * (format / 8));
            }
            if (data != nullptr) {
                XFree(data);
            }
            return value;
        };
        for (unsigned int i = count; i-- > 0 && found.IsEmpty();) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable) {
                continue;
            }
            const std::string pid = property(children[i], pid_atom, XA_CARDINAL);
            if (pid.size() < sizeof(long) ||
                *reinterpret_cast<const long*>(pid.data()) != static_cast<long>(getpid())) {
                continue;
            }
            if (wxString::FromUTF8(property(children[i], name_atom, utf8)) == title) {
                found = wxRect(a.x, a.y, a.width, a.height);
            }
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    XCloseDisplay(display);
    return found;
}

}  // namespace

bool ready() {
    return g_ready;
}
const std::string& why_not_ready() {
    return g_why;
}

int run_tests(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();  // the names alone need no display
    }
    // The display before the toolkit: it reads DISPLAY as it starts.
    auto display = std::make_unique<OwnDisplay>();
    g_display = display.get();
    bool toolkit = false;
    std::unique_ptr<wxEventLoopBase> loop;
    if (!display->ok()) {
        g_why = "no display: " + display->why();
    } else if ((wxApp::SetInstance(new wxApp()), !wxEntryStart(argc, argv)) ||
               !wxTheApp->CallOnInit()) {
        g_why = "the toolkit did not start on " + display->display();
    } else {
        toolkit = true;
        loop.reset(wxTheApp->GetTraits()->CreateEventLoop());
        wxEventLoopBase::SetActive(loop.get());
        g_ready = true;
    }
    const int result = RUN_ALL_TESTS();
    g_ready = false;
    if (toolkit) {
        // Windows the tests left behind go before the toolkit does.
        for (wxWindow* w : wxTopLevelWindows) {
            w->Destroy();
        }
        pump_once();
        wxEventLoopBase::SetActive(nullptr);
        loop.reset();
        wxEntryCleanup();
    }
    g_display = nullptr;
    return result;
}

bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        pump_once();
        if (cond()) {
            return true;
        }
        if (Clock::now() >= end) {
            return false;
        }
        // The X server's answers arrive on the toolkit's socket; a short
        // nap between passes keeps this from spinning.
        wxMilliSleep(2);
    }
}

bool click(wxWindow* window, wxPoint at) {
    if (!pump_until([&] { return window->IsShownOnScreen(); })) {
        return false;
    }
    pump_once();
    const wxRect rect = window->GetScreenRect();
    const wxPoint point = at == wxDefaultPosition
                              ? wxPoint(rect.x + rect.width / 2, rect.y + rect.height / 2)
                              : rect.GetTopLeft() + at;
    // Two clicks on one spot within the double-click time are one double
    // click to the toolkit; a person clicking twice there waits longer.
    static wxPoint last_point = wxDefaultPosition;
    static Clock::time_point last_time;
    if (point == last_point) {
        const auto apart = last_time + 600ms;
        pump_until([&] { return Clock::now() >= apart; }, 1000ms);
    }
    last_point = point;
    last_time = Clock::now();
    wxUIActionSimulator sim;
    sim.MouseMove(point);
    pump_once();
    sim.MouseClick();
    pump_once();
    return true;
}

bool type(wxWindow* window, const wxString& text) {
    if (!click(window)) {
        return false;
    }
    if (!pump_until([&] { return wxWindow::FindFocus() == window; })) {
        return false;
    }
    wxUIActionSimulator sim;
    sim.Text(text.utf8_str());
    pump_once();
    return true;
}

bool select(wxWindow* choice, const wxString& text) {
    auto* items = dynamic_cast<wxItemContainer*>(choice);
    if (items == nullptr) {
        return false;
    }
    const int target = items->FindString(text, true);
    if (target == wxNOT_FOUND) {
        return false;
    }
    const int from = items->GetSelection();
    if (target == from) {
        return true;
    }
    // Alt+Down opens the list of the focused choice with the selected item
    // highlighted (or the first, with none); the arrow keys move the
    // highlight and Return picks it, one selection as a person makes it. The
    // list is mapped a moment after the key.
    if (!pump_until([&] { return choice->IsShownOnScreen(); })) {
        return false;
    }
    choice->SetFocus();
    if (!pump_until([&] { return wxWindow::FindFocus() == choice; })) {
        return false;
    }
    wxUIActionSimulator sim;
    sim.Char(WXK_DOWN, wxMOD_ALT);
    pump_until([] { return false; }, 400ms);
    const int start = from == wxNOT_FOUND ? 0 : from;
    for (int n = start; n != target; n += target > start ? 1 : -1) {
        sim.Char(target > start ? WXK_DOWN : WXK_UP);
        pump_once();
    }
    sim.Char(WXK_RETURN);
    return pump_until([&] { return items->GetSelection() == target; });
}

void key(int keycode, int modifiers) {
    wxUIActionSimulator sim;
    sim.Char(keycode, modifiers);
    pump_once();
}

bool key_to(const wxString& title, int keycode) {
    const wxRect r = shown_x11_window(title);
    if (!r.IsEmpty()) {
        wxUIActionSimulator().MouseMove(r.x + r.width / 2, r.y + r.height / 2);
        pump_once();
    }
    key(keycode);
    return !r.IsEmpty();
}

std::string screenshot(const std::string& tag) {
    if (g_display == nullptr) {
        return {};
    }
    // What the last input changed is drawn before the picture is taken.
    pump_once();
    return g_display->screenshot(tag);
}

ModalRecorder::ModalRecorder() {
    Register();
}

ModalRecorder::~ModalRecorder() {
    Unregister();
    for (wxTimer* t : timers_) {
        delete t;
    }
}

void ModalRecorder::answer_after(std::chrono::milliseconds after, int keycode) {
    answering_ = true;
    after_ = after;
    keycode_ = keycode;
}

void ModalRecorder::stop_answering() {
    answering_ = false;
}

int ModalRecorder::Enter(wxDialog* dialog) {
    Dialog d;
    d.title = dialog->GetTitle();
    if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
        d.message = box->GetMessage();
        const wxString extended = box->GetExtendedMessage();
        if (!extended.empty()) {
            d.message += "\n" + extended;
        }
        d.style = box->GetMessageDialogStyle();
    }
    d.shown = Clock::now();
    dialogs_.push_back(d);
    open_.push_back({dialog, dialogs_.size() - 1});
    if (answering_) {
        // The key goes to the dialog's default button.
        auto* timer = new wxTimer();
        const int keycode = keycode_;
        const wxString title = d.title;
        timer->Bind(wxEVT_TIMER, [title, keycode](wxTimerEvent&) { key_to(title, keycode); });
        timer->StartOnce(static_cast<int>(after_.count()));
        timers_.push_back(timer);
    }
    return wxID_NONE;  // the dialog runs as usual
}

void ModalRecorder::Exit(wxDialog* dialog) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (it->first == dialog) {
            dialogs_[it->second].closed = Clock::now();
            dialogs_[it->second].result = dialog->GetReturnCode();
            open_.erase(it);
            return;
        }
    }
}

Script::Script() : timer_(this) {
    Bind(wxEVT_TIMER, &Script::tick, this);
}

Script::~Script() {
    timer_.Stop();
}

Script& Script::wait(const std::string& what, Cond cond, std::chrono::milliseconds limit) {
    steps_.push_back(Step{what, std::move(cond), nullptr, limit});
    return *this;
}

Script& Script::then(const std::string& what, Action action) {
    steps_.push_back(Step{what, nullptr, std::move(action), 0ms});
    return *this;
}

Script& Script::pause(std::chrono::milliseconds time) {
    // A wait whose condition never holds passes, instead of failing, at its
    // limit.
    steps_.push_back(Step{"pause", nullptr, nullptr, time});
    return *this;
}

void Script::start(Done done) {
    done_ = std::move(done);
    next_ = 0;
    step_start_ = Clock::now();
    timer_.Start(20);
}

void Script::finish(bool ok, const std::string& failure) {
    timer_.Stop();
    if (done_) {
        Done done = std::move(done_);
        done_ = nullptr;
        done(ok, failure);
    }
}

void Script::tick(wxTimerEvent&) {
    // An action that runs a loop of its own would see this timer again.
    if (in_tick_) {
        return;
    }
    in_tick_ = true;
    while (next_ < steps_.size()) {
        Step& step = steps_[next_];
        const auto waited = Clock::now() - step_start_;
        if (step.action) {
            step.action();
        } else if (step.cond) {
            if (!step.cond()) {
                if (waited > step.limit) {
                    in_tick_ = false;
                    finish(false, "timed out waiting for: " + step.what);
                    return;
                }
                break;
            }
        } else if (waited < step.limit) {
            break;  // a pause still running
        }
        ++next_;
        step_start_ = Clock::now();
    }
    in_tick_ = false;
    if (next_ >= steps_.size()) {
        finish(true, {});
    }
}

}  // namespace vek_test::wx
