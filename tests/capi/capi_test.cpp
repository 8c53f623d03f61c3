// The C interface as a program sees it: liborvex.so loaded by the dynamic linker, against
// orvex-sim on a pseudo-terminal. Codes, messages, what reaches the line, a lost port, threads.

#include "../tools/tool_processes.h"

#include "orvex.h"
#include "orvex/version.h"
#include "protocol/commands.h"
#include "protocol/hex_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

// The frame a configuration read of device 1 puts on the line. The bad-input cases compare the
// whole log with it, so a rejected call that still sent something would show up as an extra entry.
const std::string READ_FRAME = "64 06 10 01 03 FF 00 00 72 24 84";

// Fetches the message of the calling thread's last failure. The library keeps errors per thread,
// so this has to run on the thread whose call failed. A null or already freed handle is accepted
// as well. The check inside is an EXPECT because googletest's ASSERT macros need a function that
// returns void.
std::string LastError(const orvex_controller* h)
{
    char buf[ORVEX_MESSAGE_MAX];
    EXPECT_EQ(orvex_last_error(h, buf, sizeof buf), ORVEX_OK);
    return buf;
}

// Lets a unique_ptr own a handle. Where a test declares its CSimProcess before its CHandle,
// reverse destruction order frees the handle while the simulator is still there. The code
// orvex_free returns is dropped, so tests that care about it release the pointer and call
// orvex_free themselves.
struct SHandleFree {
    void operator()(orvex_controller* h) const { orvex_free(h); }
};
using CHandle = std::unique_ptr<orvex_controller, SHandleFree>;

// Creates a handle and opens it for device 1, handing ownership to the caller. A failure is
// recorded but does not end the test, since this returns a value and cannot use ASSERT. Opening
// needs no answer from the device: it succeeds even where the simulator answers to another
// address. Tests that wait for silence pass a short timeout.
CHandle Open(const std::string& strPort, uint32_t dwTimeoutMs = 2000)
{
    orvex_controller* h = nullptr;
    EXPECT_EQ(orvex_new(&h), ORVEX_OK);
    EXPECT_EQ(orvex_open(h, strPort.c_str(), 1, dwTimeoutMs), ORVEX_OK) << LastError(h);
    return CHandle(h);
}

// A configuration read into structs of this header's size.
struct SRead {
    orvex_config config{};
    // Zeroed, so a member the library leaves alone reads as 0 and not as leftover memory.
    orvex_channel channels[ORVEX_CHANNELS]{};
};

// Sets the sizes before the call, since the library rejects a struct whose size is too small. For
// the array the size in element 0 speaks for all 16: it is the stride from one channel to the
// next. The library's code is returned unchecked, because some tests expect a failure.
int ReadConfig(orvex_controller* h, SRead& read)
{
    read.config.size = sizeof read.config;
    read.channels[0].size = sizeof read.channels[0];
    return orvex_read_config(h, &read.config, read.channels, ORVEX_CHANNELS);
}

// A trigger the library accepts as it stands. Tests change one member and leave the rest valid, so
// an error can come from that member alone. Members not set here are 0 from the value
// initialisation.
orvex_trigger Trigger()
{
    orvex_trigger t{};
    t.size = sizeof t;
    t.frequency_hz = 50;
    t.delay = 10;
    t.duration = 100;
    return t;
}

// Compares the version compiled in from the header with the one the loaded library reports, so a
// library that does not belong to these headers is noticed.
TEST(CVersion, IsTheProjectVersion)
{
    EXPECT_STREQ(orvex_version(), ORVEX_VERSION_STRING);
    EXPECT_STREQ(orvex_error_name(ORVEX_E_TIMEOUT), "timeout");
}

// Sends one command of each kind, compares the log with the expected frames, then reads the
// configuration to see that the controller took the values. The first three frames are spelled out
// as bytes and so do not depend on the project's own encoder: 300 mA is 01 2C and a boost of 150
// is 00 96. The other two are built with the C++ command functions, which ties the C interface to
// them.
TEST(CCommands, GoOutAsTheCatalogueSaysAndReadBack)
{
    // Gives channel 6 the value 275, which must come back both from the automatic maximum below
    // and in the later read.
    CSimProcess sim({"--measured", "6=275"});
    CHandle h = Open(sim.Path());
    EXPECT_EQ(orvex_set_output(h.get(), 1, 1), ORVEX_OK);
    EXPECT_EQ(orvex_set_current(h.get(), 1, 300), ORVEX_OK);
    EXPECT_EQ(orvex_boost_on(h.get(), 1, 150), ORVEX_OK);
    int32_t nMeasured = 0;
    // No current is sent in this form, as the 0 in the expected SetMaxCurrent frame shows; the
    // value comes back from the controller.
    EXPECT_EQ(orvex_auto_max_current(h.get(), 6, &nMeasured), ORVEX_OK);
    EXPECT_EQ(nMeasured, 275);
    orvex_trigger t = Trigger();
    t.frequency_hz = 150;
    t.delay = 5000;
    EXPECT_EQ(orvex_set_trigger(h.get(), 2, &t), ORVEX_OK) << LastError(h.get());
    // Must come before ReadConfig, whose own frame would be a sixth entry. The comparison covers
    // order and number, so a repeated or additional frame fails as well.
    EXPECT_EQ(sim.LogLines(), (std::vector<std::string>{
                                  "64 06 10 01 01 01 00 01 D3 AC 84",
                                  "64 06 10 01 02 01 01 2C 12 65 84",
                                  "64 0A 10 01 20 01 00 01 21 01 00 96 DF B3 84",
                                  HexText(SetMaxCurrent(1, 6, true, 0)),
                                  HexText(SetTriggerTiming(1, 2, STriggerTiming{false, false, 150, false, false, false, 5000, false, 100})),
                              }));

    SRead read;
    ASSERT_EQ(ReadConfig(h.get(), read), ORVEX_OK);
    EXPECT_EQ(read.config.device_number, 1);
    EXPECT_EQ(read.channels[0].current_ma, 300);
    EXPECT_EQ(read.channels[0].output_on, 1);
    // An exact match, so an extra bit fails as much as a missing one. This test set no trigger on
    // channel 1, yet its bit is expected: the bits tell what the read knows, not what was changed.
    EXPECT_EQ(read.channels[0].known, ORVEX_KNOWN_OUTPUT | ORVEX_KNOWN_CURRENT | ORVEX_KNOWN_TRIGGER | ORVEX_KNOWN_BOOST);
    EXPECT_EQ(read.channels[1].trigger_delay, 5000);
    EXPECT_EQ(read.channels[1].trigger_frequency_hz, 150);
    // Turns a channel as read back into the struct that orvex_set_trigger takes. The target's size
    // has to be set first, as for a struct passed in.
    orvex_trigger t2{};
    t2.size = sizeof t2;
    ASSERT_EQ(orvex_channel_trigger(&read.channels[1], &t2), ORVEX_OK);
    EXPECT_EQ(t2.delay, 5000);
    EXPECT_EQ(t2.frequency_hz, 150);
    EXPECT_EQ(read.channels[5].max_current_ma, 275);
    EXPECT_EQ(read.channels[5].max_current_auto, 1);
}

// Changing part of a trigger takes a read and a write, because the trigger goes out as a whole.
// The two log lines are those two frames.
TEST(CCommands, UpdateTriggerSendsTheReadValuesForTheRest)
{
    CSimProcess sim;
    CHandle h = Open(sim.Path());
    orvex_trigger change = Trigger();
    change.delay = 20;
    orvex_trigger sent{};
    sent.size = sizeof sent;
    // The mask names the delay alone, so 20 is the one value taken from change. The trigger that
    // went out is copied to sent, whose size was set beforehand to allow it.
    ASSERT_EQ(orvex_update_trigger(h.get(), 3, &change, ORVEX_TRIGGER_DELAY, &sent), ORVEX_OK);
    EXPECT_EQ(sent.delay, 20);
    EXPECT_EQ(sent.duration, 100);
    EXPECT_EQ(sim.LogLines().size(), 2u);
}

