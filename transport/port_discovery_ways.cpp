/*
 * Picks one of three ways to find serial ports from the system version and gathers them as
 * SSerInfo records. ListSerialPorts empties the caller's list, runs the chosen way, which appends
 * records with some fields left empty, and has CompletePortRecords fill those from the others.
 * Failures leave as CPortDiscoveryError; registry keys and the interface set are released by their
 * owners during unwinding, while records appended before the failure stay in the list.
 */
#include "transport/port_discovery_ways.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace {

// The failure texts carry the Windows error code in lower-case hexadecimal without a prefix.
CPortDiscoveryError ErrorWithCode(const std::string& strText, uint32_t dwError)
{
    // A 32-bit code needs at most eight hex digits, so the conversion always fits; 259 gives "
    // (err=103)". to_chars writes no terminator, hence the string built from a pointer range.
    std::array<char, 16> hex{};
    const auto res = std::to_chars(hex.data(), hex.data() + hex.size(), dwError, 16);
    return CPortDiscoveryError(strText + " (err=" + std::string(hex.data(), res.ptr) + ")");
}

// One open registry key, closed on every way out, including a thrown error.
class COpenRegKey {
public:
    COpenRegKey(IPortDiscoveryOs& os, RegKeyId parent, const std::string& strSubKey) : m_os(os)
    {
        m_bOpen = os.RegOpen(parent, strSubKey, m_key);
    }
    // A copy would close the same key twice.
    COpenRegKey(const COpenRegKey&) = delete;
    COpenRegKey& operator=(const COpenRegKey&) = delete;
    ~COpenRegKey()
    {
        if (m_bOpen)
            m_os.RegClose(m_key);
    }
    explicit operator bool() const { return m_bOpen; }
    RegKeyId Id() const { return m_key; }

private:
    IPortDiscoveryOs& m_os;
    // 0 is also REG_KEY_HKLM, so test the guard before using Id(): after a failed open it could
    // name the root key.
    RegKeyId m_key = 0;
    bool m_bOpen = false;
};

// Unescaped this is \\.\, the Win32 device namespace, which CreateFile needs for COM10 and above.
const std::string DEVICE_PREFIX = "\\\\.\\";
const std::string ENUM_KEY = "Enum";
const std::string ENUM_ERROR = "Could not read from HKLM\\Enum";
const std::string USB_PORTS_KEY = "USBPORTS";
// Plug and Play identifiers of standard PC serial ports.
const std::array<std::string, 2> PNP_SERIAL_IDS = {"*PNP0500", "*PNP0501"};
const std::string SERIALCOMM_KEY = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

bool IsListed(const CSerInfoArray& list, const std::string& strCom)
{
    return std::any_of(list.begin(), list.end(), [&](const SSerInfo& info) { return info.strCom == strCom; });
}

}  // namespace

void ListSerialPorts(IPortDiscoveryOs& os, CSerInfoArray& list)
{
    // Emptied before the version query, so old entries do not survive a failure.
    CSerInfoArray().swap(list);

    SOsVersion version;
    uint32_t dwError = 0;
    if (!os.GetVersion(version, dwError))
        throw ErrorWithCode("Could not get OS version.", dwError);

    // The major version is tested first: 2000 (5.0) and later take SetupAPI. Below that the
    // platform decides, so NT 4 gets numbered names and 95, 98 and ME (all 4.x) the Enum key.
    if (version.dwMajorVersion >= 5) {
        ListPortsBySetupApi(os, list);
        // The SERIALCOMM names are compared with completed port names.
        CompletePortRecords(list);
        AppendSerialCommPorts(os, list);
    } else if (version.dwPlatformId == OS_PLATFORM_WIN32_NT) {
        ListPortsByNumber(list);
    } else {
        ListPortsFromEnumKey(os, list);
    }
    // Completion fills only empty fields, so the second pass after SetupAPI matters just for the
    // SERIALCOMM additions.
    CompletePortRecords(list);
}

void ListPortsBySetupApi(IPortDiscoveryOs& os, CSerInfoArray& list)
{
    uint32_t dwError = 0;
    const auto pSet = os.OpenComPortInterfaces(dwError);
    if (!pSet)
        throw ErrorWithCode("SetupDiGetClassDevs failed.", dwError);

    for (uint32_t nIndex = 0;; ++nIndex) {
        // Only the no-more-items code ends the loop normally; any other error abandons the whole
        // listing.
        if (!pSet->Enum(nIndex, dwError)) {
            if (dwError == OS_ERROR_NO_MORE_ITEMS)
                break;
            throw ErrorWithCode("SetupDiEnumDeviceInterfaces failed.", dwError);
        }
        SSerInfo info;
        // Must precede the Property calls: the Win32 set learns here which device they refer to.
        if (!pSet->DevicePath(info.strPath, dwError))
            throw ErrorWithCode("SetupDiGetDeviceInterfaceDetail failed.", dwError);

        const bool bFriendly = pSet->Property(EDeviceProperty::FriendlyName, info.strDisplayName);
        // A device lacking either text is not listed here, though AppendSerialCommPorts can still
        // add its port by name.
        const bool bDescription = bFriendly && pSet->Property(EDeviceProperty::DeviceDesc, info.strDescription);
        std::string strLocation;
        if (pSet->Property(EDeviceProperty::LocationInformation, strLocation))
            info.bUsb = strLocation.compare(0, 3, "USB") == 0;
        // Port name left empty: completion derives it from the friendly name.
        if (bFriendly && bDescription)
            list.push_back(info);
    }
}

