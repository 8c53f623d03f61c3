// The line schedule's rule over random arrivals of commands, on a line simulated in time: no
// command waits for a poll that had not started unless that poll was starved, the polls keep
// to their share, every controller is read within the stated bound, and an idle line polls at
// its interval.

#include "bridge/line_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

namespace {

using namespace std::chrono_literals;
using Clock = CLineSchedule::Clock;
using Duration = Clock::duration;

constexpr Duration READ = 445ms;  // a configuration read at 19200 baud

enum class EArrivals { Random, Master, Flood, None };

struct SRun {
    size_t nControllers;
    std::chrono::milliseconds poll;
    EArrivals arrivals;
    Duration gap;  // Random: the mean gap between arrivals; Master: its spacing after an answer
};

struct SResult {
    Duration pollTime{};
    Duration elapsed{};
    Duration oldest{};  // the oldest any read got
    int nCommands = 0;
    int nPolls = 0;
};

// Drives the schedule as the line service does; every decision is checked against the rule.
SResult Simulate(const SRun& run, uint32_t nSeed, Duration length)
{
    std::mt19937 random(nSeed);
    std::uniform_int_distribution<int> commandMs(2, 12);
    std::exponential_distribution<double> gapMs(1.0 / std::max<double>(1.0, std::chrono::duration<double, std::milli>(run.gap).count()));
    CLineSchedule schedule(run.poll);
    const Clock::time_point t0 = Clock::now();
    Clock::time_point now = t0;
    std::vector<Clock::time_point> due, lastRead;
    for (size_t i = 0; i < run.nControllers; ++i) {
        due.push_back(t0 + run.poll * static_cast<long>(i) / static_cast<long>(run.nControllers));
        lastRead.push_back(due.back() - run.poll);
    }
    std::deque<Clock::time_point> queue;
    Clock::time_point nextArrival = run.arrivals == EArrivals::None ? Clock::time_point::max() : t0;
    if (run.arrivals == EArrivals::Flood)
        for (int i = 0; i < 100000; ++i)
            queue.push_back(t0);
    const Duration longestCommand = 12ms;
    const Duration bound = CLineSchedule::ReadAgeBound(run.poll, run.nControllers, READ, longestCommand);
    Clock::time_point lastAnswer = Clock::time_point::min();
    std::vector<std::pair<Clock::time_point, Clock::time_point>> polls;
    SResult result;

    const auto Arrive = [&] {
        while (nextArrival <= now) {
            queue.push_back(nextArrival);
            if (run.arrivals == EArrivals::Random)
                nextArrival += std::chrono::microseconds(static_cast<long>(1000 * gapMs(random)));
            else
                nextArrival = Clock::time_point::max();  // a master sends its next after the answer
        }
    };
    while (now - t0 < length) {
        Arrive();
        for (size_t i = 0; i < run.nControllers; ++i) {
            result.oldest = std::max(result.oldest, now - lastRead[i]);
            EXPECT_LE(now - lastRead[i], bound) << "controller " << i << " starved";
        }
        const CLineSchedule::SChoice choice = schedule.Next(now, !queue.empty(), due);
        if (choice.what == CLineSchedule::EWhat::Command) {
            EXPECT_FALSE(queue.empty());
            queue.pop_front();
            now += std::chrono::milliseconds(commandMs(random));
            schedule.CommandDone(now);
            lastAnswer = now;
            ++result.nCommands;
            if (run.arrivals == EArrivals::Master)
                nextArrival = now + run.gap;
        } else if (choice.what == CLineSchedule::EWhat::Poll) {
            const size_t n = choice.nSlot;
            EXPECT_LE(due[n], now) << "a poll before it was due";
            if (!queue.empty()) {
                EXPECT_LE(due[n], now - run.poll) << "a waiting command went behind a poll that was not starved";
            } else {
                EXPECT_GE(now, lastAnswer + CLineSchedule::HOLD) << "a poll in the hold after an answer";
            }
            const Clock::time_point start = now;
            now += READ;
            schedule.PollDone(start, now);
            polls.emplace_back(start, now);
            lastRead[n] = start;
            due[n] = start + run.poll;
            result.pollTime += READ;
            ++result.nPolls;
        } else {
            EXPECT_TRUE(queue.empty()) << "a command waits on an idle line";
            EXPECT_GT(choice.until, now);
            now = std::min(choice.until, nextArrival);
        }
    }
    result.elapsed = now - t0;
    // The share over every stretch from one poll's start to a later one's end.
    for (size_t i = 0; i < polls.size(); ++i) {
        Duration pollTime{};
        for (size_t j = i; j < polls.size(); ++j) {
            pollTime += polls[j].second - polls[j].first;
            const Duration window = polls[j].second - polls[i].first;
            // At most the share, and the last poll's overrun of it.
            EXPECT_LE(pollTime * 100, window * CLineSchedule::POLL_SHARE_PERCENT + 75 * READ)
                << "polls took more than their share from poll " << i << " to " << j;
        }
    }
    return result;
}

TEST(LineScheduleTest, RandomArrivalsKeepTheRule)
{
    const SRun runs[] = {
        {3, 1000ms, EArrivals::Random, 5ms},   {3, 1000ms, EArrivals::Random, 50ms}, {3, 1000ms, EArrivals::Random, 300ms},
        {2, 5000ms, EArrivals::Random, 1ms},   {2, 5000ms, EArrivals::Random, 150ms}, {1, 500ms, EArrivals::Random, 20ms},
        {4, 2000ms, EArrivals::Random, 600ms}, {3, 1000ms, EArrivals::Flood, 0ms},    {2, 5000ms, EArrivals::Flood, 0ms},
    };
    for (const SRun& run : runs)
        for (uint32_t nSeed = 1; nSeed <= 5; ++nSeed) {
            SCOPED_TRACE(::testing::Message() << run.nControllers << " controllers, poll " << run.poll.count()
                                              << " ms, gap " << std::chrono::duration_cast<std::chrono::milliseconds>(run.gap).count()
                                              << " ms, seed " << nSeed);
            const SResult result = Simulate(run, nSeed, 120s);
            EXPECT_GT(result.nCommands, 0);
            EXPECT_GT(result.nPolls, 0);
        }
}

// A master that sends its next command a little after each answer: within the hold no poll
// comes between, so polls come only when starved; with longer spacings they use the gaps.
TEST(LineScheduleTest, WaitingMasterAtEverySpacing)
{
    for (const auto spacing : {0ms, 2ms, 5ms, 20ms, 50ms, 200ms, 600ms}) {
        SCOPED_TRACE(::testing::Message() << "spacing " << spacing.count() << " ms");
        const SRun run{3, 1000ms, EArrivals::Master, spacing};
        const SResult result = Simulate(run, 7, 60s);
        if (spacing < CLineSchedule::HOLD) {
            // Starved polls only: one every two intervals at most, as the share allows.
            const long nRounds = std::chrono::duration_cast<std::chrono::milliseconds>(result.elapsed).count() /
                                 (2 * run.poll.count());
            EXPECT_LE(result.nPolls, static_cast<long>(run.nControllers) * (nRounds + 1));
        }
        EXPECT_LE(result.pollTime * 100, result.elapsed * CLineSchedule::POLL_SHARE_PERCENT + 75 * READ);
    }
}

// At idle a line within the share polls every controller at its interval, as the bound says.
TEST(LineScheduleTest, IdleLinePollsAtItsInterval)
{
    struct SCase {
        size_t nControllers;
        std::chrono::milliseconds poll;
        bool bHolds;
    };
    for (const SCase& c : {SCase{2, 5000ms, true}, SCase{1, 2000ms, true}, SCase{3, 1000ms, false}, SCase{4, 8000ms, true}}) {
        SCOPED_TRACE(::testing::Message() << c.nControllers << " controllers, poll " << c.poll.count() << " ms");
        EXPECT_EQ(CLineSchedule::HoldsInterval(c.poll, c.nControllers, READ), c.bHolds);
        const SRun run{c.nControllers, c.poll, EArrivals::None, 0ms};
        const SResult result = Simulate(run, 1, 120s);
        if (c.bHolds) {
            EXPECT_LE(result.oldest, c.poll + READ);
        } else {
            EXPECT_GT(result.oldest, c.poll + READ);
        }
    }
}

} // namespace