// Finds a device at an address other than the one the handle was opened for, moves the handle to
// it and then renumbers the device.
TEST(CCommands, ScanAndDeviceNumber)
{
    CSimProcess sim({"--address", "7"});
    CHandle h = Open(sim.Path(), 500);
    int32_t numbers[ORVEX_CHANNELS] = {};
    // The result is the number of devices found, and their numbers are packed from the front:
    // device 7 is in numbers[0], not at index 6. The array needs room for 16 however few answer.
    ASSERT_EQ(orvex_scan(h.get(), numbers, ORVEX_CHANNELS), 1);
    EXPECT_EQ(numbers[0], 7);
    ASSERT_EQ(orvex_use_device(h.get(), 7), ORVEX_OK);
    // The request still goes to 7. A handle that went on addressing 7 afterwards would get no
    // answer to the next command.
    ASSERT_EQ(orvex_set_device_number(h.get(), 9), ORVEX_OK);
    // The handle follows the controller to its new number.
    EXPECT_EQ(orvex_set_output(h.get(), 1, 0), ORVEX_OK) << LastError(h.get());
}

// Carries the settings of one simulator to another as JSON and dumps them again. Equal text on
// both sides shows that nothing was lost or altered on the way. The current of 222 is set first so
// that the two simulators differ before the apply.
TEST(CCommands, DumpAndApply)
{
    CSimProcess first;
    CHandle a = Open(first.Path());
    ASSERT_EQ(orvex_set_current(a.get(), 4, 222), ORVEX_OK);
    size_t nNeeded = 0;
    std::vector<char> dump(ORVEX_DUMP_MAX);
    ASSERT_EQ(orvex_dump_json(a.get(), dump.data(), dump.size(), &nNeeded), ORVEX_OK);
    // The size needed counts the terminating zero, so it can be used directly to allocate a
    // buffer.
    EXPECT_EQ(nNeeded, std::strlen(dump.data()) + 1);

    CSimProcess second;
    CHandle b = Open(second.Path());
    // On success the result is the number of channels applied, not ORVEX_OK; a dump holds all 16.
    EXPECT_EQ(orvex_apply_json(b.get(), dump.data()), 16);
    std::vector<char> again(ORVEX_DUMP_MAX);
    ASSERT_EQ(orvex_dump_json(b.get(), again.data(), again.size(), nullptr), ORVEX_OK);
    EXPECT_STREQ(again.data(), dump.data());
}

// One way the line or the controller can fail: how to start the simulator, and what the C call
// must then report.
struct SLineFault {
    const char* pszName;
    std::vector<std::string> simArgs;
    int nCode;
    // Searched for within the message, so a case may give a fragment of it.
    const char* pszMessage;
};

class CLineFaults : public ::testing::TestWithParam<SLineFault> {};

// Sends the same command, channel 3 on, to each faulty simulator and checks that the code, the
// message and the error info agree with one another.
TEST_P(CLineFaults, GiveTheirCodeAndMessage)
{
    const SLineFault& c = GetParam();
    CSimProcess sim(c.simArgs);
    // Keeps the cases that run into the timeout short. The Silent case expects this 200 in its
    // message, so the two must change together.
    CHandle h = Open(sim.Path(), 200);
    EXPECT_EQ(orvex_set_output(h.get(), 3, 1), c.nCode);
    EXPECT_NE(LastError(h.get()).find(c.pszMessage), std::string::npos) << LastError(h.get());
    orvex_error_info info{};
    info.size = sizeof info;
    ASSERT_EQ(orvex_last_error_info(h.get(), &info), ORVEX_OK);
    EXPECT_EQ(info.code, c.nCode);
    // A refusal concerns the channel that was commanded. A timeout says nothing of a channel, so
    // the member stays 0.
    EXPECT_EQ(info.channel, c.nCode == ORVEX_E_REFUSED ? 3 : 0);
}

// The refused channel must be the 3 that the test body commands, or the command would be accepted.
// The last argument names each case from pszName; googletest accepts only letters, digits and
// underscores there and wants each name once.
INSTANTIATE_TEST_SUITE_P(
    Line, CLineFaults,
    ::testing::Values(SLineFault{"Refused", {"--refuse", "3"}, ORVEX_E_REFUSED, "refused by the controller (channel 3)"},
                      SLineFault{"Silent", {"--silent"}, ORVEX_E_TIMEOUT, "no answer from device 1 within 200 ms"},
                      SLineFault{"OtherAddress", {"--address", "2"}, ORVEX_E_TIMEOUT, "no answer"}),
    [](const ::testing::TestParamInfo<SLineFault>& p) { return std::string(p.param.pszName); });

// Needs a read, as the corruption is in the report and not in the short answer to a set command.
// An answer that arrives but does not hold together gets its own code, distinct from a timeout.
TEST(CLineFaults, ACorruptReportIsMalformed)
{
    CSimProcess sim({"--corrupt-report"});
    CHandle h = Open(sim.Path(), 500);
    SRead read;
    EXPECT_EQ(ReadConfig(h.get(), read), ORVEX_E_MALFORMED);
    EXPECT_NE(LastError(h.get()).find("malformed answer"), std::string::npos);
}

// One call with a bad argument. The call is a std::function so that a case can prepare its own
// structs before calling the library.
struct SBadCall {
    const char* pszName;
    std::function<int(orvex_controller*)> call;
    int nCode;
    const char* pszMessage;
};

class CBadInput : public ::testing::TestWithParam<SBadCall> {};

// Makes the bad call, then a good read on the same handle. The log must hold the read's frame and
// nothing else, which shows both that the library stopped the bad call before sending and that the
// handle still works afterwards.
TEST_P(CBadInput, GetsItsCodeAndMessageAndNothingGoesOut)
{
    const SBadCall& c = GetParam();
    CSimProcess sim;
    CHandle h = Open(sim.Path());
    EXPECT_EQ(c.call(h.get()), c.nCode);
    EXPECT_NE(LastError(h.get()).find(c.pszMessage), std::string::npos) << LastError(h.get());
    SRead read;
    ASSERT_EQ(ReadConfig(h.get(), read), ORVEX_OK);
    EXPECT_EQ(sim.LogLines(), std::vector<std::string>{READ_FRAME});
}

