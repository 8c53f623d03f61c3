/*
 * Checks how a report payload changes the channel table, the device address and the page. A
 * payload is a row of 4-byte entries: a code, a channel counted from 1, and two value bytes that
 * are read as one number, high byte first, or separately, depending on the code. The tests start
 * from a table filled with marker values, apply a payload and compare the whole table, so a stray
 * write shows up as well as a missing one. Calls to the page are logged in order.
 */
#include "core_test_support.h"
#include "protocol/report_decoder.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

namespace {

// Every field distinct and non-zero, so that any write shows.
SChannelSettings Marked(int nChannel)
{
    // The copy below fills the record as 20 plain integers; a new field or padding would leave
    // part of it unmarked, so the build stops here instead.
    static_assert(sizeof(SChannelSettings) == 20 * sizeof(int32_t));
    int32_t fields[20];
    for (int i = 0; i < 20; ++i)
        fields[i] = 1000 * nChannel + i + 7;
    SChannelSettings record;
    std::memcpy(&record, fields, sizeof record);
    return record;
}

CChannelTable MarkedTable()
{
    CChannelTable table;
    for (int i = 0; i < CHANNEL_COUNT; ++i)
        table[static_cast<size_t>(i)] = Marked(i + 1);
    return table;
}

// Keeps a reference to the table, not a copy, so that CommitPage can record the state in the
// middle of decoding. The table must outlive this object.
class CRecordingEffects : public IReportEffects {
public:
    explicit CRecordingEffects(const CChannelTable& table) : m_table(table) {}
    std::vector<std::string> log;
    std::vector<CChannelTable> committed;  // the table as each CommitPage found it

    void CommitPage() override
    {
        log.push_back("CommitPage");
        committed.push_back(m_table);
    }
    void ShowChannelFault(int nChannel) override { log.push_back("Fault(" + std::to_string(nChannel) + ")"); }
    void RefreshPage() override { log.push_back("RefreshPage"); }

private:
    const CChannelTable& m_table;
};

class ReportDecoderTest : public testing::Test {
protected:
    void Apply(const Bytes& payload) { Apply(payload, static_cast<int>(payload.size())); }
    // Takes the length apart from the payload, so a test can claim fewer bytes than the buffer
    // holds.
    void Apply(const Bytes& payload, int nLength) { ApplyReport(payload.data(), nLength, table, nAddress, effects); }

