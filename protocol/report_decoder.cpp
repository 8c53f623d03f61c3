#include "protocol/report_decoder.h"

#include "model/channel_schema.h"
#include "protocol/commands.h"

#include <cstddef>

namespace {

int32_t ValueOf(EWireValue value, const uint8_t* pEntry)
{
    switch (value) {
    case EWireValue::Byte1: return pEntry[2];
    case EWireValue::Byte2: return pEntry[3];
    case EWireValue::Word: return pEntry[2] * 256 + pEntry[3];
    case EWireValue::None: break;
    }
    return 0;
}

// Whether the entry carries this field's value into the record (a field whose code alone says
// it, or that the record does not keep, is the decoder's special case).
bool Carries(const SChannelField& field, uint8_t byCode)
{
    return field.byParam == byCode && field.value != EWireValue::None && field.pMember != nullptr;
}

// Whether the code addresses a channel's record: the schema's entries, and the automatic maximum.
bool WritesRecord(uint8_t byCode)
{
    if (byCode == PARAM_MAX_CURRENT_AUTO)
        return true;
    for (const SChannelField& field : CHANNEL_FIELDS)
        if (Carries(field, byCode))
            return true;
    return false;
}

void ApplyToRecord(const uint8_t* pEntry, CChannelTable& table)
{
    // A channel outside the table is skipped; the entries after it are still read.
    if (!IsChannelNumber(pEntry[1]))
        return;
    SChannelSettings& record = table[static_cast<size_t>(pEntry[1] - 1)];
    const uint8_t byCode = pEntry[0];
    for (const SChannelField& field : CHANNEL_FIELDS) {
        if (!Carries(field, byCode))
            continue;
        record.*field.pMember = ValueOf(field.value, pEntry);
        // The lamp state belongs to the output group but does not make it known.
        if (!field.bReported)
            record.*GROUP_KNOWN[static_cast<int>(field.group)] = 1;
    }
    // The maximum's two codes say whether the controller measured it or was given it.
    if (byCode == PARAM_MAX_CURRENT_AUTO || byCode == PARAM_MAX_CURRENT_MANUAL) {
        constexpr const SChannelField& MAX = ChannelField("max_current");
        record.*MAX.pMember = ValueOf(MAX.value, pEntry);
        record.*GROUP_KNOWN[static_cast<int>(MAX.group)] = 1;
        record.*ChannelField("max_current_auto").pMember = byCode == PARAM_MAX_CURRENT_AUTO ? 1 : 0;
    }
}

} // namespace

void ApplyReport(const uint8_t* pPayload, int nLength, CChannelTable& table, int32_t& nAddress,
                 IReportEffects& effects)
{
    for (int nAt = 0; nAt + 4 <= nLength; nAt += 4) {
        const uint8_t* pEntry = pPayload + nAt;
        const uint8_t byCode = pEntry[0];
        if (WritesRecord(byCode))
            ApplyToRecord(pEntry, table);
        else if (byCode == PARAM_DEVICE_NUMBER)
            nAddress = pEntry[3];
        else if (byCode == REPORT_PAGE_ACCEPTED)
            effects.CommitPage();
        else if (byCode == REPORT_CHANNEL_FAULT)
            effects.ShowChannelFault(pEntry[1]);
    }
    effects.RefreshPage();
}
