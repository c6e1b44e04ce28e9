// The check of the network interface chosen for audio: whether it is fit
// for it, and the warning the user can silence per interface.
//
// The interfaces come from the system's Ethernet report, which on Linux is
// built from sysfs (vek_manager/ethernet_report/ethernet_report_linux.h):
// one record per interface, in the report's order. Three properties are
// judged:
//
//   link speed  known and below 1 Gbit/s (a USB adaptor's bus speed class
//               bounds what its link reports)
//   driver      the interface has no Ethernet device of its own: nothing
//               behind it (a virtual interface), a wireless one, or a device
//               that no driver is bound to; a built-in (PCI) Ethernet
//               device always has one
//   multicast   its flags allow neither multicast nor all-multicast
//               reception (no flags known: no issue)
//
// "Ignore issues for this interface" is a boolean in the user's wxConfig
// under "IGNORE_INTERFACE_ISSUES_" and the interface's MAC text; an
// interface without a MAC text can never be ignored.
//
// The window asks through osx_check_network_interface; the dialog itself is
// the window's (vek_gui), handed in with vek_linux_set_interface_issue_dialog,
// so this layer sees no window class. Help opens the recommendations page
// through the opener (vek_opener_linux.h).
//
// Ownership: the process-wide interface list is made by the first check and
// lives until the program ends (or the report source is replaced).
// Threads: the wx main thread only; a check from any other thread answers
// false at once and touches nothing.
#pragma once

#include <wx/string.h>

#include <json/value.h>

#include <functional>
#include <memory>
#include <vector>

#include "vek_manager/ethernet_report/ethernet_report.h"

// One interface of the report.
class VEKGuiOSXInterface {
  public:
    explicit VEKGuiOSXInterface(Json::Value entry);

    // The member's text; empty when it is missing or not a text.
    wxString getJsonValue(const char* member) const;
    wxString bsdName() const;
    // What the report names the device by; the interface's kind where it
    // names nothing.
    wxString productName() const;
    wxString macAddress() const;

    bool isBuiltInDevice() const;
    // Mbit/s; 0 when unknown.
    float maxLinkSpeedMbps() const;
    bool hasLinkSpeedIssue() const;
    bool hasEthernetDriverIssue() const;
    bool hasMulticastSupportIssue() const;

    // "IGNORE_INTERFACE_ISSUES_<MAC text>"; empty without a MAC text.
    wxString createPreferencesKey() const;
    // Written and flushed at once; nothing without a key.
    void setIgnoreIssues(bool ignore);
    bool isIgnoreIssues() const;

  private:
    Json::Value entry_;
};

// The records of one reading of the report.
class VEKGuiOSXInterfaceManager {
  public:
    // Reads the report from the source (not owned; null gives no records).
    explicit VEKGuiOSXInterfaceManager(Vek::Ethernet::EthernetReportSource* source);

    // Reads the report again: a report that cannot be read or parsed leaves
    // no records.
    void updateInterfaces();
    // The first record with exactly this name, or null.
    const VEKGuiOSXInterface* getInterface(const wxString& bsdName) const;
    size_t size() const { return interfaces_.size(); }

  private:
    Vek::Ethernet::EthernetReportSource* source_;
    std::vector<std::unique_ptr<VEKGuiOSXInterface>> interfaces_;
};

// The user's answer to the issue dialog.
enum class VekInterfaceIssueChoice { CONTINUE, HELP, IGNORE };
// Shows the issue text in a modal dialog with Continue and Help, and Ignore
// when offerIgnore, and gives the answer.
using VekInterfaceIssueDialog =
    std::function<VekInterfaceIssueChoice(const wxString& message, bool offerIgnore)>;

// The dialog of every later check; without one a check that would show it
// answers as if Continue were pressed.
void vek_linux_set_interface_issue_dialog(VekInterfaceIssueDialog dialog);
// Where the report comes from (the system's sysfs report by default; null
// goes back to it). Drops the interface list, so the next check reads the
// new source.
void vek_linux_set_interface_report_source(
    std::unique_ptr<Vek::Ethernet::EthernetReportSource> source);
// The page Help opens.
wxString vek_linux_interface_help_address();

// True when the interface has at least one issue. quiet: never a dialog.
// force: the dialog even for an ignored interface. refresh: read the report
// again first (a first check reads it anyway).
bool osx_check_network_interface(const wxString& bsdName, bool quiet, bool force, bool refresh);
