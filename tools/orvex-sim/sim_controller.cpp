#include "tools/orvex-sim/sim_controller.h"

#include "protocol/commands.h"
#include "protocol/frame.h"
#include "protocol/report_decoder.h"

namespace {

// How one report entry is formed from a channel record: a 16-bit field, or two one-byte fields
// (b1 may be none).
struct SReportEntrySpec {
    uint8_t byCode;
    int32_t SChannelSettings::*pValue1;  // null: b1 is 0, or the 16-bit value's high byte
    int32_t SChannelSettings::*pValue2;
    bool b16Bit;
};

// Lamp, output, current, maximum, the seven trigger and timing entries, boost switch and percent.
// The maximum's code is chosen by its automatic flag.
constexpr SReportEntrySpec REPORT_ENTRIES[SIM_ENTRIES_PER_CHANNEL] = {
    {PARAM_LAMP_STATE, nullptr, &SChannelSettings::nLampState, false},
    {PARAM_OUTPUT_SWITCH, nullptr, &SChannelSettings::nOutputOn, false},
    {PARAM_CURRENT, nullptr, &SChannelSettings::nCurrent, true},
    {PARAM_MAX_CURRENT_MANUAL, nullptr, &SChannelSettings::nMaxCurrent, true},
    {PARAM_TRIGGER_SWITCH, nullptr, &SChannelSettings::nTriggerOn, false},
    {PARAM_TRIGGER_SOURCE, &SChannelSettings::nTriggerSource, &SChannelSettings::nFrequency, false},
    {PARAM_TRIGGER_MODE, &SChannelSettings::nTriggerMode, &SChannelSettings::nTriggerPolarity, false},
    {PARAM_DELAY_UNIT, nullptr, &SChannelSettings::nDelayUnit, false},
    {PARAM_DELAY, nullptr, &SChannelSettings::nDelay, true},
    {PARAM_DURATION_UNIT, nullptr, &SChannelSettings::nDurationUnit, false},
    {PARAM_DURATION, nullptr, &SChannelSettings::nDuration, true},
    {PARAM_BOOST_SWITCH, nullptr, &SChannelSettings::nBoostOn, false},
    {PARAM_BOOST_PERCENT, nullptr, &SChannelSettings::nBoostPercent, true},
};

// The codes a command may carry to change a setting.
bool IsSettingCode(uint8_t byCode)
{
    switch (byCode) {
    case PARAM_OUTPUT_SWITCH: case PARAM_CURRENT: case PARAM_MAX_CURRENT_AUTO: case PARAM_MAX_CURRENT_MANUAL:
    case PARAM_DEVICE_NUMBER: case PARAM_TRIGGER_SWITCH: case PARAM_TRIGGER_SOURCE: case PARAM_TRIGGER_MODE:
    case PARAM_DELAY_UNIT: case PARAM_DELAY: case PARAM_DURATION_UNIT: case PARAM_DURATION:
    case PARAM_BOOST_SWITCH: case PARAM_BOOST_PERCENT:
        return true;
    default:
        return false;
    }
}

void PushEntry(std::vector<uint8_t>& entries, const SFrameEntry& entry)
{
    entries.insert(entries.end(), {entry.byCode, entry.byChannel, entry.byValue1, entry.byValue2});
}

uint8_t Low8(int32_t n) { return static_cast<uint8_t>(static_cast<uint32_t>(n) & 0xFFu); }

// The decoder's page effects have no meaning here: the codes that would call them are refused.
class CNoPageEffects : public IReportEffects {
public:
    void CommitPage() override {}
    void ShowChannelFault(int) override {}
    void RefreshPage() override {}
};

} // namespace

// Takes the payload of each complete, checked frame from the parser.
class CSimController::CFrameCatcher : public IReplyActions {
public:
    void ResetTable() override {}
    void ApplyReport(const uint8_t* pPayload, int nLength) override
    {
        bDone = true;
        nPayload = nLength;
        (void)pPayload;
    }
    void Accepted() override {}
    void Refused(int) override {}

    bool bDone = false;
    int nPayload = 0;
};

CSimController::CSimController(const CChannelTable& initial, int32_t nAddress, const SSimFaults& faults)
    : m_table(initial), m_nAddress(nAddress), m_faults(faults)
{
    m_measured.fill(SIM_DEFAULT_MEASURED_MA);
    for (SChannelSettings& record : m_table)
        record.nOutputValid = record.nCurrentValid = record.nTriggerValid = record.nBoostValid = 1;
    m_parser.Reset();
    m_frame.reserve(FRAME_BUFFER_SIZE);
}

void CSimController::SetMeasured(int nChannel, int32_t nMilliamps)
{
    if (IsChannelNumber(nChannel))
        m_measured[nChannel - 1] = nMilliamps;
}

void CSimController::SetLamp(int nChannel, int32_t nState)
{
    if (IsChannelNumber(nChannel))
        m_table[nChannel - 1].nLampState = nState;
}

void CSimController::SetRefused(int nChannel, bool bRefused)
{
    if (bRefused)
        m_faults.refusedChannels.insert(nChannel);
    else
        m_faults.refusedChannels.erase(nChannel);
}

void CSimController::SetChannelFault(int nChannel, bool bFault)
{
    if (bFault)
        m_faults.faultChannels.insert(nChannel);
    else
        m_faults.faultChannels.erase(nChannel);
}

