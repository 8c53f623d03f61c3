#pragma once
// The receive ring between the reader thread (the only producer) and the parser thread (the
// only consumer). No lock: the producer publishes the write index with release ordering after
// the bytes it covers, the consumer loads it with acquire ordering before reading them.

#include <atomic>
#include <cstdint>
#include <memory>

constexpr int32_t RING_SIZE = 0x1400000;  // 20 MiB: never fills while the parser waits on the window
constexpr int32_t CHUNK_SIZE = 256;       // one read from the port
constexpr int POLL_MS = 20;               // the reader's sleep when the line has nothing

class CReceiveRing {
public:
    explicit CReceiveRing(int32_t nSize = RING_SIZE);

    int32_t Size() const { return m_nSize; }

    // Window thread, while neither worker runs: both indices to nPos (0 on every connection).
    void Reset(int32_t nPos = 0);

    // Producer side. Copies the bytes in (wrapping at the end) and publishes the new write
    // index; returns false and stores nothing when they do not fit in the free space (the ring
    // holds at most Size() - 1 unread bytes).
    bool Append(const uint8_t* pBytes, int32_t nCount);
    int32_t FreeSpace() const;

    // Consumer side. Takes the next byte; false when the ring is empty.
    bool TakeByte(uint8_t& byOut);
    bool Empty() const;

    int32_t WritePos() const { return m_nWritePos.load(std::memory_order_acquire); }
    int32_t ReadPos() const { return m_nReadPos.load(std::memory_order_acquire); }

private:
    int32_t m_nSize;
    std::unique_ptr<uint8_t[]> m_pRing;
    alignas(64) std::atomic<int32_t> m_nWritePos{0};
    alignas(64) std::atomic<int32_t> m_nReadPos{0};
};
