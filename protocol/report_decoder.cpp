#include "protocol/report_decoder.h"

#include "protocol/commands.h"

#include <cstddef>

namespace {

// Where a field's new value comes from in an entry.
enum class ESource { Byte1, Byte2, Word, One, Zero };

struct SFieldWrite {
    int32_t SChannelSettings::*pField;
    ESource source;
};

// What one code does to the record of its entry's channel; unused writes have no field.
struct SRecordAction {
    uint8_t byCode;
    SFieldWrite writes[3];
};

using S = SChannelSettings;

constexpr SRecordAction RECORD_ACTIONS[] = {
    {PARAM_OUTPUT_SWITCH, {{&S::nOutputOn, ESource::Byte2}, {&S::nOutputValid, ESource::One}}},
    {PARAM_CURRENT, {{&S::nCurrent, ESource::Word}, {&S::nCurrentValid, ESource::One}}},
    {PARAM_MAX_CURRENT_AUTO,
     {{&S::nMaxCurrent, ESource::Word}, {&S::nCurrentValid, ESource::One}, {&S::nMaxCurrentAuto, ESource::One}}},
    {PARAM_MAX_CURRENT_MANUAL,
     {{&S::nMaxCurrent, ESource::Word}, {&S::nCurrentValid, ESource::One}, {&S::nMaxCurrentAuto, ESource::Zero}}},
    {PARAM_TRIGGER_SWITCH, {{&S::nTriggerOn, ESource::Byte2}, {&S::nTriggerValid, ESource::One}}},
    {PARAM_TRIGGER_SOURCE,
     {{&S::nTriggerSource, ESource::Byte1}, {&S::nFrequency, ESource::Byte2}, {&S::nTriggerValid, ESource::One}}},
    {PARAM_TRIGGER_MODE,
     {{&S::nTriggerMode, ESource::Byte1}, {&S::nTriggerPolarity, ESource::Byte2}, {&S::nTriggerValid, ESource::One}}},
    {PARAM_DELAY_UNIT, {{&S::nDelayUnit, ESource::Byte2}, {&S::nTriggerValid, ESource::One}}},
    {PARAM_DELAY, {{&S::nDelay, ESource::Word}, {&S::nTriggerValid, ESource::One}}},
    {PARAM_DURATION_UNIT, {{&S::nDurationUnit, ESource::Byte2}, {&S::nTriggerValid, ESource::One}}},
    {PARAM_DURATION, {{&S::nDuration, ESource::Word}, {&S::nTriggerValid, ESource::One}}},
    {PARAM_BOOST_SWITCH, {{&S::nBoostOn, ESource::Byte2}, {&S::nBoostValid, ESource::One}}},
    {PARAM_BOOST_PERCENT, {{&S::nBoostPercent, ESource::Word}, {&S::nBoostValid, ESource::One}}},
    // The lamp state belongs to the output group but does not make it known.
    {PARAM_LAMP_STATE, {{&S::nLampState, ESource::Byte2}}},
};

const SRecordAction* FindRecordAction(uint8_t byCode)
{
    for (const SRecordAction& action : RECORD_ACTIONS)
        if (action.byCode == byCode)
            return &action;
    return nullptr;
}

int32_t ValueOf(ESource source, const uint8_t* pEntry)
{
    switch (source) {
    case ESource::Byte1: return pEntry[2];
    case ESource::Byte2: return pEntry[3];
    case ESource::Word: return pEntry[2] * 256 + pEntry[3];
    case ESource::One: return 1;
    case ESource::Zero: return 0;
    }
    return 0;
}

void ApplyToRecord(const SRecordAction& action, const uint8_t* pEntry, CChannelTable& table)
{
    // A channel outside the table is skipped; the entries after it are still read.
    if (!IsChannelNumber(pEntry[1]))
        return;
    SChannelSettings& record = table[static_cast<size_t>(pEntry[1] - 1)];
    for (const SFieldWrite& write : action.writes)
        if (write.pField != nullptr)
            record.*write.pField = ValueOf(write.source, pEntry);
}

} // namespace

void ApplyReport(const uint8_t* pPayload, int nLength, CChannelTable& table, int32_t& nAddress,
                 IReportEffects& effects)
{
    for (int nAt = 0; nAt + 4 <= nLength; nAt += 4) {
        const uint8_t* pEntry = pPayload + nAt;
        const uint8_t byCode = pEntry[0];
        if (const SRecordAction* pAction = FindRecordAction(byCode))
            ApplyToRecord(*pAction, pEntry, table);
        else if (byCode == PARAM_DEVICE_NUMBER)
            nAddress = pEntry[3];
        else if (byCode == REPORT_PAGE_ACCEPTED)
            effects.CommitPage();
        else if (byCode == REPORT_CHANNEL_FAULT)
            effects.ShowChannelFault(pEntry[1]);
    }
    effects.RefreshPage();
}
