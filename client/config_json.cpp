// The JSON of `orvexctl dump` and `apply`, for programs: the same format through the same code.
#include "client/config_json.h"

#include "client/channel_convert.h"
#include "client/channel_json.h"
#include "orvex/controller.hpp"

std::string orvex::to_json(const Configuration& config)
{
    return ConfigurationToJson(TableOf(config), config.device_number, ChannelFaultsOf(config));
}

nlohmann::ordered_json ConfigurationDocumentOf(const orvex::Configuration& config)
{
    return ConfigurationDocument(TableOf(config), config.device_number, ChannelFaultsOf(config));
}

orvex::Recipe orvex::parse_json(const std::string& text)
{
    SConfiguration parsed;
    const std::string strProblem = ParseConfiguration(text, parsed);
    if (!strProblem.empty())
        throw Error(ErrorKind::invalid_argument, strProblem);
    Recipe recipe;
    recipe.device_number = parsed.nAddress;
    for (int n = 1; n <= CHANNEL_COUNT; ++n)
        if (parsed.bPresent[n - 1])
            recipe.channels.push_back(ChannelOf(parsed.table[n - 1], n));
    // What the controller reports (lamp, channel fault) is read but never sent.
    for (Channel& c : recipe.channels)
        c.channel_fault = parsed.channelFault[c.number - 1];
    return recipe;
}
