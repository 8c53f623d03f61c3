#pragma once
#include <cstdint>
#include <functional>

class CPendingCommand;
class IReplyActions;

// The parser thread's sleep when no byte waits. IDLE_LIMIT of them in a row end a wait for an
// answer, so the two make the panel's longest wait.
constexpr int PARSER_POLL_MS = 20;

// The parser thread's body: takes the line's bytes one at a time (takeByte is false when none
// waits) into a fresh CReplyParser, sleeping PARSER_POLL_MS when none waits, until bKeepRunning()
// says otherwise. Returns 0.
int ParserThreadProc(const std::function<bool(uint8_t&)>& takeByte, CPendingCommand& pending, IReplyActions& actions,
                     const std::function<bool()>& bKeepRunning);
