#pragma once
// What the last command sent was, so that the reply parser knows how to read the answer.
// Written by the window thread when it sends, read and cleared by the parser thread; all three
// fields change together under one lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "protocol/echo_match.h"

struct SPendingRecord {
    int32_t m_nPendChannel = 0;  // first entry's channel byte
    int32_t m_nPendParam = 0;    // first entry's code; 0 means nothing is pending
    int32_t m_nIdleCount = 0;    // empty polls of the ring since the last byte or command
    // Which send the record stems from, so that the parser clears only the command it answered.
    // A token, not part of the record's value.
    uint32_t m_nSendId = 0;
    // The frame sent, so that the line's echo of it is not read as its answer (length 0: the
    // reader looks for no echo).
    std::array<uint8_t, CEchoMatch::ECHO_MAX> m_sent{};
    int m_nSentLength = 0;

    bool operator==(const SPendingRecord& other) const
    {
        return m_nPendChannel == other.m_nPendChannel && m_nPendParam == other.m_nPendParam &&
               m_nIdleCount == other.m_nIdleCount;
    }
};

class CPendingCommand {
public:
    // Window thread, before the frame goes to the port: records it and returns the record as it
    // was, so that a failed write can put it back. With nLength, the frame's echo is looked for.
    SPendingRecord NoteSentCommand(const uint8_t* pFrame, int nLength = 0);
    void Restore(const SPendingRecord& previous);

    SPendingRecord Snapshot() const;
    // Bumped by every change of the pending code, channel or send: a reader whose copy was
    // taken at the same version still holds the current command (one atomic load per byte).
    uint32_t Version() const { return m_nVersion.load(std::memory_order_acquire); }
    SPendingRecord Snapshot(uint32_t& nVersion) const;

    // Parser thread.
    int32_t PendingParam() const;
    int32_t PendingChannel() const;
    void Clear();          // nothing pending any more
    // Clears only if no other command was sent (or put back) since `examined` was read; a
    // command the window sent meanwhile stays pending for its own answer.
    bool ClearIfStill(const SPendingRecord& examined);
    void ResetIdle();      // a byte arrived
    int32_t AddIdlePoll(); // an empty poll; returns the new count
    // Drops the pending command after silence: idle count and pending code back to 0.
    void Expire();
    // Expire, but only while the idle count is still above nLimit (a command sent since the
    // last poll restarted the wait); returns whether it expired.
    bool ExpireIfIdleAbove(int32_t nLimit);

private:
    void Changed() { m_nVersion.fetch_add(1, std::memory_order_release); }

    mutable std::mutex m_lock;
    SPendingRecord m_record;
    uint32_t m_nLastSendId = 0;
    std::atomic<uint32_t> m_nVersion{0};
};
