#include "transport/comm_device_path.h"

std::string CommDevicePath(const std::string& strPort)
{
    if (!strPort.empty() && (strPort[0] == 'C' || strPort[0] == 'c'))
        return "\\\\.\\" + strPort;
    return strPort;
}
