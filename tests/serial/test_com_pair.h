#pragma once
// The COM ports the Wine fixture made, from ORVEX_TEST_COM_PORTS ("COM21,COM22,COM23"): the near
// and far ends of a joined pair, then one whose device goes away when it receives a byte.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

inline std::vector<std::string> TestComPorts()
{
    const char* psz = std::getenv("ORVEX_TEST_COM_PORTS");
    std::vector<std::string> names;
    std::string str = psz ? psz : "";
    for (size_t nStart = 0; !str.empty() && nStart <= str.size();) {
        const size_t nComma = std::min(str.find(',', nStart), str.size());
        names.push_back(str.substr(nStart, nComma - nStart));
        nStart = nComma + 1;
    }
    return names;
}

inline std::optional<std::pair<std::string, std::string>> TestComPair()
{
    const auto names = TestComPorts();
    if (names.size() < 2 || names[0].empty() || names[1].empty())
        return std::nullopt;
    return std::pair{names[0], names[1]};
}

inline std::string TestComLost()
{
    const auto names = TestComPorts();
    return names.size() >= 3 ? names[2] : std::string();
}
