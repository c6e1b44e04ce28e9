// The system's Ethernet report, which both the service and the settings
// application read: the service takes the engine's processing-thread
// interval from it (an interface on a PCI bus or driven by the USB NCM
// driver gets the short interval, 200 µs; anything else, and every report
// that cannot be read, the long one, 600 µs), the settings application its
// interface diagnostics.
//
// The report is JSON: a root object whose "SPEthernetDataType" member is an
// array of objects, one per network interface, each naming the interface
// ("spethernet_BSD_Device_Name"), its bus ("spethernet_bus") and its driver
// ("spethernet_driver"), and what else the platform knows of it (see
// ethernet_report_linux.h). Where it comes from is the platform's business:
// an EthernetReportSource gives the text (ethernet_report_linux.h builds it
// from sysfs).
//
// Ownership: a source is owned by its user. Threads: none of their own and
// no state shared; any thread may call these.
#pragma once

#include <cstdint>
#include <string>

namespace Vek::Ethernet {

class EthernetReportSource {
  public:
    virtual ~EthernetReportSource() = default;
    // The report's text; false when there is none.
    virtual bool read(std::string& report) = 0;
};

constexpr uint32_t kDefaultThreadIntervalUs = 600;
constexpr uint32_t kFastThreadIntervalUs = 200;

// The members of the report.
inline constexpr const char* kEthernetReportRoot = "SPEthernetDataType";
inline constexpr const char* kEthernetReportName = "spethernet_BSD_Device_Name";
inline constexpr const char* kEthernetReportBus = "spethernet_bus";
inline constexpr const char* kEthernetReportDriver = "spethernet_driver";
inline constexpr const char* kEthernetReportProductName = "spethernet_product_name";
inline constexpr const char* kEthernetReportMacAddress = "spethernet_mac_address";
inline constexpr const char* kEthernetReportMaxLinkSpeed = "spethernet_max_link_speed";
inline constexpr const char* kEthernetReportUsbDeviceSpeed = "spethernet_usb_device_speed";

inline constexpr const char* kEthernetReportPciBus = "spethernet_pci_device";
inline constexpr const char* kEthernetReportUsbBus = "spethernet_usb_device";
inline constexpr const char* kEthernetReportNcmDriver = "com.apple.driver.usb.cdc.ncm";

// The interval for the named interface from a report's text. The first
// entry that has all three members and the interface's name (compared byte
// for byte) decides; entries that lack a member are skipped. Text that is
// not JSON of that shape, or no matching entry: the default.
uint32_t threadIntervalFromEthernetReport(const std::string& report,
                                          const std::string& interfaceName);

}  // namespace Vek::Ethernet