// Numeric cases sit just outside the accepted range where they can: 0 and 17 around channels 1 to
// 16, 65536 above 65535, 256 above 255, and -1 below 0. Bad values and structs give ORVEX_E_ARG,
// while an array too short for the answer gives ORVEX_E_BUFFER.
INSTANTIATE_TEST_SUITE_P(
    Boundary, CBadInput,
    ::testing::Values(
        SBadCall{"Channel0", [](orvex_controller* h) { return orvex_set_output(h, 0, 1); }, ORVEX_E_ARG, "channel must be 1 to 16, got 0"},
        SBadCall{"Channel17", [](orvex_controller* h) { return orvex_boost_off(h, 17); }, ORVEX_E_ARG, "channel must be 1 to 16, got 17"},
        SBadCall{"FlagTwo", [](orvex_controller* h) { return orvex_set_output(h, 1, 2); }, ORVEX_E_ARG, "output must be 0 to 1, got 2"},
        SBadCall{"Current65536", [](orvex_controller* h) { return orvex_set_current(h, 1, 65536); }, ORVEX_E_ARG, "current (mA) must be 0 to 65535"},
        SBadCall{"NegativeMax", [](orvex_controller* h) { return orvex_set_max_current(h, 1, -1); }, ORVEX_E_ARG, "got -1"},
        SBadCall{"Percent65536", [](orvex_controller* h) { return orvex_boost_on(h, 1, 65536); }, ORVEX_E_ARG, "boost percent must be 0 to 65535"},
        SBadCall{"Frequency256",
                 [](orvex_controller* h) {
                     orvex_trigger trig = Trigger();
                     trig.frequency_hz = 256;
                     return orvex_set_trigger(h, 1, &trig);
                 },
                 ORVEX_E_ARG, "frequency (Hz) must be 0 to 255, got 256"},
        SBadCall{"TriggerSizeZero",
                 [](orvex_controller* h) {
                     // The state of a caller that forgot to set size: everything else is valid,
                     // and the library must not guess which version of the struct it was given.
                     orvex_trigger trig = Trigger();
                     trig.size = 0;
                     return orvex_set_trigger(h, 1, &trig);
                 },
                 ORVEX_E_ARG, "orvex_trigger.size must be at least"},
        SBadCall{"TriggerNull", [](orvex_controller* h) { return orvex_set_trigger(h, 1, nullptr); }, ORVEX_E_ARG, "orvex_trigger is null"},
        SBadCall{"UnknownTriggerBits", [](orvex_controller* h) { return orvex_update_trigger(h, 1, nullptr, 0x200, nullptr); },
                 ORVEX_E_ARG, "bits that name no trigger member"},
        SBadCall{"DeviceNumber17", [](orvex_controller* h) { return orvex_set_device_number(h, 17); }, ORVEX_E_ARG, "device number must be 1 to 16"},
        SBadCall{"UseDevice0", [](orvex_controller* h) { return orvex_use_device(h, 0); }, ORVEX_E_ARG, "device number must be 1 to 16"},
        SBadCall{"MalformedJson", [](orvex_controller* h) { return orvex_apply_json(h, "{\"channels\": [ {\"channel\": 1, "); },
                 ORVEX_E_ARG, "not valid JSON"},
        SBadCall{"JsonOutOfField",
                 [](orvex_controller* h) { return orvex_apply_json(h, "{\"channels\": [{\"channel\": 2, \"output\": true}]}"); },
                 ORVEX_E_ARG, "channel 2: \"current\" is missing"},
        SBadCall{"JsonNull", [](orvex_controller* h) { return orvex_apply_json(h, nullptr); }, ORVEX_E_ARG, "json is null"},
        SBadCall{"ScanRoom", [](orvex_controller* h) {
                     // One simulated device would fit in four places, but the room is checked
                     // before anything is sent, against the 16 that could answer.
                     int32_t numbers[4];
                     return orvex_scan(h, numbers, 4);
                 }, ORVEX_E_BUFFER, "room for 16"},
        SBadCall{"ConfigSize", [](orvex_controller* h) {
                     // Below the 8 bytes the message asks for. The channel size is correct, so the
                     // error can only be about the config struct.
                     SRead read;
                     read.config.size = 4;
                     read.channels[0].size = sizeof read.channels[0];
                     return orvex_read_config(h, &read.config, read.channels, ORVEX_CHANNELS);
                 }, ORVEX_E_ARG, "orvex_config.size must be at least 8"},
        SBadCall{"ChannelSizeBelow1_0", [](orvex_controller* h) {
                     // Four bytes short of 76, the size the channel struct had in the 1.0 header
                     // and so the smallest the library takes.
                     SRead read;
                     read.config.size = sizeof read.config;
                     read.channels[0].size = 72;
                     return orvex_read_config(h, &read.config, read.channels, ORVEX_CHANNELS);
                 }, ORVEX_E_ARG, "orvex_channel.size must be at least 76"},
        SBadCall{"ChannelRoom", [](orvex_controller* h) {
                     // Both sizes are right here and just the count is one short, which is why the
                     // code is ORVEX_E_BUFFER and not ORVEX_E_ARG.
                     SRead read;
                     read.config.size = sizeof read.config;
                     read.channels[0].size = sizeof read.channels[0];
                     return orvex_read_config(h, &read.config, read.channels, 15);
                 }, ORVEX_E_BUFFER, "room for 16 channels"},
        SBadCall{"TriggerMembersUnknown", [](orvex_controller* h) {
                     // A newer caller's trigger whose member past this library's struct is set.
                     struct SNewer { orvex_trigger t; int32_t nLater; } newer{Trigger(), 1};
                     // The size tells the library that the struct goes on past the part it knows.
                     // Since nLater is 1 there, the caller asks for something the library cannot
                     // do, and the call fails rather than dropping the setting silently.
                     newer.t.size = sizeof newer;
                     return orvex_set_trigger(h, 1, &newer.t);
                 }, ORVEX_E_ARG, "sets members this library"},
        SBadCall{"MeasuredNull", [](orvex_controller* h) { return orvex_auto_max_current(h, 1, nullptr); }, ORVEX_E_ARG, "measured_ma is null"}),
    [](const ::testing::TestParamInfo<SBadCall>& p) { return std::string(p.param.pszName); });

// With no handle to keep it in, the message is read back by passing null again. Freeing null is
// accepted, as with free(), while the other calls reject it.
TEST(CHandles, NullHandleIsAnArgumentErrorWithAMessage)
{
    EXPECT_EQ(orvex_set_output(nullptr, 1, 1), ORVEX_E_ARG);
    EXPECT_EQ(LastError(nullptr), "null handle");
    EXPECT_EQ(orvex_open(nullptr, "/dev/null", 1, 100), ORVEX_E_ARG);
    EXPECT_EQ(orvex_new(nullptr), ORVEX_E_ARG);
    EXPECT_EQ(orvex_free(nullptr), ORVEX_OK);
}

// Takes one handle through its states: new but not open, after a failed open, open, and closed
// again. A failed open leaves the handle usable for the next attempt.
TEST(CHandles, ClosedHandleAndAPortThatCannotBeOpened)
{
    orvex_controller* pRaw = nullptr;
    ASSERT_EQ(orvex_new(&pRaw), ORVEX_OK);
    CHandle h(pRaw);
    EXPECT_EQ(orvex_set_output(h.get(), 1, 1), ORVEX_E_CLOSED);
    EXPECT_EQ(LastError(h.get()), "the controller is not open");
    EXPECT_EQ(orvex_open(h.get(), "/nonexistent/tty", 1, 100), ORVEX_E_OPEN);
    EXPECT_EQ(LastError(h.get()), "cannot open port /nonexistent/tty: no such port (nothing at /nonexistent/tty)");
    // The path is still missing, yet the code is ORVEX_E_ARG and not ORVEX_E_OPEN: a timeout of 0
    // is rejected before the port is tried.
    EXPECT_EQ(orvex_open(h.get(), "/nonexistent/tty", 1, 0), ORVEX_E_ARG);

    CSimProcess sim;
    ASSERT_EQ(orvex_open(h.get(), sim.Path().c_str(), 1, 1000), ORVEX_OK);
    ASSERT_EQ(orvex_close(h.get()), ORVEX_OK);
    EXPECT_EQ(orvex_boost_off(h.get(), 1), ORVEX_E_CLOSED);
    // Opening and closing send nothing, and the call after the close was stopped in the library.
    EXPECT_TRUE(sim.LogLines().empty());
}

// A path that cannot be opened as a port, and the cause expected for it. The main code is
// ORVEX_E_OPEN in each case; the detail tells the causes apart.
struct SOpenCause {
    const char* pszName;
    const char* pszPort;
    int32_t nDetail;
};

class COpenCauses : public ::testing::TestWithParam<SOpenCause> {};

