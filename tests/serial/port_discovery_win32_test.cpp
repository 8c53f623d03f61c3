// Discovery through the real Windows calls. Wine gives its COM ports no device interface, so they
// are found only through the SERIALCOMM list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tests/serial/test_com_pair.h"

#include "transport/ser_info.h"

namespace {

TEST(WindowsDiscovery, ListsTheRegisteredPorts)
{
    const auto pair = TestComPair();
    if (!pair)
        FAIL() << "no COM port pair: run through ctest, whose orvex_wine_serial fixture makes one";
    CSerInfoArray list;
    ASSERT_NO_THROW(ListSerialPorts(list));
    for (const std::string& strName : {pair->first, pair->second}) {
        const char* pszName = strName.c_str();
        const auto it = std::find_if(list.begin(), list.end(), [&](const SSerInfo& info) { return info.strCom == pszName; });
        ASSERT_NE(it, list.end()) << pszName;
        EXPECT_EQ(*it, (SSerInfo{std::string("\\\\.\\") + pszName, pszName, pszName, 0, pszName}));
    }
}

}  // namespace
