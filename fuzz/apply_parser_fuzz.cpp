// Arbitrary apply documents (orvexctl apply, the bridge's "apply", orvex-sim --state): refused
// with a message and the caller's table untouched, or accepted with the address 1 to 16, every
// listed channel within its fields (a manual current not above its maximum), and the same result
// when the accepted table is written out and read back.

#include "client/channel_json.h"
#include "fuzz/fuzz_require.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool SameTable(const SConfiguration& a, const SConfiguration& b)
{
    return a.nAddress == b.nAddress && a.bPresent == b.bPresent &&
           std::memcmp(&a.table, &b.table, sizeof a.table) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    const std::string strText(reinterpret_cast<const char*>(pData), nSize);
    SConfiguration config;
    config.nAddress = 7;
    config.table[0].nCurrent = 1234;
    const SConfiguration sentinel = config;
    const std::string strProblem = ParseConfiguration(strText, config);
    if (!strProblem.empty()) {
        Require(SameTable(config, sentinel));  // a refused document changes nothing
        return 0;
    }
    Require(config.nAddress >= 1 && config.nAddress <= 16);
    bool bAny = false;
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        if (!config.bPresent[n])
            continue;
        bAny = true;
        const SChannelSettings& r = config.table[n];
        Require(r.nCurrent >= 0 && r.nCurrent <= WIRE_WORD_MAX && r.nMaxCurrent >= 0 && r.nMaxCurrent <= WIRE_WORD_MAX);
        Require(r.nFrequency >= 0 && r.nFrequency <= WIRE_BYTE_MAX);
        Require(r.nDelay >= 0 && r.nDelay <= WIRE_WORD_MAX && r.nDuration >= 0 && r.nDuration <= WIRE_WORD_MAX);
        Require(r.nBoostPercent >= 0 && r.nBoostPercent <= WIRE_WORD_MAX);
        Require(r.nMaxCurrentAuto != 0 || r.nCurrent <= r.nMaxCurrent);
    }
    Require(bAny);
    // Written out and read back: the same values for the channels listed.
    SConfiguration again;
    Require(ParseConfiguration(ConfigurationToJson(config.table, config.nAddress), again).empty());
    Require(again.nAddress == config.nAddress);
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        if (config.bPresent[n])
            Require(std::memcmp(&again.table[n], &config.table[n], sizeof config.table[n]) == 0);
    return 0;
}