// Checks that the cause of a failed open can be read as a number, without searching the message
// text.
TEST_P(COpenCauses, TravelAsTheDetailOfTheErrorInfo)
{
    const SOpenCause& c = GetParam();
    orvex_controller* pRaw = nullptr;
    ASSERT_EQ(orvex_new(&pRaw), ORVEX_OK);
    CHandle h(pRaw);
    ASSERT_EQ(orvex_open(h.get(), c.pszPort, 1, 100), ORVEX_E_OPEN);
    orvex_error_info info{};
    info.size = sizeof info;
    // A value the library would not report here, so that the 0 expected below proves the member
    // was written.
    info.holder_pid = -1;
    ASSERT_EQ(orvex_last_error_info(h.get(), &info), ORVEX_OK);
    EXPECT_EQ(info.code, ORVEX_E_OPEN);
    EXPECT_EQ(info.detail, c.nDetail);
    EXPECT_EQ(info.holder_pid, 0);
}

// The last two paths exist but are no serial lines, which has to be told apart from a path with
// nothing there.
INSTANTIATE_TEST_SUITE_P(
    Ports, COpenCauses,
    ::testing::Values(SOpenCause{"Missing", "/nonexistent/tty", ORVEX_OPEN_MISSING},
                      SOpenCause{"DevNull", "/dev/null", ORVEX_OPEN_NOT_SERIAL},
                      SOpenCause{"Directory", "/tmp", ORVEX_OPEN_NOT_SERIAL}),
    [](const ::testing::TestParamInfo<SOpenCause>& p) { return std::string(p.param.pszName); });

// Opens a port that another handle already holds. Both handles are in this process, so the holder
// named is the test's own PID and the message can say that it is this program.
TEST(COpenCauses, ABusyPortNamesItsHolderAndAnOlderInfoStructStillWorks)
{
    CSimProcess sim;
    CHandle holder = Open(sim.Path());
    orvex_controller* pRaw = nullptr;
    ASSERT_EQ(orvex_new(&pRaw), ORVEX_OK);
    CHandle h(pRaw);
    ASSERT_EQ(orvex_open(h.get(), sim.Path().c_str(), 1, 100), ORVEX_E_OPEN);
    EXPECT_NE(LastError(h.get()).find("port busy (held by PID " + std::to_string(::getpid()) + ", this program"),
              std::string::npos) << LastError(h.get());
    orvex_error_info info{};
    info.size = sizeof info;
    ASSERT_EQ(orvex_last_error_info(h.get(), &info), ORVEX_OK);
    EXPECT_EQ(info.detail, ORVEX_OPEN_BUSY);
    EXPECT_EQ(info.holder_pid, ::getpid());

    // A caller built when the struct ended after channel: the library writes nothing beyond it.
    struct {
        orvex_error_info info;
    } older{};
    // The size now ends where detail begins. code lies before that point and must be filled in; 77
    // and 78 lie behind it and must survive, as a write there would go past the end of an older
    // caller's struct.
    older.info.size = offsetof(orvex_error_info, detail);
    older.info.detail = 77;
    older.info.holder_pid = 78;
    ASSERT_EQ(orvex_last_error_info(h.get(), &older.info), ORVEX_OK);
    EXPECT_EQ(older.info.code, ORVEX_E_OPEN);
    EXPECT_EQ(older.info.detail, 77);
    EXPECT_EQ(older.info.holder_pid, 78);
}

// Covers both texts a caller fetches into its own buffer. A buffer that is too small gives
// ORVEX_E_BUFFER and not an overrun.
TEST(CHandles, ABufferTooSmallGetsWhatFits)
{
    CSimProcess sim;
    CHandle h = Open(sim.Path());
    ASSERT_EQ(orvex_set_current(h.get(), 1, 70000), ORVEX_E_ARG);
    char small[8];
    // Eight bytes hold seven characters and the terminating zero, so the message is cut to
    // "current" and is still a valid string.
    EXPECT_EQ(orvex_last_error(h.get(), small, sizeof small), ORVEX_E_BUFFER);
    EXPECT_STREQ(small, "current");
    // Reading the message changed nothing.
    EXPECT_EQ(LastError(h.get()), "current (mA) must be 0 to 65535, got 70000");

    char dump[64];
    size_t nNeeded = 0;
    EXPECT_EQ(orvex_dump_json(h.get(), dump, sizeof dump, &nNeeded), ORVEX_E_BUFFER);
    // The full size is reported even though the call failed, so a caller can allocate and try
    // again. ORVEX_DUMP_MAX is an upper bound for it.
    EXPECT_GT(nNeeded, sizeof dump);
    EXPECT_LE(nNeeded, size_t{ORVEX_DUMP_MAX});
}

// Ends the simulator under an open handle, then starts another at the same path and opens the same
// handle again without closing it first.
TEST(CLostPort, IsAClearErrorWithoutAHangAndOpeningAgainWorks)
{
    // The link gives both simulators one path to open. The process id in it keeps test runs that
    // share the temporary directory apart.
    const std::string strLink = ::testing::TempDir() + "/" + std::to_string(::getpid()) + "-capi-lost";
    auto sim = std::make_unique<CSimProcess>(std::vector<std::string>{"--link", strLink});
    CHandle h = Open(strLink, 1000);
    ASSERT_EQ(orvex_set_output(h.get(), 1, 1), ORVEX_OK);
    sim->Kill();
    // The code must be ORVEX_E_LOST and not a timeout: the caller has to open the port again,
    // which it would not do for a device that is merely silent.
    EXPECT_EQ(orvex_set_output(h.get(), 1, 0), ORVEX_E_LOST);
    EXPECT_NE(LastError(h.get()).find("was lost"), std::string::npos) << LastError(h.get());
    sim = std::make_unique<CSimProcess>(std::vector<std::string>{"--link", strLink});
    ASSERT_EQ(orvex_open(h.get(), strLink.c_str(), 1, 1000), ORVEX_OK) << LastError(h.get());
    EXPECT_EQ(orvex_set_output(h.get(), 1, 0), ORVEX_OK);
}

// One thread commands channel 1, which is accepted, the other channel 2, which is refused, both
// through one handle. Each must get the answers to its own commands and see its own last error.
TEST(CThreads, TwoThreadsShareAHandleAndKeepTheirOwnErrors)
{
    CSimProcess sim({"--refuse", "2"});
    CHandle h = Open(sim.Path());
    constexpr int COMMANDS = 30;
    // Plain integers are enough: each counter is written by one thread and read after that thread
    // was joined.
    int nFirstFailures = 0;
    int nSecondRefusals = 0;
    std::thread first([&] {
        for (int i = 0; i < COMMANDS; ++i)
            nFirstFailures += orvex_set_current(h.get(), 1, i) != ORVEX_OK;
        // Asked inside the thread, since the message belongs to it. It must be empty although the
        // other thread's refusals happen on the same handle.
        EXPECT_EQ(LastError(h.get()), "");
    });
    std::thread second([&] {
        for (int i = 0; i < COMMANDS; ++i)
            nSecondRefusals += orvex_set_current(h.get(), 2, i) == ORVEX_E_REFUSED;
        EXPECT_NE(LastError(h.get()).find("(channel 2)"), std::string::npos);
    });
    first.join();
    second.join();
    EXPECT_EQ(nFirstFailures, 0);
    EXPECT_EQ(nSecondRefusals, COMMANDS);
    // 2 * 30 = 60 frames: a refused command was still sent, so it counts, and none was lost or
    // sent twice.
    EXPECT_EQ(sim.LogLines().size(), size_t{2 * COMMANDS});
}

