#include "transport/receive_ring.h"

#include <algorithm>
#include <cstring>

CReceiveRing::CReceiveRing(int32_t nSize) : m_nSize(nSize), m_pRing(new uint8_t[static_cast<size_t>(nSize)]) {}

void CReceiveRing::Reset(int32_t nPos)
{
    m_nWritePos.store(nPos, std::memory_order_release);
    m_nReadPos.store(nPos, std::memory_order_release);
}

int32_t CReceiveRing::FreeSpace() const
{
    const int32_t nWrite = m_nWritePos.load(std::memory_order_relaxed);
    const int32_t nRead = m_nReadPos.load(std::memory_order_acquire);
    const int32_t nUnread = nWrite >= nRead ? nWrite - nRead : m_nSize - nRead + nWrite;
    return m_nSize - 1 - nUnread;
}

bool CReceiveRing::Append(const uint8_t* pBytes, int32_t nCount)
{
    if (nCount < 0 || nCount > FreeSpace())
        return false;
    const int32_t nWrite = m_nWritePos.load(std::memory_order_relaxed);
    const int32_t nFirst = std::min(nCount, m_nSize - nWrite);
    std::memcpy(m_pRing.get() + nWrite, pBytes, static_cast<size_t>(nFirst));
    std::memcpy(m_pRing.get(), pBytes + nFirst, static_cast<size_t>(nCount - nFirst));
    const int64_t nEnd = int64_t{nWrite} + nCount;
    m_nWritePos.store(static_cast<int32_t>(nEnd >= m_nSize ? nEnd - m_nSize : nEnd), std::memory_order_release);
    return true;
}

bool CReceiveRing::TakeByte(uint8_t& byOut)
{
    const int32_t nRead = m_nReadPos.load(std::memory_order_relaxed);
    if (nRead == m_nWritePos.load(std::memory_order_acquire))
        return false;
    byOut = m_pRing[static_cast<size_t>(nRead)];
    // Release: the byte is read before the producer may reuse its slot.
    m_nReadPos.store(nRead + 1 == m_nSize ? 0 : nRead + 1, std::memory_order_release);
    return true;
}

bool CReceiveRing::Empty() const
{
    return m_nReadPos.load(std::memory_order_acquire) == m_nWritePos.load(std::memory_order_acquire);
}
