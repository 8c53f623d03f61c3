// Arbitrary bytes from the line under every pending code. Checks that the frame buffer is never
// overrun, that whatever is handed over as a report really ended with a good tail and CRC, and
// that a refusal names the channel of the command sent.

#include "fuzz/fuzz_require.h"
#include "protocol/commands.h"
#include "protocol/crc16.h"
#include "protocol/frame.h"
#include "protocol/reply_parser.h"

#include <cstdlib>

namespace {

constexpr uint8_t PENDING_CODES[] = {0, PARAM_OUTPUT_SWITCH, PARAM_CURRENT, PARAM_READ_CONFIG,
                                     PARAM_MAX_CURRENT_AUTO, PARAM_MAX_CURRENT_MANUAL,
                                     PARAM_DEVICE_NUMBER, PARAM_TRIGGER_SWITCH, PARAM_BOOST_SWITCH};

class CCheckingActions : public IReplyActions {
public:
    void ResetTable() override { ++nResets; }
    void ApplyReport(const uint8_t* pPayload, int nLength) override
    {
        // The payload sits in the frame: address, function and length before it, CRC and tail after.
        Require(nLength >= 0 && nLength <= FRAME_BUFFER_SIZE - FRAME_OVERHEAD);
        const uint8_t* pFrame = pPayload - 4;
        Require(pFrame[0] == FRAME_HEAD);
        // A length byte of 1 makes a six-byte frame, handed over without entries.
        const int nFrame = (nLength == 0 && pFrame[1] == 1) ? 6 : nLength + FRAME_OVERHEAD;
        Require(pFrame[nFrame - 1] == FRAME_TAIL);
        const uint16_t crc = static_cast<uint16_t>(pFrame[nFrame - 3] | (pFrame[nFrame - 2] << 8));
        Require(Crc16(pFrame + 1, nFrame - 4) == crc);
        ++nReports;
    }
    void Accepted() override {}
    // A refusal names the channel of the command it answers.
    void Refused(int nChannel) override { Require(nChannel == nSentChannel); }

    int nSentChannel = 0;
    int nResets = 0;
    int nReports = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize < 1)
        return 0;
    // The first byte picks the pending command; a 0xFF byte in the stream stands for an empty
    // poll, so silence and its timeout are exercised too.
    CPendingCommand pending;
    uint8_t frame[MAX_COMMAND_FRAME] = {};
    frame[4] = PENDING_CODES[pData[0] % sizeof PENDING_CODES];
    frame[5] = static_cast<uint8_t>(pData[0] >> 4);
    // Half the inputs look for the command's echo, as the panel does.
    frame[0] = FRAME_HEAD;
    frame[1] = 6;
    frame[2] = FRAME_FUNC;
    pending.NoteSentCommand(frame, (pData[0] & 8) != 0 ? 11 : 0);

    CReplyParser parser;
    CCheckingActions actions;
    actions.nSentChannel = frame[5];
    for (size_t i = 1; i < nSize; ++i) {
        if (pData[i] == 0xFF && i + 1 < nSize && pData[i + 1] == 0xFF) {
            parser.OnEmptyPoll(pending, actions);
            ++i;
        } else {
            parser.OnByte(pData[i], pending, actions);
        }
        parser.CheckSilence(pending);
        Require(parser.Count() >= 0 && parser.Count() <= FRAME_BUFFER_SIZE);
        Require(parser.State() != EParserState::Collect || parser.Expected() <= FRAME_BUFFER_SIZE);
    }
    // A reset only ever comes with a report.
    Require(actions.nResets <= actions.nReports);
    return 0;
}
