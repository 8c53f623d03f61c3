// Arbitrary report payloads: the decoder must stay inside the sixteen records (guards on both
// sides of the table catch a write outside it), always end by showing the page, and do exactly
// what the whole entries ask: commits, channel faults, the device number and the currents.

#include "fuzz/fuzz_require.h"
#include "protocol/report_decoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

struct SGuardedTable {
    uint8_t before[64];
    CChannelTable table;
    uint8_t after[64];
};

class CCountingEffects : public IReportEffects {
public:
    void CommitPage() override { ++nCommits; }
    void ShowChannelFault(int nChannel) override { faults.push_back(nChannel); }
    void RefreshPage() override { ++nRefreshes; }
    int nCommits = 0;
    int nRefreshes = 0;
    std::vector<int> faults;
};

// What a whole 4-byte entry asks of the window, read independently of the decoder's tables.
struct SExpectedEffects {
    int nCommits = 0;
    std::vector<int> faults;
    int32_t nAddress = 1;
    // The last 16-bit current each channel was given, -1 where none.
    int32_t currents[CHANNEL_COUNT];
};

SExpectedEffects Expect(const uint8_t* pData, size_t nSize)
{
    SExpectedEffects e;
    std::fill(std::begin(e.currents), std::end(e.currents), -1);
    for (size_t nAt = 0; nAt + 4 <= nSize; nAt += 4) {
        const uint8_t* p = pData + nAt;
        if (p[0] == 0x64)
            ++e.nCommits;
        else if (p[0] == 0x84)
            e.faults.push_back(p[1]);
        else if (p[0] == 0x06)
            e.nAddress = p[3];
        else if (p[0] == 0x02 && p[1] >= 1 && p[1] <= CHANNEL_COUNT)
            e.currents[p[1] - 1] = (p[2] << 8) | p[3];
    }
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    static SGuardedTable guarded;
    std::memset(guarded.before, 0xA5, sizeof guarded.before);
    std::memset(guarded.after, 0x5A, sizeof guarded.after);
    ResetTable(guarded.table);
    int32_t nAddress = 1;
    CCountingEffects effects;

    ApplyReport(pData, static_cast<int>(nSize), guarded.table, nAddress, effects);

    for (uint8_t by : guarded.before)
        Require(by == 0xA5);
    for (uint8_t by : guarded.after)
        Require(by == 0x5A);
    Require(effects.nRefreshes == 1);
    const SExpectedEffects expected = Expect(pData, nSize);
    Require(effects.nCommits == expected.nCommits);
    Require(effects.faults == expected.faults);
    Require(nAddress == expected.nAddress);
    for (size_t n = 0; n < CHANNEL_COUNT; ++n) {
        if (expected.currents[n] >= 0)
            Require(guarded.table[n].nCurrent == expected.currents[n] && guarded.table[n].nCurrentValid == 1);
    }
    return 0;
}
