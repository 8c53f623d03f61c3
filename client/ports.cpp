#include "orvex/controller.hpp"
#include "orvex/version.h"
#include "transport/ser_info.h"

std::vector<orvex::PortInfo> orvex::list_ports()
{
    CSerInfoArray ports;
    try {
        ListSerialPorts(ports);
    } catch (const CPortDiscoveryError& error) {
        throw Error(ErrorKind::system, std::string("listing the serial ports failed: ") + error.what());
    }
    std::vector<PortInfo> list;
    for (const SSerInfo& port : ports)
        list.push_back(PortInfo{port.strCom, port.strDisplayName});
    return list;
}

const char* orvex::version() noexcept { return ORVEX_VERSION_STRING; }
