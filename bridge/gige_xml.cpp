/*
 * Builds the device description as one string: CXml appends elements, and the helpers each emit
 * one kind of node. GigeXml writes the categories, the fixed string registers and the channel
 * selector, then a register and a feature node for each table entry. Nodes refer to each other by
 * name, so a name listed in a category or a pValue must match the node emitted for it elsewhere.
 * The body is finished before the root element, because the root carries a GUID hashed from it.
 */
#include "bridge/gige_xml.h"

#include "bridge/gige_device.h"
#include "bridge/gige_features.h"

#include <cstdio>
#include <vector>

namespace {

// The description changes with the table; its identity does not.
constexpr const char* PRODUCT_GUID = "6f72766f-7800-4c69-6768-740000000001";

// 64 gives "0x40"; the longest result, "0xFFFFFFFF", needs 11 bytes with its terminator.
std::string XmlHex(uint32_t n)
{
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%X", n);
    return sz;
}

// Works on one input character at a time, so the ampersand of a replacement is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c".
std::string Escaped(const std::string& str)
{
    std::string out;
    for (const char c : str)
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    return out;
}

// A GUID that changes whenever the description does, from its text.
std::string VersionGuid(const std::string& strText)
{
    // Two running 64-bit hashes that wrap on overflow. The cast to unsigned char gives bytes above
    // 0x7F the same value whether or not char is signed.
    uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    for (const char c : strText) {
        a = (a ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
        // The added 1 makes b follow a different course from a, beyond its different start.
        b = (b ^ static_cast<unsigned char>(c)) * 0x100000001b3ull + 1;
    }
    char sz[40];
    // a fills the first 16 hex digits (8, 4 and 4) and b the other 16 (4 and 12), so no bit is
    // lost. With hyphens and terminator that takes 37 of the 40 bytes.
    std::snprintf(sz, sizeof sz, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                  static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return sz;
}

// Remembers a single open tag, so elements opened with Open cannot nest: each needs its Close
// before the next Open. Child elements go in through Item or as raw text.
class CXml {
public:
    // Tag, name and name space are written unescaped, so they must hold no markup characters.
    void Open(const std::string& strTag, const std::string& strName, const std::string& strNameSpace = "")
    {
        m_str += "  <" + strTag + " Name=\"" + strName + "\"" +
                 (strNameSpace.empty() ? "" : " NameSpace=\"" + strNameSpace + "\"") + ">\n";
        m_strOpen = strTag;
    }
    void Close() { m_str += "  </" + m_strOpen + ">\n"; }
    // Only the value is escaped. strAttributes goes in as it is and must bring its own leading
    // space, as in " Offset=...".
    void Item(const std::string& strTag, const std::string& strValue, const std::string& strAttributes = "")
    {
        m_str += "    <" + strTag + strAttributes + ">" + Escaped(strValue) + "</" + strTag + ">\n";
    }
    // The text of a node's common elements, in the schema's order.
    void Common(const std::string& strToolTip, const std::string& strDisplayName = "")
    {
        if (!strToolTip.empty())
            Item("ToolTip", strToolTip);
        if (!strDisplayName.empty())
            Item("DisplayName", strDisplayName);
    }
    // For markup that Item would escape, such as nested EnumEntry elements.
    std::string& Text() { return m_str; }

private:
    std::string m_str;
    std::string m_strOpen;
};

// A register of the selected channel's block (or a fixed address), never cached: the controller's
// state changes under it, and so does the selector.
void Register(CXml& xml, const char* pszTag, const std::string& strName, uint32_t nAddress, bool bChannel, bool bWritable,
              const char* pszTail)
{
    xml.Open(pszTag, strName);
    // Keeps the raw register out of a client's feature list; users see the feature node that
    // points to it.
    xml.Item("Visibility", "Invisible");
    xml.Item("Address", XmlHex(nAddress));
    // The client adds the selector's value times the stride to the address. The selector counts
    // from 0, so channel 3 has the value 2 and is read two strides above channel 1.
    if (bChannel)
        xml.Item("pIndex", "LightControllerSelectorReg", " Offset=\"" + XmlHex(GIGE_CHANNEL_STRIDE) + "\"");
    xml.Item("Length", "4");
    xml.Item("AccessMode", bWritable ? "RW" : "RO");
    xml.Item("pPort", "Device");
    xml.Item("Cachable", "NoCache");
    if (bChannel)
        xml.Item("pInvalidator", "LightControllerSelectorReg");
    // Ready-made elements that differ by register type; they go last to keep the order of elements
    // the schema asks for.
    xml.Text() += pszTail;
    xml.Close();
}

// nLength is the register's size in bytes, so it must agree with what the device serves at that
// address.
void StringReg(CXml& xml, const std::string& strName, uint32_t nAddress, int nLength, const std::string& strToolTip)
{
    xml.Open("StringReg", strName, "Standard");
    xml.Common(strToolTip);
    xml.Item("Address", XmlHex(nAddress));
    xml.Item("Length", std::to_string(nLength));
    xml.Item("AccessMode", "RO");
    xml.Item("pPort", "Device");
    xml.Close();
}

// The features keep the order of the vector. Each name must have its own node somewhere in the
// description.
void Category(CXml& xml, const std::string& strName, const std::vector<std::string>& features, const std::string& strToolTip,
              const std::string& strNameSpace)
{
    xml.Open("Category", strName, strNameSpace);
    xml.Common(strToolTip);
    for (const std::string& str : features)
        xml.Item("pFeature", str);
    xml.Close();
}

// Emits two nodes for one table entry: a hidden register named after the feature with "Reg" added,
// then the public node, whose pValue names that register.
void Feature(CXml& xml, const SGigeFeature& feature)
{
    const std::string strReg = feature.strName + "Reg";
    // Entries of kind Field are the controller's own settings and stay outside the Standard name
    // space.
    const bool bSfnc = feature.value != EGigeValue::Field;
    // An integer register states its sign and a float register has no such element, hence two
    // tails.
    const char* pszIntTail = "    <Sign>Unsigned</Sign>\n    <Endianess>BigEndian</Endianess>\n";
    const char* pszFloatTail = "    <Endianess>BigEndian</Endianess>\n";
    const std::string strNameSpace = bSfnc ? "Standard" : "";
    switch (feature.value) {
    case EGigeValue::Brightness:
    case EGigeValue::CurrentRating:
        // The base plus the offset is the address in channel 1's block; the index in Register
        // moves it to the selected channel.
        Register(xml, "FloatReg", strReg, GIGE_CHANNEL_BASE + feature.nOffset, true, feature.bWritable, pszFloatTail);
        xml.Open("Float", feature.strName, strNameSpace);
        xml.Common(feature.strDescription);
        if (!feature.bWritable)
            xml.Item("ImposedAccessMode", "RO");
        xml.Item("pValue", strReg);
        // Brightness is a percentage with fixed limits; a current rating gets none here.
        if (feature.value == EGigeValue::Brightness) {
            xml.Item("Min", "0");
            xml.Item("Max", "100");
        }
        xml.Item("Unit", feature.strUnit);
        xml.Close();
        return;
    case EGigeValue::ConnectionStatus:
        // Read-only whatever the table says, as a status is not for a client to set.
        Register(xml, "IntReg", strReg, GIGE_CHANNEL_BASE + feature.nOffset, true, false, pszIntTail);
        xml.Open("Enumeration", feature.strName, strNameSpace);
        xml.Common(feature.strDescription);
        xml.Item("ImposedAccessMode", "RO");
        // The value is the position in GIGE_CONNECTION_NAMES, so reordering that array changes
        // what a register value means to clients.
        for (uint32_t n = 0; n < std::size(GIGE_CONNECTION_NAMES); ++n) {
            xml.Text() += "    <EnumEntry Name=\"" + std::string(GIGE_CONNECTION_NAMES[n]) + "\" NameSpace=\"Standard\">\n      <Value>" +
                          std::to_string(n) + "</Value>\n    </EnumEntry>\n";
        }
        xml.Item("pValue", strReg);
        xml.Close();
        return;
    case EGigeValue::Field: break;
    }
    // Only Field entries get here, and each must have pField set.
    const SChannelField& field = *feature.pField;
    Register(xml, "IntReg", strReg, GIGE_CHANNEL_BASE + feature.nOffset, true, feature.bWritable, pszIntTail);
    // A flag becomes a check box, a choice a list and a number an integer with limits.
    const char* pszTag = field.kind == EFieldKind::Flag ? "Boolean" : field.kind == EFieldKind::Choice ? "Enumeration" : "Integer";
    xml.Open(pszTag, feature.strName);
    xml.Common(feature.strDescription);
    if (!feature.bWritable)
        xml.Item("ImposedAccessMode", "RO");
    switch (field.kind) {
    case EFieldKind::Flag:
        xml.Item("pValue", strReg);
        xml.Item("OnValue", "1");
        xml.Item("OffValue", "0");
        break;
    case EFieldKind::Choice:
        // The entry name carries the feature's name, which keeps equal choices of two features
        // apart, while Symbolic holds the bare choice. The value is the choice's index, so the
        // order of the names is part of the register's meaning.
        for (int n = 0; n < field.choices.nCount; ++n)
            xml.Text() += "    <EnumEntry Name=\"" + feature.strName + "_" + GigeEntryName(field.choices.ppszNames[n]) +
                          "\">\n      <Value>" + std::to_string(n) + "</Value>\n      <Symbolic>" +
                          GigeEntryName(field.choices.ppszNames[n]) + "</Symbolic>\n    </EnumEntry>\n";
        xml.Item("pValue", strReg);
        break;
    case EFieldKind::Number:
        xml.Item("pValue", strReg);
        // The limits come from the channel schema, so a change there reaches clients without an
        // edit here.
        xml.Item("Min", std::to_string(field.nMin));
        xml.Item("Max", std::to_string(field.nMax));
        if (!feature.strUnit.empty())
            xml.Item("Unit", feature.strUnit);
        break;
    }
    xml.Close();
}

} // namespace

// The same names and table give the same text, since no time, address or controller id goes in.
// names is written into attributes unescaped, and only the body is hashed, so a change to names
// alone leaves VersionGuid as it was.
std::string GigeXml(const SGigeXmlNames& names)
{
    CXml xml;
    // The selector heads both channel categories, so that the channel can be switched from either.
    std::vector<std::string> light = {"LightControllerSelector"};
    std::vector<std::string> ours;
    // Splits the table by kind and keeps its order within each list.
    for (const SGigeFeature& feature : GigeChannelFeatures())
        (feature.value == EGigeValue::Field ? ours : light).push_back(feature.strName);

    Category(xml, "Root", {"DeviceControl", "LightControl", "OrvexChannelControl"}, "", "Standard");
    Category(xml, "DeviceControl",
             {"DeviceVendorName", "DeviceModelName", "DeviceVersion", "DeviceSerialNumber", "DeviceUserID"},
             "the controller as a device", "Standard");
    Category(xml, "LightControl", light, "the selected channel as a light", "Standard");
    std::vector<std::string> oursWithSelector = {"LightControllerSelector"};
    oursWithSelector.insert(oursWithSelector.end(), ours.begin(), ours.end());
    Category(xml, "OrvexChannelControl", oursWithSelector, "the selected channel's own settings, as the controller keeps them",
             "");

    StringReg(xml, "DeviceVendorName", GIGE_REG_VENDOR, 32, "who made the device");
    StringReg(xml, "DeviceModelName", GIGE_REG_MODEL, 32, "the device's model");
    StringReg(xml, "DeviceVersion", GIGE_REG_VERSION_TEXT, 32, "the version of the bridge that serves it");
    StringReg(xml, "DeviceSerialNumber", GIGE_REG_SERIAL, 16, "stable per controller id");
    StringReg(xml, "DeviceUserID", GIGE_REG_USER_NAME, 16, "the controller's id in the bridge's configuration, cut to fit");

    xml.Open("Enumeration", "LightControllerSelector", "Standard");
    xml.Common("the channel the light features act on");
    // Entries are named from channel 1 but valued from 0, because the register's value is
    // multiplied by the stride: channel 1 must add nothing to the address.
    for (int n = 1; n <= CHANNEL_COUNT; ++n)
        xml.Text() += "    <EnumEntry Name=\"" + GigeSelectorEntry(n) + "\">\n      <Value>" + std::to_string(n - 1) +
                      "</Value>\n    </EnumEntry>\n";
    xml.Item("pValue", "LightControllerSelectorReg");
    // Tells the client which features change their meaning with the selector.
    for (const SGigeFeature& feature : GigeChannelFeatures())
        xml.Item("pSelected", feature.strName);
    xml.Close();
    // The register every pIndex above and below refers to by name. It has no index of its own, as
    // there is one selector for all channels.
    xml.Open("IntReg", "LightControllerSelectorReg");
    xml.Item("Visibility", "Invisible");
    xml.Item("Address", XmlHex(GIGE_SELECTOR_ADDRESS));
    xml.Item("Length", "4");
    xml.Item("AccessMode", "RW");
    xml.Item("pPort", "Device");
    xml.Item("Cachable", "NoCache");
    xml.Item("Sign", "Unsigned");
    xml.Item("Endianess", "BigEndian");
    xml.Close();

    for (const SGigeFeature& feature : GigeChannelFeatures())
        Feature(xml, feature);
    // The port that every pPort names; without it no register could be reached.
    xml.Text() += "  <Port Name=\"Device\"/>\n";

    const std::string strBody = xml.Text();
    char szVersion[64];
    // The fixed text takes 50 characters, which leaves 13 for the digits of the three numbers
    // together; snprintf cuts what goes beyond.
    std::snprintf(szVersion, sizeof szVersion, "MajorVersion=\"%d\" MinorVersion=\"%d\" SubMinorVersion=\"%d\"", names.nMajor,
                  names.nMinor, names.nSubMinor);
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<RegisterDescription xmlns=\"http://www.genicam.org/GenApi/Version_1_1\"\n"
           "  ModelName=\"" + names.strModel + "\" VendorName=\"" + names.strVendor + "\"\n"
           "  StandardNameSpace=\"None\" SchemaMajorVersion=\"1\" SchemaMinorVersion=\"1\" SchemaSubMinorVersion=\"0\"\n"
           "  " + szVersion + "\n"
           "  ProductGuid=\"" + PRODUCT_GUID + "\" VersionGuid=\"" + VersionGuid(strBody) + "\">\n" +
           strBody + "</RegisterDescription>\n";
}