void ListPortsByNumber(CSerInfoArray& list)
{
    // NT 4 has no enumeration; the sixteen names are offered whether the ports exist or not.
    for (int n = 1; n <= 16; ++n) {
        // For n = 3 the path is \\.\COM3, and completion sets display name and description to
        // "COM3".
        SSerInfo info;
        info.strCom = "COM" + std::to_string(n);
        info.strPath = DEVICE_PREFIX + info.strCom;
        list.push_back(info);
    }
}

void ListPortsFromEnumKey(IPortDiscoveryOs& os, CSerInfoArray& list)
{
    const COpenRegKey enumKey(os, REG_KEY_HKLM, ENUM_KEY);
    if (!enumKey)
        throw CPortDiscoveryError(ENUM_ERROR);

    std::string strFirst;
    for (uint32_t i = 0; os.RegEnumSubKey(enumKey.Id(), i, strFirst); ++i) {
        const COpenRegKey firstKey(os, enumKey.Id(), strFirst);
        if (!firstKey)
            throw CPortDiscoveryError(ENUM_ERROR + "\\" + strFirst);
        const bool bUsb = strFirst == USB_PORTS_KEY;

        std::string strSecond;
        for (uint32_t j = 0; os.RegEnumSubKey(firstKey.Id(), j, strSecond); ++j) {
            // Every key under USBPORTS counts as serial; elsewhere the name must equal a listed
            // identifier exactly, including case.
            const bool bSerial =
                bUsb || std::find(PNP_SERIAL_IDS.begin(), PNP_SERIAL_IDS.end(), strSecond) != PNP_SERIAL_IDS.end();
            if (!bSerial)
                continue;
            const COpenRegKey secondKey(os, firstKey.Id(), strSecond);
            if (!secondKey)
                throw CPortDiscoveryError(ENUM_ERROR + "\\" + strFirst + "\\" + strSecond);
            CollectPortsUnderKey(os, secondKey.Id(), bUsb, list);
        }
    }
}

void CollectPortsUnderKey(IPortDiscoveryOs& os, RegKeyId key, bool bUsb, CSerInfoArray& list)
{
    std::string strThird;
    for (uint32_t k = 0; os.RegEnumSubKey(key, k, strThird); ++k) {
        const COpenRegKey deviceKey(os, key, strThird);
        if (!deviceKey)
            throw CPortDiscoveryError(ENUM_ERROR + "\\...\\" + strThird);

        SSerInfo info;
        // A device key without a port name is skipped, not treated as an error.
        if (!os.RegQueryString(deviceKey.Id(), "PORTNAME", info.strCom))
            continue;
        if (!os.RegQueryString(deviceKey.Id(), "FRIENDLYNAME", info.strDisplayName))
            info.strDisplayName.clear();
        info.strPath = DEVICE_PREFIX + info.strCom;
        info.bUsb = bUsb;

        // A port found under several keys keeps the values of the key read last.
        const auto it = std::find_if(list.begin(), list.end(),
                                     [&](const SSerInfo& other) { return other.strCom == info.strCom; });
        // Overwriting in place keeps the port's original position in the list.
        if (it != list.end())
            *it = info;
        else
            list.push_back(info);
    }
}

void AppendSerialCommPorts(IPortDiscoveryOs& os, CSerInfoArray& list)
{
    // A machine without serial ports has no SERIALCOMM key; that is not a failure.
    const COpenRegKey key(os, REG_KEY_HKLM, SERIALCOMM_KEY);
    if (!key)
        return;
    std::string strName;
    bool bString = false;
    for (uint32_t i = 0; os.RegEnumStringValue(key.Id(), i, strName, bString); ++i) {
        // The list grows as the loop runs, so a name repeated within SERIALCOMM is also added
        // once.
        if (!bString || strName.empty() || IsListed(list, strName))
            continue;
        SSerInfo info;
        info.strCom = strName;
        info.strPath = DEVICE_PREFIX + strName;
        list.push_back(info);
    }
}
