#include "transport/net_port_name.h"

#include <algorithm>
#include <cctype>

namespace {

struct SScheme {
    const char* pszPrefix;
    ENetMode mode;
};
constexpr SScheme SCHEMES[] = {{"tcp://", ENetMode::Raw}, {"rfc2217://", ENetMode::Rfc2217}};

constexpr const char* FORM = "expected tcp://host:port or rfc2217://host:port";

bool StartsWithNoCase(const std::string& strText, const std::string& strPrefix)
{
    return strText.size() >= strPrefix.size() &&
           std::equal(strPrefix.begin(), strPrefix.end(), strText.begin(),
                      [](char p, char t) { return p == std::tolower(static_cast<unsigned char>(t)); });
}

bool Fail(std::string& strError, const std::string& strName, const std::string& strWhy)
{
    strError = strName + ": " + strWhy;
    return false;
}

} // namespace

bool IsNetPortName(const std::string& strName)
{
    return strName.find("://") != std::string::npos;
}

bool ParseNetPortName(const std::string& strName, SNetAddress& address, std::string& strError)
{
    const auto* pScheme = std::find_if(std::begin(SCHEMES), std::end(SCHEMES),
                                       [&](const SScheme& s) { return StartsWithNoCase(strName, s.pszPrefix); });
    if (pScheme == std::end(SCHEMES))
        return Fail(strError, strName, std::string("unknown scheme; ") + FORM);
    const std::string strRest = strName.substr(std::char_traits<char>::length(pScheme->pszPrefix));

    std::string strHost;
    std::string::size_type nColon = std::string::npos;
    if (!strRest.empty() && strRest[0] == '[') {
        const auto nClose = strRest.find(']');
        if (nClose == std::string::npos)
            return Fail(strError, strName, "IPv6 address without its closing ]");
        strHost = strRest.substr(1, nClose - 1);
        if (nClose + 1 < strRest.size() && strRest[nClose + 1] == ':')
            nColon = nClose + 1;
        else
            return Fail(strError, strName, std::string("no port; ") + FORM);
    } else {
        nColon = strRest.rfind(':');
        if (nColon == std::string::npos)
            return Fail(strError, strName, std::string("no port; ") + FORM);
        strHost = strRest.substr(0, nColon);
        if (strHost.find(':') != std::string::npos)
            return Fail(strError, strName, "an IPv6 address goes in brackets: [::1]:port");
    }
    if (strHost.empty())
        return Fail(strError, strName, std::string("no host; ") + FORM);
    // Anything that could be read as options or a path is refused rather than passed on.
    if (std::any_of(strHost.begin(), strHost.end(), [](char c) {
            return std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '?' || c == '@' || c == '[' || c == ']';
        }))
        return Fail(strError, strName, "the host holds a character a host name cannot have");

    const std::string strPort = strRest.substr(nColon + 1);
    if (strPort.empty() || strPort.size() > 5 ||
        !std::all_of(strPort.begin(), strPort.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Fail(strError, strName, "the port must be a number from 1 to 65535");
    const long nPort = std::stol(strPort);
    if (nPort < 1 || nPort > 65535)
        return Fail(strError, strName, "the port must be a number from 1 to 65535");

    address.mode = pScheme->mode;
    address.strHost = strHost;
    address.nPort = static_cast<uint16_t>(nPort);
    return true;
}