// The library has to recognise a freed handle by its value and reject it, in a second free as
// well. This differs from null, which orvex_free accepts.
TEST(CHandles, AFreedHandleIsAnArgumentErrorNeverItsOldState)
{
    CSimProcess sim;
    // Released from the CHandle, as the test frees it by hand and the deleter would free it a
    // second time.
    orvex_controller* h = Open(sim.Path()).release();
    ASSERT_EQ(orvex_free(h), ORVEX_OK);
    EXPECT_EQ(orvex_set_output(h, 1, 1), ORVEX_E_ARG);
    EXPECT_NE(LastError(h).find("not a handle"), std::string::npos) << LastError(h);
    EXPECT_EQ(orvex_free(h), ORVEX_E_ARG);
    // A new handle is never taken for the freed one, even where the state reuses its memory.
    CHandle again = Open(sim.Path());
    EXPECT_NE(again.get(), h);
    EXPECT_EQ(orvex_set_output(h, 1, 1), ORVEX_E_ARG);
    EXPECT_EQ(orvex_set_output(again.get(), 1, 1), ORVEX_OK);
    // Just the command through the new handle reached the line; the one through the freed handle
    // did not.
    EXPECT_EQ(sim.LogLines().size(), 1u);
}

// Frees a handle while a poll on another thread waits for its answer. The poll must finish
// normally, the next call on the old handle must fail, and the port must be free to open again.
TEST(CHandles, FreeWhileAnotherThreadIsInACallLetsItFinishThenReleasesThePort)
{
    // The delay keeps the poll waiting long enough for orvex_free to come in while it is under
    // way.
    CSimProcess sim({"--reply-delay", "300"});
    orvex_controller* h = Open(sim.Path()).release();
    // Both start with a value other than the one expected, so a thread that never got its result
    // cannot pass.
    int nPoll = 1;
    int nAfter = 0;
    std::thread poller([&] {
        orvex_event events[8]{};
        events[0].size = sizeof events[0];
        nPoll = orvex_watch_poll(h, events, 8);
        nAfter = orvex_watch_poll(h, events, 8);
    });
    // A frame in the log shows that the poll has sent its request. Freeing earlier could make the
    // first poll fail as a call on a freed handle.
    while (sim.LogLines().empty())
        std::this_thread::yield();
    // The poll waits for its answer now.
    EXPECT_EQ(orvex_free(h), ORVEX_OK);
    poller.join();
    EXPECT_EQ(nPoll, 0);  // the call in progress finished with its answer
    EXPECT_EQ(nAfter, ORVEX_E_ARG);
    CHandle next = Open(sim.Path());  // the port was released
    EXPECT_EQ(orvex_set_output(next.get(), 1, 1), ORVEX_OK) << LastError(next.get());
}

// The callback returns 0 each time and so never ends the watch itself; the free has to. The watch
// then returns ORVEX_OK, as this is an ordinary end and no failure.
TEST(CHandles, FreeEndsAWatchOnAnotherThread)
{
    CSimProcess sim;
    orvex_controller* h = Open(sim.Path()).release();
    int nWatch = 1;
    std::thread watcher([&] { nWatch = orvex_watch(h, 10, [](const orvex_event*, void*) { return 0; }, nullptr); });
    // Waits until the watch has made its first read, so that the free meets a running watch and
    // not one about to start.
    while (sim.LogLines().empty())
        std::this_thread::yield();
    EXPECT_EQ(orvex_free(h), ORVEX_OK);
    watcher.join();
    EXPECT_EQ(nWatch, ORVEX_OK);
}

// A watcher belongs to its handle. Freeing the handle wakes the thread that waits in
// orvex_watcher_next, which gets 0 for the end, and frees the watcher with it.
TEST(CHandles, FreeEndsAWatcherWaitingOnAnotherThreadAndTakesItAlong)
{
    CSimProcess sim;
    orvex_controller* h = Open(sim.Path()).release();
    orvex_watcher* w = nullptr;
    ASSERT_EQ(orvex_watcher_new(h, 10, &w), ORVEX_OK) << LastError(h);
    // Neither an expected result nor 0, so the check below shows that the call really returned.
    int nNext = -100;
    std::thread watcher([&] {
        orvex_event event{};
        event.size = sizeof event;
        nNext = orvex_watcher_next(h, w, &event);
    });
    while (sim.LogLines().empty())
        std::this_thread::yield();
    EXPECT_EQ(orvex_free(h), ORVEX_OK);
    watcher.join();
    EXPECT_EQ(nNext, 0);
    EXPECT_EQ(orvex_watcher_free(h, w), ORVEX_E_ARG);  // it went with the handle
}

// Errors are kept per thread, and the system may give a new thread the id of one that has ended. A
// new thread must then not find the old one's message.
TEST(CThreads, AThreadThatGetsAnEndedThreadsIdStartsWithoutItsError)
{
    CSimProcess sim;
    CHandle h = Open(sim.Path());
    std::thread failing([&] { EXPECT_EQ(orvex_set_output(h.get(), 17, 1), ORVEX_E_ARG); });
    const std::thread::id ended = failing.get_id();
    failing.join();
    // Thread ids come round again once a thread has ended; each new thread finds no message.
    int nReused = 0;
    // The threads run one after another, each joined before the next starts, which gives the id a
    // chance to come round again.
    for (int i = 0; i < 20; ++i) {
        std::string strSeen;
        std::thread later([&] { strSeen = LastError(h.get()); });
        // Compared before the join: a joined std::thread has no id any more and would not match.
        nReused += later.get_id() == ended;
        later.join();
        EXPECT_EQ(strSeen, "") << "thread " << i;
    }
    // Recorded but not checked, as reuse is up to the system. The number tells whether a run met
    // the case at all.
    RecordProperty("reused_ids", nReused);
}

// Traces one command and then switches the trace off before a second one, which must leave no
// entry.
TEST(CTrace, GivesEveryFrameSentAndReceived)
{
    CSimProcess sim;
    CHandle h = Open(sim.Path());
    std::vector<std::string> seen;
    // Captures nothing, so it converts to the plain function pointer the C interface takes. The
    // vector comes in through the user pointer and has to live as long as the trace is set.
    const orvex_trace_fn fn = [](const char* direction, const uint8_t* bytes, size_t length, void* user) {
        static_cast<std::vector<std::string>*>(user)->push_back(std::string(direction) + " " + HexText(bytes, length));
    };
    ASSERT_EQ(orvex_set_trace(h.get(), fn, &seen), ORVEX_OK);
    ASSERT_EQ(orvex_set_output(h.get(), 1, 1), ORVEX_OK);
    ASSERT_EQ(orvex_set_trace(h.get(), nullptr, nullptr), ORVEX_OK);
    ASSERT_EQ(orvex_set_output(h.get(), 1, 0), ORVEX_OK);
    // An accepted command is answered with the single byte 64, so the exchange gives one sent and
    // one received entry.
    EXPECT_EQ(seen, (std::vector<std::string>{"TX 64 06 10 01 01 01 00 01 D3 AC 84", "RX 64"}));
}

