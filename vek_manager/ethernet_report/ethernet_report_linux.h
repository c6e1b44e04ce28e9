// The Ethernet report on Linux, where no system profiler writes one: the
// same JSON, built from the network interfaces in sysfs. Every interface
// under the class folder (/sys/class/net) is one entry, in name order:
//
//   spethernet_BSD_Device_Name   the kernel's name of the interface
//   spethernet_mac_address       its "address" file ("aa:bb:cc:dd:ee:ff")
//   spethernet_max_link_speed    its "speed" file in Mbit/s as decimal text;
//                                absent while the kernel knows none (a link
//                                that is down, a virtual interface)
//   linux_interface_flags        its "flags" file (IFF_*) as a number
//   linux_wireless               true for a wireless interface
//   linux_no_device              true when no device is behind it (loopback,
//                                veth, bridges, tunnels)
//
// and, for an interface with a device behind it:
//
//   spethernet_bus               from the subsystem the device belongs to
//                                ("pci" gives "spethernet_pci_device", "usb"
//                                "spethernet_usb_device", and so on)
//   spethernet_driver            from the device's driver link; the USB NCM
//                                driver ("cdc_ncm") under the name the
//                                report uses for it, any other under its own
//   spethernet_product_name      a USB device's "product" text, else the
//                                driver's name
//   spethernet_usb_device_speed  a USB device's speed class ("high_speed",
//                                "super_speed", ...) from its "speed" file
//
// A member the kernel does not give (an unreadable or empty file, a device
// without a driver link) is left out.
//
// Ownership and threads: as every EthernetReportSource.
#pragma once

#include <string>

#include "vek_manager/ethernet_report/ethernet_report.h"

namespace Vek::Ethernet {

inline constexpr const char* kEthernetReportLinuxFlags = "linux_interface_flags";
inline constexpr const char* kEthernetReportLinuxWireless = "linux_wireless";
inline constexpr const char* kEthernetReportLinuxNoDevice = "linux_no_device";

class SysfsEthernetReport : public EthernetReportSource {
  public:
    // Tests hand it a folder laid out like the class folder.
    explicit SysfsEthernetReport(std::string classFolder = "/sys/class/net");

    // False only when the folder cannot be read.
    bool read(std::string& report) override;

  private:
    std::string classFolder_;
};

}  // namespace Vek::Ethernet
