#pragma once
#include <functional>

class CReceiveRing;
class CPendingCommand;
class IReplyActions;

// The parser thread's body: takes the ring's bytes one at a time into a fresh CReplyParser,
// sleeping POLL_MS when the ring is empty, until bKeepRunning() says otherwise. Returns 0.
int ParserThreadProc(CReceiveRing& ring, CPendingCommand& pending, IReplyActions& actions,
                     const std::function<bool()>& bKeepRunning);
