#include "protocol/parser_thread.h"

#include "protocol/reply_parser.h"

#include <chrono>
#include <thread>

int ParserThreadProc(const std::function<bool(uint8_t&)>& takeByte, CPendingCommand& pending, IReplyActions& actions,
                     const std::function<bool()>& bKeepRunning)
{
    CReplyParser parser;
    while (bKeepRunning()) {
        uint8_t by = 0;
        if (takeByte(by)) {
            parser.OnByte(by, pending, actions);
        } else {
            parser.OnEmptyPoll(pending, actions);
            std::this_thread::sleep_for(std::chrono::milliseconds(PARSER_POLL_MS));
        }
        parser.CheckSilence(pending);
    }
    return 0;
}