    CChannelTable table = MarkedTable();
    int32_t nAddress = 9;
    CRecordingEffects effects{table};
};

// One entry, the change it makes to its channel's record (applied to the marked record).
struct SCodeCase {
    const char* name;
    const char* entry;
    void (*expect)(SChannelSettings&);
};

// 01 2C is read as 0x012C = 300, while 01 64 under code 11 splits into source 1 and frequency 100.
// Switches and units use the low byte alone; the 09 and 07 in front of some of them show that the
// high byte is ignored. Both maximum-current codes set the valid flag of the current, and differ
// in the automatic flag.
const SCodeCase CODES[] = {
    {"OutputSwitch", "01 04 09 01", [](SChannelSettings& r) { r.nOutputOn = 1, r.nOutputValid = 1; }},
    {"Current", "02 03 01 2C", [](SChannelSettings& r) { r.nCurrent = 300, r.nCurrentValid = 1; }},
    {"MaxCurrentAuto", "04 02 01 F4",
     [](SChannelSettings& r) { r.nMaxCurrent = 500, r.nCurrentValid = 1, r.nMaxCurrentAuto = 1; }},
    {"MaxCurrentManual", "05 02 FF FF",
     [](SChannelSettings& r) { r.nMaxCurrent = 65535, r.nCurrentValid = 1, r.nMaxCurrentAuto = 0; }},
    {"TriggerSwitch", "10 10 07 01", [](SChannelSettings& r) { r.nTriggerOn = 1, r.nTriggerValid = 1; }},
    {"TriggerSource", "11 05 01 64",
     [](SChannelSettings& r) { r.nTriggerSource = 1, r.nFrequency = 100, r.nTriggerValid = 1; }},
    {"TriggerMode", "12 01 01 00",
     [](SChannelSettings& r) { r.nTriggerMode = 1, r.nTriggerPolarity = 0, r.nTriggerValid = 1; }},
    {"DelayUnit", "13 06 05 01", [](SChannelSettings& r) { r.nDelayUnit = 1, r.nTriggerValid = 1; }},
    {"Delay", "14 06 03 E8", [](SChannelSettings& r) { r.nDelay = 1000, r.nTriggerValid = 1; }},
    {"DurationUnit", "15 07 00 00", [](SChannelSettings& r) { r.nDurationUnit = 0, r.nTriggerValid = 1; }},
    {"Duration", "16 07 00 64", [](SChannelSettings& r) { r.nDuration = 100, r.nTriggerValid = 1; }},
    {"BoostSwitch", "20 08 00 01", [](SChannelSettings& r) { r.nBoostOn = 1, r.nBoostValid = 1; }},
    {"BoostPercent", "21 08 00 96", [](SChannelSettings& r) { r.nBoostPercent = 150, r.nBoostValid = 1; }},
    {"LampStateLeavesFlags", "30 0C 00 07", [](SChannelSettings& r) { r.nLampState = 7; }},
    {"ReadConfigChangesNothing", "03 01 00 01", [](SChannelSettings&) {}},
    {"UnknownCodeChangesNothing", "99 01 12 34", [](SChannelSettings&) {}},
    // The automatic maximum has no code of its own: code 0 is no code.
    {"CodeZeroChangesNothing", "00 02 12 34", [](SChannelSettings&) {}},
};

class ReportCode : public ReportDecoderTest, public testing::WithParamInterface<SCodeCase> {};

TEST_P(ReportCode, ChangesExactlyItsFieldsOfItsChannel)
{
    const Bytes entry = Hex(GetParam().entry);
    CChannelTable expected = MarkedTable();
    // Channel bytes start at 1 and table indices at 0, so channel 4 is expected at index 3.
    GetParam().expect(expected[static_cast<size_t>(entry[1] - 1)]);

    Apply(entry);
    EXPECT_EQ(table, expected);
    EXPECT_EQ(nAddress, 9);
    EXPECT_EQ(effects.log, (std::vector<std::string>{"RefreshPage"}));
}

INSTANTIATE_TEST_SUITE_P(Codes, ReportCode, testing::ValuesIn(CODES),
                         CaseName<SCodeCase>);

// 0x0011 = 17 is stored as it stands. The channel byte is 0 here, and the entry is still obeyed,
// since this code concerns the whole device and no record.
TEST_F(ReportDecoderTest, DeviceNumberEntrySetsTheAddressWithoutRangeTest)
{
    Apply(Hex("06 00 00 11"));
    EXPECT_EQ(nAddress, 17);
    EXPECT_EQ(table, MarkedTable());
}

TEST_F(ReportDecoderTest, OnlyWholeEntriesAreRead)
{
    // Nine bytes: two entries, the ninth ignored.
    Apply(Hex("02 01 00 05 02 02 00 06 02"));
    EXPECT_EQ(table[0].nCurrent, 5);
    EXPECT_EQ(table[1].nCurrent, 6);

    // The length decides, not what lies beyond it.
    table = MarkedTable();
    // 7 / 4 gives one whole entry. All eight bytes are in the buffer, so a decoder that ignored
    // the length would change channel 2 as well.
    Apply(Hex("02 01 00 05 02 02 00 06"), 7);
    EXPECT_EQ(table[0].nCurrent, 5);
    EXPECT_EQ(table[1], Marked(2));
}

// Three bytes hold no whole entry, so the table stays as it was, but the refresh does not depend
// on anything having changed.
TEST_F(ReportDecoderTest, EmptyPayloadStillRefreshesThePage)
{
    Apply(Hex("02 01 00"));
    EXPECT_EQ(table, MarkedTable());
    EXPECT_EQ(effects.log, (std::vector<std::string>{"RefreshPage"}));
}

TEST_F(ReportDecoderTest, LaterEntriesWin)
{
    Apply(Hex("14 02 00 01 14 02 00 02"));
    EXPECT_EQ(table[1].nDelay, 2);
}

// The commit happens between the two writes to channel 1: the saved table shows 5, the final one
// 9. Collecting all entries first and committing afterwards would save 9.
TEST_F(ReportDecoderTest, PageAcceptedCommitsAtItsPosition)
{
    Apply(Hex("02 01 00 05 64 00 00 00 02 01 00 09"));
    EXPECT_EQ(effects.log, (std::vector<std::string>{"CommitPage", "RefreshPage"}));
    ASSERT_EQ(effects.committed.size(), 1u);
    EXPECT_EQ(effects.committed[0][0].nCurrent, 5);
    EXPECT_EQ(table[0].nCurrent, 9);
}

// The fault's channel byte is passed on without a range check, so 0x20 arrives as 32 although the
// table has 16 records. A fault does not stop the entries after it.
TEST_F(ReportDecoderTest, ChannelFaultsAreShownInEntryOrderWithTheirChannelByte)
{
    Apply(Hex("84 07 00 00 02 01 00 05 84 20 00 00"));
    EXPECT_EQ(effects.log, (std::vector<std::string>{"Fault(7)", "Fault(32)", "RefreshPage"}));
    EXPECT_EQ(table[0].nCurrent, 5);
}

TEST(ReportDecoder, ChannelsOutsideTheTableAreSkippedAndDecodingGoesOn)
{
    // Guard records on both sides catch a write through any channel byte from 0 to 255.
    struct SGuarded {
        SChannelSettings before[1];
        CChannelTable table;
        SChannelSettings after[240];
    };
    // 1 + 16 + 240 records with no gap between them. Channel byte 0 would land in the guard before
    // the table, and bytes 17 to 255 in the guard after it.
    static_assert(sizeof(SGuarded) == 257 * sizeof(SChannelSettings));
    SGuarded guarded;
    guarded.before[0] = Marked(0);
    guarded.table = MarkedTable();
    for (SChannelSettings& record : guarded.after)
        record = Marked(99);

    int32_t nAddress = 9;
    CRecordingEffects effects(guarded.table);
    // Channels 0, 17, 255 and 128 are outside the table; the last entry, for channel 16, proves
    // that decoding carried on past them and that the upper bound is included.
    const Bytes payload = Hex("02 00 00 05 02 11 00 05 21 FF 00 05 30 80 00 01 02 10 00 0C");
    ApplyReport(payload.data(), static_cast<int>(payload.size()), guarded.table, nAddress, effects);

    CChannelTable expected = MarkedTable();
    expected[15].nCurrent = 12;
    expected[15].nCurrentValid = 1;
    EXPECT_EQ(guarded.table, expected);
    EXPECT_EQ(guarded.before[0], Marked(0));
    for (const SChannelSettings& record : guarded.after)
        ASSERT_EQ(record, Marked(99));
    EXPECT_EQ(effects.log, (std::vector<std::string>{"RefreshPage"}));
}

// This is the order used for a configuration read: clear first, then apply. Channels the report
// does not name must keep their reset values, with nothing left of the markers.
TEST_F(ReportDecoderTest, FullReportAfterResetRebuildsOnlyTheNamedChannels)
{
    ResetTable(table);
    Apply(Hex("01 01 00 01 02 02 00 20"));
    SChannelSettings fresh;
    ResetChannel(fresh);
    for (int i = 2; i < CHANNEL_COUNT; ++i)
        EXPECT_EQ(table[static_cast<size_t>(i)], fresh);
    EXPECT_EQ(table[0].nOutputValid, 1);
    EXPECT_EQ(table[1].nCurrent, 32);
}

} // namespace
