// Arbitrary report payloads: the decoder must stay inside the sixteen records (guards on both
// sides of the table catch a write outside it) and always end by showing the page.

#include "protocol/report_decoder.h"

#include <cstdlib>
#include <cstring>

namespace {

void Require(bool bHolds)
{
    if (!bHolds)
        std::abort();
}

struct SGuardedTable {
    uint8_t before[64];
    CChannelTable table;
    uint8_t after[64];
};

class CCountingEffects : public IReportEffects {
public:
    void CommitPage() override { ++nCommits; }
    void ShowChannelFault(int nChannel) override { Require(nChannel >= 0 && nChannel <= 255); }
    void RefreshPage() override { ++nRefreshes; }
    int nCommits = 0;
    int nRefreshes = 0;
};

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
    Require(nAddress >= 0 && nAddress <= 255);
    // Values come from one or two bytes: never negative, never above 65535.
    for (const SChannelSettings& r : guarded.table) {
        const int32_t* p = &r.nOutputValid;
        for (int i = 0; i < 20; ++i)
            Require(p[i] >= 0 && p[i] <= 65535);
    }
    return 0;
}
