///////////////////////////////////////////////////////////////////////////
// The settings window's layout: generated classes. Do not edit by hand;
// derive from them (VekFrame, VekPanel) and override the handlers.
//
// VekFrameGen  the top-level frame with its menu bar
// VekPanelGen  the panel that fills it: the notebook with the pages
//              Settings, Device Lock, Domains and About, and the bar of
//              status icons and buttons below it
//
// Both create every control with its placeholder text, choices, size,
// colour, font and picture, arrange the controls in sizers, and bind each
// control event to a virtual handler with an empty body. They hold no state
// beyond their control pointers; the window tree owns every control and
// sizer, the destructors only unbind.
//
// Pictures come from the function the panel is given (the application's
// image manager), by file name; one that it cannot give leaves its control
// without a picture and the layout unchanged.
//
// Threads: the wx main thread only.
///////////////////////////////////////////////////////////////////////////
#pragma once

#include <wx/bmpbuttn.h>
#include <wx/bmpbndl.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/hyperlink.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <functional>

// The maker's addresses and texts: settings of the build (CMake cache
// variables of the same names, see CMakeLists.txt).
#ifndef VEK_QUILLANE_WEB_SITE
#define VEK_QUILLANE_WEB_SITE "https://www.velmorin.example"
#endif
#ifndef VEK_QUILLANE_DOCS_SITE
#define VEK_QUILLANE_DOCS_SITE "https://docs.velmorin.example"
#endif
#ifndef VEK_QUILLANE_COPYRIGHT
#define VEK_QUILLANE_COPYRIGHT "Copyright (c) 2026 Velmorin. All rights reserved."
#endif
#ifndef VEK_QUILLANE_PATENT_LINE_1
#define VEK_QUILLANE_PATENT_LINE_1 "Pelix technology is protected by patents in several countries."
#endif
#ifndef VEK_QUILLANE_PATENT_LINE_2
#define VEK_QUILLANE_PATENT_LINE_2 "For the list of patents, go to:"
#endif

#define VEK_QUILLANE_KAVRO_URL VEK_QUILLANE_WEB_SITE "/kavro"
#define VEK_QUILLANE_OPEN_SOURCE_URL VEK_QUILLANE_WEB_SITE "/open-source-notices"
#define VEK_QUILLANE_PATENT_URL VEK_QUILLANE_WEB_SITE "/patents"
// The online user guide, opened by the help menu and the help button.
#define VEK_QUILLANE_USER_GUIDE_URL VEK_QUILLANE_DOCS_SITE "/GA/vek/userguide/webhelp/"

// A picture by file name ("lock-circle-64x64.png"); an invalid bitmap when
// there is none.
using VekGenPictureSource = std::function<wxBitmap(const wxString& file)>;

///////////////////////////////////////////////////////////////////////////////
/// Class VekPanelGen
///////////////////////////////////////////////////////////////////////////////
class VekPanelGen : public wxPanel {
  protected:
    wxNotebook* m_notebook;
    wxChoice* m_channelChoice;
    wxChoice* m_latencyChoice;
    wxChoice* m_interfaceChoice;
    wxBitmapButton* m_interfaceWarningButton;
    wxStaticText* m_linkSpeedText;
    wxStaticText* m_ipAddressText;
    wxStaticText* m_settingsNotSavedText;
    wxPanel* m_deviceLockPage;
    wxStaticText* m_lockStatusText;
    wxPanel* m_lockPanel;
    wxPanel* m_lockEntryPanel;
    wxStaticText* m_lockInstructionText;
    wxTextCtrl* m_pinText;
    wxTextCtrl* m_confirmPinText;
    wxButton* m_lockButton;
    wxStaticText* m_pinMismatchText;
    wxPanel* m_unlockPanel;
    wxButton* m_unlockButton;
    wxStaticText* m_domainStatusText;
    wxStaticText* m_domainNameText;
    wxStaticText* m_kvrStatusTitleText;
    wxStaticText* m_kvrHostnameText;
    wxStaticText* m_kvrAddressText;
    wxStaticText* m_kvrConfigText;
    wxPanel* m_learnMorePanel;
    wxStaticText* m_learnMoreText;
    wxHyperlinkCtrl* m_learnMoreLink;
    wxButton* m_clearCredentialsButton;
    wxPanel* m_aboutPage;
    wxStaticText* m_versionText;
    wxStaticText* m_copyrightText;
    wxPanel* m_lockDomainIconPanel;
    wxBoxSizer* m_lockDomainIconSizer;
    wxStaticBitmap* m_lockIcon;
    wxStaticBitmap* m_domainIcon;
    wxStaticBitmap* m_domainLockedIcon;
    wxStaticBitmap* m_domainWarningIcon;
    wxPanel* m_messageIconPanel;
    wxBoxSizer* m_messageIconSizer;
    wxStaticBitmap* m_warningIcon;
    wxStaticBitmap* m_errorIcon;
    wxStaticBitmap* m_infoIcon;
    wxButton* m_powerButton;
    wxBitmapButton* m_helpButton;

