#include "tools/orvexctl/client_session.h"

#include "protocol/commands.h"
#include "protocol/pending_command.h"
#include "protocol/reply_parser.h"
#include "protocol/report_decoder.h"
#include "tools/orvexctl/line_wait.h"
#include "transport/comm_com.h"

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// Collects what the parser recognises into an answer; the page effects of the panel have no
// meaning here.
class CAnswerCollector : public IReplyActions, private IReportEffects {
public:
    explicit CAnswerCollector(SAnswer& answer) : m_answer(answer) {}

    bool Done() const { return m_bDone; }

    void ResetTable() override { ::ResetTable(m_answer.table); }
    void ApplyReport(const uint8_t* pPayload, int nLength) override
    {
        m_answer.kind = EAnswer::Report;
        ::ApplyReport(pPayload, nLength, m_answer.table, m_answer.nAddress, *this);
        m_bDone = true;
    }
    void Accepted() override
    {
        m_answer.kind = EAnswer::Accepted;
        m_bDone = true;
    }
    void Refused(int nChannel) override
    {
        m_answer.kind = EAnswer::Refused;
        m_answer.nChannel = nChannel;
        m_bDone = true;
    }

private:
    void CommitPage() override {}
    void ShowChannelFault(int nChannel) override
    {
        // The first fault the report names is the one a script hears of.
        if (m_answer.kind != EAnswer::Refused) {
            m_answer.kind = EAnswer::Refused;
            m_answer.nChannel = nChannel;
        }
    }
    void RefreshPage() override {}

    SAnswer& m_answer;
    bool m_bDone = false;
};

} // namespace

CClientSession::CClientSession(CCommCOM& port, uint32_t dwTimeoutMs, CTrace trace)
    : m_port(port), m_dwTimeoutMs(dwTimeoutMs), m_trace(std::move(trace))
{
}

void CClientSession::DropStaleInput()
{
    uint8_t chunk[256];
    uint32_t dwGot = 0;
    while (m_port.Read(chunk, sizeof chunk, dwGot) == COMM_OK || dwGot > 0) {
    }
}

bool CClientSession::Exchange(const SCommandFrame& frame, SAnswer& answer)
{
    answer = SAnswer{};
    ResetTable(answer.table);
    // Whatever an earlier answer left on the line (noise, a late reply) is not this command's.
    DropStaleInput();

    CPendingCommand pending;
    pending.NoteSentCommand(frame.by);
    CReplyParser parser;
    parser.Reset();
    CAnswerCollector collector(answer);

    if (m_trace)
        m_trace("TX", std::vector<uint8_t>(frame.by, frame.by + frame.nLength));
    uint32_t dwWritten = 0;
    if (m_port.Write(frame.by, static_cast<uint32_t>(frame.nLength), dwWritten) != COMM_OK)
        return false;

    const bool bReport = ExpectsReport(frame.by[4]);
    const auto timeout = std::chrono::milliseconds(m_dwTimeoutMs);
    Clock::time_point lastActivity = Clock::now();
    while (!collector.Done()) {
        uint8_t chunk[256];
        uint32_t dwGot = 0;
        m_port.Read(chunk, sizeof chunk, dwGot);
        if (dwGot == 0) {
            const Clock::time_point now = Clock::now();
            if (now - lastActivity >= timeout)
                break;
            WaitForLine(m_port, lastActivity + timeout - now);
            continue;
        }
        lastActivity = Clock::now();
        for (uint32_t i = 0; i < dwGot && !collector.Done(); ++i) {
            const uint8_t by = chunk[i];
            answer.received.push_back(by);
            // The panel lets a refused report command time out; a script is told at once.
            if (bReport && by == ANSWER_REFUSED && parser.State() == EParserState::WaitHead) {
                collector.Refused(frame.by[5]);
                break;
            }
            parser.OnByte(by, pending, collector);
            // A byte that was no answer cleared the command; keep waiting for the real one.
            if (!collector.Done() && pending.PendingParam() == 0)
                pending.NoteSentCommand(frame.by);
        }
    }
    if (!collector.Done())
        answer.kind = answer.received.empty() ? EAnswer::NoAnswer : EAnswer::Malformed;
    if (m_trace && !answer.received.empty())
        m_trace("RX", answer.received);
    return true;
}
