#pragma once
// The controller's behaviour, free of any line: takes the bytes a client sends and says what the
// controller answers. Command frames are recognised by the protocol's own reply parser (nothing
// pending, so it looks for frames) and applied to the channel table by the protocol's own report
// decoder, since commands and reports share one numbering of codes and value bytes.

#include "model/channel_settings.h"
#include "protocol/commands.h"
#include "protocol/reply_parser.h"

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

constexpr int32_t SIM_DEFAULT_MEASURED_MA = 400;
constexpr int SIM_REPLY_DELAY_MAX_MS = 60000;
constexpr int SIM_ENTRIES_PER_CHANNEL = CONFIG_REPORT_ENTRIES_PER_CHANNEL;
// Device number entry plus every channel's groups.
constexpr int SIM_REPORT_ENTRIES = 1 + CHANNEL_COUNT * SIM_ENTRIES_PER_CHANNEL;
constexpr int SIM_REPORT_LENGTH = 7 + 4 * SIM_REPORT_ENTRIES;
static_assert(SIM_REPORT_LENGTH <= FRAME_BUFFER_SIZE, "the panel's parser could not take the full report");
static_assert(SIM_REPORT_LENGTH == CONFIG_REPORT_LENGTH);

struct SSimFaults {
    std::set<int> refusedChannels;  // commands naming these channels are answered 0x84
    bool bSilent = false;           // never answer
    bool bCorruptReport = false;    // reports go out with a wrong CRC
    std::set<int> faultChannels;    // configuration reports carry a channel-fault entry for these
};

class CSimController {
public:
    CSimController(const CChannelTable& initial, int32_t nAddress, const SSimFaults& faults);

    // What the automatic maximum current of a channel (1 to 16) measures.
    void SetMeasured(int nChannel, int32_t nMilliamps);

    // Changed while a client is connected (the control channel): a lamp's state (0 normal,
    // 1 open, 2 short), silence, the refusal of a channel's commands, and a channel fault.
    void SetLamp(int nChannel, int32_t nState);
    void SetSilent(bool bSilent) { m_faults.bSilent = bSilent; }
    void SetRefused(int nChannel, bool bRefused);
    void SetChannelFault(int nChannel, bool bFault);
    // How long this device waits before it answers, in ms: every answer, or the next one only.
    void SetReplyDelay(int nMs) { m_nReplyDelayMs = nMs; }
    void SetNextReplyDelay(int nMs) { m_nNextReplyDelayMs = nMs; }
    // The wait before the answer being sent now.
    int TakeReplyDelay()
    {
        const int nMs = m_nNextReplyDelayMs >= 0 ? m_nNextReplyDelayMs : m_nReplyDelayMs;
        m_nNextReplyDelayMs = -1;
        return nMs;
    }

    // One byte from the line; returns the answer to send now (empty for none).
    std::vector<uint8_t> OnByte(uint8_t by);
    // The line fell silent: a frame still incomplete is dropped, so that the next one is
    // recognised from its own head.
    void OnGap();
    bool InFrame() const { return !m_frame.empty(); }

    // Every frame received, good or not, as it ended.
    std::function<void(const std::vector<uint8_t>&)> m_onFrame;

    const CChannelTable& Table() const { return m_table; }
    int32_t Address() const { return m_nAddress; }

    std::vector<uint8_t> ConfigurationReport() const;

private:
    class CFrameCatcher;

    std::vector<uint8_t> Answer(const std::vector<uint8_t>& frame);
    bool Acceptable(const uint8_t* pEntries, int nEntries) const;
    void Apply(const uint8_t* pEntries, int nEntries);
    std::vector<uint8_t> Report(const std::vector<uint8_t>& entries) const;

    CChannelTable m_table;
    int32_t m_nAddress;
    SSimFaults m_faults;
    std::array<int32_t, CHANNEL_COUNT> m_measured;
    int m_nReplyDelayMs = 0;
    int m_nNextReplyDelayMs = -1;  // none

    CReplyParser m_parser;
    CPendingCommand m_pending;  // never set: the parser then looks for frames only
    std::vector<uint8_t> m_frame;
};
