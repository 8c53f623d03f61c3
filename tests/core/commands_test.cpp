/*
 * Builds command frames and compares them with known bytes, first whole frames from a table, then
 * single fields by their offset. A frame is a head byte, a length, a fixed 10, the address,
 * four-byte entries, the CRC and a tail. Each entry holds a code, a channel and a value with its
 * high byte first, so entry n starts at index 4 + 4n, which the offsets in the later tests rely
 * on.
 */
#include "core_test_support.h"
#include "protocol/commands.h"
#include "protocol/crc16.h"

#include <gtest/gtest.h>

namespace {

struct SCatalogueCase {
    const char* name;
    SCommandFrame (*build)();
    const char* bytes;
};

// Initialised by position, so reordering the struct's members changes its meaning. The 50, 10 and
// 100 come out as 00 32, 00 0A and 00 64 in entries 11, 14 and 16.
constexpr STriggerTiming TRIGGER_OFF_50HZ = {false, false, 50, false, false, false, 10, false, 100};

// With the automatic maximum or boost off, the number passed in must not reach the frame. Boost on
// adds a second entry, which raises the length from 06 to 0A.
const SCatalogueCase CATALOGUE[] = {
    {"SwitchChannel1On", [] { return SetOutputSwitch(1, 1, true); }, "64 06 10 01 01 01 00 01 D3 AC 84"},
    {"SwitchChannel2Off", [] { return SetOutputSwitch(1, 2, false); }, "64 06 10 01 01 02 00 00 E2 6C 84"},
    {"Current300OnChannel1", [] { return SetCurrent(1, 1, 300); }, "64 06 10 01 02 01 01 2C 12 65 84"},
    {"MaxCurrentAutomatic", [] { return SetMaxCurrent(1, 1, true, 350); }, "64 06 10 01 04 01 00 00 12 A0 84"},
    {"MaxCurrent350ByHand", [] { return SetMaxCurrent(1, 2, false, 350); }, "64 06 10 01 05 02 01 5E 63 34 84"},
    {"DeviceNumber2", [] { return SetDeviceNumber(1, 2); }, "64 06 10 01 06 00 00 02 C3 19 84"},
    {"ReadConfiguration", [] { return ReadConfiguration(1); }, "64 06 10 01 03 FF 00 00 72 24 84"},
    {"BoostOff", [] { return SetBoost(1, 1, false, 150); }, "64 06 10 01 20 01 00 00 18 50 84"},
    {"BoostOn150", [] { return SetBoost(1, 1, true, 150); }, "64 0A 10 01 20 01 00 01 21 01 00 96 DF B3 84"},
    {"TriggerTiming", [] { return SetTriggerTiming(1, 1, TRIGGER_OFF_50HZ); },
     "64 1E 10 01 10 01 00 00 11 01 00 32 12 01 00 00 13 01 00 00 14 01 00 0A 15 01 00 00 16 01 00 64 AC 4C 84"},
};

class CatalogueTest : public testing::TestWithParam<SCatalogueCase> {};

TEST_P(CatalogueTest, FrameIsByteForByte)
{
    const SCommandFrame frame = GetParam().build();
    EXPECT_EQ(ToHex(frame.by, frame.nLength), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Examples, CatalogueTest, testing::ValuesIn(CATALOGUE),
                         CaseName<SCatalogueCase>);

TEST(Frame, SizesAndCrcSpanOfOneAndSevenEntries)
{
    for (const SCommandFrame& frame : {SetCurrent(3, 4, 5), SetTriggerTiming(3, 4, TRIGGER_OFF_50HZ)}) {
        const int nL = frame.by[1];
        ASSERT_EQ(frame.nLength, nL + 5);
        // The CRC starts at the length byte and stops before itself: for one entry nL is 6, so it
        // covers indexes 1 to 7 and sits low byte first at 8 and 9.
        const uint16_t crc = Crc16(frame.by + 1, nL + 1);
        EXPECT_EQ(frame.by[nL + 2], crc & 0xFF);
        EXPECT_EQ(frame.by[nL + 3], crc >> 8);
        EXPECT_EQ(frame.by[frame.nLength - 1], FRAME_TAIL);
    }
    EXPECT_EQ(SetCurrent(1, 1, 0).nLength, 11);
    EXPECT_EQ(SetTriggerTiming(1, 1, TRIGGER_OFF_50HZ).nLength, 35);
    EXPECT_EQ(SetTriggerTiming(1, 1, TRIGGER_OFF_50HZ).by[1], 30);
}

TEST(Frame, AddressIsTheLowByte)
{
    EXPECT_EQ(ReadConfiguration(0x10C).by[3], 0x0C);
}

TEST(Catalogue, EveryTriggerEntryCarriesTheColumnChannel)
{
    const SCommandFrame frame = SetTriggerTiming(1, 16, TRIGGER_OFF_50HZ);
    for (int nEntry = 0; nEntry < 7; ++nEntry)
        EXPECT_EQ(frame.by[5 + 4 * nEntry], 0x10) << "entry " << nEntry;
}

TEST(Catalogue, DelayGoesOutUnconvertedWhateverItsUnit)
{
    STriggerTiming timing = TRIGGER_OFF_50HZ;
    timing.nDelay = 1000;
    timing.bDelayMs = false;
    const SCommandFrame us = SetTriggerTiming(1, 1, timing);
    timing.bDelayMs = true;
    const SCommandFrame ms = SetTriggerTiming(1, 1, timing);
    EXPECT_EQ(ToHex(us.by + 20, 4), "14 01 03 E8");
    EXPECT_EQ(ToHex(ms.by + 20, 4), "14 01 03 E8");
    // Only the unit entry's value differs in the body.
    EXPECT_EQ(ToHex(us.by + 16, 4), "13 01 00 00");
    EXPECT_EQ(ToHex(ms.by + 16, 4), "13 01 00 01");
    // Bytes 4 to 18 stop just short of the unit's low byte at 19. The next comparison resumes at
    // 20 and ends at 31, before the CRC, which differs between the frames.
    EXPECT_EQ(ToHex(us.by + 4, 15), ToHex(ms.by + 4, 15));
    EXPECT_EQ(ToHex(us.by + 20, 12), ToHex(ms.by + 20, 12));
}

TEST(Catalogue, FrequencyAndSixteenBitValuesKeepTheirLowBits)
{
    STriggerTiming timing = TRIGGER_OFF_50HZ;
    timing.nFrequency = 0x1FF;
    EXPECT_EQ(SetTriggerTiming(1, 1, timing).by[11], 0xFF);
    EXPECT_EQ(ToHex(SetCurrent(1, 1, 0x12345).by + 6, 2), "23 45");
}

} // namespace
