#include "vek_gui/VekFrame.h"

#include <wx/menu.h>

#include "vek_gui/VekDialogs.h"
#include "vek_gui/VekPanel.h"
#include "vek_gui/src/VekFactory.h"
#include "vek_gui/src/VekUtil.h"
#include "vek_gui/src/osx/vek_opener_linux.h"
#include "vek_gui/src/ui/VekUi.h"

namespace {

// How long an opener may take to say that it found no program for a file
// (xdg-open does so at once; one that opens it may run on).
constexpr std::chrono::milliseconds kOpenerFailureWait{1500};

constexpr long kFrameStyle = wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX |
                             wxCLIP_CHILDREN | wxTAB_TRAVERSAL;

}  // namespace

VekFrame::VekFrame(VekFactory* factory, VekImageManager* images)
    : VekFrameGen(nullptr, wxID_ANY, "Quillane", wxDefaultPosition, wxDefaultSize, kFrameStyle),
      m_factory(factory) {
    SetTitle("Quillane");
    m_panel = m_factory->createPanel(this, images);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    if (m_panel != nullptr) {
        sizer->Add(m_panel, 1, wxEXPAND, 0);
    }
    sizer->Layout();
    SetSizer(sizer);
    Fit();
    // The window keeps the size that fits its content.
    SetWindowStyleFlag(GetWindowStyleFlag() & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX));

    Bind(wxEVT_MENU, &VekFrame::onAboutMenuSelected, this, wxID_ABOUT);
    Bind(wxEVT_MENU, &VekFrame::onSettingsMenuSelected, this, wxID_PREFERENCES);
    Bind(wxEVT_MENU, &VekFrame::onCloseCommand, this, wxID_EXIT);
    Bind(wxEVT_VEK_CLIENT_SOCKET_READY, &VekFrame::onClientSocketReady, this);
    Bind(wxEVT_VEK_LOCK_CLIENT_OP_COMPLETE, &VekFrame::onLockClientOpComplete, this);
    Bind(wxEVT_SHOW, &VekFrame::onFirstShow, this);
}

VekFrame::~VekFrame() {
    // The watcher posts to this frame: it stops before the frame goes, on
    // every way out (a start-up that ends early destroys the frame unshown).
    if (m_client != nullptr) {
        m_client->terminateThread();
    }
}

void VekFrame::onFirstShow(wxShowEvent& event) {
    event.Skip();
    if (!event.IsShown()) {
        return;
    }
    Unbind(wxEVT_SHOW, &VekFrame::onFirstShow, this);
    // The menu bar takes its height only once it is on the screen, after
    // the frame was fitted: fit again then, and centre the final size.
    CallAfter([this] {
        Fit();
        Centre(wxBOTH);
    });
}

void VekFrame::setClient(VekClient* client) {
    m_client = client;
    if (m_panel != nullptr) {
        m_panel->setClient(client);
    }
}

void VekFrame::setLockClient(VekLockClient* lockClient) {
    m_lockClient = lockClient;
    if (m_panel != nullptr) {
        m_panel->setLockClient(lockClient);
    }
}

void VekFrame::fireLockClientOpCompleteEvent(uint32_t operation_result, uint32_t lock_error) {
    QueueEvent(new LockClientOpCompleteEvent(wxEVT_VEK_LOCK_CLIENT_OP_COMPLETE, 0,
                                             operation_result, lock_error));
}

void VekFrame::leaveService() {
    if (m_client == nullptr) {
        return;
    }
    VekClient* client = m_client;
    m_client = nullptr;
    if (m_panel != nullptr) {
        m_panel->setClient(nullptr);
    }
    client->terminateThread();
    // A request in flight would keep the client from saying goodbye, and the
    // service would hold the window's slot until it drops it by silence: the
    // request's answer is no longer of use to anyone.
    client->cancelRequest();
    (void)client->disconnect();  // not connected: nothing to say
}

void VekFrame::onClose(wxCloseEvent& event) {
    // A lock operation still running would post its end to this frame after
    // it is gone: it stops now, and the lock client forgets the frame.
    if (m_lockClient != nullptr) {
        m_lockClient->terminateRequest();
        m_lockClient->setFrame(nullptr);
        if (m_panel != nullptr) {
            m_panel->setLockClient(nullptr);
        }
        m_lockClient = nullptr;
    }
    leaveService();
    event.Skip();
}

void VekFrame::onCloseCommand(wxCommandEvent& event) {
    // The close handler does the leaving; without an application menu of
    // the toolkit's own, closing the window is what ends the application.
    Close(true);
    event.Skip();
}

void VekFrame::onClientSocketReady(wxThreadEvent& event) {
    // The pass of the client the event carries, whether or not this frame
    // has been given it yet: the watcher waits for the pass to clear its
    // request.
    (void)VekClient::processSocketEvent(event);  // the frame does not act on errors
    event.Skip();
}

void VekFrame::onLockClientOpComplete(LockClientOpCompleteEvent& event) {
    // The panel then sees an idle lock client.
    if (m_lockClient != nullptr) {
        m_lockClient->terminateRequest();
    }
    if (m_panel != nullptr) {
        m_panel->onLockClientOpResults(event.operationResult(), event.lockError());
    }
    event.Skip();
}

void VekFrame::onSettingsMenuSelected(wxCommandEvent& event) {
    if (m_panel != nullptr) {
        m_panel->setMainNotebookPage(VekPanel::PAGE_SETTINGS);
    }
    Raise();
    event.Skip();
}

void VekFrame::onAboutMenuSelected(wxCommandEvent& event) {
    if (m_panel != nullptr) {
        m_panel->setMainNotebookPage(VekPanel::PAGE_ABOUT);
    }
    Raise();
    event.Skip();
}

void VekFrame::onHelpMenuSelected(wxCommandEvent& event) {
    (void)vek_linux_open(VEK_QUILLANE_USER_GUIDE_URL);  // a failure is the opener's to report
    event.Skip();
}

void VekFrame::onOfflineHelpMenuSelected(wxCommandEvent& event) {
    const wxString guide = vekResourcePath("QuillaneUserGuide.pdf");
    if (!vek_linux_open(guide.utf8_string(), kOpenerFailureWait)) {
        displayAlert("The offline user guide cannot be opened: no program on this computer "
                     "opens it (xdg-open and a PDF viewer are needed). The guide is the file\n\n" +
                         guide,
                     kStrWarning, wxICON_WARNING);
    }
    event.Skip();
}

void VekFrame::onEulaMenuSelected(wxCommandEvent& event) {
    if (m_panel != nullptr) {
        m_panel->openEulaPopup();
    }
    event.Skip();
}

void VekFrame::onCollectLogsMenuSelected(wxCommandEvent& event) {
    m_collectLogsMenuItem->SetItemLabel("Collecting, Please wait..");
    m_collectLogsMenuItem->Enable(false);
    vek_util_collect_logs(this);  // returns when the collection has ended
    m_collectLogsMenuItem->SetItemLabel("Collect logs for support");
    m_collectLogsMenuItem->Enable(true);
    event.Skip();
}
