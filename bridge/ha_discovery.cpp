#include "bridge/ha_discovery.h"

#include "orvex/controller.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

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

} // namespace

std::vector<std::pair<std::string, std::string>> DiscoveryMessages(const CTopics& topics, const std::string& strPrefix,
                                                                   const std::string& strId)
{
    const std::string strNode = IdText("orvex_" + topics.Site() + "_" + strId);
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
        current["max"] = orvex::value16_max;
        current["step"] = 1;
        current["mode"] = "box";
        current["unit_of_measurement"] = "mA";
        messages.emplace_back(strPrefix + "/number/" + strNode + "/" + strCh + "_current/config", current.dump());

        json lamp = Base("lamp", "lamp");
        lamp["value_template"] = "{{ value_json.lamp }}";
        lamp["device_class"] = "enum";
        lamp["options"] = json::array({"normal", "open", "short"});
        messages.emplace_back(strPrefix + "/sensor/" + strNode + "/" + strCh + "_lamp/config", lamp.dump());
    }
    return messages;
}
