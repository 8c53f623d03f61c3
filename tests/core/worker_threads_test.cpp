// The reader and parser threads running for real, on a port that needs no line.

#include "core_test_support.h"
#include "fake_port.h"
#include "protocol/commands.h"
#include "protocol/parser_thread.h"
#include "transport/reader_thread.h"
#include "transport/receive_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Polls a condition until it holds or a generous deadline passes.
bool WaitFor(const std::function<bool()>& bDone, std::chrono::seconds deadline = 60s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!bDone()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The parser's bytes from the ring, as the panel hands them over.
std::function<bool(uint8_t&)> TakeFrom(CReceiveRing& ring)
{
    return [&ring](uint8_t& by) { return ring.TakeByte(by); };
}

// A running worker thread, stopped cooperatively and joined when the test ends.
class CWorker {
public:
    explicit CWorker(std::function<int(const std::function<bool()>&)> body)
        : m_thread([this, body] { body([this] { return !m_bStop.load(); }); })
    {
    }
    ~CWorker() { Stop(); }
    void Stop()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

TEST(ReaderThread, FullRingMakesTheReaderWaitWithoutLoss)
{
    std::vector<uint8_t> stream(1000);
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = static_cast<uint8_t>(i * 7 + i / 256);
    CFakePort port(stream, 7);
    CReceiveRing ring(64);
    std::vector<uint8_t> chunk(CHUNK_SIZE);
    CWorker reader([&](const std::function<bool()>& bRun) { return ReaderThreadProc(port, ring, chunk.data(), bRun); });

    // The reader has read more than the ring holds: it is keeping a chunk that does not fit.
    ASSERT_TRUE(WaitFor([&] { return port.Delivered() > static_cast<size_t>(ring.Size() - 1); }));

    // Drain until the reader has come back to the port after its last chunk: that chunk is in.
    std::vector<uint8_t> received;
    int nReadsAtEnd = 0;
    ASSERT_TRUE(WaitFor([&] {
        uint8_t by = 0;
        while (ring.TakeByte(by))
            received.push_back(by);
        if (port.Delivered() < stream.size())
            return false;
        if (nReadsAtEnd == 0)
            nReadsAtEnd = port.Reads();
        return port.Reads() > nReadsAtEnd && ring.Empty();
    }));
    reader.Stop();
    EXPECT_EQ(received, stream);
}

TEST(ReaderThread, StopsWhileWaitingForRoom)
{
    std::vector<uint8_t> stream(500);
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = static_cast<uint8_t>(i);
    CFakePort port(stream, 3);
    CReceiveRing ring(32);
    std::vector<uint8_t> chunk(CHUNK_SIZE);
    std::atomic<bool> bEnded{false};
    CWorker reader([&](const std::function<bool()>& bRun) {
        const int n = ReaderThreadProc(port, ring, chunk.data(), bRun);
        bEnded = true;
        return n;
    });
    ASSERT_TRUE(WaitFor([&] { return port.Delivered() > 31u; }));
    reader.Stop();
    EXPECT_TRUE(bEnded.load());

    // What the ring holds is the start of the stream, untouched by the chunk left waiting.
    std::vector<uint8_t> held;
    uint8_t by = 0;
    while (ring.TakeByte(by))
        held.push_back(by);
    ASSERT_FALSE(held.empty());
    ASSERT_LT(held.size(), port.Delivered());
    EXPECT_EQ(held, std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<long>(held.size())));
}

TEST(ReaderThread, IdleLinePollsNoMoreOftenThanEveryPollInterval)
{
    CFakePort port({});
    CReceiveRing ring(1024);
    std::vector<uint8_t> chunk(CHUNK_SIZE);
    CWorker reader([&](const std::function<bool()>& bRun) { return ReaderThreadProc(port, ring, chunk.data(), bRun); });
    ASSERT_TRUE(WaitFor([&] { return port.Reads() >= 1; }));

    // The interval is what is measured, not a wait for an event. A reader that sleeps POLL_MS
    // after every empty read cannot read more than once per POLL_MS, however slow the machine;
    // one that never sleeps reads thousands of times.
    const int nReadsBefore = port.Reads();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10 * std::chrono::milliseconds(POLL_MS));
    const int nReads = port.Reads() - nReadsBefore;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    reader.Stop();
    EXPECT_LE(nReads, elapsed.count() / POLL_MS + 1) << "in " << elapsed.count() << " ms";
    EXPECT_TRUE(ring.Empty());
    EXPECT_EQ(ring.WritePos(), 0);
}

