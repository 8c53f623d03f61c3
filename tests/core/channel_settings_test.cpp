/*
 * Overwrites records with junk bytes before resetting them, so a field the reset forgets to write
 * shows up as a mismatch with the expected record.
 */
#include "model/channel_settings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ChannelSettings, ResetGivesTheDefaultsAndClearsEveryOtherField)
{
    SChannelSettings record;
    std::memset(&record, 0x5A, sizeof record);
    ResetChannel(record);

    SChannelSettings expected{};
    expected.nMaxCurrent = 400;
    expected.nFrequency = 50;
    expected.nDelay = 10;
    expected.nDuration = 100;
    expected.nBoostPercent = 100;
    EXPECT_EQ(record, expected);
    // Pins the record at 80 bytes, so adding a field fails here until the expected values are
    // revisited.
    EXPECT_EQ(sizeof(SChannelSettings), 20 * sizeof(int32_t));
}

TEST(ChannelSettings, ResetTableResetsAllSixteen)
{
    CChannelTable table;
    std::memset(table.data(), 0x5A, sizeof table);
    ResetTable(table);
    SChannelSettings fresh;
    ResetChannel(fresh);
    for (const SChannelSettings& record : table)
        EXPECT_EQ(record, fresh);
}

} // namespace
