#pragma once
// Who gets a line next: a command or a controller's poll. The rule, as docs/bridge.md tells it:
//
// - A waiting command goes before any poll that has not started; a poll that runs is never cut
//   short (the protocol has no shorter read).
// - A poll goes in the line's gaps: once nothing waits and HOLD has passed since the last
//   answer, so that a master that sends its next command a few milliseconds after an answer
//   finds the line free.
// - Polls keep a bounded share of the line: after a poll of t, polls rest until other work or
//   silence has had t x (100 - POLL_SHARE_PERCENT) / POLL_SHARE_PERCENT of the line. An idle
//   line saves no credit, so that the share holds over any stretch but for the last poll's own
//   length.
// - A poll is never starved: one due a whole poll interval ago (its controller's read is twice
//   the interval old) goes ahead of waiting commands, within its share.
//
// So each controller is read at least every ReadAgeBound(); at idle, a line whose reads take no
// more than the share of the poll interval reads every controller at its interval.
//
// No clock and no line: the caller says what happened and when, so the rule is tested alone.

#include <chrono>
#include <cstddef>
#include <vector>

class CLineSchedule {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int POLL_SHARE_PERCENT = 25;
    static constexpr std::chrono::milliseconds HOLD{10};

    explicit CLineSchedule(std::chrono::milliseconds poll);

    enum class EWhat { Command, Poll, Wait };
    struct SChoice {
        EWhat what = EWhat::Wait;
        size_t nSlot = 0;                                      // Poll: whose
        Clock::time_point until = Clock::time_point::max();    // Wait: when to ask again (a command wakes sooner)
    };
    // due: when each controller's next poll falls due.
    SChoice Next(Clock::time_point now, bool bCommandWaiting, const std::vector<Clock::time_point>& due) const;

    // What the line did, in order.
    void CommandDone(Clock::time_point end);
    void PollDone(Clock::time_point start, Clock::time_point end);

    // The oldest a controller's last read gets while commands keep the line busy: twice the
    // interval, or a round of reads within the share when that is longer; plus the read itself
    // and the command it waited for.
    static Clock::duration ReadAgeBound(std::chrono::milliseconds poll, size_t nControllers, Clock::duration read,
                                        Clock::duration command);
    // Whether every controller can be read at the interval within the share.
    static bool HoldsInterval(std::chrono::milliseconds poll, size_t nControllers, Clock::duration read);

private:
    // When the credit is back to zero: a poll may start then.
    Clock::time_point CreditAt() const;

    std::chrono::milliseconds m_poll;
    Clock::duration m_credit{};                  // as of m_creditAt; negative after a poll
    Clock::time_point m_creditAt{};
    Clock::time_point m_lastAnswer{};
};
