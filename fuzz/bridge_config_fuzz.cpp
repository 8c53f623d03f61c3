// Arbitrary bridge configuration files: refused with CConfigError naming a field, or accepted
// with every string that reaches the broker (site, host, ids, client id, user name) as
// libmosquitto takes it, ids and ports unique, device numbers 1 to 16 and unique per line.

#include "fuzz/fuzz_require.h"
#include "bridge/bridge_config.h"

#include <cstdlib>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    const std::string strText(reinterpret_cast<const char*>(pData), nSize);
    SConfigEnvironment env;
    env.getEnv = [](const char* pszName) -> const char* { return std::string(pszName) == "PW" ? "secret" : nullptr; };
    env.strHostName = "station-1";
    env.strMachineId = "0123456789abcdef0123456789abcdef";
    SBridgeConfig config;
    try {
        config = ParseBridgeConfig(strText, env);
    } catch (const CConfigError& e) {
        Require(!e.Field().empty());
        return 0;
    }
    Require(IsTopicLevel(config.strSite) && IsTopicLevel(config.strHost));
    Require(IsMqttText(config.broker.strClientId) && IsMqttText(config.broker.strUsername));
    Require(!config.broker.strHost.empty() && config.broker.nPort >= 1 && config.broker.nPort <= 65535);
    Require(config.broker.strPassword.empty() || !config.broker.strUsername.empty());
    Require(config.poll.count() >= 50 && config.poll.count() <= 3600 * 1000);
    Require(!config.lines.empty());
    std::set<std::string> ids, ports;
    for (const SLineConfig& line : config.lines) {
        Require(ports.insert(line.strPort).second);
        Require(!line.controllers.empty());
        std::set<int> devices;
        for (const SControllerConfig& c : line.controllers) {
            Require(c.nDevice >= 1 && c.nDevice <= 16 && devices.insert(c.nDevice).second);
            Require(IsTopicLevel(c.strId) && c.strId != "bridge" && ids.insert(c.strId).second);
        }
    }
    return 0;
}
