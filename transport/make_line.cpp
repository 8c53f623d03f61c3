#include "transport/comm_com.h"
#include "transport/comm_net.h"
#include "transport/net_port_name.h"

std::unique_ptr<CCommCOM> MakeLine(const std::string& strPort)
{
    if (IsNetPortName(strPort))
        return std::make_unique<CCommNet>();
    return std::make_unique<CCommCOM>();
}
