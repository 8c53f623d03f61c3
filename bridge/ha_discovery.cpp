#include "bridge/ha_discovery.h"

#include "model/channel_schema.h"
#include "orvex/controller.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace {

using json = nlohmann::json;

// Discovery node and object ids take only [a-zA-Z0-9_-].
std::string IdText(const std::string& str)
{
    std::string out = str;
    for (char& c : out)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
            c = '_';
    return out;
}

// FNV-1a, 64 bits: stable across versions and machines, as a discovery id must be.
uint64_t Fnv1a(const std::string& str)
{
    uint64_t nHash = 0xcbf29ce484222325ull;
    for (const char c : str) {
        nHash ^= static_cast<unsigned char>(c);
        nHash *= 0x100000001b3ull;
    }
    return nHash;
}

} // namespace

std::string DiscoveryNodeId(const CTopics& topics, const std::string& strId)
{
    char szHash[17];
    std::snprintf(szHash, sizeof szHash, "%016llx",
                  static_cast<unsigned long long>(Fnv1a(topics.Site() + std::string(1, '\0') + strId)));
    return IdText("orvex_" + topics.Site() + "_" + strId) + "_" + std::string(szHash, 12);
}

std::vector<std::pair<std::string, std::string>> DiscoveryMessages(const CTopics& topics, const std::string& strPrefix,
                                                                   const std::string& strId, const std::vector<int>& maxima)
{
    const std::string strNode = DiscoveryNodeId(topics, strId);
    const json device = {{"identifiers", json::array({strNode})},
                         {"name", "Orvex " + strId},
                         {"manufacturer", "Orvex"},
                         {"model", "16-channel strobe light-source controller"},
                         {"sw_version", orvex::version()}};
    const json availability = json::array({{{"topic", topics.Availability(strId)}}, {{"topic", topics.BridgeStatus()}}});

    std::vector<std::pair<std::string, std::string>> messages;
    for (int n = 1; n <= orvex::channel_count; ++n) {
        const std::string strCh = "ch" + std::to_string(n);
        const std::string strChannelTopic = topics.Channel(strId, n);
        auto Base = [&](const std::string& strWhat, const std::string& strName) {
            return json{{"name", "CH" + std::to_string(n) + " " + strName},
                        {"unique_id", strNode + "_" + strCh + "_" + strWhat},
                        {"state_topic", strChannelTopic},
                        {"availability", availability},
                        {"availability_mode", "all"},
                        {"device", device}};
        };

        json output = Base("output", "output");
        output["command_topic"] = topics.Set(strId);
        output["payload_on"] = json{{"channel", n}, {"output", true}}.dump();
        output["payload_off"] = json{{"channel", n}, {"output", false}}.dump();
        output["value_template"] = "{{ 'ON' if value_json.output else 'OFF' }}";
        output["state_on"] = "ON";
        output["state_off"] = "OFF";
        messages.emplace_back(strPrefix + "/switch/" + strNode + "/" + strCh + "_output/config", output.dump());

        json current = Base("current", "current");
        current["command_topic"] = topics.Set(strId);
        current["command_template"] = "{\"channel\": " + std::to_string(n) + ", \"current\": {{ value | int }}}";
        current["value_template"] = "{{ value_json.current }}";
        current["min"] = 0;
        const bool bMaxKnown = maxima.size() >= static_cast<size_t>(n) && maxima[n - 1] >= 0;
        current["max"] = bMaxKnown ? maxima[n - 1] : orvex::value16_max;
        current["step"] = 1;
        current["mode"] = "box";
        current["unit_of_measurement"] = "mA";
        messages.emplace_back(strPrefix + "/number/" + strNode + "/" + strCh + "_current/config", current.dump());

        json lamp = Base("lamp", "lamp");
        lamp["value_template"] = "{{ value_json.lamp }}";
        lamp["device_class"] = "enum";
        lamp["options"] = std::vector<std::string>(std::begin(LAMP_NAMES), std::end(LAMP_NAMES));
        messages.emplace_back(strPrefix + "/sensor/" + strNode + "/" + strCh + "_lamp/config", lamp.dump());
    }
    return messages;
}
