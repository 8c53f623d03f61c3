#pragma once
#include "model/channel_settings.h"

#include <ostream>

// The sixteen channels as an aligned table, one line per channel; groups the controller did not
// report show "-".
void PrintChannelTable(std::ostream& out, const CChannelTable& table, int32_t nAddress);
