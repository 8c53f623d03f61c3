#pragma once
// What a client publishes on <root>/set, checked whole before anything is sent:
//   {"transaction": "t1", "channel": 3, "output": true, "current": 120}
//   {"channels": [{"channel": 1, "boost": true, "boost_percent": 150}, {"channel": 2, "trigger": false}]}
//   {"device_number": 5}
//   {"apply": <a whole document as orvexctl dump writes it>}
// Every command may also carry "deadline": past it, a command still waiting is not sent.
// Channel fields carry the names and values of the dump; "lamp" is the controller's to report.
// A problem throws orvex::Error invalid_argument, with the channel when one is concerned.

#include "orvex/controller.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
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
    std::optional<orvex::Recipe> apply;  // a whole document, checked, for Controller::apply
};

// Commands larger than this are refused unread, on arrival.
constexpr size_t COMMAND_MAX_BYTES = 64 * 1024;

// The command as a JSON object, parsed once (strict_json.h) with its "transaction" checked; the
// rest (its "deadline" too) is checked after, when the transaction is known.
nlohmann::ordered_json ParseCommandObject(const std::string& strPayload);
// The command's "transaction" as the client gave it (a string or a number), or null.
nlohmann::ordered_json TransactionOf(const nlohmann::ordered_json& doc);
// The command's "deadline" (UTC, "2026-12-15T12:00:00.000Z", fraction optional and of any
// length, milliseconds kept), if given.
std::optional<std::chrono::system_clock::time_point> DeadlineOf(const nlohmann::ordered_json& doc);

SSetCommand ParseSetDocument(const nlohmann::ordered_json& doc);
SSetCommand ParseSetCommand(const std::string& strPayload);
// A get carries nothing, or only "transaction" and "deadline".
void CheckGetDocument(const nlohmann::ordered_json& doc);
void CheckGetCommand(const std::string& strPayload);
