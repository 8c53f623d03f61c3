// Port names that are URLs: what opens a network line, what each part becomes, and what is
// refused with a reason before any connection is tried.

#include "transport/net_port_name.h"

#include <gtest/gtest.h>

namespace {

TEST(NetPortName, OnlyNamesWithASchemeAreNetworkLines)
{
    for (const char* psz : {"tcp://a:1", "rfc2217://a:1", "socket://a:1", "TCP://a:1"})
        EXPECT_TRUE(IsNetPortName(psz)) << psz;
    for (const char* psz : {"COM3", "/dev/ttyUSB0", "/dev/pts/4", "", "tcp:a:1"})
        EXPECT_FALSE(IsNetPortName(psz)) << psz;
}

struct SGoodCase {
    const char* pszName;
    ENetMode mode;
    const char* pszHost;
    uint16_t nPort;
};

TEST(NetPortName, PartsOfGoodNames)
{
    // The scheme matches in either case while the host keeps its own, as in "Host". Brackets are
    // stripped from an IPv6 address but its zone, %eth0, stays. Ports 1 and 65535 are the two ends
    // of the accepted range.
    const SGoodCase cases[] = {
        {"tcp://192.168.1.20:4001", ENetMode::Raw, "192.168.1.20", 4001},
        {"rfc2217://device-server.plant.local:2217", ENetMode::Rfc2217, "device-server.plant.local", 2217},
        {"rfc2217://[::1]:1", ENetMode::Rfc2217, "::1", 1},
        {"tcp://[fe80::1%eth0]:65535", ENetMode::Raw, "fe80::1%eth0", 65535},
        {"RFC2217://Host:7000", ENetMode::Rfc2217, "Host", 7000},
    };
    for (const SGoodCase& c : cases) {
        SNetAddress address;
        std::string strError;
        // ASSERT rather than EXPECT: after a refusal the parts compared below would mean nothing.
        ASSERT_TRUE(ParseNetPortName(c.pszName, address, strError)) << c.pszName << ": " << strError;
        EXPECT_EQ(address.mode, c.mode) << c.pszName;
        EXPECT_EQ(address.strHost, c.pszHost) << c.pszName;
        EXPECT_EQ(address.nPort, c.nPort) << c.pszName;
    }
}

TEST(NetPortName, BadNamesAreRefusedWithTheReason)
{
    // Each reason is only a fragment of the message. Narrowed to 16 bits unchecked, 65536 would
    // become 0 and 123456 would become 57920, a usable port. A path or query after the port counts
    // as part of the port text, hence "port must be".
    const std::pair<const char*, const char*> cases[] = {
        {"socket://host:1", "unknown scheme"},
        {"tcp://host", "no port"},
        {"tcp://host:", "port must be"},
        {"tcp://:4001", "no host"},
        {"tcp://host:0", "port must be"},
        {"tcp://host:65536", "port must be"},
        {"tcp://host:123456", "port must be"},
        {"tcp://host:40x1", "port must be"},
        {"tcp://host:4001/path", "port must be"},
        {"rfc2217://host:4001?ign_set_control", "port must be"},
        {"tcp://::1:4001", "in brackets"},
        {"tcp://[::1:4001", "closing ]"},
        {"tcp://[::1]4001", "no port"},
        {"tcp://user@host:4001", "cannot have"},
        {"tcp://ho st:4001", "cannot have"},
    };
    for (const auto& [pszName, pszWhy] : cases) {
        SNetAddress address;
        std::string strError;
        EXPECT_FALSE(ParseNetPortName(pszName, address, strError)) << pszName;
        EXPECT_NE(strError.find(pszWhy), std::string::npos) << pszName << ": " << strError;
        // The message must also quote the whole name as it was given.
        EXPECT_NE(strError.find(pszName), std::string::npos) << strError;
    }
}

} // namespace
