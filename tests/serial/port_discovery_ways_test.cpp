/*
 * Runs ListSerialPorts against the faked system and checks the way it takes for each version:
 * device interfaces followed by the SERIALCOMM list, the fixed names COM1 to COM16, or the keys
 * under Enum. Tests fill the fake, call Discover, which turns a CPortDiscoveryError into its text,
 * and then compare the text, the list or both. The parameterised failure tests also check that
 * records found before the error remain, not yet completed, and that what was opened has been
 * closed again.
 */
#include <gtest/gtest.h>

#include "tests/serial/fake_discovery_os.h"
#include "transport/port_discovery_ways.h"

namespace {

constexpr SOsVersion WIN10{10, 0, OS_PLATFORM_WIN32_NT};
constexpr SOsVersion WIN2000{5, 0, OS_PLATFORM_WIN32_NT};
constexpr SOsVersion NT4{4, 0, OS_PLATFORM_WIN32_NT};
constexpr SOsVersion WIN98{4, 10, OS_PLATFORM_WIN32_WINDOWS};

std::vector<std::string> PortNames(const CSerInfoArray& list)
{
    std::vector<std::string> names;
    for (const auto& info : list)
        names.push_back(info.strCom);
    return names;
}

// Runs discovery and returns the failure text, empty when it succeeded.
std::string Discover(CFakeDiscoveryOs& os, CSerInfoArray& list)
{
    try {
        ListSerialPorts(os, list);
    } catch (const CPortDiscoveryError& e) {
        // Only the discovery error becomes text. Any other exception, such as the one at() throws
        // in the fake for a closed handle, passes through and fails the test.
        return e.what();
    }
    return {};
}

class SetupApiWay : public testing::Test {
protected:
    // 5.0 is the lowest version these tests expect to use the device interfaces.
    SetupApiWay() { os.version = WIN2000; }
    CFakeDiscoveryOs os;
    CSerInfoArray list;
};

TEST_F(SetupApiWay, UsbAdapterGetsItsPortNameFromTheFriendlyName)
{
    // bUsb is expected to follow the location text: "USB-Port 3" gives 1 and "on board" gives 0.
    os.interfaces = {{"\\\\?\\usb#vid_0403", "USB Serial Port (COM12)", "USB Serial Port", "USB-Port 3"},
                     {"\\\\?\\acpi#pnp0501", "Communications Port (COM1)", "Communications Port", "on board"}};
    ASSERT_EQ(Discover(os, list), "");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].strPath, "\\\\?\\usb#vid_0403");
    EXPECT_EQ(list[0].strCom, "COM12");
    EXPECT_EQ(list[0].strDisplayName, "USB Serial Port (COM12)");
    EXPECT_EQ(list[0].strDescription, "USB Serial Port");
    EXPECT_EQ(list[0].bUsb, 1);
    EXPECT_EQ(list[1].strCom, "COM1");
    EXPECT_EQ(list[1].bUsb, 0);
    EXPECT_EQ(os.nOpenSets, 0);
}

TEST_F(SetupApiWay, InterfaceWithoutFriendlyNameOrDescriptionIsLeftOut)
{
    // Interface a lacks a friendly name and b a description, so only c is listed. A missing
    // location does not exclude it.
    os.interfaces = {{"a", std::nullopt, "desc", "USB"}, {"b", "Port (COM2)", std::nullopt, std::nullopt},
                     {"c", "Port (COM3)", "Port", std::nullopt}};
    ASSERT_EQ(Discover(os, list), "");
    EXPECT_EQ(PortNames(list), std::vector<std::string>{"COM3"});
    EXPECT_EQ(list[0].bUsb, 0);  // no location information
}

TEST_F(SetupApiWay, NoPortsGiveAnEmptyListAndNoError)
{
    // The leftover record shows that the list is emptied even when nothing is found.
    list.push_back(SSerInfo{"stale", "COM9", "", 0, ""});
    EXPECT_EQ(Discover(os, list), "");
    EXPECT_TRUE(list.empty());
}

TEST_F(SetupApiWay, SerialCommPortsFollowTheInterfacesOnce)
{
    os.interfaces = {{"a", "USB Serial Port (COM3)", "USB Serial Port", "USB"}};
    // The interface already supplies COM3, though only inside its friendly name, so that entry
    // adds nothing. The non-string is passed over without ending the enumeration and the second
    // COM5 is a duplicate, which leaves COM5 and COM6 to add.
    os.Key("HARDWARE\\DEVICEMAP\\SERIALCOMM").list = {"COM5", "COM3", std::nullopt, "COM5", "COM6"};
    ASSERT_EQ(Discover(os, list), "");
    EXPECT_EQ(PortNames(list), (std::vector<std::string>{"COM3", "COM5", "COM6"}));
    EXPECT_EQ(list[0].strPath, "a");
    EXPECT_EQ(list[1], (SSerInfo{"\\\\.\\COM5", "COM5", "COM5", 0, "COM5"}));
    EXPECT_EQ(os.nOpenKeys, 0);
}

