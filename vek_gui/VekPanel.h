// VekPanel: the content of the settings window, on the generated layout
// (vek_gui/gen) and a listener of the service client. It gets the client
// and the lock client from the frame, and the frame's menu asks it to show
// a page, the licence agreement, and the end of a lock operation.
//
// What it shows of the service's state and what it does when the user acts
// live in the overrides of the layout's handlers and of update(); this
// class holds the seams they build on: the client and lock client it is
// given (registered as a listener while set), the factory and image manager
// it was made with, and page selection.
//
// Ownership: the window tree owns the panel; it borrows the factory, the
// image manager, the client and the lock client.
// Threads: the wx main thread only.
#pragma once

#include <cstdint>

#include "vek_gui/gen/VekGuiGen.h"
#include "vek_gui/src/VekGuiClient.h"

class VekFactory;
class VekImageManager;
class VekLockClient;

class VekPanel : public VekPanelGen, public VekClientListener {
  public:
    // The pages, in the notebook's order.
    enum Page { PAGE_SETTINGS = 0, PAGE_DEVICE_LOCK = 1, PAGE_DOMAINS = 2, PAGE_ABOUT = 3 };

    VekPanel(wxWindow* parent, VekFactory* factory, VekImageManager* images);
    ~VekPanel() override;

    // Null is allowed. Registers the panel with the new client and removes
    // it from the old one.
    virtual void setClient(VekClient* client);
    virtual void setLockClient(VekLockClient* lockClient);
    // The client's events, on the main thread under the client's lock:
    // nothing modal here.
    void update(vek_client_event_t event) override;

    void setMainNotebookPage(int page);
    int getMainNotebookPage() const;
    // Shows the licence agreement.
    virtual void openEulaPopup();
    // The end of a device-lock operation: its result (a vel_error_t) and the
    // lock error (a pdp_lock_error).
    virtual void onLockClientOpResults(uint32_t operationResult, uint32_t lockError);

    VekClient* client() const { return m_client; }
    VekLockClient* lockClient() const { return m_lockClient; }

  protected:
    VekFactory* m_factory;
    VekImageManager* m_images;
    VekClient* m_client = nullptr;
    VekLockClient* m_lockClient = nullptr;
};