// Port names have no fixed maximum, so the caller asks for the size first and fetches afterwards.
// The list is allocated by the library and goes back through orvex_free_port_list.
TEST(CPorts, NamesComeWholeOrNotAtAll)
{
    // A by-id style name longer than any fixed field would hold.
    const std::string strLink = ::testing::TempDir() + "/" + std::to_string(::getpid()) +
                                "-usb-Silicon_Labs_CP2102N_USB_to_UART_Bridge_Controller_0123456789abcdef-if00-port0";
    CSimProcess sim({"--link", strLink});
    CHandle h = Open(strLink);  // a long name opens
    orvex_port_list* list = nullptr;
    const int nCount = orvex_list_ports(&list);
    // Listing takes no handle, so its message is read with null. The result is a count, and 0 is
    // valid on a machine without ports.
    ASSERT_GE(nCount, 0) << LastError(nullptr);
    for (int i = 0; i < nCount; ++i) {
        size_t nNeeded = 0;
        char tiny[4];
        // Too small for nearly any port name: this call is there to learn nNeeded, and the buffer
        // made from it must then be enough.
        const int rc = orvex_port_name(list, static_cast<size_t>(i), tiny, sizeof tiny, &nNeeded);
        std::vector<char> name(nNeeded);
        ASSERT_EQ(orvex_port_name(list, static_cast<size_t>(i), name.data(), name.size(), nullptr), ORVEX_OK);
        EXPECT_EQ(std::strlen(name.data()) + 1, nNeeded);
        if (nNeeded > sizeof tiny) {
            EXPECT_EQ(rc, ORVEX_E_BUFFER) << name.data();
        }
    }
    // Valid indexes run from 0 to nCount - 1, so nCount is the first one outside. On an empty list
    // that is index 0.
    EXPECT_EQ(orvex_port_name(list, static_cast<size_t>(nCount), nullptr, 0, nullptr), ORVEX_E_ARG);
    EXPECT_EQ(orvex_free_port_list(list), ORVEX_OK);
}

// A fault on a single channel has to appear in that channel's member of a read, and as one event
// when it comes and another when it goes.
TEST(CChannelFault, IsReadPerChannelAndWatchedAsEvents)
{
    CSimProcess sim({"--channel-fault", "4", "--control", ::testing::TempDir() + std::to_string(::getpid()) + "-cf"});
    CHandle h = Open(sim.Path());
    SRead read;
    ASSERT_EQ(ReadConfig(h.get(), read), ORVEX_OK) << LastError(h.get());
    for (int n = 1; n <= ORVEX_CHANNELS; ++n)
        EXPECT_EQ(read.channels[n - 1].channel_fault, n == 4 ? 1 : 0) << n;
    orvex_event events[4]{};
    events[0].size = sizeof events[0];
    // The first poll has no earlier read to compare with, so a fault that already stands is told
    // as an event. The ReadConfig before it does not use that event up.
    ASSERT_EQ(orvex_watch_poll(h.get(), events, 4), 1) << LastError(h.get());
    EXPECT_EQ(events[0].kind, ORVEX_EVENT_CHANNEL_FAULT);
    EXPECT_EQ(events[0].channel, 4);
    EXPECT_EQ(events[0].field, ORVEX_FIELD_CHANNEL_FAULT);
    EXPECT_EQ(events[0].new_value, 1);
    // Clears the fault in the running simulator through its control path. The next poll compares
    // with the previous one and tells the difference.
    EXPECT_EQ(SimControl(::testing::TempDir() + std::to_string(::getpid()) + "-cf", "channel-fault 4 off"), "ok");
    ASSERT_EQ(orvex_watch_poll(h.get(), events, 4), 1) << LastError(h.get());
    EXPECT_EQ(events[0].kind, ORVEX_EVENT_CHANNEL_FAULT_CLEARED);
    EXPECT_EQ(events[0].new_value, 0);
}

// Applies a full document to a controller that refuses channel 3. Channels are applied in order
// and the apply stops at the first failure, so the error has to say how far it got.
TEST(CApply, AFailurePartWaySaysWhatWasAppliedAndWhichStepFailed)
{
    CSimProcess sim({"--refuse", "3"});
    CHandle h = Open(sim.Path());
    std::vector<char> dump(ORVEX_DUMP_MAX);
    ASSERT_EQ(orvex_dump_json(h.get(), dump.data(), dump.size(), nullptr), ORVEX_OK) << LastError(h.get());
    const std::string strDoc = dump.data();  // all 16 channels
    // What would go out, sending nothing.
    std::vector<char> plan(16384);
    size_t nNeeded = 0;
    // The result is the number of frames: five for each of the 16 channels, 80 in all.
    ASSERT_EQ(orvex_apply_json_dry_run(h.get(), strDoc.c_str(), plan.data(), plan.size(), &nNeeded), 16 * 5)
        << LastError(h.get());
    // rfind from position 0 that gives 0 means the plan starts with this text. The maximum current
    // is thus the first of a channel's five steps.
    EXPECT_EQ(std::string(plan.data()).rfind("channel 1 maximum current: " + HexText(SetMaxCurrent(1, 1, false, 400)) + "\n", 0), 0u)
        << plan.data();
    EXPECT_EQ(std::strlen(plan.data()) + 1, nNeeded);
    EXPECT_EQ(sim.LogLines().size(), 1u);  // the dump's read only

    EXPECT_EQ(orvex_apply_json(h.get(), strDoc.c_str()), ORVEX_E_REFUSED);
    orvex_error_info info{};
    info.size = sizeof info;
    ASSERT_EQ(orvex_last_error_info(h.get(), &info), ORVEX_OK);
    EXPECT_EQ(info.code, ORVEX_E_REFUSED);
    // Channel n has bit n - 1, so channels 1 and 2 give 1 + 2 = 3. Channel 3 failed at its first
    // step and has no bit.
    EXPECT_EQ(info.applied_channels, 0x3u);  // channels 1 and 2
    EXPECT_EQ(info.failed_step, ORVEX_STEP_MAX_CURRENT);
    EXPECT_EQ(info.failed_channel, 3);
    EXPECT_NE(LastError(h.get()).find("channels 1, 2"), std::string::npos) << LastError(h.get());
    // Another failure says nothing of an apply.
    EXPECT_EQ(orvex_set_output(h.get(), 17, 1), ORVEX_E_ARG);
    // The same struct is filled again. The values of the failed apply must be gone, or a caller
    // would link them to this unrelated error.
    ASSERT_EQ(orvex_last_error_info(h.get(), &info), ORVEX_OK);
    EXPECT_EQ(info.applied_channels, 0u);
    EXPECT_EQ(info.failed_step, 0);
}

// Two handles, one for each device, work through one open port from two threads. An exchange must
// not be broken into by the other thread's, or answers would reach the wrong caller.
TEST(CSharedLine, TwoThreadsServeTwoDevicesOnOneLine)
{
    CSimProcess sim({"--address", "1,2", "--refuse", "5"});
    CHandle first = Open(sim.Path());
    orvex_controller* pSecond = nullptr;
    // Makes a second handle on the line already open. Opening the port a second time would fail as
    // busy.
    ASSERT_EQ(orvex_for_device(first.get(), 2, &pSecond), ORVEX_OK) << LastError(first.get());
    CHandle second(pSecond);
    constexpr int COMMANDS = 20;
    std::atomic<int> nFailures{0};  // both threads count into it
    std::thread a([&] {
        for (int i = 0; i < COMMANDS; ++i)
            nFailures += orvex_set_current(first.get(), 1, i) != ORVEX_OK;
    });
    std::thread b([&] {
        SRead read;
        for (int i = 0; i < 3; ++i) {
            nFailures += ReadConfig(second.get(), read) != ORVEX_OK;
            // Shows that the report came from the device this handle addresses and not from the
            // one the other thread talks to.
            nFailures += read.config.device_number != 2;
        }
    });
    a.join();
    b.join();
    EXPECT_EQ(nFailures.load(), 0);
    EXPECT_EQ(orvex_set_settle_time(second.get(), 100), ORVEX_OK);
    // Freeing the first handle leaves the line open for the second.
    first.reset();
    EXPECT_EQ(orvex_set_output(second.get(), 1, 1), ORVEX_OK) << LastError(second.get());
}

