#pragma once
// Decodes a report's payload (its entries, without envelope) into the channel table and the
// shown device number.

#include "model/channel_settings.h"

#include <cstdint>

class IReportEffects {
public:
    virtual ~IReportEffects() = default;
    virtual void CommitPage() = 0;                  // entry 0x64: the page's controls into the table
    virtual void ShowChannelFault(int nChannel) = 0;// entry 0x84: the fault message, until closed
    virtual void RefreshPage() = 0;                 // always, after the last entry
};

// Walks the whole 4-byte entries in order (trailing bytes ignored); entries whose channel is not
// 1 to 16 are skipped for codes that address a record. nAddress receives a device number entry.
void ApplyReport(const uint8_t* pPayload, int nLength, CChannelTable& table, int32_t& nAddress,
                 IReportEffects& effects);
