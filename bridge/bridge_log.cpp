#include "bridge/bridge_log.h"

#include <csignal>
#include <pthread.h>
#include <utility>

CBridgeLog::CBridgeLog(bool bVerbose, std::FILE* pOut) : m_bVerbose(bVerbose), m_pOut(pOut), m_writer([this] { Run(); }) {}

CBridgeLog::~CBridgeLog()
{
    {
        std::lock_guard guard(m_lock);
        m_bStop = true;
    }
    m_wake.notify_all();
    m_writer.join();
}

void CBridgeLog::Write(const char* pszLevel, const std::string& strText)
{
    {
        std::lock_guard guard(m_lock);
        if (m_queue.size() >= QUEUE_MAX) {
            ++m_nDropped;
            ++m_nDroppedUntold;
            return;
        }
        m_queue.push_back(pszLevel + strText + "\n");
    }
    m_wake.notify_one();
}

void CBridgeLog::Run()
{
    // Signals are the main thread's: this one may start before it blocks them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock guard(m_lock);
    for (;;) {
        m_wake.wait(guard, [this] { return m_bStop || !m_queue.empty(); });
        if (m_queue.empty())
            return;
        std::deque<std::string> lines;
        lines.swap(m_queue);
        m_bWriting = true;
        const long nDropped = std::exchange(m_nDroppedUntold, 0);
        guard.unlock();
        if (nDropped > 0)
            std::fprintf(m_pOut, "warning: %ld log lines dropped: the log's reader did not keep up\n", nDropped);
        for (const std::string& strLine : lines)
            std::fputs(strLine.c_str(), m_pOut);
        std::fflush(m_pOut);
        guard.lock();
        m_bWriting = false;
        m_drained.notify_all();
    }
}

bool CBridgeLog::Drain(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock guard(m_lock);
    return m_drained.wait_until(guard, deadline, [this] { return m_queue.empty() && !m_bWriting; });
}