// Two lamp faults come from one read, but the caller has room for one event. The second is kept
// and handed out by the next call without another read.
TEST(CWatch, PollKeepsWhatDoesNotFitForTheNextCall)
{
    CSimProcess sim({"--lamp", "3=open", "--lamp", "8=short"});
    CHandle h = Open(sim.Path());
    orvex_event event{};
    event.size = sizeof event;
    ASSERT_EQ(orvex_watch_poll(h.get(), &event, 1), 1);
    EXPECT_EQ(event.kind, ORVEX_EVENT_LAMP_FAULT);
    EXPECT_EQ(event.channel, 3);
    EXPECT_EQ(event.new_value, ORVEX_LAMP_OPEN);
    ASSERT_EQ(orvex_watch_poll(h.get(), &event, 1), 1);
    EXPECT_EQ(event.channel, 8);
    EXPECT_EQ(event.new_value, ORVEX_LAMP_SHORT);
    EXPECT_EQ(sim.LogLines().size(), 1u);  // the second call read nothing

    ASSERT_EQ(orvex_set_max_current(h.get(), 5, 500), ORVEX_OK);
    orvex_event events[4] = {};
    events[0].size = sizeof events[0];  // the array's stride
    // Gives one event, not three: the lamp faults still stand but were already told, so just the
    // new maximum differs from the previous read.
    ASSERT_EQ(orvex_watch_poll(h.get(), events, 4), 1);
    EXPECT_EQ(events[0].kind, ORVEX_EVENT_CHANGED);
    EXPECT_EQ(events[0].field, ORVEX_FIELD_MAX_CURRENT);
    EXPECT_EQ(events[0].old_value, 400);
    EXPECT_EQ(events[0].new_value, 500);
}

// Watch callback that copies the event to the caller's struct and returns 1; anything but 0 ends
// the watch. The copy is needed to look at the event once the watch has returned.
int StopOnFirst(const orvex_event* event, void* user)
{
    *static_cast<orvex_event*>(user) = *event;
    return 1;
}

// The end asked for by the callback is a success for orvex_watch, so its result is ORVEX_OK and
// not the callback's 1.
TEST(CWatch, CallbackFormStopsWhenTheCallbackSaysSo)
{
    CSimProcess sim({"--lamp", "12=open"});
    CHandle h = Open(sim.Path());
    orvex_event seen{};
    EXPECT_EQ(orvex_watch(h.get(), 10, StopOnFirst, &seen), ORVEX_OK);
    EXPECT_EQ(seen.kind, ORVEX_EVENT_LAMP_FAULT);
    EXPECT_EQ(seen.channel, 12);
}

// Stops the watch from inside its own callback, which also shows that orvex_watch_stop can be
// called there without blocking on the running watch.
TEST(CWatch, AStopInTheCallbackWinsOverTheRestOfItsRead)
{
    CSimProcess sim({"--lamp", "3=open", "--lamp", "8=short"});
    CHandle h = Open(sim.Path());
    // The callback gets a single pointer, so the handle to stop and the counter travel together in
    // one struct.
    struct SCalls {
        orvex_controller* h;
        int nCalls;
    } calls{h.get(), 0};
    EXPECT_EQ(orvex_watch(h.get(), 10,
                          [](const orvex_event*, void* user) {
                              auto* pCalls = static_cast<SCalls*>(user);
                              ++pCalls->nCalls;
                              return orvex_watch_stop(pCalls->h);  // 0: go on, were it not for the stop
                          },
                          &calls),
              ORVEX_OK);
    EXPECT_EQ(calls.nCalls, 1);  // channel 8's fault came with the same read
}

// A watcher and the polls on the same handle each keep their own last read and their own waiting
// events. What one of them hands out is still told by the other.
TEST(CWatch, AWatcherGivesItsEventsOneByOneAndTakesNoneFromThePolls)
{
    CSimProcess sim({"--lamp", "3=open", "--lamp", "8=short"});
    CHandle h = Open(sim.Path());
    orvex_watcher* w = nullptr;
    ASSERT_EQ(orvex_watcher_new(h.get(), 10, &w), ORVEX_OK) << LastError(h.get());
    EXPECT_TRUE(sim.LogLines().empty());  // nothing read yet
    orvex_event event{};
    event.size = sizeof event;
    ASSERT_EQ(orvex_watcher_next(h.get(), w, &event), 1) << LastError(h.get());
    EXPECT_EQ(event.kind, ORVEX_EVENT_LAMP_FAULT);
    EXPECT_EQ(event.channel, 3);
    EXPECT_EQ(event.new_value, ORVEX_LAMP_OPEN);
    // The polls compare with their own last read: their first one tells of both faults.
    orvex_event polled[4]{};
    polled[0].size = sizeof polled[0];
    EXPECT_EQ(orvex_watch_poll(h.get(), polled, 4), 2) << LastError(h.get());
    ASSERT_EQ(orvex_watcher_next(h.get(), w, &event), 1) << LastError(h.get());
    EXPECT_EQ(event.channel, 8);
    // One read by the watcher and one by the poll. Channel 8's event was left from the watcher's
    // first read and needed no further frame.
    EXPECT_EQ(sim.LogLines().size(), 2u);
    EXPECT_EQ(orvex_set_current(h.get(), 2, 120), ORVEX_OK);
    // The poll sees the new current first, and the watcher must still report the same change from
    // its own comparison.
    ASSERT_EQ(orvex_watch_poll(h.get(), polled, 4), 1) << LastError(h.get());
    ASSERT_EQ(orvex_watcher_next(h.get(), w, &event), 1) << LastError(h.get());
    EXPECT_EQ(event.kind, ORVEX_EVENT_CHANGED);
    EXPECT_EQ(event.field, ORVEX_FIELD_CURRENT);
    EXPECT_EQ(event.new_value, 120);
    EXPECT_EQ(orvex_watcher_free(h.get(), w), ORVEX_OK);
    // A freed watcher is recognised and rejected, while freeing a null one is accepted, as it is
    // for handles.
    EXPECT_EQ(orvex_watcher_next(h.get(), w, &event), ORVEX_E_ARG);
    EXPECT_EQ(orvex_watcher_free(h.get(), nullptr), ORVEX_OK);
}

// Two watchers on one handle are stopped separately. Stopping one ends its wait with 0, and the
// other goes on to deliver a later change.
TEST(CWatch, AWatcherStoppedFromAnotherThreadEndsItsWaitAndAnotherRunsOn)
{
    CSimProcess sim;
    CHandle h = Open(sim.Path());
    orvex_watcher* pStopped = nullptr;
    orvex_watcher* pOther = nullptr;
    ASSERT_EQ(orvex_watcher_new(h.get(), 10, &pStopped), ORVEX_OK) << LastError(h.get());
    ASSERT_EQ(orvex_watcher_new(h.get(), 10, &pOther), ORVEX_OK) << LastError(h.get());
    std::thread stopper([&] {
        // Once it has read, it waits for a change that never comes.
        while (sim.LogLines().empty())
            std::this_thread::yield();
        EXPECT_EQ(orvex_watcher_stop(h.get(), pStopped), ORVEX_OK);
    });
    orvex_event event{};
    event.size = sizeof event;
    EXPECT_EQ(orvex_watcher_next(h.get(), pStopped, &event), 0) << LastError(h.get());
    stopper.join();
    // The stop stays in force: another call returns 0 at once and does not begin to wait again.
    EXPECT_EQ(orvex_watcher_next(h.get(), pStopped, &event), 0);
    // The other watcher of the handle was not stopped.
    std::thread change([&] {
        while (sim.LogLines().size() < 3)
            std::this_thread::yield();
        EXPECT_EQ(orvex_set_output(h.get(), 4, 1), ORVEX_OK);
    });
    ASSERT_EQ(orvex_watcher_next(h.get(), pOther, &event), 1) << LastError(h.get());
    change.join();
    EXPECT_EQ(event.field, ORVEX_FIELD_OUTPUT);
    EXPECT_EQ(event.channel, 4);
    // Another handle's watcher is no watcher of this one.
    orvex_controller* pOtherHandle = nullptr;
    ASSERT_EQ(orvex_new(&pOtherHandle), ORVEX_OK);
    CHandle other(pOtherHandle);
    // A watcher is looked up in the handle it is passed with, so a valid watcher under the wrong
    // handle is an argument error and is not stopped.
    EXPECT_EQ(orvex_watcher_stop(other.get(), pOther), ORVEX_E_ARG);
    EXPECT_EQ(orvex_watcher_free(h.get(), pStopped), ORVEX_OK);
    EXPECT_EQ(orvex_watcher_free(h.get(), pOther), ORVEX_OK);
}

