#pragma once
#include "model/channel_settings.h"

#include <array>
#include <ostream>

// The sixteen channels as an aligned table, one line per channel; groups the controller did not
// report show "-". A line per channel fault the controller reported follows the table.
void PrintChannelTable(std::ostream& out, const CChannelTable& table, int32_t nAddress,
                       const std::array<bool, CHANNEL_COUNT>& channelFault = {});
