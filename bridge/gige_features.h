#pragma once
// The GenICam features of one controller and the registers behind them, walked over the channel
// schema so that a new field appears as a feature by itself. The XML (gige_xml.h) and the device
// (gige_device.h) both read this one table. Layout:
//   GIGE_SELECTOR_ADDRESS   LightControllerSelector: the channel's index (channel - 1)
//   GIGE_CHANNEL_BASE + GIGE_CHANNEL_STRIDE x index: the selected channel's block, whose
//     SFNC features come first and the schema's fields after, one 32-bit register each.

#include "model/channel_schema.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t GIGE_SELECTOR_ADDRESS = 0x00010000;
constexpr uint32_t GIGE_CHANNEL_BASE = 0x00020000;
constexpr uint32_t GIGE_CHANNEL_STRIDE = 0x100;
constexpr uint32_t GIGE_FIELD_OFFSET = 0x40;  // the schema's fields, after the SFNC ones
// Where the XML lies: far above the bootstrap registers and the feature registers.
constexpr uint32_t GIGE_XML_ADDRESS = 0x00100000;

// What a channel register holds.
enum class EGigeValue : uint8_t {
    Brightness,        // float: the current in percent of the channel's maximum
    ConnectionStatus,  // LightConnectionStatus's value, from the lamp
    CurrentRating,     // float: the maximum current in A
    Field,             // a schema field as the dump writes it (a flag 0/1, a choice's index)
};

// LightConnectionStatus's entries, by value.
enum class EGigeConnection : uint32_t { Sensing = 0, Ready = 1, NoConnect = 2, Error = 3 };
inline constexpr const char* GIGE_CONNECTION_NAMES[] = {"Sensing", "Ready", "NoConnect", "Error"};

struct SGigeFeature {
    std::string strName;     // the GenICam feature's name
    EGigeValue value;
    const SChannelField* pField;  // Field only
    uint32_t nOffset;        // within the channel's block
    bool bWritable;
    std::string strUnit;
    std::string strDescription;
};

// Every channel feature, in block order.
const std::vector<SGigeFeature>& GigeChannelFeatures();
// The feature whose register lies at this offset of a channel's block, or null.
const SGigeFeature* GigeFeatureAt(uint32_t nOffset);
// A schema key as a feature of ours: "max_current" -> "OrvexMaxCurrent"; a choice's name as an
// enumeration entry: "external" -> "External".
std::string GigeFeatureName(const char* pszKey);
std::string GigeEntryName(const char* pszName);
// The selector's entry for a channel: "LightController3" for channel 3.
std::string GigeSelectorEntry(int nChannel);
