#include "protocol/parser_thread.h"

#include "protocol/reply_parser.h"
#include "transport/receive_ring.h"

#include <chrono>
#include <thread>

int ParserThreadProc(CReceiveRing& ring, CPendingCommand& pending, IReplyActions& actions,
                     const std::function<bool()>& bKeepRunning)
{
    CReplyParser parser;
    while (bKeepRunning()) {
        uint8_t by = 0;
        if (ring.TakeByte(by)) {
            parser.OnByte(by, pending, actions);
        } else {
            parser.OnEmptyPoll(pending);
            std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
        }
        parser.CheckSilence(pending);
    }
    return 0;
}