TEST_F(SetupApiWay, FromWindows2000OnTheVersionDecides)
{
    os.Key("HARDWARE\\DEVICEMAP\\SERIALCOMM").list = {"COM5"};
    // The last version pairs 5.1 with the Windows 9x platform number and still goes this way, so
    // the platform does not matter from major version 5 on. The three runs share one list, so a
    // single COM5 each time also shows that earlier results are dropped.
    for (const SOsVersion& version : {WIN2000, WIN10, SOsVersion{5, 1, OS_PLATFORM_WIN32_WINDOWS}}) {
        os.version = version;
        ASSERT_EQ(Discover(os, list), "");
        EXPECT_EQ(PortNames(list), std::vector<std::string>{"COM5"}) << version.dwMajorVersion;
    }
}

struct SSetupApiFailure {
    const char* pszName;
    std::optional<uint32_t> classDevsError;
    std::optional<std::pair<uint32_t, uint32_t>> enumError, detailError;
    const char* pszText;
    size_t nListed;  // records found before the failure
};

void PrintTo(const SSetupApiFailure& c, std::ostream* os)
{
    *os << '"' << c.pszName << '"';
}

// Index 1 lets the first interface through and fails on the second, which leaves one record,
// whereas a set that cannot be opened leaves none. The text carries the error code in unpadded
// hexadecimal, so 0x1f appears as "1f".
const SSetupApiFailure SETUPAPI_FAILURES[] = {
    {"ClassDevs", 0xd, std::nullopt, std::nullopt, "SetupDiGetClassDevs failed. (err=d)", 0},
    {"Enum", std::nullopt, std::pair{1u, 0x1fu}, std::nullopt, "SetupDiEnumDeviceInterfaces failed. (err=1f)", 1},
    {"Detail", std::nullopt, std::nullopt, std::pair{1u, 0x7au}, "SetupDiGetDeviceInterfaceDetail failed. (err=7a)", 1},
};

class SetupApiFailureTest : public testing::TestWithParam<SSetupApiFailure> {};

TEST_P(SetupApiFailureTest, RaisesItsTextReleasesTheSetAndKeepsEarlierRecordsUncompleted)
{
    CFakeDiscoveryOs os;
    os.version = WIN10;
    os.interfaces = {{"a", "Port (COM3)", "Port", std::nullopt}, {"b", "Port (COM4)", "Port", std::nullopt}};
    // COM7 must not turn up in the list: a failure among the interfaces ends discovery and does
    // not fall back to SERIALCOMM.
    os.Key("HARDWARE\\DEVICEMAP\\SERIALCOMM").list = {"COM7"};
    os.classDevsError = GetParam().classDevsError;
    os.enumError = GetParam().enumError;
    os.detailError = GetParam().detailError;
    CSerInfoArray list;
    EXPECT_EQ(Discover(os, list), GetParam().pszText);
    ASSERT_EQ(list.size(), GetParam().nListed);
    // The friendly name holds COM3, so an empty strCom shows that completion has not run on the
    // record.
    for (const auto& info : list)
        EXPECT_EQ(info.strCom, "");
    EXPECT_EQ(os.nOpenSets, 0);
    EXPECT_EQ(os.nOpenKeys, 0);
}

INSTANTIATE_TEST_SUITE_P(Failures, SetupApiFailureTest, testing::ValuesIn(SETUPAPI_FAILURES),
                         [](const auto& param) { return std::string(param.param.pszName); });

TEST(NumberWay, Nt4ListsCom1ToCom16WithoutLookingAtTheRegistry)
{
    CFakeDiscoveryOs os;
    os.version = NT4;
    // COM20 would add a seventeenth record if this list were used.
    os.Key("HARDWARE\\DEVICEMAP\\SERIALCOMM").list = {"COM20"};
    CSerInfoArray list;
    ASSERT_EQ(Discover(os, list), "");
    ASSERT_EQ(list.size(), 16u);
    for (int n = 1; n <= 16; ++n) {
        const std::string strName = "COM" + std::to_string(n);
        EXPECT_EQ(list[n - 1], (SSerInfo{"\\\\.\\" + strName, strName, strName, 0, strName}));
    }
}

