#include "client/change_feed.h"

#include "client/watch_diff.h"

#include <algorithm>

void CChangeFeed::Add(orvex::Configuration now)
{
    const std::vector<orvex::Event> events = DiffConfigurations(m_before ? &*m_before : nullptr, now);
    m_pending.insert(m_pending.end(), events.begin(), events.end());
    m_before = std::move(now);
}

std::vector<orvex::Event> CChangeFeed::Take(size_t nAtMost)
{
    const auto n = static_cast<std::ptrdiff_t>(std::min(nAtMost, m_pending.size()));
    std::vector<orvex::Event> taken(m_pending.begin(), m_pending.begin() + n);
    m_pending.erase(m_pending.begin(), m_pending.begin() + n);
    return taken;
}

void CChangeFeed::Reset()
{
    m_before.reset();
    m_pending.clear();
}