// Collects the reports the parser hands over, from the parser thread.
class CSharedRecorder : public IReplyActions {
public:
    void ResetTable() override {}
    void ApplyReport(const uint8_t* pPayload, int nLength) override
    {
        std::lock_guard guard(m_lock);
        m_reports.emplace_back(pPayload, pPayload + nLength);
    }
    void Accepted() override {}
    void Refused(int) override {}

    std::vector<Bytes> Reports() const
    {
        std::lock_guard guard(m_lock);
        return m_reports;
    }
    bool Holds(const Bytes& payload) const
    {
        std::lock_guard guard(m_lock);
        return !m_reports.empty() && m_reports.back() == payload;
    }

private:
    mutable std::mutex m_lock;
    std::vector<Bytes> m_reports;
};

TEST(WorkerThreads, EveryFrameOfALongNoisyStreamIsRecognisedInOrder)
{
    std::mt19937 rng(4242);
    std::vector<Bytes> payloads;
    Bytes stream;
    for (int nFrame = 0; nFrame < 1500; ++nFrame) {
        // Noise between frames never holds a head byte, which would begin a frame of its own.
        for (unsigned n = rng() % 12; n > 0; --n) {
            uint8_t by = static_cast<uint8_t>(rng());
            stream.push_back(by == FRAME_HEAD ? 0x65 : by);
        }
        // Mostly short reports, some beyond one length byte's reach, up to the longest that fits.
        const int nEntries = rng() % 8 == 0 ? 60 + static_cast<int>(rng() % 195) : 1 + static_cast<int>(rng() % 40);
        Bytes payload(static_cast<size_t>(4 * nEntries));
        for (uint8_t& by : payload)
            by = static_cast<uint8_t>(rng());
        const Bytes frame = MakeReport(payload);
        stream.insert(stream.end(), frame.begin(), frame.end());
        payloads.push_back(payload);
    }
    const Bytes last = payloads.back();

    CFakePort port(stream, 99, 200);
    CReceiveRing ring(64 * 1024);
    CPendingCommand pending;
    CSharedRecorder recorder;
    std::vector<uint8_t> chunk(CHUNK_SIZE);
    {
        CWorker reader([&](const std::function<bool()>& bRun) { return ReaderThreadProc(port, ring, chunk.data(), bRun); });
        CWorker parser([&](const std::function<bool()>& bRun) { return ParserThreadProc(TakeFrom(ring), pending, recorder, bRun); });
        ASSERT_TRUE(WaitFor([&] { return port.Delivered() == stream.size() && ring.Empty() && recorder.Holds(last); }))
            << recorder.Reports().size() << " of " << payloads.size() << " frames recognised";
    }
    const std::vector<Bytes> reports = recorder.Reports();
    ASSERT_EQ(reports.size(), payloads.size());
    for (size_t i = 0; i < reports.size(); ++i)
        ASSERT_EQ(reports[i], payloads[i]) << "frame " << i;
}

TEST(WorkerThreads, ParserAnswersACommandAndForgetsItAfterSilence)
{
    CReceiveRing ring(1024);
    CPendingCommand pending;
    CRecordingActions actions;  // touched by the parser thread only until it is stopped
    {
        CWorker parser([&](const std::function<bool()>& bRun) { return ParserThreadProc(TakeFrom(ring), pending, actions, bRun); });
        pending.NoteSentCommand(SetCurrent(1, 4, 10).by);
        const uint8_t refusal = ANSWER_REFUSED;
        ASSERT_TRUE(ring.Append(&refusal, 1));
        ASSERT_TRUE(WaitFor([&] { return pending.Snapshot().m_nPendParam == 0; }));

        pending.NoteSentCommand(SetCurrent(1, 4, 10).by);
        ASSERT_TRUE(WaitFor([&] { return pending.Snapshot().m_nPendParam == 0; }));
    }
    EXPECT_EQ(actions.log, (std::vector<std::string>{"Refused(4)"}));
}

} // namespace
