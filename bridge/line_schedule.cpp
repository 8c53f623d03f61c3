/*
 * Weighs commands against polls from the times it is told. CommandDone and PollDone record what
 * the line did and must be called in time order; Next only reads that record, so asking it again
 * changes nothing. The polls' share is kept as a debt: PollDone books a poll's length as negative
 * credit, and the time up to the next poll pays it off at a third of its own rate.
 */
#include "bridge/line_schedule.h"

#include <algorithm>

namespace {

using Clock = CLineSchedule::Clock;

// The line time other work must have for every unit of poll time.
constexpr long REST_PER_POLL = (100 - CLineSchedule::POLL_SHARE_PERCENT) / CLineSchedule::POLL_SHARE_PERCENT;
static_assert((100 - CLineSchedule::POLL_SHARE_PERCENT) % CLineSchedule::POLL_SHARE_PERCENT == 0,
              "a share whose rest is a whole multiple of it");

} // namespace

CLineSchedule::CLineSchedule(std::chrono::milliseconds poll) : m_poll(poll) {}

Clock::time_point CLineSchedule::CreditAt() const
{
    if (m_credit >= Clock::duration::zero())
        return Clock::time_point::min();
    // At a share of 25 % REST_PER_POLL is 3, so a debt of 40 ms is paid off 120 ms after
    // m_creditAt.
    return m_creditAt + (-m_credit) * REST_PER_POLL;
}

CLineSchedule::SChoice CLineSchedule::Next(Clock::time_point now, bool bCommandWaiting,
                                           const std::vector<Clock::time_point>& due) const
{
    SChoice choice;
    const auto first = std::min_element(due.begin(), due.end());
    if (first == due.end() || *first == Clock::time_point::max()) {
        choice.what = bCommandWaiting ? EWhat::Command : EWhat::Wait;
        return choice;
    }
    choice.nSlot = static_cast<size_t>(first - due.begin());
    const Clock::time_point creditAt = CreditAt();
    if (bCommandWaiting) {
        // HOLD plays no part here, but the debt does: a late poll that still owes time lets the
        // command go first.
        const bool bLate = *first <= now - m_poll;
        choice.what = bLate && creditAt <= now ? EWhat::Poll : EWhat::Command;
        return choice;
    }
    const Clock::time_point pollAt = std::max({*first, m_lastAnswer + HOLD, creditAt});
    if (pollAt <= now)
        choice.what = EWhat::Poll;
    else
        choice.until = pollAt;
    return choice;
}

void CLineSchedule::CommandDone(Clock::time_point end) { m_lastAnswer = end; }

void CLineSchedule::PollDone(Clock::time_point start, Clock::time_point end)
{
    // The time since the last poll was other work's or silence: it earns credit at the rest's rate.
    if (m_creditAt != Clock::time_point{} && start > m_creditAt)
        m_credit = std::min(Clock::duration::zero(), m_credit + (start - m_creditAt) / REST_PER_POLL);
    // Example: 40 ms owed and 90 ms of rest leave 10 ms owed; a new poll of 40 ms makes it 50.
    m_credit -= end - start;
    m_creditAt = end;
}

Clock::duration CLineSchedule::ReadAgeBound(std::chrono::milliseconds poll, size_t nControllers, Clock::duration read,
                                            Clock::duration command)
{
    // REST_PER_POLL + 1 is 4, so five reads of 50 ms make a round of 1000 ms.
    const Clock::duration round = read * static_cast<long>(nControllers) * (REST_PER_POLL + 1);
    return std::max<Clock::duration>(2 * poll, round) + read + command + HOLD;
}

bool CLineSchedule::HoldsInterval(std::chrono::milliseconds poll, size_t nControllers, Clock::duration read)
{
    return read * static_cast<long>(nControllers) * (REST_PER_POLL + 1) <= poll;
}
