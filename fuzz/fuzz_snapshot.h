#pragma once
// A controller as the bridge's fronts see it, for the fuzz targets of their request code: channels
// of several maxima, lamp states and boost settings, a third of them not yet read.

#include "bridge/line_service.h"

#include <chrono>

inline SControllerSnapshot FuzzController(bool bKnown)
{
    SControllerSnapshot controller;
    controller.strId = "fuzz";
    controller.online = bKnown;
    if (bKnown) {
        orvex::Configuration config;
        for (int n = 1; n <= orvex::channel_count; ++n) {
            orvex::Channel& channel = config.channel(n);
            channel.current_known = channel.output_known = channel.trigger_known = channel.boost_known = n % 3 != 0;
            channel.max_current_ma = 50 * n;
            channel.lamp = static_cast<orvex::Lamp>(n % 3);
            channel.boost_on = n % 2 == 0;
        }
        controller.known = config;
        controller.lastGoodRead = std::chrono::steady_clock::now();
    }
    return controller;
}
