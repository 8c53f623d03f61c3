// Port discovery on Windows: the real version query, registry and SetupAPI behind the seam that
// the ways of finding ports are written against.
#include <windows.h>
#include <setupapi.h>

#include <cstring>
#include <vector>

#include "transport/port_discovery_ways.h"

namespace {

// GUID_DEVINTERFACE_COMPORT
constexpr GUID COM_PORT_INTERFACE = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// The fixed buffer sizes discovery reads into.
constexpr DWORD NAME_SIZE = 128;
constexpr DWORD PROPERTY_SIZE = 256;
// Counts the whole structure: after the 4-byte cbSize, 257 bytes remain for the path and its
// terminator, and a longer path makes DevicePath fail.
constexpr DWORD DETAIL_SIZE = 261;

// Registry data may or may not include its terminator, so the text ends at the first NUL or after
// cb bytes: "COM3" results from both four and five bytes.
std::string FromBuffer(const BYTE* pData, DWORD cb)
{
    const char* psz = reinterpret_cast<const char*>(pData);
    return std::string(psz, ::strnlen(psz, cb));
}

// Ids other than 0 are HKEY values that RegOpen cast to integers; this reverses the cast.
HKEY ToHkey(RegKeyId key)
{
    return key == REG_KEY_HKLM ? HKEY_LOCAL_MACHINE : reinterpret_cast<HKEY>(key);
}

// Owns the SetupAPI set and keeps a cursor into it. Enum fills m_interface, DevicePath reads that
// and fills m_device, and Property reads m_device, so for each index the calls must come in that
// order.
class CSetupApiInterfaceSet : public IComPortInterfaceSet {
public:
    explicit CSetupApiInterfaceSet(HDEVINFO hSet) : m_hSet(hSet) {}
    // A copy would destroy the same set twice.
    CSetupApiInterfaceSet(const CSetupApiInterfaceSet&) = delete;
    CSetupApiInterfaceSet& operator=(const CSetupApiInterfaceSet&) = delete;
    ~CSetupApiInterfaceSet() override { ::SetupDiDestroyDeviceInfoList(m_hSet); }

    bool Enum(uint32_t nIndex, uint32_t& dwError) override
    {
        m_interface = SP_DEVICE_INTERFACE_DATA{};
        // SetupAPI checks cbSize to identify the structure version and fails the call when it is
        // not set.
        m_interface.cbSize = sizeof(m_interface);
        if (::SetupDiEnumDeviceInterfaces(m_hSet, nullptr, &COM_PORT_INTERFACE, nIndex, &m_interface))
            return true;
        dwError = ::GetLastError();
        return false;
    }

    bool DevicePath(std::string& strPath, uint32_t& dwError) override
    {
        // cbSize is the structure's fixed part as this build lays it out: 5 on 32-bit Windows,
        // 8 on 64-bit, where SetupAPI rejects 5.
        auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(m_detail);
        pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        m_device = SP_DEVINFO_DATA{};
        m_device.cbSize = sizeof(m_device);
        if (!::SetupDiGetDeviceInterfaceDetailA(m_hSet, &m_interface, pDetail, DETAIL_SIZE, nullptr, &m_device)) {
            dwError = ::GetLastError();
            return false;
        }
        // Copies the text out, since the next call reuses m_detail.
        strPath = pDetail->DevicePath;
        return true;
    }

    bool Property(EDeviceProperty eProperty, std::string& strValue) override
    {
        // The last branch takes whatever is not named above it, so a new EDeviceProperty value
        // needs its own case here.
        const DWORD dwProperty = eProperty == EDeviceProperty::FriendlyName ? SPDRP_FRIENDLYNAME
                                 : eProperty == EDeviceProperty::DeviceDesc  ? SPDRP_DEVICEDESC
                                                                             : SPDRP_LOCATION_INFORMATION;
        // The returned size is not requested, so the zero fill marks where shorter data ends. A
        // missing property and one too long for the buffer both return false and leave strValue
        // unchanged.
        BYTE buffer[PROPERTY_SIZE] = {};
        DWORD dwType = 0;
        if (!::SetupDiGetDeviceRegistryPropertyA(m_hSet, &m_device, dwProperty, &dwType, buffer, sizeof buffer, nullptr))
            return false;
        strValue = FromBuffer(buffer, sizeof buffer);
        return true;
    }

private:
    HDEVINFO m_hSet;
    SP_DEVICE_INTERFACE_DATA m_interface{};
    SP_DEVINFO_DATA m_device{};
    // SetupAPI writes a structure into these bytes, so they need that structure's alignment.
    alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_A) BYTE m_detail[DETAIL_SIZE] = {};
};

