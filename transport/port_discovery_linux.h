#pragma once
#include <functional>
#include <string>

#include "transport/ser_info.h"

// What the serial driver says of the UART behind a port's device node.
enum class EUart {
    PRESENT,  // a UART of a known type
    NONE,     // the driver reports no UART (PORT_UNKNOWN), or the node has no device behind it
    UNKNOWN,  // the driver cannot be asked (no access, port busy, not a serial driver)
};
using CUartProbe = std::function<EUart(const std::string& strDevicePath)>;

// Asks the driver for the port type (TIOCGSERIAL).
EUart ProbeUart(const std::string& strDevicePath);

// ListSerialPorts with /dev and /sys taken under strRoot ("/" for the real system) and the
// driver asked through probeUart, so that the tests can lay out a small system of their own.
void ListSerialPortsUnder(const std::string& strRoot, CSerInfoArray& list, const CUartProbe& probeUart = ProbeUart);
