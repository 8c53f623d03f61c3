#pragma once
// The COM ports the Wine fixture joined, from ORVEX_TEST_COM_PAIR ("COM21,COM22": near, far).
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

inline std::optional<std::pair<std::string, std::string>> TestComPair()
{
    const char* psz = std::getenv("ORVEX_TEST_COM_PAIR");
    const std::string str = psz ? psz : "";
    const auto nComma = str.find(',');
    if (nComma == std::string::npos || nComma == 0 || nComma + 1 == str.size())
        return std::nullopt;
    return std::pair{str.substr(0, nComma), str.substr(nComma + 1)};
}