class CWin32DiscoveryOs : public IPortDiscoveryOs {
public:
    bool GetVersion(SOsVersion& version, uint32_t& dwError) override
    {
        // Windows 8.1 and later report 6.2 to a program whose manifest does not declare support
        // for them; that still selects the SetupAPI way, which needs only major version 5.
        OSVERSIONINFOA info{};
        info.dwOSVersionInfoSize = sizeof(info);
        if (!::GetVersionExA(&info)) {
            dwError = ::GetLastError();
            return false;
        }
        version = SOsVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwPlatformId};
        return true;
    }

    bool RegOpen(RegKeyId parent, const std::string& strSubKey, RegKeyId& key) override
    {
        HKEY hKey = nullptr;
        if (::RegOpenKeyExA(ToHkey(parent), strSubKey.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
            return false;
        key = reinterpret_cast<RegKeyId>(hKey);
        return true;
    }

    void RegClose(RegKeyId key) override { ::RegCloseKey(ToHkey(key)); }

    bool RegEnumSubKey(RegKeyId key, uint32_t nIndex, std::string& strName) override
    {
        char name[NAME_SIZE] = {};
        // Goes in as the buffer size with room for the terminator and comes back as the length
        // without it, so names of up to 127 characters fit.
        DWORD cch = NAME_SIZE;
        if (::RegEnumKeyExA(ToHkey(key), nIndex, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return false;
        strName.assign(name, cch);
        return true;
    }

    bool RegQueryString(RegKeyId key, const std::string& strValue, std::string& strData) override
    {
        BYTE data[NAME_SIZE] = {};
        // On return this is the byte count stored, which may include the terminator; FromBuffer
        // strips it.
        DWORD cb = NAME_SIZE;
        if (::RegQueryValueExA(ToHkey(key), strValue.c_str(), nullptr, nullptr, data, &cb) != ERROR_SUCCESS)
            return false;
        strData = FromBuffer(data, cb);
        return true;
    }

    bool RegEnumStringValue(RegKeyId key, uint32_t nIndex, std::string& strData, bool& bString) override
    {
        // Value names under SERIALCOMM are driver device names and may be long; the data, a
        // port name, is short.
        std::vector<char> name(16384);
        DWORD cchName = static_cast<DWORD>(name.size());
        BYTE data[PROPERTY_SIZE] = {};
        DWORD cbData = sizeof data;
        DWORD dwType = 0;
        const LONG lResult = ::RegEnumValueA(ToHkey(key), nIndex, name.data(), &cchName, nullptr, &dwType, data, &cbData);
        // Data too long for the buffer is reported as a non-string, because returning false would
        // end the caller's loop and lose the values after it.
        if (lResult == ERROR_MORE_DATA) {
            bString = false;
            return true;
        }
        if (lResult != ERROR_SUCCESS)
            return false;
        // Only REG_SZ counts; REG_EXPAND_SZ, for one, is skipped.
        bString = dwType == REG_SZ;
        strData = bString ? FromBuffer(data, cbData) : std::string();
        return true;
    }

    std::unique_ptr<IComPortInterfaceSet> OpenComPortInterfaces(uint32_t& dwError) override
    {
        // DIGCF_DEVICEINTERFACE is required because the GUID names an interface class;
        // DIGCF_PRESENT leaves out devices that are not currently attached.
        const HDEVINFO hSet =
            ::SetupDiGetClassDevsA(&COM_PORT_INTERFACE, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        // Failure is INVALID_HANDLE_VALUE here, so a null test would miss it.
        if (hSet == INVALID_HANDLE_VALUE) {
            dwError = ::GetLastError();
            return nullptr;
        }
        return std::make_unique<CSetupApiInterfaceSet>(hSet);
    }
};

}  // namespace

void ListSerialPorts(CSerInfoArray& list)
{
    CWin32DiscoveryOs os;
    // Resolves to the two-argument overload in the seam-based code, not to this function; its
    // CPortDiscoveryError passes through to the caller.
    ListSerialPorts(os, list);
}
