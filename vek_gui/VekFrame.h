// VekFrame: the settings application's only top-level window, on the
// generated frame (vek_gui/gen), holding the main panel. It answers the menu
// commands and is where the two background activities meet the window: the
// service client's watcher thread and the device-lock operation threads
// never touch a window; they post an event to the frame (the watcher through
// vekFireSocketEvent, a lock operation through fireLockClientOpCompleteEvent)
// and the frame's handlers do the follow-up work on the main thread.
//
// Closing the window, the Quit command (Ctrl+Q) and the end of the process
// by SIGTERM all go through onClose: the watcher is stopped, the service is
// told Disconnect, then the toolkit destroys the window and the main loop
// ends.
//
// Ownership: the window tree owns the frame and the panel; the factory, the
// image manager, the client and the lock client are borrowed and outlive
// the frame.
// Threads: the handlers run on the main thread; only the posting calls may
// be made from other threads, and they only queue.
#pragma once

#include <cstdint>

#include "vek_gui/gen/VekGuiGen.h"
#include "vek_gui/src/VekGuiClient.h"
#include "vek_gui/src/VekLockClient.h"

class VekFactory;
class VekImageManager;
class VekPanel;

class VekFrame : public VekFrameGen, public VekLockClientFrame {
  public:
    VekFrame(VekFactory* factory, VekImageManager* images);
    ~VekFrame() override;

    virtual void setClient(VekClient* client);
    virtual void setLockClient(VekLockClient* lockClient);
    // From any thread: queues the end of a lock operation for the main thread.
    void fireLockClientOpCompleteEvent(uint32_t operation_result, uint32_t lock_error) override;

    VekPanel* panel() const { return m_panel; }
    VekClient* client() const { return m_client; }

  protected:
    void onClose(wxCloseEvent& event) override;
    void onHelpMenuSelected(wxCommandEvent& event) override;
    void onOfflineHelpMenuSelected(wxCommandEvent& event) override;
    void onEulaMenuSelected(wxCommandEvent& event) override;
    void onCollectLogsMenuSelected(wxCommandEvent& event) override;

    virtual void onClientSocketReady(wxThreadEvent& event);
    virtual void onLockClientOpComplete(LockClientOpCompleteEvent& event);
    virtual void onCloseCommand(wxCommandEvent& event);
    virtual void onAboutMenuSelected(wxCommandEvent& event);
    void onSettingsMenuSelected(wxCommandEvent& event);

  private:
    // The watcher stopped and the service told Disconnect; nothing once done.
    void leaveService();
    void onFirstShow(wxShowEvent& event);

    VekPanel* m_panel = nullptr;
    VekFactory* m_factory;
    VekClient* m_client = nullptr;
    VekLockClient* m_lockClient = nullptr;
};
