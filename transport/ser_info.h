#pragma once
// Discovery of the PC's serial ports. The ways of finding them are per platform
// (port_discovery_win32.cpp, port_discovery_linux.cpp); completing each record so that it carries
// a name the serial port can open is portable (port_completion.cpp).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct SSerInfo {
    std::string strPath;         // device path
    std::string strCom;          // port name, what the drop-down shows and the port opens
    std::string strDisplayName;  // friendly name, for example "USB Serial Port (COM12)"
    int32_t bUsb = 0;            // the port sits on USB
    std::string strDescription;

    bool operator==(const SSerInfo&) const = default;
};

using CSerInfoArray = std::vector<SSerInfo>;

// Discovery failures carry only an English message text.
class CPortDiscoveryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Empties the list and fills it with the ports found, completed. Throws CPortDiscoveryError;
// the list then holds the records found before the failure, not yet completed.
void ListSerialPorts(CSerInfoArray& list);

// The completion rules, applied to every record in order.
void CompletePortRecords(CSerInfoArray& list);
