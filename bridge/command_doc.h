#pragma once
// What a client publishes on <root>/set, checked whole before anything is sent:
//   {"transaction": "t1", "channel": 3, "output": true, "current": 120}
//   {"channels": [{"channel": 1, "boost": true, "boost_percent": 150}, {"channel": 2, "trigger": false}]}
//   {"device_number": 5}
//   {"apply": <a whole document as orvexctl dump writes it>}
// Channel fields carry the names and values of the dump; "lamp" is the controller's to report.
// A problem throws orvex::Error invalid_argument, with the channel when one is concerned.

#include "orvex/controller.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

// The fields one command gives for one channel.
struct SChannelChange {
    int nChannel = 0;
    std::optional<bool> output;
    std::optional<int> current;
    std::optional<int> maxCurrent;
    std::optional<bool> maxCurrentAuto;
    orvex::TriggerChange trigger;
    bool bTriggerGiven = false;
    bool bTriggerComplete = false;  // all nine trigger and timing fields
    std::optional<bool> boost;
    std::optional<int> boostPercent;
};

struct SSetCommand {
    std::vector<SChannelChange> channels;  // in channel order
    std::optional<int> deviceNumber;
    std::optional<std::string> strApply;  // the whole document, for Controller::apply
};

// Commands larger than this are refused unread.
constexpr size_t COMMAND_MAX_BYTES = 64 * 1024;

// The command's "transaction" as the client gave it (a string or a number), or null when the
// payload has none or is no JSON object.
nlohmann::json TransactionOf(const std::string& strPayload);

SSetCommand ParseSetCommand(const std::string& strPayload);
// A get carries nothing or {"transaction": ...}.
void CheckGetCommand(const std::string& strPayload);
