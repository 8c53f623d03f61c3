#pragma once
// Plain lines on stderr for the journal. The frame trace appears only with --verbose. Nothing
// that reaches here may carry a credential.
//
// A line is only queued: one writer thread of the log's own writes it, so that a reader of
// stderr that stalls (a paused pipe, a full journal) never holds up the thread that logged, a
// line's thread least of all. Beyond QUEUE_MAX waiting lines, new ones are dropped and counted;
// the count is in the metrics, and the log says how many it dropped once it writes again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class CBridgeLog {
public:
    static constexpr size_t QUEUE_MAX = 10000;

    // pOut: where the lines go (stderr unless a test says otherwise).
    explicit CBridgeLog(bool bVerbose = false, std::FILE* pOut = stderr);
    // Writes what is queued, then ends the writer.
    ~CBridgeLog();
    CBridgeLog(const CBridgeLog&) = delete;
    CBridgeLog& operator=(const CBridgeLog&) = delete;

    bool Verbose() const { return m_bVerbose; }
    void Info(const std::string& strText) { Write("", strText); }
    void Warning(const std::string& strText) { Write("warning: ", strText); }
    void Error(const std::string& strText) { Write("error: ", strText); }
    // Who changed what: one line per command (audit_log.h).
    void Audit(const std::string& strText) { Write("audit: ", strText); }
    void Trace(const std::string& strText)
    {
        if (m_bVerbose)
            Write("trace: ", strText);
    }
    // Waits until every queued line is written, or the deadline.
    bool Drain(std::chrono::steady_clock::time_point deadline);
    // Lines dropped since the start because the queue was full.
    long Dropped() const { return m_nDropped.load(); }

private:
    void Write(const char* pszLevel, const std::string& strText);
    void Run();

    bool m_bVerbose;
    std::FILE* m_pOut;
    std::atomic<long> m_nDropped{0};
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    bool m_bWriting = false;
    std::deque<std::string> m_queue;
    long m_nDroppedUntold = 0;
    bool m_bStop = false;
    std::thread m_writer;
};
