#include "vek_gui/VekGui.h"

#include <wx/cmdline.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgout.h>

#include <csignal>
#include <cstdio>

#include "garvel_pdp/device/lock_server_key.h"
#include "platform/vel_error.h"
#include "vek_gui/VekDialogs.h"
#include "vek_gui/VekErrors.h"
#include "vek_gui/VekFrame.h"
#include "vek_gui/src/VekLockClient.h"
#include "vek_gui/src/osx/vek_power_linux.h"
#include "vek_gui/src/ui/VekUi.h"
#include "vek_gui/vek_factory_linux.h"
#include "vek_manager/client/vek_client.h"

namespace {

// wx's parser prints its own message for an argument it does not take; the
// program's line names the argument instead, so wx's is held back while it
// parses.
class QuietParser {
  public:
    QuietParser() : m_previous(wxMessageOutput::Set(&m_quiet)) {}
    ~QuietParser() { wxMessageOutput::Set(m_previous); }
    QuietParser(const QuietParser&) = delete;
    QuietParser& operator=(const QuietParser&) = delete;

  private:
    class Quiet : public wxMessageOutput {
      protected:
        void Output(const wxString&) override {}
    };
    Quiet m_quiet;
    wxMessageOutput* m_previous;
};

}  // namespace

VekGui::VekGui() = default;

VekGui::~VekGui() {
    // No sleep or wake reaches a client that is going.
    m_power.reset();
    delete m_lockClient;
    delete m_errors;
    if (m_client != nullptr) {
        // Every way out of start-up included: the watcher waits on the
        // client's socket and stops before the client goes.
        m_client->terminateThread();
        delete m_client;
    }
    delete m_factory;
    if (m_env != nullptr) {
        vel_env_release(m_env);
    }
}

bool VekGui::fail(const wxString& message) {
    displayAlert(message, kStrCritError, wxICON_ERROR);
    return false;
}

bool VekGui::OnInit() {
    {
        // GTK has taken its options: what is left is wx's to parse.
        const QuietParser quiet;
        if (!wxApp::OnInit()) {
            return false;
        }
    }
    if (vek_client_env_setup(&m_env) != VEL_ERR_SUCCESS) {
        m_env = nullptr;
        return fail("Failed to start VEK: no env");
    }
    // The display is there: the toolkit's log shows its messages in windows.
    delete wxLog::SetActiveTarget(nullptr);
    SetAppName("Quillane");
    // One window per user: a second start would be a second client of the
    // same service, each undoing what the other shows.
    if (!m_instance.acquire()) {
        displayAlert("Quillane is already running.", kStrWarning, wxICON_WARNING);
        return false;
    }
    // The lock client seals the PIN with it; once, before any thread.
    if (lock_crypto_startup() != VEL_ERR_SUCCESS) {
        return fail("Failed to start VEK: no crypto library");
    }
    wxInitAllImageHandlers();

    m_factory = new VekLinuxFactory();
    m_images = VekImageManager::forResources();
    auto* frame = new VekFrame(m_factory, m_images.get());
    m_frame = frame;

    m_client = m_factory->createClient();
    if (m_client == nullptr) {
        return fail("Failed to create the VEK client: no memory");
    }
    vel_error_t err = m_client->initClient(m_env);
    if (err != VEL_ERR_SUCCESS) {
        return fail(wxString::Format("Failed to initialize the VEK client: %s",
                                     vel_error_get_description(err)));
    }
    err = m_client->connect();
    if (err != VEL_ERR_SUCCESS) {
        return fail(wxString::Format("Failed to connect VEK client: %s",
                                     vel_error_get_description(err)));
    }
    err = m_client->initThread(frame);
    if (err != VEL_ERR_SUCCESS) {
        return fail(wxString::Format("Failed to start the VEK client: %s",
                                     vel_error_get_description(err)));
    }
    frame->setClient(m_client);
    m_errors = new VekErrors(m_client, frame);

    // A power source this platform lacks is no reason to stop: the window
    // then sees no sleep.
    m_power = std::make_unique<VekPowerWatch>(nullptr, m_env->log);
    if (!m_power->start([this](uint32_t message) { onPowerMessage(message); })) {
        wxLogDebug("Quillane: no sleep and wake notifications");
    }

    m_lockClient = m_factory->createLockClient(m_env);
    if (m_lockClient != nullptr) {
        m_lockClient->setFrame(frame);
    }
    frame->setLockClient(m_lockClient);

    frame->Show(true);
    SetTopWindow(frame);
    SetSignalHandler(SIGTERM, &VekGui::onSignal);
    SetSignalHandler(SIGINT, &VekGui::onSignal);

    // An error the service holds already is told at once.
    m_errors->update(VEK_CLIENT_EVENT_STATE_CHANGED);
    return true;
}

bool VekGui::OnCmdLineError(wxCmdLineParser&) {
    const wxString program = argc > 0 ? argv[0] : wxString("Quillane");
    std::fprintf(stderr, "%s: unknown argument '%s' (--help lists the options)\n",
                 program.utf8_str().data(), refusedArgument().utf8_str().data());
    if (m_refusedStatus != nullptr) {
        *m_refusedStatus = VEK_GUI_EXIT_USAGE;
    }
    return false;
}

wxString VekGui::refusedArgument() {
    // One at a time through the same description: wx's own options are
    // switches, so none takes the argument after it.
    const wxString program = argc > 0 ? argv[0] : wxString("Quillane");
    for (int i = 1; i < argc; ++i) {
        const wxString arg = argv[i];
        wxWCharBuffer first = program.wc_str();
        wxWCharBuffer second = arg.wc_str();
        wxChar* args[] = {first.data(), second.data(), nullptr};
        wxCmdLineParser parser;
        OnInitCmdLine(parser);
        parser.SetCmdLine(2, args);
        if (parser.Parse(false) > 0) {
            return arg;
        }
    }
    return argc > 1 ? argv[1] : wxString();
}

void VekGui::onPowerMessage(uint32_t message) {
    if (m_client == nullptr) {
        return;
    }
    // The watch answers the two requests after this returns; the window
    // never refuses sleep.
    if (message == VEL_POWER_MESSAGE_WILL_SLEEP) {
        m_client->setSleeping(true);
    } else if (message == VEL_POWER_MESSAGE_HAS_POWERED_ON) {
        m_client->setSleeping(false);
    }
}

void VekGui::onSignal(int) {
    // Called from the main loop, not from the signal itself.
    auto* app = static_cast<VekGui*>(wxTheApp);
    if (app == nullptr) {
        return;
    }
    if (VekFrame* frame = app->frame(); frame != nullptr && !frame->IsBeingDeleted()) {
        frame->Close(true);
    } else {
        app->ExitMainLoop();
    }
}

int vek_gui_main(int argc, char** argv, VekGui* app) {
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    // Until the toolkit has its display, what goes wrong can only be told on
    // standard error: the toolkit's own log would put it in a message box,
    // which without a display ends the program on a toolkit error.
    delete wxLog::SetActiveTarget(new wxLogStderr());
    VekGui* application = app != nullptr ? app : new VekGui();
    int refused = 0;
    application->m_refusedStatus = &refused;
    wxApp::SetInstance(application);
    const int status = wxEntry(argc, argv);
    return refused != 0 ? refused : status;
}
