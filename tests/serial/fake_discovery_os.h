/*
 * Answers discovery's system calls from public data members that a test fills in beforehand. A
 * registry handle is a number mapped to a full path, so each call on an open key turns the handle
 * back into its path and looks that up in the registry map. An interface set holds a reference to
 * the OS object and a selected index, so it must not outlive that object, and Enum has to succeed
 * for an index before DevicePath and Property describe that interface. The open counters rise on a
 * successful open and fall on close or destruction, so balanced use brings both back to zero.
 */
#pragma once
// An operating system for port discovery made of data: a version, a registry tree under
// HKEY_LOCAL_MACHINE and a list of serial-port interfaces, with failures to inject. It counts
// what is open so that a test can see that every way releases what it holds.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "transport/port_discovery_os.h"

struct SFakeRegKey {
    std::vector<std::string> subKeys;                // enumeration order
    std::map<std::string, std::string> values;       // named string values
    std::vector<std::optional<std::string>> list;    // enumerated values; nullopt is a non-string
};

struct SFakeInterface {
    std::string strPath;
    // An empty optional makes Property return false, which is different from a string that is
    // present but empty.
    std::optional<std::string> friendly, description, location;
};

class CFakeDiscoveryOs : public IPortDiscoveryOs {
public:
    std::optional<SOsVersion> version = SOsVersion{10, 0, OS_PLATFORM_WIN32_NT};
    uint32_t dwVersionError = 0x57;

    // Keys by full path below HKLM, "Enum\\Root\\*PNP0501\\0000".
    std::map<std::string, SFakeRegKey> registry;
    // Full paths whose open fails even though the key exists in the registry map.
    std::set<std::string> failingOpens;

    std::vector<SFakeInterface> interfaces;
    std::optional<uint32_t> classDevsError;
    // Fires only when exactly this index is asked for: {1, 0x1f} lets index 0 through and fails
    // the second call with 0x1f.
    std::optional<std::pair<uint32_t, uint32_t>> enumError;    // index, error
    std::optional<std::pair<uint32_t, uint32_t>> detailError;  // index, error

    int nOpenKeys = 0;
    int nOpenSets = 0;

    bool GetVersion(SOsVersion& out, uint32_t& dwError) override
    {
        if (!version) {
            dwError = dwVersionError;
            return false;
        }
        out = *version;
        return true;
    }

    bool RegOpen(RegKeyId parent, const std::string& strSubKey, RegKeyId& key) override
    {
        // at() throws for a parent handle that was never opened or is already closed, so misuse
        // shows up as an exception and not as a missing key.
        const std::string strPath = parent == REG_KEY_HKLM ? strSubKey : m_paths.at(parent) + "\\" + strSubKey;
        if (failingOpens.count(strPath) != 0 || registry.count(strPath) == 0)
            return false;
        key = m_nextKey++;
        m_paths[key] = strPath;
        ++nOpenKeys;
        return true;
    }

    void RegClose(RegKeyId key) override
    {
        // Handle numbers are not reused, since m_nextKey only grows. The counter drops on each
        // call, so a second close of one handle would leave it out of balance.
        m_paths.erase(key);
        --nOpenKeys;
    }

    bool RegEnumSubKey(RegKeyId key, uint32_t nIndex, std::string& strName) override
    {
        const auto& subKeys = registry.at(m_paths.at(key)).subKeys;
        if (nIndex >= subKeys.size())
            return false;
        strName = subKeys[nIndex];
        return true;
    }

    bool RegQueryString(RegKeyId key, const std::string& strValue, std::string& strData) override
    {
        const auto& values = registry.at(m_paths.at(key)).values;
        const auto it = values.find(strValue);
        if (it == values.end())
            return false;
        strData = it->second;
        return true;
    }

    bool RegEnumStringValue(RegKeyId key, uint32_t nIndex, std::string& strData, bool& bString) override
    {
        const auto& list = registry.at(m_paths.at(key)).list;
        if (nIndex >= list.size())
            return false;
        // A non-string entry is still a successful step, with bString false and empty data, so the
        // caller can pass over it and go on. The end of the list is what returns false.
        bString = list[nIndex].has_value();
        strData = list[nIndex].value_or("");
        return true;
    }

    std::unique_ptr<IComPortInterfaceSet> OpenComPortInterfaces(uint32_t& dwError) override;

    // Adds a key and makes it a subkey of its parent.
    SFakeRegKey& Key(const std::string& strPath)
    {
        // The recursion makes the ancestors first: for "Enum\\Root\\X" it creates Enum, then Root
        // below it, then X. The returned reference stays valid while more keys are added, because
        // std::map does not move its elements.
        const auto nSep = strPath.rfind('\\');
        if (nSep != std::string::npos) {
            Key(strPath.substr(0, nSep));
            auto& siblings = registry[strPath.substr(0, nSep)].subKeys;
            const std::string strLeaf = strPath.substr(nSep + 1);
            // Asking for an existing key again adds no second entry, so subkeys are enumerated in
            // the order of their first insertion.
            if (std::find(siblings.begin(), siblings.end(), strLeaf) == siblings.end())
                siblings.push_back(strLeaf);
        }
        return registry[strPath];
    }

private:
    std::map<RegKeyId, std::string> m_paths;
    RegKeyId m_nextKey = 100;
};

class CFakeInterfaceSet : public IComPortInterfaceSet {
public:
    explicit CFakeInterfaceSet(CFakeDiscoveryOs& os) : m_os(os) { ++m_os.nOpenSets; }
    ~CFakeInterfaceSet() override { --m_os.nOpenSets; }

    bool Enum(uint32_t nIndex, uint32_t& dwError) override
    {
        // Tested before the range, so an error can also be injected at the index just past the
        // last interface, where the enumeration would otherwise end normally.
        if (m_os.enumError && m_os.enumError->first == nIndex) {
            dwError = m_os.enumError->second;
            return false;
        }
        if (nIndex >= m_os.interfaces.size()) {
            dwError = OS_ERROR_NO_MORE_ITEMS;
            return false;
        }
        m_nSelected = nIndex;
        return true;
    }

    bool DevicePath(std::string& strPath, uint32_t& dwError) override
    {
        if (m_os.detailError && m_os.detailError->first == m_nSelected) {
            dwError = m_os.detailError->second;
            return false;
        }
        strPath = m_os.interfaces.at(m_nSelected).strPath;
        return true;
    }

    bool Property(EDeviceProperty eProperty, std::string& strValue) override
    {
        const SFakeInterface& itf = m_os.interfaces.at(m_nSelected);
        const auto& value = eProperty == EDeviceProperty::FriendlyName ? itf.friendly
                            : eProperty == EDeviceProperty::DeviceDesc ? itf.description
                                                                       : itf.location;
        if (!value)
            return false;
        strValue = *value;
        return true;
    }

private:
    CFakeDiscoveryOs& m_os;
    uint32_t m_nSelected = 0;
};

// Defined down here because make_unique needs the complete CFakeInterfaceSet. With an injected
// error no set is constructed, so nOpenSets does not change.
inline std::unique_ptr<IComPortInterfaceSet> CFakeDiscoveryOs::OpenComPortInterfaces(uint32_t& dwError)
{
    if (classDevsError) {
        dwError = *classDevsError;
        return nullptr;
    }
    return std::make_unique<CFakeInterfaceSet>(*this);
}
