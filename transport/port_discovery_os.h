#pragma once
// What port discovery asks of the operating system: its version, the registry under
// HKEY_LOCAL_MACHINE and the SetupAPI enumeration of serial-port interfaces. The Windows build
// answers with the real calls (port_discovery_win32.cpp); the tests answer with fakes, so every
// way of finding ports runs natively.

#include <cstdint>
#include <memory>
#include <string>

struct SOsVersion {
    uint32_t dwMajorVersion = 0;
    uint32_t dwMinorVersion = 0;
    uint32_t dwPlatformId = 0;
};

constexpr uint32_t OS_PLATFORM_WIN32_WINDOWS = 1;  // 95, 98, ME
constexpr uint32_t OS_PLATFORM_WIN32_NT = 2;

constexpr uint32_t OS_ERROR_NO_MORE_ITEMS = 259;

// An open registry key; 0 is HKEY_LOCAL_MACHINE itself.
using RegKeyId = std::uintptr_t;
constexpr RegKeyId REG_KEY_HKLM = 0;

// Device registry properties that discovery reads.
enum class EDeviceProperty { FriendlyName, DeviceDesc, LocationInformation };

// The device-information set of the present serial-port interfaces; destroying it releases it.
class IComPortInterfaceSet {
public:
    virtual ~IComPortInterfaceSet() = default;
    // Selects interface nIndex. False with dwError (OS_ERROR_NO_MORE_ITEMS past the last one).
    virtual bool Enum(uint32_t nIndex, uint32_t& dwError) = 0;
    // The selected interface's device path; false with dwError when it cannot be read.
    virtual bool DevicePath(std::string& strPath, uint32_t& dwError) = 0;
    // A property of the selected interface's device, read into a 256-byte buffer.
    virtual bool Property(EDeviceProperty eProperty, std::string& strValue) = 0;
};

class IPortDiscoveryOs {
public:
    virtual ~IPortDiscoveryOs() = default;

    virtual bool GetVersion(SOsVersion& version, uint32_t& dwError) = 0;

    // Registry, read access only; names and values are read into 128-byte buffers, so a
    // longer one fails like a missing one.
    virtual bool RegOpen(RegKeyId parent, const std::string& strSubKey, RegKeyId& key) = 0;
    virtual void RegClose(RegKeyId key) = 0;
    // False when the enumeration reports anything other than success.
    virtual bool RegEnumSubKey(RegKeyId key, uint32_t nIndex, std::string& strName) = 0;
    virtual bool RegQueryString(RegKeyId key, const std::string& strValue, std::string& strData) = 0;
    // The string data of value nIndex. False when there are no more values; bString tells a
    // value that is not a string (it is skipped, the enumeration goes on).
    virtual bool RegEnumStringValue(RegKeyId key, uint32_t nIndex, std::string& strData, bool& bString) = 0;

    // Null with dwError when the set cannot be created.
    virtual std::unique_ptr<IComPortInterfaceSet> OpenComPortInterfaces(uint32_t& dwError) = 0;
};
