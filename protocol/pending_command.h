#pragma once
// What the last command sent was, so that the reply parser knows how to read the answer.
// Written by the window thread when it sends, read and cleared by the parser thread; all three
// fields change together under one lock.

#include <cstdint>
#include <mutex>

struct SPendingRecord {
    int32_t m_nPendChannel = 0;  // first entry's channel byte
    int32_t m_nPendParam = 0;    // first entry's code; 0 means nothing is pending
    int32_t m_nIdleCount = 0;    // empty polls of the ring since the last byte or command

    bool operator==(const SPendingRecord&) const = default;
};

class CPendingCommand {
public:
    // Window thread, before the frame goes to the port: records it and returns the record as it
    // was, so that a failed write can put it back.
    SPendingRecord NoteSentCommand(const uint8_t* pFrame);
    void Restore(const SPendingRecord& previous);

    SPendingRecord Snapshot() const;

    // Parser thread.
    int32_t PendingParam() const;
    int32_t PendingChannel() const;
    void Clear();          // nothing pending any more
    void ResetIdle();      // a byte arrived
    int32_t AddIdlePoll(); // an empty poll; returns the new count
    // Drops the pending command after silence: idle count and pending code back to 0.
    void Expire();

private:
    mutable std::mutex m_lock;
    SPendingRecord m_record;
};
