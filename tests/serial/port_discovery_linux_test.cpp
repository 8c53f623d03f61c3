#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "transport/port_discovery_linux.h"

namespace fs = std::filesystem;

namespace {

// A small /dev and /sys: one USB adapter with a stable name, one ACM device, PC ports of which the
// driver has a UART behind some, the on-board UARTs of ARM boards, a node without a device and a
// dangling stable name.
class LinuxDiscovery : public testing::Test {
protected:
    void SetUp() override
    {
        m_root = fs::temp_directory_path() / ("orvex-discovery-" + std::to_string(::getpid()));
        fs::remove_all(m_root);
        for (const char* pszNode : {"ttyUSB0", "ttyACM1", "ttyS10", "ttyS2", "ttyS3", "ttyS4", "ttyS5", "ttyUSBx",
                                    "tty0", "ttyAMA0", "ttymxc1", "ttySC2", "ttyO3", "ttyAMAx"})
            Touch(m_root / "dev" / pszNode);
        fs::create_directories(m_root / "dev/serial/by-id");
        fs::create_symlink("../../ttyUSB0", m_root / "dev/serial/by-id/usb-FTDI_FT232R-if00-port0");
        fs::create_symlink("../../ttyUSB9", m_root / "dev/serial/by-id/usb-gone");
        Device("ttyUSB0", "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0");
        Device("ttyACM1", "devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0");
        // The 8250 driver's ports: all have a device, the driver knows which have a UART.
        for (const char* pszTty : {"ttyS2", "ttyS4", "ttyS5"})
            Device(pszTty, "devices/platform/serial8250");
        Device("ttyS10", "devices/pnp0/00:05");
        Device("ttyAMA0", "devices/platform/soc/fe201000.serial");
        Device("ttymxc1", "devices/platform/soc/2020000.serial");
        Device("ttySC2", "devices/platform/soc/e6e88000.serial");
        Device("ttyO3", "devices/platform/ocp/48020000.serial");
    }
    void TearDown() override { fs::remove_all(m_root); }

    static void Touch(const fs::path& path)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path).put('\n');
    }
    void Device(const std::string& strTty, const std::string& strTarget)
    {
        fs::create_directories(m_root / "sys" / strTarget);
        fs::create_directories(m_root / "sys/class/tty" / strTty);
        fs::create_symlink(m_root / "sys" / strTarget, m_root / "sys/class/tty" / strTty / "device");
    }

    std::string Dev(const std::string& strNode) const { return (m_root / "dev" / strNode).string(); }

    // The driver's answers by node; the nodes asked, in order.
    CUartProbe Driver(std::map<std::string, EUart> answers)
    {
        return [this, answers](const std::string& strPath) {
            m_asked.push_back(fs::path(strPath).filename().string());
            const auto it = answers.find(m_asked.back());
            return it != answers.end() ? it->second : EUart::PRESENT;
        };
    }

    fs::path m_root;
    std::vector<std::string> m_asked;
};

TEST_F(LinuxDiscovery, StableNamesFirstThenUncoveredDevicesInFamilyAndNumberOrder)
{
    CSerInfoArray list{SSerInfo{"stale", "stale", "", 0, ""}};
    ListSerialPortsUnder(m_root.string(), list, Driver({}));
    std::vector<std::string> names;
    for (const SSerInfo& info : list)
        names.push_back(info.strCom);
    EXPECT_EQ(names, (std::vector<std::string>{Dev("serial/by-id/usb-FTDI_FT232R-if00-port0"), Dev("ttyACM1"),
                                               Dev("ttyS2"), Dev("ttyS4"), Dev("ttyS5"), Dev("ttyS10"),
                                               Dev("ttyAMA0"), Dev("ttymxc1"), Dev("ttySC2"), Dev("ttyO3")}));
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].strPath, list[0].strCom);
    EXPECT_EQ(list[0].strDisplayName, "usb-FTDI_FT232R-if00-port0");
    EXPECT_EQ(list[0].strDescription, list[0].strDisplayName);
    EXPECT_EQ(list[0].bUsb, 1);
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list[1], (SSerInfo{Dev("ttyACM1"), Dev("ttyACM1"), "ttyACM1", 1, "ttyACM1"}));
    EXPECT_EQ(list[2], (SSerInfo{Dev("ttyS2"), Dev("ttyS2"), "ttyS2", 0, "ttyS2"}));
}

TEST_F(LinuxDiscovery, PcPortsWithoutAUartAreLeftOut)
{
    CSerInfoArray list;
    ListSerialPortsUnder(m_root.string(), list, Driver({{"ttyS4", EUart::NONE}, {"ttyS5", EUart::UNKNOWN}}));
    const auto listed = [&](const std::string& strNode) {
        return std::any_of(list.begin(), list.end(), [&](const SSerInfo& info) { return info.strCom == Dev(strNode); });
    };
    EXPECT_TRUE(listed("ttyS2"));
    EXPECT_FALSE(listed("ttyS4")) << "the driver has no UART behind it";
    EXPECT_TRUE(listed("ttyS5")) << "a driver that cannot be asked does not hide the port";
    // Only the PC ports' driver is asked, and only for nodes with a device behind them.
    EXPECT_EQ(m_asked, (std::vector<std::string>{"ttyS2", "ttyS4", "ttyS5", "ttyS10"}));
}

// A tree that cannot be walked gives an empty or shorter list, never an exception.
TEST(LinuxDiscoveryBroken, UnreadableTreesGiveNoException)
{
    const fs::path root = fs::temp_directory_path() / ("orvex-discovery-broken-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "file-as-dev");
    std::ofstream(root / "file-as-dev/dev").put('\n');
    fs::create_directories(root / "looping/dev/serial");
    fs::create_symlink("by-id", root / "looping/dev/serial/by-id");
    for (const fs::path& tree : {root / "none", root / "file-as-dev", root / "looping"}) {
        CSerInfoArray list{SSerInfo{}};
        EXPECT_NO_THROW(ListSerialPortsUnder(tree.string(), list, [](const std::string&) { return EUart::PRESENT; }))
            << tree;
        EXPECT_TRUE(list.empty()) << tree;
    }
    fs::remove_all(root);
}

TEST(UartProbe, AsksTheDriver)
{
    EXPECT_EQ(ProbeUart("/dev/orvex-no-such-port"), EUart::NONE);
    EXPECT_EQ(ProbeUart("/dev/null"), EUart::UNKNOWN);  // no serial driver to ask
}

}  // namespace
