#include "vek_gui/src/ui/VekUi.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/progdlg.h>
#include <wx/utils.h>

#include <cerrno>
#include <memory>
#include <string>

#include "libs/lib_pelix/px_log.h"
#include "platform/vel_time.h"
#include "vek_gui/src/VekUtil.h"

extern char** environ;

// --- Pictures -------------------------------------------------------------------------------

VekImageManager::VekImageManager(const wxArrayString* folders) {
    if (folders != nullptr) {
        m_folders = std::make_unique<wxArrayString>(*folders);
    }
    // The pictures are PNG files; the toolkit knows the format only once told.
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) {
        wxImage::AddHandler(new wxPNGHandler);
    }
}

VekImageManager::~VekImageManager() = default;

std::unique_ptr<VekImageManager> VekImageManager::forResources() {
    wxArrayString folders;
    folders.Add(vekResourceFolder());
    return std::make_unique<VekImageManager>(&folders);
}

wxString VekImageManager::FindFile(const wxString& name) const {
    if (!m_folders) {
        // Never a path relative to the working folder.
        return wxFileName(name).IsAbsolute() && wxFileName::FileExists(name) ? name : wxString();
    }
    for (const wxString& folder : *m_folders) {
        const wxString path = folder + name;
        if (wxFileName::FileExists(path)) {
            return path;
        }
    }
    return wxString();
}

wxString VekImageManager::find_or_log(const wxString& name) {
    const wxString path = FindFile(name);
    if (path.empty() && m_missing.insert(name).second) {
        const wxString where = m_folders ? wxJoin(*m_folders, ',') : wxString("(no folder)");
        px_log(PX_LOG_WARNING, "VekImageManager: no picture %s in %s\n",
               static_cast<const char*>(name.utf8_str()),
               static_cast<const char*>(where.utf8_str()));
    }
    return path;
}

bool VekImageManager::LoadImage(wxImage& out, const wxString& name, wxBitmapType type) {
    const wxString path = find_or_log(name);
    // The toolkit's own complaint about a damaged file would open a window.
    wxLogNull quiet;
    return !path.empty() && out.LoadFile(path, type);
}

bool VekImageManager::LoadBitmap(wxBitmap& out, const wxString& name, wxBitmapType type) {
    wxImage image;
    if (!LoadImage(image, name, type)) {
        return false;
    }
    out = wxBitmap(image);
    return out.IsOk();
}

bool VekImageManager::LoadIcon(wxIcon& out, const wxString& name, wxBitmapType type) {
    wxBitmap bitmap;
    if (!LoadBitmap(bitmap, name, type)) {
        return false;
    }
    out.CopyFromBitmap(bitmap);
    return out.IsOk();
}

// --- Choices ----------------------------------------------------------------------------------

void vekSetChoiceOptions(wxItemContainer* choice, const wxArrayString* list) {
    if (choice == nullptr) {
        return;
    }
    const int selected = choice->GetSelection();
    const wxString was = selected != wxNOT_FOUND ? choice->GetString(selected) : wxString();
    if (list == nullptr) {
        choice->Clear();
    } else {
        bool same = list->GetCount() == choice->GetCount();
        for (unsigned int i = 0; same && i < list->GetCount(); ++i) {
            same = (*list)[i] == choice->GetString(i);
        }
        if (!same) {
            choice->Clear();
            choice->Append(*list);
        }
    }
    if (selected != wxNOT_FOUND) {
        (void)vekSetChoiceOption(choice, &was);
    } else {
        choice->SetSelection(wxNOT_FOUND);
    }
}

bool vekSetChoiceOption(wxItemContainer* choice, const wxString* text) {
    if (choice == nullptr) {
        return false;
    }
    const int at = text != nullptr ? choice->FindString(*text, true) : wxNOT_FOUND;
    choice->SetSelection(at);
    return at != wxNOT_FOUND;
}

// --- Device names -----------------------------------------------------------------------------

VekDeviceNameTextValidator::VekDeviceNameTextValidator() : wxTextValidator(wxFILTER_INCLUDE_CHAR_LIST) {
    wxArrayString includes;
    for (const char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-")) {
        includes.Add(wxString(c));
    }
    SetIncludes(includes);
}

VekDeviceNameTextCtrl::VekDeviceNameTextCtrl(wxWindow* parent, wxWindowID id,
                                             const wxString& value, const wxPoint& pos,
                                             const wxSize& size, long style, const wxValidator&,
                                             const wxString& name)
    : wxTextCtrl(parent, id, value, pos, size, style, VekDeviceNameTextValidator(), name) {}

// --- Log collection ---------------------------------------------------------------------------

namespace {

// The script as leader of a process group of its own, so that an abort ends
// whatever it started too. The path is one argument, whatever it holds.
pid_t start_group_leader(const wxString& script) {
    const std::string path(script.utf8_str());
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        return -1;
    }
    pid_t pid = -1;
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP) != 0 ||
        posix_spawnattr_setpgroup(&attributes, 0) != 0 ||
        posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv, environ) != 0) {
        pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// Ended and reaped (by us, or by whoever else reaps children).
bool ended(pid_t pid) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

VekLogCollectionDialog::VekLogCollectionDialog(wxWindow* parent) : m_parent(parent) {}

VekLogCollectionDialog::~VekLogCollectionDialog() = default;

void VekLogCollectionDialog::Open() {
    m_dialog = std::make_unique<wxProgressDialog>(
        "Collect Logs for Support", "Collecting logs can take several minutes. Please wait...", 1,
        m_parent, wxPD_CAN_ABORT);
}

bool VekLogCollectionDialog::Pulse() { return !m_dialog || m_dialog->Pulse(); }

void VekLogCollectionDialog::Close() { m_dialog.reset(); }

bool vekRunLogCollection(const wxString& script, VekLogCollectionProgress& progress) {
    // A script that cannot be started fails here (posix_spawn reports the
    // exec); one that has already ended by now has simply been quick.
    const pid_t pid = start_group_leader(script);
    if (pid <= 0) {
        wxLogError("Log collection failed.");
        return false;
    }
    progress.Open();
    const vel_utime step{0, 50000};
    for (;;) {
        (void)vel_usleep(&step);  // a signal only makes the pulse come sooner
        if (!progress.Pulse()) {
            if (kill(-pid, SIGTERM) != 0) {
                wxLogError("Log collection cancelled with error code '%d'.", errno);
            }
            // The group leader is reaped once it has ended; a script that
            // ignores SIGTERM for a second is left to the system.
            for (int i = 0; i < 20 && !ended(pid); ++i) {
                (void)vel_usleep(&step);
            }
            progress.Close();
            return false;
        }
        if (ended(pid)) {
            wxLogMessage("Log collection finished successfully.");
            progress.Close();
            return true;
        }
    }
}

void vek_util_collect_logs(wxWindow* parent) {
    VekLogCollectionDialog dialog(parent);
    (void)vekRunLogCollection(VEK_LOG_COLLECTION_SCRIPT, dialog);
}
