#pragma once
// What one reader of a controller has yet to take from its configuration reads: the read it
// compares with and the events of the reads since that it has not taken. The handle's polls and
// each watch are readers of their own, so that one never takes another's changes; the first read
// of each reports the lamps and channels already faulty.

#include "orvex/controller.hpp"

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

class CChangeFeed {
public:
    bool HasPending() const { return !m_pending.empty(); }
    // Compares a new read with the last one and keeps what changed.
    void Add(orvex::Configuration now);
    // The oldest nAtMost events kept; the rest stay for the next call.
    std::vector<orvex::Event> Take(size_t nAtMost);
    // The next read is a first read again, and nothing is kept.
    void Reset();

private:
    std::optional<orvex::Configuration> m_before;
    std::deque<orvex::Event> m_pending;
};