std::vector<uint8_t> CSimController::OnByte(uint8_t by)
{
    const bool bWasWaiting = m_parser.State() == EParserState::WaitHead;
    CFrameCatcher catcher;
    m_parser.OnByte(by, m_pending, catcher);
    if (!bWasWaiting || m_parser.State() != EParserState::WaitHead || catcher.bDone)
        m_frame.push_back(by);

    if (catcher.bDone) {
        std::vector<uint8_t> frame;
        frame.swap(m_frame);
        if (m_onFrame)
            m_onFrame(frame);
        // The parser hands over only the payload; the frame it came from ends with this byte.
        if (static_cast<int>(frame.size()) != catcher.nPayload + FRAME_OVERHEAD)
            return {};
        return Answer(frame);
    }
    if (m_parser.State() == EParserState::WaitHead && !m_frame.empty()) {
        // Dropped by the parser (a zero length byte, or longer than it can hold).
        if (m_onFrame)
            m_onFrame(m_frame);
        m_frame.clear();
    }
    return {};
}

void CSimController::OnGap()
{
    if (m_frame.empty())
        return;
    if (m_onFrame)
        m_onFrame(m_frame);
    m_frame.clear();
    m_parser.Reset();
}

std::vector<uint8_t> CSimController::Answer(const std::vector<uint8_t>& frame)
{
    if (frame[2] != FRAME_FUNC || frame[3] != Low8(m_nAddress) || m_faults.bSilent)
        return {};
    const uint8_t* pEntries = frame.data() + 4;
    const int nEntries = (static_cast<int>(frame.size()) - FRAME_OVERHEAD) / 4;
    if (nEntries < 1)
        return {};
    if (pEntries[0] == PARAM_READ_CONFIG)
        return ConfigurationReport();
    if (!Acceptable(pEntries, nEntries))
        return {ANSWER_REFUSED};
    Apply(pEntries, nEntries);
    if (pEntries[0] == PARAM_MAX_CURRENT_AUTO) {
        std::vector<uint8_t> entries;
        PushEntry(entries, MakeEntry16(PARAM_MAX_CURRENT_AUTO, pEntries[1], m_table[pEntries[1] - 1].nMaxCurrent));
        return Report(entries);
    }
    return {ANSWER_ACCEPTED};
}

bool CSimController::Acceptable(const uint8_t* pEntries, int nEntries) const
{
    for (int i = 0; i < nEntries; ++i) {
        const uint8_t* p = pEntries + 4 * i;
        if (!IsSettingCode(p[0]))
            return false;
        if (p[0] == PARAM_DEVICE_NUMBER) {
            if (!IsChannelNumber(p[2] * 256 + p[3]))
                return false;
            continue;
        }
        if (!IsChannelNumber(p[1]) || m_faults.refusedChannels.count(p[1]) != 0)
            return false;
        if (p[0] == PARAM_CURRENT && p[2] * 256 + p[3] > m_table[p[1] - 1].nMaxCurrent)
            return false;
    }
    return true;
}

void CSimController::Apply(const uint8_t* pEntries, int nEntries)
{
    CNoPageEffects effects;
    for (int i = 0; i < nEntries; ++i) {
        uint8_t entry[4] = {pEntries[4 * i], pEntries[4 * i + 1], pEntries[4 * i + 2], pEntries[4 * i + 3]};
        if (entry[0] == PARAM_MAX_CURRENT_AUTO) {
            // The command carries no value: the controller measures one.
            const SFrameEntry measured = MakeEntry16(PARAM_MAX_CURRENT_AUTO, entry[1], m_measured[entry[1] - 1]);
            entry[2] = measured.byValue1;
            entry[3] = measured.byValue2;
        }
        ::ApplyReport(entry, 4, m_table, m_nAddress, effects);
    }
    for (SChannelSettings& record : m_table)
        if (record.nCurrent > record.nMaxCurrent)
            record.nCurrent = record.nMaxCurrent;
}

std::vector<uint8_t> CSimController::ConfigurationReport() const
{
    std::vector<uint8_t> entries;
    entries.reserve(4 * (SIM_REPORT_ENTRIES + CHANNEL_COUNT));
    PushEntry(entries, MakeEntry16(PARAM_DEVICE_NUMBER, 0, m_nAddress));
    for (int n = 1; n <= CHANNEL_COUNT; ++n) {
        const SChannelSettings& record = m_table[n - 1];
        const uint8_t ch = static_cast<uint8_t>(n);
        for (const SReportEntrySpec& spec : REPORT_ENTRIES) {
            uint8_t byCode = spec.byCode;
            if (byCode == PARAM_MAX_CURRENT_MANUAL && record.nMaxCurrentAuto != 0)
                byCode = PARAM_MAX_CURRENT_AUTO;
            if (spec.b16Bit)
                PushEntry(entries, MakeEntry16(byCode, ch, record.*spec.pValue2));
            else
                PushEntry(entries, SFrameEntry{byCode, ch, spec.pValue1 ? Low8(record.*spec.pValue1) : uint8_t{0},
                                               Low8(record.*spec.pValue2)});
        }
        // The controller tells of a fault on the channel after the channel's own entries.
        if (m_faults.faultChannels.count(n) != 0)
            PushEntry(entries, SFrameEntry{REPORT_CHANNEL_FAULT, ch, 0, 0});
    }
    return Report(entries);
}

std::vector<uint8_t> CSimController::Report(const std::vector<uint8_t>& entries) const
{
    std::vector<uint8_t> frame(entries.size() + FRAME_OVERHEAD);
    std::copy(entries.begin(), entries.end(), frame.begin() + 4);
    const int nLength = SealFrame(frame.data(), m_nAddress, static_cast<int>(entries.size() / 4));
    if (m_faults.bCorruptReport)
        frame[nLength - 3] ^= 0xFF;  // CRC low byte
    return frame;
}
