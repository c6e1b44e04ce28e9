// Window tests with wxWidgets, as a person uses the window: the toolkit up
// on a desktop of the test's own (ts_display.h), input through the X test
// extension (wxUIActionSimulator: the pointer moves, buttons and keys go
// down and up), what the window shows read back from its controls, the
// modal dialogs it opens recorded and answered, screenshots kept.
//
//   run_tests        main of a window test program: the display, the
//                    toolkit and an event loop, then every test
//   pump_until       processes the toolkit's events until a condition holds
//   click, type, select, key
//                    person-like input
//   ModalRecorder    every modal dialog while it lives (title, message, when
//                    shown and closed), answered by a key after a delay when
//                    asked to
//   Script           steps run from a timer of the event loop, so they go on
//                    while a modal dialog runs its own loop: for a program
//                    whose main loop is the application's own
//   cut_controls     what of a window is shown smaller than it needs or
//                    outside its parent
//
// Ownership: plain values and RAII holders. Threads: the toolkit's main
// thread only.
#pragma once

#include <wx/event.h>
#include <wx/modalhook.h>
#include <wx/timer.h>
#include <wx/window.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vek_test::wx {

// The display and toolkit came up (run_tests); when false, why not.
bool ready();
const std::string& why_not_ready();

// Starts the display (ts_display), initialises the toolkit on it with a
// plain application object and an active event loop, runs the tests and
// cleans up: the main function of a window test program.
int run_tests(int argc, char** argv);

// Processes events until cond holds or limit passes; true when it held.
bool pump_until(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Waits until the window is on the screen, moves the pointer to its middle
// (or to `at`, relative to its top left corner) and clicks the left button.
// False when it never showed.
bool click(wxWindow* window, wxPoint at = wxDefaultPosition);
// Gives the window the keyboard focus (a click into it, as a person does)
// and types the text key by key. False when it never took the focus.
bool type(wxWindow* window, const wxString& text);
// Picks the item of that text in a choice as a person does with the
// keyboard: the focus moves there, Alt+Down opens its list, the arrow keys
// move to the item and Return picks it. False when it has no such item or
// the selection did not follow.
bool select(wxWindow* choice, const wxString& text);
// One key with modifiers (wxMOD_*), to whatever has the focus.
void key(int keycode, int modifiers = wxMOD_NONE);
// One key to this process's shown window of that title, a message box of
// the toolkit's own included: the pointer moves over it first (without a
// window manager a key goes to the window under the pointer, which may be
// another program's). False when no such window is shown; the key is then
// pressed where the pointer is.
bool key_to(const wxString& title, int keycode);

// The screen, named after the running test and the tag.
std::string screenshot(const std::string& tag = "");

// Every shown text, link, picture, field, choice and button under the
// window (top-level windows of its own aside) that is smaller than it needs
// or reaches out of its parent's area, one "what: why" line each; none when
// everything has its room. A text, link, choice or labelled button needs its
// best size, a picture or picture button its picture. A single-line field
// needs its text area, as the toolkit (GTK) draws it, to hold its text in
// its own font; a password field four of the characters it shows in place
// of the typed ones, whatever it holds. A notebook places its pages itself:
// they are not held to its area, what they hold is held to theirs.
std::vector<std::string> cut_controls(wxWindow* window);
// The same once nothing is cut or `limit` has passed: a window takes the
// size it asks for from the display a moment later.
std::vector<std::string> cut_controls_settled(
    wxWindow* window, std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// Records every modal dialog shown while it lives (wxMessageDialog's message
// and caption included) and, when told to, answers each by a key press
// after a delay.
class ModalRecorder : public wxModalDialogHook {
  public:
    struct Dialog {
        wxString title;
        wxString message;  // a message box's text; empty for other dialogs
        long style = 0;    // a message box's style (buttons, icon)
        std::chrono::steady_clock::time_point shown;
        std::chrono::steady_clock::time_point closed;  // epoch while open
        int result = 0;
    };

    ModalRecorder();
    ~ModalRecorder() override;

    // From now on each dialog is answered by `keycode` (WXK_RETURN presses
    // its default button) `after` it was shown.
    void answer_after(std::chrono::milliseconds after, int keycode = WXK_RETURN);
    void stop_answering();

    const std::vector<Dialog>& dialogs() const { return dialogs_; }
    size_t open() const { return open_.size(); }

  protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

  private:
    std::vector<Dialog> dialogs_;
    std::vector<std::pair<wxDialog*, size_t>> open_;
    bool answering_ = false;
    std::chrono::milliseconds after_{0};
    int keycode_ = WXK_RETURN;
    std::vector<wxTimer*> timers_;
};

// Steps that run one after another from a 20 ms timer: a wait passes when
// its condition holds and fails the script when its limit passes first; an
// action runs once. The timer fires in every event loop, a modal dialog's
// included, so a script can wait for a dialog, look at it and answer it.
class Script : public wxEvtHandler {
  public:
    using Cond = std::function<bool()>;
    using Action = std::function<void()>;
    // done(ok, failure): once, after the last step or at the first failure.
    using Done = std::function<void(bool ok, const std::string& failure)>;

    Script();
    ~Script() override;

    Script& wait(const std::string& what, Cond cond, std::chrono::milliseconds limit);
    Script& then(const std::string& what, Action action);
    // Lets a fixed time pass: a person who waits before answering.
    Script& pause(std::chrono::milliseconds time);

    void start(Done done);
    bool running() const { return timer_.IsRunning(); }

  private:
    struct Step {
        std::string what;
        Cond cond;
        Action action;
        std::chrono::milliseconds limit{0};
    };
    void tick(wxTimerEvent& event);
    void finish(bool ok, const std::string& failure);

    wxTimer timer_;
    std::vector<Step> steps_;
    size_t next_ = 0;
    std::chrono::steady_clock::time_point step_start_;
    bool in_tick_ = false;
    Done done_;
};

}  // namespace vek_test::wx