// The callback asks to go on each time, so the watch can end only through the lost port, and its
// result is then the error code in place of ORVEX_OK.
TEST(CWatch, ALostPortEndsTheWatchWithItsCode)
{
    const std::string strLink = ::testing::TempDir() + "/" + std::to_string(::getpid()) + "-capi-watch";
    CSimProcess sim({"--link", strLink});
    CHandle h = Open(strLink, 500);
    std::thread killer([&] {
        // Kills the simulator once the first read is in the log, so that the port is lost during
        // the watch and not before it.
        while (sim.LogLines().empty())
            std::this_thread::yield();
        sim.Kill();
    });
    EXPECT_EQ(orvex_watch(h.get(), 10, [](const orvex_event*, void*) { return 0; }, nullptr), ORVEX_E_LOST);
    killer.join();
}

} // namespace

namespace {

// Runs the example program as a user would and checks its exit status, its output and the frames
// it sent. The simulator starts with an open lamp on channel 2, so the watch has something to find
// at once.
TEST(Example, SetsTheRecipeAndStopsAtTheFirstLampFault)
{
    CSimProcess sim({"--lamp", "2=open"});
    const SCtlRun run = RunProgram(ORVEX_EXAMPLE_BIN, {sim.Path()});
    EXPECT_EQ(run.nStatus, 6) << run.strErr;
    EXPECT_NE(run.strOut.find("channel 2: lamp open, current 0 of 400 mA"), std::string::npos) << run.strOut;
    EXPECT_NE(run.strOut.find("recipe set on channel 1\nlamp fault on channel 2: open\n"), std::string::npos) << run.strOut;
    const std::vector<std::string> log = sim.LogLines();
    // The four recipe frames are at 1 to 4, between a first and a last entry that are not
    // compared. Their order matters: the output is switched on last, when maximum, current and
    // trigger are in place.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[1], HexText(SetMaxCurrent(1, 1, false, 500)));
    EXPECT_EQ(log[2], HexText(SetCurrent(1, 1, 300)));
    EXPECT_EQ(log[3], HexText(SetTriggerTiming(1, 1, STriggerTiming{true, false, 100, true, false, false, 20, false, 200})));
    EXPECT_EQ(log[4], HexText(SetOutputSwitch(1, 1, true)));
}

// Without a fault the program has to end by itself with status 0, where the faulty lamp above
// gives 6.
TEST(Example, EndsCleanlyWhenNoLampFails)
{
    CSimProcess sim;
    const SCtlRun run = RunProgram(ORVEX_EXAMPLE_BIN, {sim.Path(), "2"});
    EXPECT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_NE(run.strOut.find("no lamp fault\n"), std::string::npos) << run.strOut;
}

} // namespace

namespace {

// Runs a program compiled with the 1.0 header against the present library. It does its own checks
// and prints the number of failures, which is why its output is searched here.
TEST(OldCaller, BuiltAgainstThe1_0HeaderWorksWithThisLibrary)
{
    CSimProcess sim({"--lamp", "3=open", "--lamp", "9=short"});
    const SCtlRun run = RunProgram(ORVEX_OLD_CALLER_BIN, {sim.Path()});
    EXPECT_EQ(run.nStatus, 0) << run.strOut << run.strErr;
    EXPECT_NE(run.strOut.find("passed: 0 failure(s)"), std::string::npos) << run.strOut;
    // The caller's structs really are smaller than the library's.
    EXPECT_NE(run.strOut.find("1.0 sizes: channel 76,"), std::string::npos) << run.strOut;
    // Makes sure that the struct has grown since. With equal sizes the run would show nothing
    // about older callers.
    EXPECT_GT(sizeof(orvex_channel), 76u);
}

} // namespace

namespace {

// The line's echo setting, on a line that echoes and one that does not, with a controller that
// refuses: each mode either tells the refusal or fails, and none reports an acceptance nobody
// gave, but off on a line that echoes, which takes the echo's head for the answer as it was told
// to.
struct SEchoSetting {
    const char* pszName;
    // The kind of line the simulator plays: "echo" returns what is sent, "usb" does not.
    const char* pszLine;
    int32_t nEcho;
    // The code for switching on channel 2, which the simulator refuses in each case.
    int nResult;
};
// Found by googletest when it prints a parameter. Without it the struct would be shown as raw
// bytes, pointers included, which differ from run to run.
void PrintTo(const SEchoSetting& c, std::ostream* os) { *os << c.pszName; }

class CEchoSetting : public ::testing::TestWithParam<SEchoSetting> {};

// Sets the mode before the port is opened, then sends the command that is refused. The result
// shows what the library took for the answer.
TEST_P(CEchoSetting, DecidesWhatIsTheAnswer)
{
    const SEchoSetting& c = GetParam();
    CSimProcess sim({"--line", c.pszLine, "--refuse", "2"});
    orvex_controller* h = nullptr;
    ASSERT_EQ(orvex_new(&h), ORVEX_OK);
    const CHandle handle(h);
    ASSERT_EQ(orvex_set_echo(h, c.nEcho), ORVEX_OK);
    ASSERT_EQ(orvex_open(h, sim.Path().c_str(), 1, 300), ORVEX_OK) << LastError(h);
    EXPECT_EQ(orvex_set_output(h, 2, 1), c.nResult) << LastError(h);
}

// With the setting off on an echoing line, the first byte back is the 64 that begins the sent
// frame. An acceptance is that same single byte, so the command counts as accepted and the refusal
// behind it goes unseen.
const SEchoSetting ECHO_SETTINGS[] = {
    {"AutoOnAnEchoingLine", "echo", ORVEX_ECHO_AUTO, ORVEX_E_REFUSED},
    {"OnOnAnEchoingLine", "echo", ORVEX_ECHO_ON, ORVEX_E_REFUSED},
    {"OffOnAnEchoingLine", "echo", ORVEX_ECHO_OFF, ORVEX_OK},
    {"AutoOnAPlainLine", "usb", ORVEX_ECHO_AUTO, ORVEX_E_REFUSED},
    {"OffOnAPlainLine", "usb", ORVEX_ECHO_OFF, ORVEX_E_REFUSED},
    // The refusal comes where the echo should: no echo that agrees with what was sent.
    {"OnOnAPlainLine", "usb", ORVEX_ECHO_ON, ORVEX_E_MALFORMED},
};
INSTANTIATE_TEST_SUITE_P(Modes, CEchoSetting, ::testing::ValuesIn(ECHO_SETTINGS),
                         [](const ::testing::TestParamInfo<SEchoSetting>& p) { return std::string(p.param.pszName); });

// The mode is checked as soon as it is set, on a handle that is not open, and the message gives
// the valid names along with the value received.
TEST(CEchoSetting, AnUnknownModeIsAnArgumentError)
{
    orvex_controller* h = nullptr;
    ASSERT_EQ(orvex_new(&h), ORVEX_OK);
    const CHandle handle(h);
    EXPECT_EQ(orvex_set_echo(h, 3), ORVEX_E_ARG);
    EXPECT_EQ(LastError(h), "echo must be ORVEX_ECHO_AUTO, ORVEX_ECHO_ON or ORVEX_ECHO_OFF, got 3");
}

}  // namespace