    // Virtual event handlers, override them in your derived class
    virtual void onNoteBookPageChanged(wxBookCtrlEvent& event) { event.Skip(); }
    virtual void onChannelSelected(wxCommandEvent& event) { event.Skip(); }
    virtual void onLatencySelected(wxCommandEvent& event) { event.Skip(); }
    virtual void onInterfaceSelected(wxCommandEvent& event) { event.Skip(); }
    virtual void onInterfaceWarningButtonClicked(wxCommandEvent& event) { event.Skip(); }
    virtual void onLockPinChar(wxKeyEvent& event) { event.Skip(); }
    virtual void updateLockUnlockButtonStates(wxCommandEvent& event) { event.Skip(); }
    virtual void onDeviceLockButtonClicked(wxCommandEvent& event) { event.Skip(); }
    virtual void onDeviceUnlockButtonClicked(wxCommandEvent& event) { event.Skip(); }
    virtual void onClearDomainCredentialsClicked(wxCommandEvent& event) { event.Skip(); }
    virtual void onMainLockIconClicked(wxMouseEvent& event) { event.Skip(); }
    virtual void onMainGarvelIconClicked(wxMouseEvent& event) { event.Skip(); }
    virtual void onMainMessageIconClicked(wxMouseEvent& event) { event.Skip(); }
    virtual void onPowerButtonClicked(wxCommandEvent& event) { event.Skip(); }
    virtual void onHelpButtonClicked(wxCommandEvent& event) { event.Skip(); }

  public:
    VekPanelGen(wxWindow* parent, const VekGenPictureSource& pictures, wxWindowID id = wxID_ANY,
                const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                long style = wxTAB_TRAVERSAL, const wxString& name = wxEmptyString);
    ~VekPanelGen() override;
};

///////////////////////////////////////////////////////////////////////////////
/// Class VekFrameGen
///////////////////////////////////////////////////////////////////////////////
class VekFrameGen : public wxFrame {
  protected:
    wxMenuBar* m_menubar;
    wxMenu* m_fileMenu;
    wxMenu* m_helpMenu;
    wxMenuItem* m_quitMenuItem;
    wxMenuItem* m_aboutMenuItem;
    wxMenuItem* m_helpMenuItem;
    wxMenuItem* m_offlineHelpMenuItem;
    wxMenuItem* m_collectLogsMenuItem;

    // Virtual event handlers, override them in your derived class
    virtual void onClose(wxCloseEvent& event) { event.Skip(); }
    virtual void onIconize(wxIconizeEvent& event) { event.Skip(); }
    virtual void onHelpMenuSelected(wxCommandEvent& event) { event.Skip(); }
    virtual void onOfflineHelpMenuSelected(wxCommandEvent& event) { event.Skip(); }
    virtual void onEulaMenuSelected(wxCommandEvent& event) { event.Skip(); }
    virtual void onCollectLogsMenuSelected(wxCommandEvent& event) { event.Skip(); }

  public:
    VekFrameGen(wxWindow* parent, wxWindowID id = wxID_ANY,
                const wxString& title = wxEmptyString, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize,
                long style = wxDEFAULT_FRAME_STYLE | wxTAB_TRAVERSAL);
    ~VekFrameGen() override;
};
