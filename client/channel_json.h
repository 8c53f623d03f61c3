#pragma once
// The controller's configuration as JSON: what `orvexctl dump` writes, `orvexctl apply` sends and
// `orvex-sim --state` starts from. One flat object per channel:
//   {"address": 1, "channels": [{"channel": 1, "output": false, "lamp": "normal", "current": 0,
//     "max_current": 400, "max_current_auto": false, "trigger": false, "source": "internal",
//     "frequency": 50, "mode": "level", "polarity": "high", "delay": 10, "delay_unit": "us",
//     "duration": 100, "duration_unit": "us", "boost": false, "boost_percent": 100,
//     "channel_fault": false}, ...]}
// "lamp" and "channel_fault" are what the controller reports; a document may leave them out, and
// applying one never sends them.

#include "model/channel_schema.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <string>

struct SConfiguration {
    int32_t nAddress = 1;
    CChannelTable table{};
    std::array<bool, CHANNEL_COUNT> bPresent{};  // channel n - 1 was named in the file
    std::array<bool, CHANNEL_COUNT> channelFault{};  // the report named a fault on channel n - 1
};

// Every channel of the table, known or not, with the values as they stand.
std::string ConfigurationToJson(const CChannelTable& table, int32_t nAddress,
                                const std::array<bool, CHANNEL_COUNT>& channelFault = {});
// The same as a document, for a program that adds to it or writes parts of it.
nlohmann::ordered_json ConfigurationDocument(const CChannelTable& table, int32_t nAddress,
                                             const std::array<bool, CHANNEL_COUNT>& channelFault = {});

// "lamp" is what the controller reports and no command sets: it may be left out (normal).
// Validates the whole text before anything uses it: no key but "address" and "channels" at the
// top, every listed channel complete, each channel
// once, every value within its field on the wire (a manual current not above its maximum).
// Channels left out keep their defaults and are marked not present. Returns an empty string on
// success, else a one-line description of the first problem.
std::string ParseConfiguration(const std::string& strText, SConfiguration& config);
// The same for a document already parsed (strictly: see strict_json.h), handed on as it is.
std::string ParseConfigurationDocument(const nlohmann::ordered_json& doc, SConfiguration& config);
