#include "model/channel_settings.h"

void ResetChannel(SChannelSettings& record)
{
    record = SChannelSettings{};
    record.nMaxCurrent = 400;
    record.nFrequency = 50;
    record.nDelay = 10;
    record.nDuration = 100;
    record.nBoostPercent = 100;
}

void ResetTable(CChannelTable& table)
{
    for (SChannelSettings& record : table)
        ResetChannel(record);
}
