#include "model/channel_settings.h"

#include "model/channel_schema.h"

void ResetChannel(SChannelSettings& record)
{
    record = SChannelSettings{};
    for (const SChannelField& field : CHANNEL_FIELDS)
        if (field.pMember != nullptr)
            record.*field.pMember = field.nDefault;
}

void ResetTable(CChannelTable& table)
{
    for (SChannelSettings& record : table)
        ResetChannel(record);
}
