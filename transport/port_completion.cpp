#include "transport/ser_info.h"

namespace {

// "Communications Port (COM1)" -> "Communications Port"; only when the first ")" closes the name.
std::string DescriptionFromDisplayName(const std::string& strDisplay)
{
    const auto nOpen = strDisplay.find(" (");
    const auto nClose = strDisplay.find(')');
    if (nOpen != std::string::npos && nOpen > 0 && nClose != std::string::npos &&
        nClose == strDisplay.size() - 1)
        return strDisplay.substr(0, nOpen);
    return strDisplay;
}

// "USB Serial Port (COM12)" -> "COM12"; a name that does not carry a port number stays whole.
std::string PortNameFromDisplayName(const std::string& strDisplay)
{
    static const std::string strMarker = "(COM";
    const auto nAt = strDisplay.find(strMarker);
    if (nAt == std::string::npos || nAt < 2)
        return strDisplay;
    const auto nDigits = nAt + strMarker.size();
    auto nEnd = nDigits;
    while (nEnd < strDisplay.size() && strDisplay[nEnd] >= '0' && strDisplay[nEnd] <= '9')
        ++nEnd;
    if (nEnd == nDigits)
        return strDisplay;
    return "COM" + strDisplay.substr(nDigits, nEnd - nDigits);
}

}  // namespace

void CompletePortRecords(CSerInfoArray& list)
{
    for (SSerInfo& info : list) {
        if (info.strDisplayName.empty())
            info.strDisplayName = info.strCom;
        if (info.strDescription.empty())
            info.strDescription = DescriptionFromDisplayName(info.strDisplayName);
        if (info.strCom.empty())
            info.strCom = PortNameFromDisplayName(info.strDisplayName);
    }
}
