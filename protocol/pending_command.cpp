#include "protocol/pending_command.h"

#include <algorithm>

SPendingRecord CPendingCommand::NoteSentCommand(const uint8_t* pFrame, int nLength)
{
    std::lock_guard guard(m_lock);
    const SPendingRecord previous = m_record;
    m_record.m_nSentLength = std::clamp(nLength, 0, CEchoMatch::ECHO_MAX);
    std::copy(pFrame, pFrame + m_record.m_nSentLength, m_record.m_sent.begin());
    m_record.m_nPendChannel = pFrame[5];
    m_record.m_nPendParam = pFrame[4];
    m_record.m_nIdleCount = 0;
    m_record.m_nSendId = ++m_nLastSendId;
    Changed();
    return previous;
}

void CPendingCommand::Restore(const SPendingRecord& previous)
{
    std::lock_guard guard(m_lock);
    m_record = previous;
    Changed();
}

SPendingRecord CPendingCommand::Snapshot() const
{
    std::lock_guard guard(m_lock);
    return m_record;
}

SPendingRecord CPendingCommand::Snapshot(uint32_t& nVersion) const
{
    std::lock_guard guard(m_lock);
    nVersion = m_nVersion.load(std::memory_order_relaxed);
    return m_record;
}

int32_t CPendingCommand::PendingParam() const
{
    std::lock_guard guard(m_lock);
    return m_record.m_nPendParam;
}

int32_t CPendingCommand::PendingChannel() const
{
    std::lock_guard guard(m_lock);
    return m_record.m_nPendChannel;
}

void CPendingCommand::Clear()
{
    std::lock_guard guard(m_lock);
    m_record.m_nPendParam = 0;
    Changed();
}

bool CPendingCommand::ClearIfStill(const SPendingRecord& examined)
{
    std::lock_guard guard(m_lock);
    if (m_record.m_nSendId != examined.m_nSendId)
        return false;
    m_record.m_nPendParam = 0;
    Changed();
    return true;
}

void CPendingCommand::ResetIdle()
{
    std::lock_guard guard(m_lock);
    m_record.m_nIdleCount = 0;
}

int32_t CPendingCommand::AddIdlePoll()
{
    std::lock_guard guard(m_lock);
    return ++m_record.m_nIdleCount;
}

void CPendingCommand::Expire()
{
    std::lock_guard guard(m_lock);
    m_record.m_nIdleCount = 0;
    m_record.m_nPendParam = 0;
    Changed();
}

bool CPendingCommand::ExpireIfIdleAbove(int32_t nLimit)
{
    std::lock_guard guard(m_lock);
    if (m_record.m_nIdleCount <= nLimit)
        return false;
    m_record.m_nIdleCount = 0;
    m_record.m_nPendParam = 0;
    Changed();
    return true;
}
