#include "vek_gui/VekPanel.h"

#include "vek_gui/src/ui/VekUi.h"

namespace {

VekGenPictureSource picturesOf(VekImageManager* images) {
    return [images](const wxString& file) {
        wxBitmap bitmap;
        if (images != nullptr) {
            images->LoadBitmap(bitmap, file, wxBITMAP_TYPE_PNG);
        }
        return bitmap;
    };
}

}  // namespace

VekPanel::VekPanel(wxWindow* parent, VekFactory* factory, VekImageManager* images)
    : VekPanelGen(parent, picturesOf(images), wxID_ANY, wxDefaultPosition, wxDefaultSize,
                  wxTAB_TRAVERSAL, wxEmptyString),
      m_factory(factory),
      m_images(images) {}

VekPanel::~VekPanel() {
    if (m_client != nullptr) {
        m_client->removeListener(this);
        m_client = nullptr;
    }
}

void VekPanel::setClient(VekClient* client) {
    if (client == m_client) {
        return;
    }
    if (m_client != nullptr) {
        m_client->removeListener(this);
    }
    m_client = client;
    if (m_client != nullptr) {
        m_client->addListener(this);
    }
}

void VekPanel::setLockClient(VekLockClient* lockClient) { m_lockClient = lockClient; }

void VekPanel::update(vek_client_event_t) {}

void VekPanel::setMainNotebookPage(int page) {
    if (page >= 0 && static_cast<size_t>(page) < m_notebook->GetPageCount()) {
        m_notebook->SetSelection(static_cast<size_t>(page));
    }
}

int VekPanel::getMainNotebookPage() const { return m_notebook->GetSelection(); }

void VekPanel::openEulaPopup() {}

void VekPanel::onLockClientOpResults(uint32_t, uint32_t) {}
