// The settings application's utilities that need wxWidgets' core library:
// the image manager (pictures from the application's resource folder), the
// helpers that fill and select wxChoice entries, the device-name text control
// and its validator, and log collection with its progress dialog. Loading an
// image needs no display; a bitmap, an icon, a control or a dialog may.
//
// Threads: the wx main thread only.
#pragma once

#include <wx/arrstr.h>
#include <wx/bitmap.h>
#include <wx/ctrlsub.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/string.h>
#include <wx/textctrl.h>
#include <wx/valtext.h>

#include <memory>
#include <set>

class wxWindow;

// --- Pictures -------------------------------------------------------------------------------

// Finds pictures in its folders, in order. A picture that no folder holds is
// logged once (a warning on the process-wide log, never a window) and the
// load gives false with the bitmap or icon left invalid.
class VekImageManager {
  public:
    // Copies the folder list (each entry ending in "/"); null: none, and then
    // only absolute file names load, never one relative to the working folder.
    explicit VekImageManager(const wxArrayString* folders);
    virtual ~VekImageManager();
    VekImageManager(const VekImageManager&) = delete;
    VekImageManager& operator=(const VekImageManager&) = delete;

    // The application's own: one folder, the resource folder (vekResourceFolder).
    static std::unique_ptr<VekImageManager> forResources();

    // From the first folder that holds the file; that load's result (later
    // folders are not tried).
    virtual bool LoadBitmap(wxBitmap& out, const wxString& name, wxBitmapType type);
    virtual bool LoadIcon(wxIcon& out, const wxString& name, wxBitmapType type);
    // The same into an image, which needs no display.
    bool LoadImage(wxImage& out, const wxString& name, wxBitmapType type);
    // The path the picture loads from; empty when no folder holds it.
    wxString FindFile(const wxString& name) const;

  private:
    wxString find_or_log(const wxString& name);

    std::unique_ptr<wxArrayString> m_folders;
    std::set<wxString> m_missing;  // logged already
};

// --- Choices ----------------------------------------------------------------------------------
// They take any item container; a wxChoice is one.

// Replaces the items by the list unless they are already the same (clears
// them for null), then selects the text that was selected before, or nothing
// when it is gone.
void vekSetChoiceOptions(wxItemContainer* choice, const wxArrayString* list);
// Selects the item with that text: true; false and no selection for null or
// an absent text.
bool vekSetChoiceOption(wxItemContainer* choice, const wxString* text);

// --- Device names -----------------------------------------------------------------------------

// Letters, digits and '-', one include entry each.
class VekDeviceNameTextValidator : public wxTextValidator {
  public:
    VekDeviceNameTextValidator();
    wxObject* Clone() const override { return new VekDeviceNameTextValidator(*this); }
};

// A text control that always carries a VekDeviceNameTextValidator, in place of
// any validator given.
class VekDeviceNameTextCtrl : public wxTextCtrl {
  public:
    VekDeviceNameTextCtrl(wxWindow* parent, wxWindowID id, const wxString& value = wxEmptyString,
                          const wxPoint& pos = wxDefaultPosition,
                          const wxSize& size = wxDefaultSize, long style = 0,
                          const wxValidator& validator = wxDefaultValidator,
                          const wxString& name = wxTextCtrlNameStr);
};

// --- Log collection ---------------------------------------------------------------------------

// The log-collection script installed with the product (not part of this
// system), in the tools folder beside the companion programs.
constexpr const char* VEK_LOG_COLLECTION_SCRIPT = "/usr/lib/vek/Tools/VelmorinLogZipper.command";

// What log collection shows while the script runs: the progress dialog, or a
// test's stand-in.
class VekLogCollectionProgress {
  public:
    virtual ~VekLogCollectionProgress() = default;
    virtual void Open() = 0;  // once the script runs
    // Called every 50 ms; false when the user aborted.
    virtual bool Pulse() = 0;
    virtual void Close() = 0;
};

// The progress dialog "Collect Logs for Support" on the parent, made when
// the script runs and closed with it.
class wxProgressDialog;
class VekLogCollectionDialog : public VekLogCollectionProgress {
  public:
    explicit VekLogCollectionDialog(wxWindow* parent);
    ~VekLogCollectionDialog() override;
    void Open() override;
    bool Pulse() override;
    void Close() override;
    wxProgressDialog* GetDialog() const { return m_dialog.get(); }  // null unless open

  private:
    wxWindow* m_parent;
    std::unique_ptr<wxProgressDialog> m_dialog;
};

// Runs the script as leader of a new process group and pulses the progress
// every 50 ms until it ends ("Log collection finished successfully.") or the
// user aborts (the group gets SIGTERM; a failing kill is logged with its
// result). "Log collection failed." when it cannot start; a script that ends
// at once has finished, not failed. The texts go to
// the wx log. Returns true when the script ran to its end with status 0.
// outcome, when given: what to tell the user, where the archive went (the
// last line the script prints) or why it failed; empty after an abort.
bool vekRunLogCollection(const wxString& script, VekLogCollectionProgress& progress,
                         wxString* outcome = nullptr);

// The variable that names another script (the window's tests).
constexpr const char* VEK_LOG_COLLECTION_SCRIPT_VARIABLE = "QUILLANE_LOG_SCRIPT";
wxString vekLogCollectionScript();

// The same with the progress dialog "Collect Logs for Support" on the parent,
// and then a message box with the outcome.
void vek_util_collect_logs(wxWindow* parent);
