#include "vek_gui/src/ui/VekUi.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/utils.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

VekDeviceNameTextValidator::VekDeviceNameTextValidator()
    : wxTextValidator(wxFILTER_INCLUDE_CHAR_LIST) {
    wxArrayString includes;
    for (const char c :
         std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-")) {
        includes.Add(wxString(c));
    }
    SetIncludes(includes);
}

VekDeviceNameTextCtrl::VekDeviceNameTextCtrl(wxWindow* parent, wxWindowID id, const wxString& value,
                                             const wxPoint& pos, const wxSize& size, long style,
                                             const wxValidator&, const wxString& name)
    : wxTextCtrl(parent, id, value, pos, size, style, VekDeviceNameTextValidator(), name) {}

// --- Log collection ---------------------------------------------------------------------------

namespace {

// Of what the script tells, the last this much is kept: its last line is
// the one that matters.
constexpr size_t kOutputLimit = 64 * 1024;

// The script as leader of a process group of its own, so that an abort ends
// whatever it started too. The path is one argument, whatever it holds. Its
// standard output and error go to `output` (non-blocking on our side); -1
// and the reason in `why` when it cannot start.
pid_t start_group_leader(const wxString& script, int* output, int* why) {
    const std::string path(script.utf8_str());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        *why = errno;
        return -1;
    }
    // Only our end: the script's writes must wait for room, not fail.
    if (fcntl(out[0], F_SETFL, O_NONBLOCK) != 0) {
        *why = errno;
        close(out[0]);
        close(out[1]);
        return -1;
    }
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    if (posix_spawnattr_init(&attributes) != 0) {
        *why = errno;
        close(out[0]);
        close(out[1]);
        return -1;
    }
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = -1;
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    int err = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    if (err == 0) {
        err = posix_spawnattr_setpgroup(&attributes, 0);
    }
    if (err == 0) {
        err = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out[1]);
    if (err != 0) {
        *why = err;
        close(out[0]);
        return -1;
    }
    *output = out[0];
    return pid;
}

// Ended and reaped (by us, or by whoever else reaps children); its wait
// status when we reaped it, else -1.
bool ended(pid_t pid, int* status) {
    int s = 0;
    const pid_t r = waitpid(pid, &s, WNOHANG);
    if (r == pid) {
        *status = s;
        return true;
    }
    if (r < 0 && errno == ECHILD) {
        *status = -1;
        return true;
    }
    return false;
}

void drain(int fd, std::string* text) {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            return;
        }
        text->append(buf, static_cast<size_t>(n));
        if (text->size() > kOutputLimit) {
            text->erase(0, text->size() - kOutputLimit);
        }
    }
}

// The last line that holds anything.
std::string last_line(const std::string& text) {
    size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) {
        return {};
    }
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

VekLogCollectionDialog::VekLogCollectionDialog(wxWindow* parent) : m_parent(parent) {}

VekLogCollectionDialog::~VekLogCollectionDialog() = default;

void VekLogCollectionDialog::Open() {
    m_dialog = std::make_unique<wxProgressDialog>(
        "Collect Logs for Support", "Collecting logs can take several minutes. Please wait...", 1,
        m_parent, wxPD_CAN_ABORT);
}

bool VekLogCollectionDialog::Pulse() {
    return !m_dialog || m_dialog->Pulse();
}

void VekLogCollectionDialog::Close() {
    m_dialog.reset();
}

bool vekRunLogCollection(const wxString& script, VekLogCollectionProgress& progress,
                         wxString* outcome) {
    wxString said;
    // A script that cannot be started fails here (posix_spawn reports the
    // exec); one that has already ended by now has simply been quick.
    int output = -1;
    int why = 0;
    const pid_t pid = start_group_leader(script, &output, &why);
    if (pid <= 0) {
        wxLogError("Log collection failed.");
        if (outcome != nullptr) {
            *outcome = wxString::Format("Log collection failed: %s could not be started (%s).",
                                        script, wxString::FromUTF8(std::strerror(why)));
        }
        return false;
    }
    progress.Open();
    std::string text;
    const vel_utime step{0, 50000};
    int status = -1;
    for (;;) {
        (void)vel_usleep(&step);  // a signal only makes the pulse come sooner
        drain(output, &text);
        if (!progress.Pulse()) {
            if (kill(-pid, SIGTERM) != 0) {
                wxLogError("Log collection cancelled with error code '%d'.", errno);
            }
            // The group leader is reaped once it has ended; a script that
            // ignores SIGTERM for a second is left to the system.
            for (int i = 0; i < 20 && !ended(pid, &status); ++i) {
                (void)vel_usleep(&step);
            }
            close(output);
            progress.Close();
            if (outcome != nullptr) {
                outcome->clear();  // the user asked for it: nothing to tell
            }
            return false;
        }
        if (ended(pid, &status)) {
            break;
        }
    }
    // What the script wrote last, until its end of the pipe is closed (a
    // child it left behind may hold it: no waiting for that).
    drain(output, &text);
    close(output);
    progress.Close();
    const std::string last = last_line(text);
    const bool good = status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (good) {
        wxLogMessage("Log collection finished successfully.");
        if (outcome != nullptr) {
            // The script prints the archive's path as its last line.
            *outcome = !last.empty()
                           ? "The logs for support were saved in " + wxString::FromUTF8(last) + "."
                           : wxString("The logs for support were collected.");
        }
        return true;
    }
    const wxString ending = WIFEXITED(status)
                                ? wxString::Format("it ended with status %d", WEXITSTATUS(status))
                                : wxString::Format("it was ended by signal %d", WTERMSIG(status));
    wxLogError("Log collection failed: %s.", ending);
    if (outcome != nullptr) {
        *outcome = "Log collection failed: " + ending +
                   (last.empty() ? wxString(".") : ":\n\n" + wxString::FromUTF8(last));
    }
    return false;
}

wxString vekLogCollectionScript() {
    wxString script;
    if (wxGetEnv(VEK_LOG_COLLECTION_SCRIPT_VARIABLE, &script) && !script.empty()) {
        return script;
    }
    return VEK_LOG_COLLECTION_SCRIPT;
}

void vek_util_collect_logs(wxWindow* parent) {
    VekLogCollectionDialog dialog(parent);
    wxString outcome;
    const bool good = vekRunLogCollection(vekLogCollectionScript(), dialog, &outcome);
    if (!outcome.empty()) {
        wxMessageDialog(parent, outcome, "Collect Logs for Support",
                        wxOK | (good ? wxICON_INFORMATION : wxICON_ERROR))
            .ShowModal();
    }
}
