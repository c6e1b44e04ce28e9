///////////////////////////////////////////////////////////////////////////
// The settings window's layout: generated code. Do not edit by hand.
///////////////////////////////////////////////////////////////////////////
#include "vek_gui/gen/VekGuiGen.h"

#include <wx/artprov.h>
#include <wx/image.h>

#include <algorithm>

///////////////////////////////////////////////////////////////////////////

namespace {

// The picture as a bundle whose default size is the control's: the file's
// own pixels serve larger scales (the 64-pixel icons are drawn for 32-pixel
// places), a scaled copy the control's size.
wxBitmapBundle vekGenBundle(const VekGenPictureSource& pictures, const wxString& file,
                            const wxSize& size) {
    if (!pictures) {
        return wxBitmapBundle();
    }
    const wxBitmap bitmap = pictures(file);
    if (!bitmap.IsOk()) {
        return wxBitmapBundle();
    }
    if (size == wxDefaultSize || bitmap.GetSize() == size) {
        return wxBitmapBundle::FromBitmap(bitmap);
    }
    const wxSize fitted = bitmap.GetSize().GetWidth() * size.GetHeight() >
                                  bitmap.GetSize().GetHeight() * size.GetWidth()
                              ? wxSize(size.GetWidth(), bitmap.GetSize().GetHeight() *
                                                            size.GetWidth() /
                                                            bitmap.GetSize().GetWidth())
                              : wxSize(bitmap.GetSize().GetWidth() * size.GetHeight() /
                                           bitmap.GetSize().GetHeight(),
                                       size.GetHeight());
    const wxBitmap scaled(bitmap.ConvertToImage().Scale(fitted.GetWidth(), fitted.GetHeight(),
                                                        wxIMAGE_QUALITY_HIGH));
    return wxBitmapBundle::FromBitmaps(scaled, bitmap);
}

// A minimum width that never cuts a text shorter: this desktop's fonts run
// wider than those the widths were chosen for.
void vekGenMinWidth(wxWindow* window, int width) {
    window->SetMinSize(wxSize(std::max(width, window->GetBestSize().GetWidth()), -1));
}

wxFont vekGenLinkFont() {
    return wxFont(wxNORMAL_FONT->GetPointSize(),
                  wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, true,
                  wxEmptyString);
}

}  // namespace

