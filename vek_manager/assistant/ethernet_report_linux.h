// The Ethernet report on Linux, where no system profiler writes one: the
// same JSON, built from the network interfaces in sysfs. Every interface
// under the class folder (/sys/class/net) that has a device behind it is
// one entry, in name order: its name, its bus from the subsystem the device
// belongs to ("pci" gives "spethernet_pci_device", "usb"
// "spethernet_usb_device", and so on) and its driver from the device's
// driver link, where the USB NCM driver ("cdc_ncm") is reported under the
// name the report uses for it and any other driver under its own. A device
// without a driver link gives an entry without a driver; virtual interfaces
// (loopback, veth, bridges) have no device and give none.
//
// Ownership and threads: as every EthernetReportSource.
#pragma once

#include <string>

#include "vek_manager/assistant/ethernet_report.h"

namespace Vek::Assistant {

class SysfsEthernetReport : public EthernetReportSource {
  public:
    // Tests hand it a folder laid out like the class folder.
    explicit SysfsEthernetReport(std::string classFolder = "/sys/class/net");

    // False only when the folder cannot be read.
    bool read(std::string& report) override;

  private:
    std::string classFolder_;
};

}  // namespace Vek::Assistant
