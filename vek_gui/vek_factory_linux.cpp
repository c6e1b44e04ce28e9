/*
 * Both creators use non-throwing new, so a failed allocation of the object gives the caller null,
 * not an exception.
 */
#include "vek_gui/vek_factory_linux.h"

#include <new>

#include "vek_gui/VekPanel.h"
#include "vek_gui/src/osx/vek_client_linux.h"

VekClient* VekLinuxFactory::createClient() { return new (std::nothrow) VekLinuxClient(this); }

VekPanel* VekLinuxFactory::createPanel(wxWindow* parent, VekImageManager* images) {
    return new (std::nothrow) VekPanel(parent, this, images);
}
