#pragma once
#include <string>

#include "transport/ser_info.h"

// ListSerialPorts with /dev and /sys taken under strRoot ("/" for the real system), so that the
// tests can lay out a small tree of their own.
void ListSerialPortsUnder(const std::string& strRoot, CSerInfoArray& list);
