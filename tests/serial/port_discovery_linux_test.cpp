#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "transport/port_discovery_linux.h"

namespace fs = std::filesystem;

namespace {

// A small /dev and /sys: one USB adapter with a stable name, one ACM device, two on-board ports
// of which only one has a device behind it, and a dangling stable name.
class LinuxDiscovery : public testing::Test {
protected:
    void SetUp() override
    {
        m_root = fs::temp_directory_path() / ("orvex-discovery-" + std::to_string(::getpid()));
        fs::remove_all(m_root);
        for (const char* pszNode : {"ttyUSB0", "ttyACM1", "ttyS10", "ttyS2", "ttyS3", "ttyUSBx", "tty0"})
            Touch(m_root / "dev" / pszNode);
        fs::create_directories(m_root / "dev/serial/by-id");
        fs::create_symlink("../../ttyUSB0", m_root / "dev/serial/by-id/usb-FTDI_FT232R-if00-port0");
        fs::create_symlink("../../ttyUSB9", m_root / "dev/serial/by-id/usb-gone");
        Device("ttyUSB0", "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0");
        Device("ttyACM1", "devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0");
        Device("ttyS2", "devices/platform/serial8250");
        Device("ttyS10", "devices/pnp0/00:05");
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

    fs::path m_root;
};

TEST_F(LinuxDiscovery, StableNamesFirstThenUncoveredDevicesInNumberOrder)
{
    CSerInfoArray list{SSerInfo{"stale", "stale", "", 0, ""}};
    ListSerialPortsUnder(m_root.string(), list);
    const std::string strDev = (m_root / "dev").string();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].strCom, strDev + "/serial/by-id/usb-FTDI_FT232R-if00-port0");
    EXPECT_EQ(list[0].strPath, list[0].strCom);
    EXPECT_EQ(list[0].strDisplayName, "usb-FTDI_FT232R-if00-port0");
    EXPECT_EQ(list[0].strDescription, list[0].strDisplayName);
    EXPECT_EQ(list[0].bUsb, 1);
    EXPECT_EQ(list[1], (SSerInfo{strDev + "/ttyACM1", strDev + "/ttyACM1", "ttyACM1", 1, "ttyACM1"}));
    EXPECT_EQ(list[2], (SSerInfo{strDev + "/ttyS2", strDev + "/ttyS2", "ttyS2", 0, "ttyS2"}));
    EXPECT_EQ(list[3].strCom, strDev + "/ttyS10");
}

TEST(LinuxDiscoveryEmpty, MissingTreeGivesAnEmptyList)
{
    CSerInfoArray list{SSerInfo{}};
    ListSerialPortsUnder("/nonexistent-orvex-root", list);
    EXPECT_TRUE(list.empty());
}

}  // namespace
