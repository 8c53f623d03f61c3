// Figures for the portable core. A 19200-baud line delivers 1,920 bytes/s; the parser's goal is
// 100 MB/s (over 50,000 times that) and a full sixteen-channel report should decode in under 10 us.

#include "protocol/commands.h"
#include "protocol/crc16.h"
#include "protocol/frame.h"
#include "protocol/reply_parser.h"
#include "protocol/report_decoder.h"
#include "transport/receive_ring.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class CCountingActions : public IReplyActions {
public:
    int64_t nEvents = 0;
    void ResetTable() override { ++nEvents; }
    void ApplyReport(const uint8_t*, int nLength) override { nEvents += nLength; }
    void Accepted() override { ++nEvents; }
    void Refused(int) override { ++nEvents; }
};

class CNoEffects : public IReportEffects {
public:
    void CommitPage() override {}
    void ShowChannelFault(int) override {}
    void RefreshPage() override {}
};

Bytes Report(const Bytes& payload)
{
    Bytes frame(payload.size() + FRAME_OVERHEAD);
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    SealFrame(frame.data(), 1, static_cast<int>(payload.size() / 4));
    return frame;
}

// Every setting of all sixteen channels and the device number: what a configuration read returns.
Bytes FullPayload()
{
    static const uint8_t CODES[] = {0x01, 0x02, 0x05, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x20, 0x21, 0x30};
    Bytes payload = {PARAM_DEVICE_NUMBER, 0, 0, 3};
    for (int nChannel = 1; nChannel <= 16; ++nChannel)
        for (uint8_t byCode : CODES)
            payload.insert(payload.end(), {byCode, static_cast<uint8_t>(nChannel), 1, static_cast<uint8_t>(nChannel * 7)});
    return payload;
}

// One round of the mix: a configuration read answered by a long report, an automatic maximum
// current answered by a short one, and sixteen commands answered by a single byte each.
struct SMix {
    Bytes longReport = Report(FullPayload());
    Bytes shortReport = Report({PARAM_MAX_CURRENT_AUTO, 3, 1, 0xF4, PARAM_CURRENT, 3, 1, 0x2C});
    SCommandFrame read = ReadConfiguration(1);
    SCommandFrame maxAuto = SetMaxCurrent(1, 3, true, 0);
    SCommandFrame output = SetOutputSwitch(1, 2, true);
    int64_t Size() const { return static_cast<int64_t>(longReport.size() + shortReport.size() + 16); }
};

template <class Feed>
void RunMix(const SMix& mix, CPendingCommand& pending, Feed&& feed)
{
    pending.NoteSentCommand(mix.read.by);
    feed(mix.longReport.data(), mix.longReport.size());
    pending.NoteSentCommand(mix.maxAuto.by);
    feed(mix.shortReport.data(), mix.shortReport.size());
    for (int i = 0; i < 16; ++i) {
        pending.NoteSentCommand(mix.output.by);
        const uint8_t answer = i % 4 ? ANSWER_ACCEPTED : ANSWER_REFUSED;
        feed(&answer, 1);
    }
}

void BM_ParserMix(benchmark::State& state)
{
    const SMix mix;
    CPendingCommand pending;
    CCountingActions actions;
    CReplyParser parser;
    for (auto _ : state) {
        RunMix(mix, pending, [&](const uint8_t* p, size_t n) {
            for (size_t i = 0; i < n; ++i) {
                parser.OnByte(p[i], pending, actions);
                parser.CheckSilence(pending);
            }
        });
    }
    benchmark::DoNotOptimize(actions.nEvents);
    state.SetBytesProcessed(state.iterations() * mix.Size());
}
BENCHMARK(BM_ParserMix);

// The same mix through the ring, as the parser thread takes it (one thread, no sleeps).
void BM_ParserMixThroughRing(benchmark::State& state)
{
    const SMix mix;
    CPendingCommand pending;
    CCountingActions actions;
    CReplyParser parser;
    CReceiveRing ring(64 * 1024);
    for (auto _ : state) {
        RunMix(mix, pending, [&](const uint8_t* p, size_t n) {
            ring.Append(p, static_cast<int32_t>(n));
            uint8_t by = 0;
            while (ring.TakeByte(by)) {
                parser.OnByte(by, pending, actions);
                parser.CheckSilence(pending);
            }
        });
    }
    benchmark::DoNotOptimize(actions.nEvents);
    state.SetBytesProcessed(state.iterations() * mix.Size());
}
BENCHMARK(BM_ParserMixThroughRing);

void BM_DecodeFullReport(benchmark::State& state)
{
    const Bytes payload = FullPayload();
    CChannelTable table;
    ResetTable(table);
    int32_t nAddress = 1;
    CNoEffects effects;
    for (auto _ : state) {
        ApplyReport(payload.data(), static_cast<int>(payload.size()), table, nAddress, effects);
        benchmark::ClobberMemory();
    }
    state.counters["entries"] = static_cast<double>(payload.size() / 4);
}
BENCHMARK(BM_DecodeFullReport)->Unit(benchmark::kMicrosecond);

void BM_Crc16(benchmark::State& state)
{
    Bytes data(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 31 + 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(Crc16(data.data(), static_cast<int>(data.size())));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(11)->Arg(1024);

} // namespace