TEST(Discovery, VersionFailureRaisesItsText)
{
    CFakeDiscoveryOs os;
    // Without a version the fake reports its default dwVersionError, 0x57, which is the 57 in the
    // text.
    os.version.reset();
    CSerInfoArray list;
    EXPECT_EQ(Discover(os, list), "Could not get OS version. (err=57)");
}

class EnumKeyWay : public testing::Test {
protected:
    EnumKeyWay()
    {
        // COM1 is registered twice, under BIOS and under Root, to exercise the merging of
        // duplicates. The order of these calls is the enumeration order, so BIOS comes before
        // USBPORTS and Root, and the expected lists depend on it.
        os.version = WIN98;
        Port("Enum\\BIOS\\*PNP0501\\0D", "COM1", "Communications Port (COM1)");
        Port("Enum\\BIOS\\*PNP0400\\0A", "LPT1", "Printer Port (LPT1)");  // not a serial id
        Port("Enum\\USBPORTS\\FTDI\\0000", "COM5", "USB Serial Port (COM5)");
        // A key without PORTNAME gives neither a record nor an error.
        os.Key("Enum\\USBPORTS\\FTDI\\0001").values = {{"FRIENDLYNAME", "No port name"}};
        Port("Enum\\Root\\*PNP0500\\0000", "COM2", "");
        Port("Enum\\Root\\*PNP0500\\0001", "COM1", "Second Port (COM1)");
    }
    void Port(const std::string& strKey, const std::string& strPort, const std::string& strFriendly)
    {
        auto& key = os.Key(strKey);
        key.values["PORTNAME"] = strPort;
        // An empty argument leaves the value out altogether, so for COM2 the query fails instead
        // of returning an empty string.
        if (!strFriendly.empty())
            key.values["FRIENDLYNAME"] = strFriendly;
    }
    CFakeDiscoveryOs os;
    CSerInfoArray list;
};

TEST_F(EnumKeyWay, ListsSerialIdsAndUsbPortsOnceWithTheKeyReadLast)
{
    ASSERT_EQ(Discover(os, list), "");
    EXPECT_EQ(PortNames(list), (std::vector<std::string>{"COM1", "COM5", "COM2"}));
    // COM1 keeps the place of its first key but takes the friendly name of its second, and the
    // description is then cut from that newer name.
    EXPECT_EQ(list[0], (SSerInfo{"\\\\.\\COM1", "COM1", "Second Port (COM1)", 0, "Second Port"}));
    EXPECT_EQ(list[1], (SSerInfo{"\\\\.\\COM5", "COM5", "USB Serial Port (COM5)", 1, "USB Serial Port"}));
    EXPECT_EQ(list[2], (SSerInfo{"\\\\.\\COM2", "COM2", "COM2", 0, "COM2"}));
    EXPECT_EQ(os.nOpenKeys, 0);
}

struct SEnumKeyFailure {
    const char* pszFailingKey;
    const char* pszText;
    size_t nListed;
};

void PrintTo(const SEnumKeyFailure& c, std::ostream* os)
{
    *os << '"' << c.pszFailingKey << '"';
}

// Each failing key lies further along the walk, so the counts grow: nothing before Enum, COM1
// before USBPORTS, COM5 as well before *PNP0500, and COM2 too before its subkey 0001. For a key at
// that lowest level the text shortens the middle of the path to "...".
const SEnumKeyFailure ENUM_KEY_FAILURES[] = {
    {"Enum", "Could not read from HKLM\\Enum", 0},
    {"Enum\\USBPORTS", "Could not read from HKLM\\Enum\\USBPORTS", 1},
    {"Enum\\Root\\*PNP0500", "Could not read from HKLM\\Enum\\Root\\*PNP0500", 2},
    {"Enum\\Root\\*PNP0500\\0001", "Could not read from HKLM\\Enum\\...\\0001", 3},
};

// Takes the filled registry from EnumKeyWay and adds only the parameter, so the failing runs walk
// the same keys as the successful one.
class EnumKeyFailureTest : public EnumKeyWay, public testing::WithParamInterface<SEnumKeyFailure> {};

TEST_P(EnumKeyFailureTest, RaisesItsTextAndClosesEveryKey)
{
    // A failing key below Enum is still listed by its parent, so discovery meets its name and only
    // the open fails.
    os.failingOpens = {GetParam().pszFailingKey};
    EXPECT_EQ(Discover(os, list), GetParam().pszText);
    EXPECT_EQ(list.size(), GetParam().nListed);
    for (const auto& info : list)
        EXPECT_EQ(info.strDescription, "");  // not completed
    EXPECT_EQ(os.nOpenKeys, 0);
}

INSTANTIATE_TEST_SUITE_P(Failures, EnumKeyFailureTest, testing::ValuesIn(ENUM_KEY_FAILURES));

}  // namespace
