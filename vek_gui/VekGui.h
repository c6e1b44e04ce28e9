// VekGui: the settings application Quillane, its application object and
// entry point. OnInit creates, in order, the platform environment, the
// factory, the image manager, the main frame, the service client with its
// socket watcher, the error and connection listener, the watch on sleep and
// wake and the device-lock client, then shows the window; any failure before
// the window shows is told in an alert and ends the application.
//
// On this platform it also keeps the process to one window per user, makes
// the crypto library ready (the lock client seals with it), and ends on
// SIGTERM or SIGINT the way closing the window does.
//
// The command line is read before the toolkit starts
// (vek_gui/src/osx/vek_command_line_linux.h, in the program's main), which
// refuses what neither GTK nor wx takes; then GTK takes its options
// (--display, --name, --class, --gtk-module, ...) as it opens the display,
// and wx's parser its own (--verbose) at the start of OnInit. An argument
// wx's parser still refuses ends the program with status 1 and one line on
// standard error that names it, as the early reading does.
//
// Ownership: the application owns the environment, the factory, the client,
// the error listener, the lock client, the image manager and the power
// watch; the window tree owns the frame. On the way out the frame goes first
// (its close stops the watcher and leaves the service), then the power
// watch, the lock client, the error listener, the client, the factory and
// the environment.
// Threads: the wx main thread; the watcher and the lock operations run on
// threads of their own and reach the frame only by posting.
#pragma once

#include <wx/app.h>
#include <wx/weakref.h>

#include <cstdint>
#include <memory>

#include "platform/vel_env.h"
#include "vek_gui/VekFrame.h"
#include "vek_gui/src/osx/vek_single_instance_linux.h"

class VekClient;
class VekErrors;
class VekFactory;
class VekImageManager;
class VekLockClient;
class VekPowerWatch;

class VekGui : public wxApp {
  public:
    VekGui();
    ~VekGui() override;

    bool OnInit() override;
    bool OnCmdLineError(wxCmdLineParser& parser) override;

    // Seams for the window's tests: null until OnInit has made them.
    VekFrame* frame() const { return m_frame.get(); }
    VekClient* client() const { return m_client; }
    VekErrors* errors() const { return m_errors; }

  protected:
    // The system's sleep and wake, on the main thread.
    void onPowerMessage(uint32_t message);

  private:
    // Every alert of start-up: modal, no parent, the error icon.
    static bool fail(const wxString& message);
    static void onSignal(int signal);
    // The first argument left after GTK's that wx's parser does not take.
    wxString refusedArgument();

    vel_env* m_env = nullptr;
    VekFactory* m_factory = nullptr;
    VekClient* m_client = nullptr;
    VekErrors* m_errors = nullptr;
    VekLockClient* m_lockClient = nullptr;
    std::unique_ptr<VekImageManager> m_images;
    std::unique_ptr<VekPowerWatch> m_power;
    VekSingleInstance m_instance;
    wxWeakRef<VekFrame> m_frame;
    // vek_gui_main's, which outlives the application the toolkit deletes:
    // the status of a refused command line.
    int* m_refusedStatus = nullptr;

    friend int vek_gui_main(int argc, char** argv, VekGui* app);
};

constexpr int VEK_GUI_EXIT_USAGE = 1;

// The program's main: wx assertions off, wx log level Info, then the
// toolkit's entry with the application object (a new VekGui when none is
// given; the toolkit deletes it). Its result is the process's exit status:
// VEK_GUI_EXIT_USAGE for an argument the toolkit does not take.
int vek_gui_main(int argc, char** argv, VekGui* app = nullptr);