VekPanelGen::VekPanelGen(wxWindow* parent, const VekGenPictureSource& pictures, wxWindowID id,
                         const wxPoint& pos, const wxSize& size, long style, const wxString& name)
    : wxPanel(parent, id, pos, size, style, name) {
    wxBoxSizer* bOuterSizer;
    bOuterSizer = new wxBoxSizer(wxVERTICAL);

    bOuterSizer->Add(0, 10, 0, 0, 0);

    m_notebook = new wxNotebook(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0);
    // White on white would be unreadable here: this toolkit paints the tab
    // labels, and the pages' texts inherit, the notebook's foreground.
    m_notebook->SetBackgroundColour(wxColour(255, 255, 255, 255));

    // Settings
    wxPanel* m_settingsPage;
    m_settingsPage =
        new wxPanel(m_notebook, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    wxBoxSizer* bSettingsPageSizer;
    bSettingsPageSizer = new wxBoxSizer(wxVERTICAL);

    bSettingsPageSizer->Add(0, 0, 1, wxEXPAND, 5);

    wxFlexGridSizer* fgSettingsSizer;
    fgSettingsSizer = new wxFlexGridSizer(0, 3, 0, 0);
    fgSettingsSizer->SetFlexibleDirection(wxBOTH);
    fgSettingsSizer->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
    fgSettingsSizer->SetMinSize(wxSize(300, -1));

    wxStaticText* m_channelLabel;
    m_channelLabel = new wxStaticText(m_settingsPage, wxID_ANY, wxT("Audio Channels:"),
                                      wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT);
    m_channelLabel->Wrap(-1);
    vekGenMinWidth(m_channelLabel, 115);
    fgSettingsSizer->Add(m_channelLabel, 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT | wxALL, 5);

    wxString m_channelChoiceChoices[] = {wxT("8x8"), wxT("16x16")};
    int m_channelChoiceNChoices = sizeof(m_channelChoiceChoices) / sizeof(wxString);
    m_channelChoice = new wxChoice(m_settingsPage, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                   m_channelChoiceNChoices, m_channelChoiceChoices, 0);
    m_channelChoice->SetSelection(0);
    m_channelChoice->SetMinSize(wxSize(100, -1));
    fgSettingsSizer->Add(m_channelChoice, 0, wxEXPAND | wxALIGN_CENTER_VERTICAL | wxALL, 5);

    fgSettingsSizer->Add(30, 0, 1, wxEXPAND, 5);

    wxStaticText* m_latencyLabel;
    m_latencyLabel = new wxStaticText(m_settingsPage, wxID_ANY, wxT("Pelix Latency:"),
                                      wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT);
    m_latencyLabel->Wrap(-1);
    vekGenMinWidth(m_latencyLabel, 150);
    fgSettingsSizer->Add(m_latencyLabel, 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT | wxALL, 5);

    wxString m_latencyChoiceChoices[] = {wxT("Medium")};
    int m_latencyChoiceNChoices = sizeof(m_latencyChoiceChoices) / sizeof(wxString);
    m_latencyChoice = new wxChoice(m_settingsPage, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                   m_latencyChoiceNChoices, m_latencyChoiceChoices, 0);
    m_latencyChoice->SetSelection(0);
    m_latencyChoice->SetMinSize(wxSize(100, -1));
    fgSettingsSizer->Add(m_latencyChoice, 0, wxEXPAND | wxALIGN_CENTER_VERTICAL | wxALL, 5);

    fgSettingsSizer->Add(30, 0, 1, wxEXPAND, 5);

    wxStaticText* m_interfaceLabel;
    m_interfaceLabel = new wxStaticText(m_settingsPage, wxID_ANY, wxT("Network Interface:"),
                                        wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT);
    m_interfaceLabel->Wrap(-1);
    vekGenMinWidth(m_interfaceLabel, 150);
    fgSettingsSizer->Add(m_interfaceLabel, 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT | wxALL,
                         5);

    wxString m_interfaceChoiceChoices[] = {wxT("Local Area Connection")};
    int m_interfaceChoiceNChoices = sizeof(m_interfaceChoiceChoices) / sizeof(wxString);
    m_interfaceChoice = new wxChoice(m_settingsPage, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                     m_interfaceChoiceNChoices, m_interfaceChoiceChoices, 0);
    m_interfaceChoice->SetSelection(0);
    m_interfaceChoice->SetMinSize(wxSize(100, -1));
    fgSettingsSizer->Add(m_interfaceChoice, 0, wxEXPAND | wxALIGN_CENTER_VERTICAL | wxALL, 5);

    m_interfaceWarningButton =
        new wxBitmapButton(m_settingsPage, wxID_ANY, wxNullBitmap, wxDefaultPosition,
                           wxSize(20, 20), wxBORDER_NONE | wxBU_AUTODRAW);

    m_interfaceWarningButton->SetBitmap(
        vekGenBundle(pictures, wxT("vek-warning-icon-16x16.png"), wxDefaultSize));
    m_interfaceWarningButton->SetBitmapPosition(wxLEFT);
    m_interfaceWarningButton->SetToolTip(
        wxT("Interface issues found. Press to get more information."));

    fgSettingsSizer->Add(m_interfaceWarningButton, 0, wxALL, 5);

    wxStaticText* m_networkStatusLabel;
    m_networkStatusLabel = new wxStaticText(m_settingsPage, wxID_ANY, wxT("Network Status:"),
                                            wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT);
    m_networkStatusLabel->Wrap(-1);
    vekGenMinWidth(m_networkStatusLabel, 150);
    fgSettingsSizer->Add(m_networkStatusLabel, 0,
                         wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT | wxALL, 5);

    m_linkSpeedText = new wxStaticText(m_settingsPage, wxID_ANY, wxT("1 Gbps"),
                                       wxDefaultPosition, wxDefaultSize, 0);
    m_linkSpeedText->Wrap(-1);
    vekGenMinWidth(m_linkSpeedText, 100);
    fgSettingsSizer->Add(m_linkSpeedText, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    fgSettingsSizer->Add(30, 0, 1, wxEXPAND, 5);

    wxStaticText* m_ipAddressLabel;
    m_ipAddressLabel = new wxStaticText(m_settingsPage, wxID_ANY, wxT("IP Address:"),
                                        wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT);
    m_ipAddressLabel->Wrap(-1);
    vekGenMinWidth(m_ipAddressLabel, 150);
    fgSettingsSizer->Add(m_ipAddressLabel, 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT | wxALL,
                         5);

    m_ipAddressText = new wxStaticText(m_settingsPage, wxID_ANY, wxT("0.0.0.0"),
                                       wxDefaultPosition, wxDefaultSize, 0);
    m_ipAddressText->Wrap(-1);
    vekGenMinWidth(m_ipAddressText, 125);
    fgSettingsSizer->Add(m_ipAddressText, 0, wxALL, 5);

    bSettingsPageSizer->Add(fgSettingsSizer, 0, wxALIGN_CENTER, 5);

    m_settingsNotSavedText = new wxStaticText(m_settingsPage, wxID_ANY,
                                              wxT("Settings not saved"), wxDefaultPosition,
                                              wxDefaultSize, 0);
    m_settingsNotSavedText->Wrap(-1);
    m_settingsNotSavedText->SetForegroundColour(wxColour(255, 0, 0));
    vekGenMinWidth(m_settingsNotSavedText, 400);
    bSettingsPageSizer->Add(m_settingsNotSavedText, 0, wxALIGN_CENTER | wxALL, 5);

    bSettingsPageSizer->Add(0, 0, 1, wxEXPAND, 5);

    m_settingsPage->SetSizer(bSettingsPageSizer);
    m_settingsPage->Layout();
    bSettingsPageSizer->Fit(m_settingsPage);
    m_notebook->AddPage(m_settingsPage, wxT("Settings"), true);

    // Device Lock
    m_deviceLockPage =
        new wxPanel(m_notebook, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    wxBoxSizer* bDeviceLockPageSizer;
    bDeviceLockPageSizer = new wxBoxSizer(wxVERTICAL);

    bDeviceLockPageSizer->Add(0, 0, 1, wxEXPAND, 0);

    m_lockStatusText = new wxStaticText(m_deviceLockPage, wxID_ANY,
                                        wxT("<Device Name> is locked"), wxDefaultPosition,
                                        wxDefaultSize, 0);
    m_lockStatusText->Wrap(-1);
    vekGenMinWidth(m_lockStatusText, 400);
    bDeviceLockPageSizer->Add(m_lockStatusText, 0, wxALL, 5);

    m_lockPanel = new wxPanel(m_deviceLockPage, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                              wxTAB_TRAVERSAL);
    wxBoxSizer* bLockPanelSizer;
    bLockPanelSizer = new wxBoxSizer(wxVERTICAL);

    m_lockEntryPanel =
        new wxPanel(m_lockPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    wxFlexGridSizer* fgLockEntrySizer;
    fgLockEntrySizer = new wxFlexGridSizer(0, 2, 0, 0);
    fgLockEntrySizer->SetFlexibleDirection(wxBOTH);
    fgLockEntrySizer->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);

    m_lockInstructionText =
        new wxStaticText(m_lockEntryPanel, wxID_ANY, wxT("Select a 4-digit PIN to lock this device."),
                         wxDefaultPosition, wxDefaultSize, 0);
    m_lockInstructionText->Wrap(-1);
    vekGenMinWidth(m_lockInstructionText, 300);
    fgLockEntrySizer->Add(m_lockInstructionText, 0, wxALL, 5);

    fgLockEntrySizer->Add(0, 0, 1, wxEXPAND, 5);

    wxBoxSizer* bPinRowSizer;
    bPinRowSizer = new wxBoxSizer(wxHORIZONTAL);

    wxStaticText* m_pinLabel;
    m_pinLabel = new wxStaticText(m_lockEntryPanel, wxID_ANY, wxT("PIN:"), wxDefaultPosition,
                                  wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
    m_pinLabel->Wrap(-1);
    bPinRowSizer->Add(m_pinLabel, 0, wxALIGN_CENTER | wxALL, 5);

    m_pinText = new wxTextCtrl(m_lockEntryPanel, wxID_ANY, wxEmptyString, wxDefaultPosition,
                               wxDefaultSize, wxTE_PASSWORD | wxTE_PROCESS_ENTER | wxTE_CENTRE);
    m_pinText->SetMaxLength(4);
    m_pinText->SetMinSize(wxSize(42, -1));
    bPinRowSizer->Add(m_pinText, 0, wxALIGN_CENTER | wxALL, 5);

    bPinRowSizer->Add(10, 0, 0, 0, 0);

    wxStaticText* m_confirmPinLabel;
    m_confirmPinLabel = new wxStaticText(m_lockEntryPanel, wxID_ANY, wxT("Confirm PIN:"),
                                         wxDefaultPosition, wxDefaultSize,
                                         wxALIGN_CENTRE_HORIZONTAL);
    m_confirmPinLabel->Wrap(-1);
    bPinRowSizer->Add(m_confirmPinLabel, 0, wxALIGN_CENTER | wxALL, 5);

    m_confirmPinText =
        new wxTextCtrl(m_lockEntryPanel, wxID_ANY, wxEmptyString, wxDefaultPosition,
                       wxDefaultSize, wxTE_PASSWORD | wxTE_PROCESS_ENTER | wxTE_CENTRE);
    m_confirmPinText->SetMaxLength(4);
    m_confirmPinText->SetMinSize(wxSize(42, -1));
    bPinRowSizer->Add(m_confirmPinText, 0, wxALIGN_CENTER | wxALL, 5);

    fgLockEntrySizer->Add(bPinRowSizer, 1, wxEXPAND, 5);

    m_lockButton = new wxButton(m_lockEntryPanel, wxID_ANY, wxT("Lock"), wxDefaultPosition,
                                wxDefaultSize, 0);
    fgLockEntrySizer->Add(m_lockButton, 0, wxALL, 5);

    m_pinMismatchText = new wxStaticText(m_lockEntryPanel, wxID_ANY, wxT("PINs do not match!"),
                                         wxDefaultPosition, wxDefaultSize, 0);
    m_pinMismatchText->Wrap(-1);
    m_pinMismatchText->SetForegroundColour(wxColour(255, 0, 0));
    fgLockEntrySizer->Add(m_pinMismatchText, 0, wxALIGN_RIGHT | wxALL, 5);

    m_lockEntryPanel->SetSizer(fgLockEntrySizer);
    m_lockEntryPanel->Layout();
    fgLockEntrySizer->Fit(m_lockEntryPanel);
    bLockPanelSizer->Add(m_lockEntryPanel, 1, wxEXPAND, 0);

    m_unlockPanel =
        new wxPanel(m_lockPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    wxBoxSizer* bUnlockPanelSizer;
    bUnlockPanelSizer = new wxBoxSizer(wxHORIZONTAL);

    wxStaticText* m_unlockExplanationText;
    m_unlockExplanationText = new wxStaticText(
        m_unlockPanel, wxID_ANY, wxT("Unlock to make network impacting configuration changes."),
        wxDefaultPosition, wxDefaultSize, 0);
    m_unlockExplanationText->Wrap(240);
    vekGenMinWidth(m_unlockExplanationText, 260);
    bUnlockPanelSizer->Add(m_unlockExplanationText, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    bUnlockPanelSizer->Add(0, 0, 1, wxEXPAND, 5);

    m_unlockButton = new wxButton(m_unlockPanel, wxID_ANY, wxT("Unlock"), wxDefaultPosition,
                                  wxDefaultSize, 0);
    bUnlockPanelSizer->Add(m_unlockButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    m_unlockPanel->SetSizer(bUnlockPanelSizer);
    m_unlockPanel->Layout();
    bUnlockPanelSizer->Fit(m_unlockPanel);
    bLockPanelSizer->Add(m_unlockPanel, 1, wxEXPAND, 0);

    m_lockPanel->SetSizer(bLockPanelSizer);
    m_lockPanel->Layout();
    bLockPanelSizer->Fit(m_lockPanel);
    bDeviceLockPageSizer->Add(m_lockPanel, 0, 0, 0);

    bDeviceLockPageSizer->Add(0, 0, 1, wxEXPAND, 0);

    m_deviceLockPage->SetSizer(bDeviceLockPageSizer);
    m_deviceLockPage->Layout();
    bDeviceLockPageSizer->Fit(m_deviceLockPage);
    m_notebook->AddPage(m_deviceLockPage, wxT("Device Lock"), false);

    // Domains
    wxPanel* m_domainsPage;
    m_domainsPage =
        new wxPanel(m_notebook, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    wxBoxSizer* bDomainsPageSizer;
    bDomainsPageSizer = new wxBoxSizer(wxVERTICAL);

    m_domainStatusText =
        new wxStaticText(m_domainsPage, wxID_ANY,
                         wxT("<device name> is enrolled in the <domain name> domain"),
                         wxDefaultPosition, wxDefaultSize, 0);
    m_domainStatusText->Wrap(-1);
    vekGenMinWidth(m_domainStatusText, 400);
    bDomainsPageSizer->Add(m_domainStatusText, 0, wxALL, 5);

    wxBoxSizer* bDomainNameSizer;
    bDomainNameSizer = new wxBoxSizer(wxVERTICAL);

    m_domainNameText = new wxStaticText(m_domainsPage, wxID_ANY, wxT("Domain Name: n/a"),
                                        wxDefaultPosition, wxDefaultSize, 0);
    m_domainNameText->Wrap(-1);
    vekGenMinWidth(m_domainNameText, 400);
    bDomainNameSizer->Add(m_domainNameText, 0, wxALL, 0);

    bDomainsPageSizer->Add(bDomainNameSizer, 0, wxLEFT, 10);

    m_kvrStatusTitleText = new wxStaticText(m_domainsPage, wxID_ANY, wxT("Kavro Status"),
                                            wxDefaultPosition, wxDefaultSize, 0);
    m_kvrStatusTitleText->Wrap(-1);
    vekGenMinWidth(m_kvrStatusTitleText, 400);
    bDomainsPageSizer->Add(m_kvrStatusTitleText, 0, wxALL, 5);

    wxBoxSizer* bKvrStatusSizer;
    bKvrStatusSizer = new wxBoxSizer(wxVERTICAL);

    m_kvrHostnameText = new wxStaticText(m_domainsPage, wxID_ANY, wxT("Hostname: <hostname>"),
                                         wxDefaultPosition, wxDefaultSize, 0);
    m_kvrHostnameText->Wrap(-1);
    vekGenMinWidth(m_kvrHostnameText, 400);
    bKvrStatusSizer->Add(m_kvrHostnameText, 0, wxLEFT | wxRIGHT, 5);

    m_kvrAddressText = new wxStaticText(m_domainsPage, wxID_ANY,
                                        wxT("IP Address: 192.168.10.99"), wxDefaultPosition,
                                        wxDefaultSize, 0);
    m_kvrAddressText->Wrap(-1);
    vekGenMinWidth(m_kvrAddressText, 400);
    bKvrStatusSizer->Add(m_kvrAddressText, 0, wxLEFT | wxRIGHT, 5);

    m_kvrConfigText = new wxStaticText(m_domainsPage, wxID_ANY,
                                       wxT("Configuration of this device: "), wxDefaultPosition,
                                       wxDefaultSize, 0);
    m_kvrConfigText->Wrap(-1);
    vekGenMinWidth(m_kvrConfigText, 400);
    bKvrStatusSizer->Add(m_kvrConfigText, 0, wxLEFT | wxRIGHT, 5);

    bDomainsPageSizer->Add(bKvrStatusSizer, 0, wxLEFT, 10);

    m_learnMorePanel =
        new wxPanel(m_domainsPage, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    wxBoxSizer* bLearnMoreSizer;
    bLearnMoreSizer = new wxBoxSizer(wxHORIZONTAL);

    m_learnMoreText = new wxStaticText(m_learnMorePanel, wxID_ANY, wxT("Learn more "),
                                       wxDefaultPosition, wxDefaultSize, 0);
    m_learnMoreText->Wrap(-1);
    bLearnMoreSizer->Add(m_learnMoreText, 0, wxALL, 0);

    m_learnMoreLink =
        new wxHyperlinkCtrl(m_learnMorePanel, wxID_ANY, wxT("about Kavro"),
                            wxT(VEK_QUILLANE_KAVRO_URL), wxDefaultPosition, wxDefaultSize,
                            wxHL_DEFAULT_STYLE);
    m_learnMoreLink->SetFont(vekGenLinkFont());
    bLearnMoreSizer->Add(m_learnMoreLink, 0, wxALL, 0);

    m_learnMorePanel->SetSizer(bLearnMoreSizer);
    m_learnMorePanel->Layout();
    bLearnMoreSizer->Fit(m_learnMorePanel);
    bDomainsPageSizer->Add(m_learnMorePanel, 1, wxEXPAND | wxALL, 5);

    m_clearCredentialsButton = new wxButton(m_domainsPage, wxID_ANY,
                                            wxT("Clear Domain Credentials"), wxDefaultPosition,
                                            wxDefaultSize, 0);
    m_clearCredentialsButton->Enable(false);

    bDomainsPageSizer->Add(m_clearCredentialsButton, 0, wxALL, 5);

    m_domainsPage->SetSizer(bDomainsPageSizer);
    m_domainsPage->Layout();
    bDomainsPageSizer->Fit(m_domainsPage);
    m_notebook->AddPage(m_domainsPage, wxT("Domains"), false);

    // About
    m_aboutPage =
        new wxPanel(m_notebook, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    m_aboutPage->SetMinSize(wxSize(450, -1));

    wxBoxSizer* bAboutPageSizer;
    bAboutPageSizer = new wxBoxSizer(wxVERTICAL);

    m_versionText = new wxStaticText(m_aboutPage, wxID_ANY, wxT("Quillane Version: 4.0.0"),
                                     wxDefaultPosition, wxDefaultSize, 0);
    m_versionText->Wrap(-1);
    vekGenMinWidth(m_versionText, 400);
    bAboutPageSizer->Add(m_versionText, 0, wxALL, 5);

    bAboutPageSizer->Add(0, 2, 0, 0, 0);

    wxBoxSizer* bOpenSourceSizer;
    bOpenSourceSizer = new wxBoxSizer(wxVERTICAL);

    wxStaticText* m_openSourceText;
    m_openSourceText = new wxStaticText(m_aboutPage, wxID_ANY,
                                        wxT("Quillane uses open-source software."),
                                        wxDefaultPosition, wxDefaultSize, 0);
    m_openSourceText->Wrap(-1);
    vekGenMinWidth(m_openSourceText, 400);
    bOpenSourceSizer->Add(m_openSourceText, 0, wxEXPAND, 0);

    bOpenSourceSizer->Add(0, 5, 0, 0, 0);

    wxBoxSizer* bLicensesSizer;
    bLicensesSizer = new wxBoxSizer(wxHORIZONTAL);

    wxStaticText* m_licensesText;
    m_licensesText = new wxStaticText(m_aboutPage, wxID_ANY,
                                      wxT("For the associated licenses, go to:"),
                                      wxDefaultPosition, wxDefaultSize, 0);
    m_licensesText->Wrap(-1);
    vekGenMinWidth(m_licensesText, 220);
    bLicensesSizer->Add(m_licensesText, 0, 0, 0);

    bLicensesSizer->Add(5, 0, 0, 0, 0);

    wxHyperlinkCtrl* m_licensesLink;
    m_licensesLink = new wxHyperlinkCtrl(m_aboutPage, wxID_ANY, wxT("Software Licensing"),
                                         wxT(VEK_QUILLANE_OPEN_SOURCE_URL), wxDefaultPosition,
                                         wxDefaultSize, wxHL_DEFAULT_STYLE);
    m_licensesLink->SetFont(vekGenLinkFont());
    bLicensesSizer->Add(m_licensesLink, 0, 0, 0);

    bOpenSourceSizer->Add(bLicensesSizer, 0, wxEXPAND, 0);

    bAboutPageSizer->Add(bOpenSourceSizer, 0, wxALL, 5);

    bAboutPageSizer->Add(0, 2, 0, 0, 0);

    wxBoxSizer* bPatentSizer;
    bPatentSizer = new wxBoxSizer(wxVERTICAL);

    wxStaticText* m_patentText;
    m_patentText = new wxStaticText(m_aboutPage, wxID_ANY, wxT(VEK_QUILLANE_PATENT_LINE_1),
                                    wxDefaultPosition, wxDefaultSize, 0);
    m_patentText->Wrap(-1);
    vekGenMinWidth(m_patentText, 430);
    bPatentSizer->Add(m_patentText, 0, 0, 0);

    bPatentSizer->Add(0, 5, 0, 0, 0);

    wxBoxSizer* bPatentLinkSizer;
    bPatentLinkSizer = new wxBoxSizer(wxHORIZONTAL);

    wxStaticText* m_patentLinkText;
    m_patentLinkText = new wxStaticText(m_aboutPage, wxID_ANY, wxT(VEK_QUILLANE_PATENT_LINE_2),
                                        wxDefaultPosition, wxDefaultSize, 0);
    m_patentLinkText->Wrap(-1);
    vekGenMinWidth(m_patentLinkText, 210);
    bPatentLinkSizer->Add(m_patentLinkText, 0, 0, 0);

    bPatentLinkSizer->Add(5, 0, 0, 0, 0);

    wxHyperlinkCtrl* m_patentLink;
    m_patentLink = new wxHyperlinkCtrl(m_aboutPage, wxID_ANY, wxT(VEK_QUILLANE_PATENT_URL),
                                       wxT(VEK_QUILLANE_PATENT_URL), wxDefaultPosition,
                                       wxDefaultSize, wxHL_DEFAULT_STYLE);
    m_patentLink->SetFont(vekGenLinkFont());
    bPatentLinkSizer->Add(m_patentLink, 0, 0, 0);

    bPatentSizer->Add(bPatentLinkSizer, 0, 0, 0);

    bAboutPageSizer->Add(bPatentSizer, 0, wxALL, 5);

    bAboutPageSizer->Add(0, 2, 0, 0, 0);

    wxBoxSizer* bCopyrightSizer;
    bCopyrightSizer = new wxBoxSizer(wxHORIZONTAL);

    m_copyrightText = new wxStaticText(m_aboutPage, wxID_ANY, wxT(VEK_QUILLANE_COPYRIGHT),
                                       wxDefaultPosition, wxDefaultSize, 0);
    m_copyrightText->Wrap(-1);
    vekGenMinWidth(m_copyrightText, 260);
    bCopyrightSizer->Add(m_copyrightText, 0, wxALIGN_CENTER_VERTICAL, 0);

    bCopyrightSizer->Add(5, 0, 0, 0, 0);

    wxHyperlinkCtrl* m_webSiteLink;
    m_webSiteLink = new wxHyperlinkCtrl(m_aboutPage, wxID_ANY, wxT(VEK_QUILLANE_WEB_SITE),
                                        wxT(VEK_QUILLANE_WEB_SITE), wxDefaultPosition,
                                        wxDefaultSize, wxHL_DEFAULT_STYLE);
    m_webSiteLink->SetFont(vekGenLinkFont());
    bCopyrightSizer->Add(m_webSiteLink, 0, wxALIGN_CENTER_VERTICAL, 0);

    bAboutPageSizer->Add(bCopyrightSizer, 0, wxALL, 5);

    m_aboutPage->SetSizer(bAboutPageSizer);
    m_aboutPage->Layout();
    bAboutPageSizer->Fit(m_aboutPage);
    m_notebook->AddPage(m_aboutPage, wxT("About"), false);

    bOuterSizer->Add(m_notebook, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 5);

    // Bottom bar
    wxBoxSizer* bBottomBarSizer;
    bBottomBarSizer = new wxBoxSizer(wxHORIZONTAL);

    bBottomBarSizer->Add(15, 0, 0, 0, 0);

    wxStaticBitmap* m_logoBitmap;
    m_logoBitmap = new wxStaticBitmap(
        this, wxID_ANY, vekGenBundle(pictures, wxT("PelixLogo-VEK-v2@2x.png"), wxSize(105, 25)),
        wxDefaultPosition, wxSize(105, 25), 0);
    bBottomBarSizer->Add(m_logoBitmap, 0, wxALIGN_CENTER_VERTICAL, 0);

    bBottomBarSizer->Add(0, 0, 1, wxEXPAND, 0);

    m_lockDomainIconPanel =
        new wxPanel(this, wxID_ANY, wxDefaultPosition, wxSize(32, 32), wxTAB_TRAVERSAL);
    m_lockDomainIconSizer = new wxBoxSizer(wxHORIZONTAL);

    m_lockIcon = new wxStaticBitmap(
        m_lockDomainIconPanel, wxID_ANY,
        vekGenBundle(pictures, wxT("lock-circle-64x64.png"), wxSize(32, 32)), wxDefaultPosition,
        wxSize(32, 32), 0);
    m_lockIcon->SetToolTip(wxT("<DeviceName> is locked"));

    m_lockDomainIconSizer->Add(m_lockIcon, 0, wxALIGN_CENTER_VERTICAL, 0);

    m_domainIcon = new wxStaticBitmap(
        m_lockDomainIconPanel, wxID_ANY,
        vekGenBundle(pictures, wxT("domains-64x64.png"), wxSize(32, 32)), wxDefaultPosition,
        wxSize(32, 32), 0);
    m_domainIcon->SetToolTip(wxT("<DeviceName> is enrolled in a domain"));

    m_lockDomainIconSizer->Add(m_domainIcon, 0, wxALIGN_CENTER_VERTICAL, 0);

    m_domainLockedIcon = new wxStaticBitmap(
        m_lockDomainIconPanel, wxID_ANY,
        vekGenBundle(pictures, wxT("domains-locked-64x64.png"), wxSize(32, 32)),
        wxDefaultPosition, wxSize(32, 32), 0);
    m_domainLockedIcon->SetToolTip(
        wxT("<DeviceName> is enrolled in a domain but access is prevented"));

    m_lockDomainIconSizer->Add(m_domainLockedIcon, 0, wxALIGN_CENTER_VERTICAL, 0);

    m_domainWarningIcon = new wxStaticBitmap(
        m_lockDomainIconPanel, wxID_ANY,
        vekGenBundle(pictures, wxT("domains-warning-64x64.png"), wxSize(32, 32)),
        wxDefaultPosition, wxSize(32, 32), 0);
    m_domainWarningIcon->SetToolTip(wxT("<DeviceName> is unable to contact the domain server"));

    m_lockDomainIconSizer->Add(m_domainWarningIcon, 0, wxALIGN_CENTER_VERTICAL, 0);

    m_lockDomainIconPanel->SetSizer(m_lockDomainIconSizer);
    m_lockDomainIconPanel->Layout();
    bBottomBarSizer->Add(m_lockDomainIconPanel, 0, 0, 0);

    m_messageIconPanel =
        new wxPanel(this, wxID_ANY, wxDefaultPosition, wxSize(32, 32), wxTAB_TRAVERSAL);
    m_messageIconSizer = new wxBoxSizer(wxHORIZONTAL);

    m_warningIcon = new wxStaticBitmap(
        m_messageIconPanel, wxID_ANY,
        vekGenBundle(pictures, wxT("vek-warning-icon-64x64.png"), wxSize(32, 32)),
        wxDefaultPosition, wxSize(32, 32), 0);
    m_warningIcon->SetToolTip(wxT("This is a warning icon"));

    m_messageIconSizer->Add(m_warningIcon, 0, wxALIGN_CENTER_VERTICAL, 0);

    m_errorIcon = new wxStaticBitmap(
        m_messageIconPanel, wxID_ANY,
        vekGenBundle(pictures, wxT("vek-error-icon-64x64.png"), wxSize(32, 32)),
        wxDefaultPosition, wxSize(32, 32), 0);
    m_errorIcon->SetToolTip(wxT("This is an error icon"));

    m_messageIconSizer->Add(m_errorIcon, 0, wxALIGN_CENTER_VERTICAL, 0);

    m_infoIcon = new wxStaticBitmap(
        m_messageIconPanel, wxID_ANY,
        vekGenBundle(pictures, wxT("vek-info-icon-64x64.png"), wxSize(32, 32)),
        wxDefaultPosition, wxSize(32, 32), 0);
    m_infoIcon->SetToolTip(wxT("This is an information icon"));

    m_messageIconSizer->Add(m_infoIcon, 0, wxALIGN_CENTER_VERTICAL, 0);

    m_messageIconPanel->SetSizer(m_messageIconSizer);
    m_messageIconPanel->Layout();
    bBottomBarSizer->Add(m_messageIconPanel, 0, 0, 0);

    bBottomBarSizer->Add(0, 0, 1, wxEXPAND, 0);

    m_powerButton =
        new wxButton(this, wxID_ANY, wxT("Start"), wxDefaultPosition, wxDefaultSize, 0);
    bBottomBarSizer->Add(m_powerButton, 0, wxALIGN_CENTER_VERTICAL, 0);

    bBottomBarSizer->Add(10, 0, 0, 0, 0);

    m_helpButton = new wxBitmapButton(this, wxID_HELP, wxNullBitmap, wxDefaultPosition,
                                      wxSize(23, 23), wxBORDER_NONE | wxBU_AUTODRAW);

    // The toolkit draws no help button of its own on this desktop: the
    // stock help picture stands in.
    m_helpButton->SetBitmap(wxArtProvider::GetBitmapBundle(wxART_HELP, wxART_BUTTON));
    m_helpButton->SetToolTip(wxT("Help"));
    bBottomBarSizer->Add(m_helpButton, 0, wxALIGN_CENTER_VERTICAL, 0);

    bBottomBarSizer->Add(15, 0, 0, 0, 0);

    bOuterSizer->Add(bBottomBarSizer, 0, wxEXPAND | wxTOP, 10);

    this->SetSizer(bOuterSizer);
    this->Layout();
    bOuterSizer->Fit(this);

    // Connect Events
    m_notebook->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, &VekPanelGen::onNoteBookPageChanged, this);
    m_channelChoice->Bind(wxEVT_CHOICE, &VekPanelGen::onChannelSelected, this);
    m_latencyChoice->Bind(wxEVT_CHOICE, &VekPanelGen::onLatencySelected, this);
    m_interfaceChoice->Bind(wxEVT_CHOICE, &VekPanelGen::onInterfaceSelected, this);
    m_interfaceWarningButton->Bind(wxEVT_BUTTON, &VekPanelGen::onInterfaceWarningButtonClicked,
                                   this);
    m_pinText->Bind(wxEVT_CHAR, &VekPanelGen::onLockPinChar, this);
    m_confirmPinText->Bind(wxEVT_CHAR, &VekPanelGen::onLockPinChar, this);
    m_pinText->Bind(wxEVT_TEXT, &VekPanelGen::updateLockUnlockButtonStates, this);
    m_confirmPinText->Bind(wxEVT_TEXT, &VekPanelGen::updateLockUnlockButtonStates, this);
    m_pinText->Bind(wxEVT_TEXT_ENTER, &VekPanelGen::onDeviceLockButtonClicked, this);
    m_confirmPinText->Bind(wxEVT_TEXT_ENTER, &VekPanelGen::onDeviceLockButtonClicked, this);
    m_lockButton->Bind(wxEVT_BUTTON, &VekPanelGen::onDeviceLockButtonClicked, this);
    m_unlockButton->Bind(wxEVT_BUTTON, &VekPanelGen::onDeviceUnlockButtonClicked, this);
    m_clearCredentialsButton->Bind(wxEVT_BUTTON, &VekPanelGen::onClearDomainCredentialsClicked,
                                   this);
    m_lockIcon->Bind(wxEVT_LEFT_DOWN, &VekPanelGen::onMainLockIconClicked, this);
    m_domainIcon->Bind(wxEVT_LEFT_DOWN, &VekPanelGen::onMainGarvelIconClicked, this);
    m_domainLockedIcon->Bind(wxEVT_LEFT_DOWN, &VekPanelGen::onMainGarvelIconClicked, this);
    m_domainWarningIcon->Bind(wxEVT_LEFT_DOWN, &VekPanelGen::onMainGarvelIconClicked, this);
    m_warningIcon->Bind(wxEVT_LEFT_DOWN, &VekPanelGen::onMainMessageIconClicked, this);
    m_errorIcon->Bind(wxEVT_LEFT_DOWN, &VekPanelGen::onMainMessageIconClicked, this);
    m_infoIcon->Bind(wxEVT_LEFT_DOWN, &VekPanelGen::onMainMessageIconClicked, this);
    m_powerButton->Bind(wxEVT_BUTTON, &VekPanelGen::onPowerButtonClicked, this);
    m_helpButton->Bind(wxEVT_BUTTON, &VekPanelGen::onHelpButtonClicked, this);
}

VekPanelGen::~VekPanelGen() {
    // Disconnect Events
    m_notebook->Unbind(wxEVT_NOTEBOOK_PAGE_CHANGED, &VekPanelGen::onNoteBookPageChanged, this);
    m_channelChoice->Unbind(wxEVT_CHOICE, &VekPanelGen::onChannelSelected, this);
    m_latencyChoice->Unbind(wxEVT_CHOICE, &VekPanelGen::onLatencySelected, this);
    m_interfaceChoice->Unbind(wxEVT_CHOICE, &VekPanelGen::onInterfaceSelected, this);
    m_interfaceWarningButton->Unbind(wxEVT_BUTTON,
                                     &VekPanelGen::onInterfaceWarningButtonClicked, this);
    m_pinText->Unbind(wxEVT_CHAR, &VekPanelGen::onLockPinChar, this);
    m_confirmPinText->Unbind(wxEVT_CHAR, &VekPanelGen::onLockPinChar, this);
    m_pinText->Unbind(wxEVT_TEXT, &VekPanelGen::updateLockUnlockButtonStates, this);
    m_confirmPinText->Unbind(wxEVT_TEXT, &VekPanelGen::updateLockUnlockButtonStates, this);
    m_pinText->Unbind(wxEVT_TEXT_ENTER, &VekPanelGen::onDeviceLockButtonClicked, this);
    m_confirmPinText->Unbind(wxEVT_TEXT_ENTER, &VekPanelGen::onDeviceLockButtonClicked, this);
    m_lockButton->Unbind(wxEVT_BUTTON, &VekPanelGen::onDeviceLockButtonClicked, this);
    m_unlockButton->Unbind(wxEVT_BUTTON, &VekPanelGen::onDeviceUnlockButtonClicked, this);
    m_clearCredentialsButton->Unbind(wxEVT_BUTTON,
                                     &VekPanelGen::onClearDomainCredentialsClicked, this);
    m_lockIcon->Unbind(wxEVT_LEFT_DOWN, &VekPanelGen::onMainLockIconClicked, this);
    m_domainIcon->Unbind(wxEVT_LEFT_DOWN, &VekPanelGen::onMainGarvelIconClicked, this);
    m_domainLockedIcon->Unbind(wxEVT_LEFT_DOWN, &VekPanelGen::onMainGarvelIconClicked, this);
    m_domainWarningIcon->Unbind(wxEVT_LEFT_DOWN, &VekPanelGen::onMainGarvelIconClicked, this);
    m_warningIcon->Unbind(wxEVT_LEFT_DOWN, &VekPanelGen::onMainMessageIconClicked, this);
    m_errorIcon->Unbind(wxEVT_LEFT_DOWN, &VekPanelGen::onMainMessageIconClicked, this);
    m_infoIcon->Unbind(wxEVT_LEFT_DOWN, &VekPanelGen::onMainMessageIconClicked, this);
    m_powerButton->Unbind(wxEVT_BUTTON, &VekPanelGen::onPowerButtonClicked, this);
    m_helpButton->Unbind(wxEVT_BUTTON, &VekPanelGen::onHelpButtonClicked, this);
}

VekFrameGen::VekFrameGen(wxWindow* parent, wxWindowID id, const wxString& title,
                         const wxPoint& pos, const wxSize& size, long style)
    : wxFrame(parent, id, title, pos, size, style, wxT("frame")) {
    this->SetSizeHints(wxDefaultSize, wxDefaultSize);
    this->SetBackgroundColour(wxColour(255, 255, 255, 255));

    wxBoxSizer* bFrameSizer;
    bFrameSizer = new wxBoxSizer(wxVERTICAL);

    this->SetSizer(bFrameSizer);
    this->Layout();
    bFrameSizer->Fit(this);

    m_menubar = new wxMenuBar(0);

    // The desktop has no application menu that would hold Quit.
    m_fileMenu = new wxMenu();
    m_quitMenuItem = new wxMenuItem(m_fileMenu, wxID_EXIT, wxString(wxT("&Quit")) + wxT('\t') +
                                                               wxT("Ctrl+Q"),
                                    wxEmptyString, wxITEM_NORMAL);
    m_fileMenu->Append(m_quitMenuItem);

    m_menubar->Append(m_fileMenu, wxT("&File"));

    m_helpMenu = new wxMenu();
    m_aboutMenuItem = new wxMenuItem(m_helpMenu, wxID_ABOUT, wxString(wxT("About Quillane")),
                                     wxEmptyString, wxITEM_NORMAL);
    m_helpMenu->Append(m_aboutMenuItem);

    wxMenuItem* m_settingsMenuItem;
    m_settingsMenuItem = new wxMenuItem(m_helpMenu, wxID_PREFERENCES, wxString(wxT("Settings")),
                                        wxEmptyString, wxITEM_NORMAL);
    m_helpMenu->Append(m_settingsMenuItem);

    m_helpMenuItem = new wxMenuItem(m_helpMenu, wxID_HELP, wxString(wxT("Quillane Help")),
                                    wxEmptyString, wxITEM_NORMAL);
    m_helpMenu->Append(m_helpMenuItem);

    m_offlineHelpMenuItem =
        new wxMenuItem(m_helpMenu, wxID_ANY, wxString(wxT("Quillane Offline Help")),
                       wxEmptyString, wxITEM_NORMAL);
    m_helpMenu->Append(m_offlineHelpMenuItem);

    m_helpMenu->AppendSeparator();

    wxMenuItem* m_eulaMenuItem;
    m_eulaMenuItem = new wxMenuItem(m_helpMenu, wxID_ANY,
                                    wxString(wxT("Show End User License Agreement...")),
                                    wxEmptyString, wxITEM_NORMAL);
    m_helpMenu->Append(m_eulaMenuItem);

    m_helpMenu->AppendSeparator();

    m_collectLogsMenuItem =
        new wxMenuItem(m_helpMenu, wxID_ANY, wxString(wxT("Collect Logs For Support...")),
                       wxEmptyString, wxITEM_NORMAL);
    m_helpMenu->Append(m_collectLogsMenuItem);

    m_menubar->Append(m_helpMenu, wxT("&Help"));

    this->SetMenuBar(m_menubar);

    this->Centre(wxBOTH);

    // Connect Events
    this->Bind(wxEVT_CLOSE_WINDOW, &VekFrameGen::onClose, this);
    this->Bind(wxEVT_ICONIZE, &VekFrameGen::onIconize, this);
    m_helpMenu->Bind(wxEVT_MENU, &VekFrameGen::onHelpMenuSelected, this,
                     m_helpMenuItem->GetId());
    m_helpMenu->Bind(wxEVT_MENU, &VekFrameGen::onOfflineHelpMenuSelected, this,
                     m_offlineHelpMenuItem->GetId());
    m_helpMenu->Bind(wxEVT_MENU, &VekFrameGen::onEulaMenuSelected, this,
                     m_eulaMenuItem->GetId());
    m_helpMenu->Bind(wxEVT_MENU, &VekFrameGen::onCollectLogsMenuSelected, this,
                     m_collectLogsMenuItem->GetId());
}

VekFrameGen::~VekFrameGen() {
    // Disconnect Events
    this->Unbind(wxEVT_CLOSE_WINDOW, &VekFrameGen::onClose, this);
    this->Unbind(wxEVT_ICONIZE, &VekFrameGen::onIconize, this);
}
