#include "bridge/port_check.h"

#include <grp.h>
#include <sys/stat.h>

namespace {

bool IsNetworkPort(const std::string& strPort)
{
    return strPort.rfind("tcp://", 0) == 0 || strPort.rfind("rfc2217://", 0) == 0;
}

} // namespace

std::vector<std::string> PortWarnings(const SBridgeConfig& config)
{
    std::vector<std::string> warnings;
    const struct group* pGroup = ::getgrnam(SERVICE_GROUP);
    const gid_t serviceGid = pGroup != nullptr ? pGroup->gr_gid : static_cast<gid_t>(-1);
    for (size_t n = 0; n < config.lines.size(); ++n) {
        const std::string& strPort = config.lines[n].strPort;
        if (IsNetworkPort(strPort))
            continue;
        const std::string strWhere = "lines[" + std::to_string(n) + "].port: " + strPort;
        struct stat info {};
        if (::stat(strPort.c_str(), &info) != 0) {
            warnings.push_back(strWhere + " does not exist; the bridge will keep trying to open it");
            continue;
        }
        if (!S_ISCHR(info.st_mode)) {
            warnings.push_back(strWhere + " is not a serial device");
            continue;
        }
        const bool bOthers = (info.st_mode & S_IROTH) != 0 && (info.st_mode & S_IWOTH) != 0;
        const bool bGroup = info.st_gid == serviceGid && (info.st_mode & S_IRGRP) != 0 && (info.st_mode & S_IWGRP) != 0;
        if (!bOthers && !bGroup)
            warnings.push_back(strWhere + " cannot be opened by the service's user (a dynamic user in the group " +
                               SERVICE_GROUP + "): give the device to that group (a udev rule) or change the unit's "
                               "SupplementaryGroups");
    }
    return warnings;
}
