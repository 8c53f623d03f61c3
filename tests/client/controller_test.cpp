// orvex::Controller against orvex-sim on a pseudo-terminal: the frames each call puts on the line
// (as the simulator logs them), what it makes of the answers, its typed errors, a lost port and
// two threads on one controller.

#include "../tools/tool_processes.h"

#include "orvex/controller.hpp"
#include "protocol/commands.h"
#include "client/channel_json.h"
#include "protocol/hex_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using orvex::ErrorKind;

// The log line that one read_config leaves when the controller uses address 1.
const std::string READ_FRAME = "64 06 10 01 03 FF 00 00 72 24 84";

// The kind of failure a call ends with; no failure fails the test.
ErrorKind KindOf(const std::function<void()>& call, int* pChannel = nullptr)
{
    // Only orvex::Error is caught; another exception leaves this function and fails the test by
    // itself. pChannel is written only when an error was caught.
    try {
        call();
    } catch (const orvex::Error& error) {
        if (pChannel)
            *pChannel = error.channel();
        return error.kind();
    }
    // ADD_FAILURE does not end the function, so a value must still be returned; `system` is a kind
    // that no test here expects, so the caller's comparison fails too.
    ADD_FAILURE() << "the call did not fail";
    return ErrorKind::system;
}

// One row of the table below. expectedLog is the simulator's entire log after the call, so a
// surplus frame fails the case as well as a wrong one.
struct SCallCase {
    const char* pszName;
    std::function<void(orvex::Controller&)> call;
    std::vector<std::string> expectedLog;
};

class Calls : public ::testing::TestWithParam<SCallCase> {};

TEST_P(Calls, PutTheirFrameOnTheLineAndAreAccepted)
{
    // Locals are destroyed in reverse order, so declaring the simulator first lets the controller
    // go while its port still exists. Most tests below keep this order.
    CSimProcess sim;
    orvex::Controller controller(sim.Path());
    // A refusal, a timeout or a bad answer would throw here and fail the test, which is how
    // acceptance is checked.
    GetParam().call(controller);
    EXPECT_EQ(sim.LogLines(), GetParam().expectedLog);
}

// Filled by position, so a reordering of orvex::Trigger's members would silently change its
// meaning. Note that STriggerTiming, used for the expected frame below, takes the same values in a
// different order.
const orvex::Trigger SAMPLE_TRIGGER{true, true, 200, true, false, 5000, true, 65535, false};

// The frames written out as text pin the bytes without help from the library's encoder. Those
// built with HexText come from that encoder, so they show only that the controller passes on the
// right arguments.
INSTANTIATE_TEST_SUITE_P(
    Controller, Calls,
    ::testing::Values(
        SCallCase{"OutputOn", [](orvex::Controller& c) { c.set_output(1, true); }, {"64 06 10 01 01 01 00 01 D3 AC 84"}},
        SCallCase{"Current", [](orvex::Controller& c) { c.set_current(1, 300); }, {"64 06 10 01 02 01 01 2C 12 65 84"}},
        SCallCase{"MaxManual", [](orvex::Controller& c) { c.set_max_current(2, 350); }, {"64 06 10 01 05 02 01 5E 63 34 84"}},
        SCallCase{"BoostOn", [](orvex::Controller& c) { c.boost_on(1, 150); }, {"64 0A 10 01 20 01 00 01 21 01 00 96 DF B3 84"}},
        SCallCase{"BoostOff", [](orvex::Controller& c) { c.boost_off(1); }, {"64 06 10 01 20 01 00 00 18 50 84"}},
        SCallCase{"TriggerAllSevenEntries", [](orvex::Controller& c) { c.set_trigger(9, SAMPLE_TRIGGER); },
                  {HexText(SetTriggerTiming(1, 9, STriggerTiming{true, true, 200, true, false, true, 5000, false, 65535}))}},
        SCallCase{"DeviceNumberThenTheNewAddress",
                  [](orvex::Controller& c) {
                      // Once the change is accepted, the controller must use the new address
                      // without being told: the first frame still goes to device 1, the second is
                      // expected for device 2.
                      c.set_device_number(2);
                      c.set_output(16, false);
                  },
                  {"64 06 10 01 06 00 00 02 C3 19 84", HexText(SetOutputSwitch(2, 16, false))}},
        SCallCase{"Read", [](orvex::Controller& c) { c.read_config(); }, {READ_FRAME}}),
    [](const ::testing::TestParamInfo<SCallCase>& p) { return std::string(p.param.pszName); });

TEST(Controller, ReadsWhatTheControllerHolds)
{
    CChannelTable table{};
    ResetTable(table);
    // The table counts from 0 and the client from 1, so index 4 is read back as channel 5 and
    // index 6 as channel 7. The --lamp option takes the client's numbering.
    table[4].nCurrent = 321;
    table[4].nMaxCurrent = 700;
    table[6].nFrequency = 77;
    table[6].nBoostOn = 1;
    table[6].nBoostPercent = 250;
    // The state file gives the simulator device number 3, so the controller must be constructed
    // with 3 as well.
    CSimProcess sim({"--state", WriteTempFile("client-state.json", ConfigurationToJson(table, 3)), "--lamp", "9=short"});
    orvex::Controller controller(sim.Path(), 3);
    const orvex::Configuration config = controller.read_config();
    EXPECT_EQ(config.device_number, 3);
    EXPECT_EQ(config.channel(5).current_ma, 321);
    EXPECT_EQ(config.channel(5).max_current_ma, 700);
    EXPECT_TRUE(config.channel(5).current_known);
    EXPECT_EQ(config.channel(7).trigger.frequency_hz, 77);
    EXPECT_TRUE(config.channel(7).boost_on);
    EXPECT_EQ(config.channel(7).boost_percent, 250);
    EXPECT_EQ(config.channel(9).lamp, orvex::Lamp::short_circuit);
    EXPECT_EQ(config.channel(1).lamp, orvex::Lamp::normal);
}

TEST(Controller, AutomaticMaximumReturnsTheMeasuredValue)
{
    CSimProcess sim({"--measured", "6=275"});
    orvex::Controller controller(sim.Path());
    EXPECT_EQ(controller.auto_max_current(6), 275);
    // The request carries 0 as its value; the 275 can only have come from the answer.
    EXPECT_EQ(sim.LogLines(), std::vector<std::string>{HexText(SetMaxCurrent(1, 6, true, 0))});
}

TEST(Controller, UpdateTriggerChangesOnlyWhatIsGiven)
{
    CSimProcess sim;
    orvex::Controller controller(sim.Path());
    // Gives the channel a full set of values that differ from the defaults, so that a field lost
    // by the partial update below would show.
    controller.set_trigger(4, SAMPLE_TRIGGER);
    orvex::TriggerChange change;
    change.delay = 20;
    change.external = false;
    orvex::Trigger expected = SAMPLE_TRIGGER;
    expected.delay = 20;
    expected.external = false;
    // The return value is the whole merged trigger, not just the two changed fields. The read that
    // follows proves that the simulator holds the same.
    EXPECT_EQ(controller.update_trigger(4, change), expected);
    EXPECT_EQ(controller.read_config().channel(4).trigger, expected);
}

TEST(Controller, DumpThenApplyGivesASecondControllerTheSameState)
{
    // Both simulators measure 123 for channel 2, so an automatic maximum comes out the same on
    // either side and the dumps can be compared as text.
    CSimProcess first({"--measured", "2=123"});
    orvex::Controller a(first.Path());
    a.set_max_current(1, 900);
    a.set_current(1, 850);
    a.auto_max_current(2);
    a.set_trigger(3, SAMPLE_TRIGGER);
    a.boost_on(4, 1001);
    const std::string strDump = a.dump();

    CSimProcess second({"--noise", "--measured", "2=123"});
    orvex::Controller b(second.Path());
    // The count returned covers all 16 channels, though only four were changed on the first
    // controller.
    EXPECT_EQ(b.apply(strDump), 16);
    EXPECT_EQ(b.dump(), strDump);
}

TEST(Errors, RefusalNamesTheChannel)
{
    CSimProcess sim({"--refuse", "3"});
    orvex::Controller controller(sim.Path());
    int nChannel = 0;
    EXPECT_EQ(KindOf([&] { controller.set_output(3, true); }, &nChannel), ErrorKind::refused);
    EXPECT_EQ(nChannel, 3);
    // A second kind of command is tried because auto_max_current waits for a measured value, and a
    // refusal must end that wait too.
    EXPECT_EQ(KindOf([&] { controller.auto_max_current(3); }, &nChannel), ErrorKind::refused);
    EXPECT_EQ(nChannel, 3);
    // The line is usable afterwards.
    controller.set_output(2, true);
}

TEST(Errors, SilenceIsATimeoutAfterTheTimeout)
{
    CSimProcess sim({"--silent"});
    orvex::Controller controller(sim.Path(), 1, 150ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KindOf([&] { controller.set_output(1, true); }), ErrorKind::timeout);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower limit shows that the call waited its full time and did not give up on the first
    // empty read.
    EXPECT_GE(waited, 150ms);
    // Bounded by the timeout: a wait that ignored it would take a multiple.
    EXPECT_LT(waited, 1500ms);
}

TEST(Errors, ACorruptReportIsMalformed)
{
    CSimProcess sim({"--corrupt-report"});
    orvex::Controller controller(sim.Path(), 1, 500ms);
    EXPECT_EQ(KindOf([&] { controller.read_config(); }), ErrorKind::malformed);
}

TEST(Errors, APortThatCannotBeOpened)
{
    orvex::Controller controller;
    EXPECT_EQ(KindOf([&] { controller.open("/nonexistent/tty"); }), ErrorKind::port_open_failed);
    // After the failed open the controller has no port, so a command must end with `closed` and
    // not repeat the open error.
    EXPECT_EQ(KindOf([&] { controller.set_output(1, true); }), ErrorKind::closed);
}

// One call that must end with invalid_argument; there is no expected log, since each case must
// leave nothing on the line.
struct SBadValue {
    const char* pszName;
    std::function<void(orvex::Controller&)> call;
};

class BadValues : public ::testing::TestWithParam<SBadValue> {};

TEST_P(BadValues, AreRefusedBeforeAnythingIsSent)
{
    CSimProcess sim;
    orvex::Controller controller(sim.Path());
    EXPECT_EQ(KindOf([&] { GetParam().call(controller); }), ErrorKind::invalid_argument);
    // This read is a marker. If its frame is the only one in the log, the bad call sent nothing.
    // READ_FRAME is for address 1, so the cases that try a wrong device number must also have left
    // the address as it was.
    controller.read_config();
    EXPECT_EQ(sim.LogLines(), std::vector<std::string>{READ_FRAME});
}

// Starts from a default trigger and changes one thing, so that a refusal can be due to that value
// alone.
orvex::Trigger TriggerWith(const std::function<void(orvex::Trigger&)>& change)
{
    orvex::Trigger t;
    change(t);
    return t;
}

// Many of the values lie just outside a limit: channels 0 and 17 around 1 to 16, 65536 above
// 65535, 256 above 255, and -1 below 0.
INSTANTIATE_TEST_SUITE_P(
    Fields, BadValues,
    ::testing::Values(
        SBadValue{"Channel0", [](orvex::Controller& c) { c.set_output(0, true); }},
        SBadValue{"Channel17", [](orvex::Controller& c) { c.boost_off(17); }},
        SBadValue{"Current65536", [](orvex::Controller& c) { c.set_current(1, 65536); }},
        SBadValue{"NegativeMax", [](orvex::Controller& c) { c.set_max_current(1, -1); }},
        SBadValue{"Percent65536", [](orvex::Controller& c) { c.boost_on(1, 65536); }},
        SBadValue{"Frequency256", [](orvex::Controller& c) { c.set_trigger(1, TriggerWith([](auto& trig) { trig.frequency_hz = 256; })); }},
        SBadValue{"NegativeDelay", [](orvex::Controller& c) { c.set_trigger(1, TriggerWith([](auto& trig) { trig.delay = -1; })); }},
        SBadValue{"Duration65536", [](orvex::Controller& c) { c.set_trigger(1, TriggerWith([](auto& trig) { trig.duration = 65536; })); }},
        SBadValue{"PartialFrequency", [](orvex::Controller& c) {
                      // A partial update has to be merged with what the device holds, but the
                      // range check must come before the read that this takes; otherwise a second
                      // read frame would appear in the log.
                      orvex::TriggerChange change;
                      change.frequency_hz = 300;
                      c.update_trigger(1, change);
                  }},
        SBadValue{"DeviceNumber17", [](orvex::Controller& c) { c.set_device_number(17); }},
        SBadValue{"UseDevice0", [](orvex::Controller& c) { c.use_device(0); }},
        SBadValue{"MalformedJson", [](orvex::Controller& c) { c.apply("{\"channels\": [ {\"channel\": 1, "); }},
        SBadValue{"IncompleteJson", [](orvex::Controller& c) { c.apply("{\"channels\": [{\"channel\": 2}]}"); }}),
    [](const ::testing::TestParamInfo<SBadValue>& p) { return std::string(p.param.pszName); });

TEST(BadValues, TheMessageSaysWhatWasWrong)
{
    // No port is opened, so this also shows that values are checked before the connection: the
    // error speaks of the range, not of a closed port.
    orvex::Controller controller;
    try {
        controller.set_current(1, 70000);
        FAIL();
    } catch (const orvex::Error& error) {
        EXPECT_STREQ(error.what(), "current (mA) must be 0 to 65535, got 70000");
    }
}

// The process id keeps test processes that run at the same time from sharing a link; within one
// process the given name must differ.
std::string LinkPath(const char* pszName)
{
    return ::testing::TempDir() + "/" + std::to_string(::getpid()) + "-" + pszName;
}

TEST(LostPort, IsAClearErrorAndOpeningAgainWorksOnceItIsBack)
{
    const std::string strLink = LinkPath("client-lost");
    // Held by pointer so that the simulator can be replaced while the controller lives on. The
    // fixed link gives both simulators the same path, which reopen needs.
    auto sim = std::make_unique<CSimProcess>(std::vector<std::string>{"--link", strLink});
    orvex::Controller controller(strLink, 1, 1000ms);
    controller.set_output(1, true);

    sim->Kill();
    EXPECT_EQ(KindOf([&] { controller.set_output(1, false); }), ErrorKind::port_lost);
    // The second call must still say port_lost and not `closed`, although is_open is false by
    // then: the loss stays the reported reason until the port is opened again.
    EXPECT_EQ(KindOf([&] { controller.read_config(); }), ErrorKind::port_lost);
    EXPECT_FALSE(controller.is_open());

    // The right side runs first, so the new simulator is started before the old CSimProcess object
    // is destroyed.
    sim = std::make_unique<CSimProcess>(std::vector<std::string>{"--link", strLink});
    controller.reopen();
    controller.set_output(1, false);
    // The new simulator's log holds just the command given after reopen; the one that failed while
    // the port was lost must not be sent again.
    EXPECT_EQ(sim->LogLines(), std::vector<std::string>{HexText(SetOutputSwitch(1, 1, false))});
}

TEST(Threads, TwoThreadsOnOneControllerTakeTurns)
{
    CSimProcess sim({"--noise"});
    orvex::Controller controller(sim.Path());
    constexpr int COMMANDS = 40;
    std::vector<std::string> expected;
    // Sends the values 0 to 39 in order on its own channel, so a frame's value tells its place in
    // that channel's sequence. A call that throws inside a thread would end the whole program.
    auto worker = [&](int nChannel) {
        for (int i = 0; i < COMMANDS; ++i)
            controller.set_current(nChannel, i);
    };
    std::thread first(worker, 1);
    std::thread second(worker, 2);
    first.join();
    second.join();
    // Every frame arrived whole, each channel's in order.
    std::vector<std::string> channel1, channel2;
    // The size of channel1 is the next value due on channel 1: with 3 lines collected, only the
    // frame for current 3 is taken. Everything else goes to channel2, so a damaged or misplaced
    // frame of channel 1 leaves that list short of 40.
    for (const std::string& line : sim.LogLines())
        (line == HexText(SetCurrent(1, 1, static_cast<int>(channel1.size()))) ? channel1 : channel2).push_back(line);
    ASSERT_EQ(channel1.size(), size_t{COMMANDS});
    for (int i = 0; i < COMMANDS; ++i)
        EXPECT_EQ(channel2[static_cast<size_t>(i)], HexText(SetCurrent(1, 2, i)));
}

TEST(Watch, ReportsFaultyLampsFirstThenChanges)
{
    CSimProcess sim({"--lamp", "3=open", "--lamp", "5=short"});
    orvex::Controller controller(sim.Path());
    std::vector<orvex::Event> seen;
    // The loop body runs between reads on this same thread, so it can send commands. The change
    // made after the second event is found by a later read and becomes the third event, and
    // stop_watch then ends the range.
    for (const orvex::Event& event : controller.watch(10ms)) {
        seen.push_back(event);
        if (seen.size() == 2)
            controller.set_current(7, 120);
        if (seen.size() == 3)
            controller.stop_watch();
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind, orvex::Event::Kind::lamp_fault);
    EXPECT_EQ(seen[0].channel, 3);
    // For a lamp fault new_value holds the lamp state as a number, hence the cast.
    EXPECT_EQ(seen[0].new_value, static_cast<int>(orvex::Lamp::open));
    EXPECT_EQ(seen[1].channel, 5);
    EXPECT_EQ(seen[2].kind, orvex::Event::Kind::changed);
    EXPECT_EQ(seen[2].channel, 7);
    EXPECT_EQ(seen[2].field, orvex::Field::current);
    EXPECT_EQ(seen[2].old_value, 0);
    EXPECT_EQ(seen[2].new_value, 120);
}

TEST(Watch, SeesALampGoOpenWhileWatching)
{
    // WriteTempFile is used only to get a path; the file is removed again so that the path is free
    // when the simulator starts.
    const std::string strControl = WriteTempFile("client-control.sock", "");
    ::unlink(strControl.c_str());
    CSimProcess sim({"--control", strControl});
    orvex::Controller controller(sim.Path());
    std::thread lamp([&] {
        // The first log line is the watch's first read, so the lamp fails only once watching has
        // begun. Without the wait the fault could be there from the start.
        while (sim.LogLines().empty())
            std::this_thread::yield();
        SimControl(strControl, "lamp 11 short");
    });
    orvex::Event fault;
    // Returning false ends the watch, so it runs until a lamp fault arrives, and `fault` then
    // holds that last event.
    controller.watch(20ms, [&](const orvex::Event& event) {
        fault = event;
        return event.kind != orvex::Event::Kind::lamp_fault;
    });
    lamp.join();
    EXPECT_EQ(fault.kind, orvex::Event::Kind::lamp_fault);
    EXPECT_EQ(fault.channel, 11);
    EXPECT_EQ(fault.new_value, static_cast<int>(orvex::Lamp::short_circuit));
}

TEST(Watch, AStopWinsOverTheEventsOfAReadNotGivenYet)
{
    CSimProcess sim({"--lamp", "3=open", "--lamp", "5=short"});
    orvex::Controller controller(sim.Path());
    std::vector<int> seen;
    controller.watch(10ms, [&](const orvex::Event& event) {
        seen.push_back(event.channel);
        controller.stop_watch();  // channel 5's fault came with the same read
        // Returns true on purpose: the callback asks to go on, so only stop_watch can have ended
        // the watch.
        return true;
    });
    EXPECT_EQ(seen, std::vector<int>{3});
}

TEST(Watch, StopEndsThatWatchAloneEvenBeforeItBegins)
{
    CSimProcess sim({"--lamp", "3=open"});
    orvex::Controller controller(sim.Path());
    // Making a watch sends nothing; the read comes with next(). Both are made before the stop, to
    // show that it reaches one and not the other.
    orvex::Watch first = controller.watch(10ms);
    orvex::Watch second = controller.watch(10ms);
    first.stop();
    // A stopped watch gives an empty optional at once, where a running one would read and report
    // channel 3.
    EXPECT_FALSE(first.next());
    EXPECT_TRUE(sim.LogLines().empty());  // it read nothing
    const std::optional<orvex::Event> event = second.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, orvex::Event::Kind::lamp_fault);
    EXPECT_EQ(event->channel, 3);
}

TEST(Watch, APollGivesAtMostWhatIsAskedAndKeepsTheRestWithoutARead)
{
    CSimProcess sim({"--lamp", "3=open", "--lamp", "5=short"});
    orvex::Controller controller(sim.Path());
    EXPECT_THROW(controller.poll_changes(0), orvex::Error);
    // One read finds both faults; the limit of 1 hands out channel 3 and keeps channel 5 for the
    // next poll.
    ASSERT_EQ(controller.poll_changes(1).size(), 1u);
    const std::vector<orvex::Event> rest = controller.poll_changes(4);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].channel, 5);
    // A single logged frame means that the second poll was served from the kept event, and that
    // the refused poll with 0 read nothing.
    EXPECT_EQ(sim.LogLines().size(), 1u);
    // Opening again starts afresh: what was kept goes, and the first read tells of the faults.
    controller.open(sim.Path());
    ASSERT_EQ(controller.poll_changes(1).size(), 1u);
    controller.open(sim.Path());
    // The poll before left channel 5 kept once more. Getting both faults here shows that open
    // dropped it and that a new read was made.
    EXPECT_EQ(controller.poll_changes().size(), 2u);
}

TEST(Watch, StopFromAnotherThreadEndsTheCallbackForm)
{
    CSimProcess sim;
    orvex::Controller controller(sim.Path());
    std::thread stopper([&] {
        // Waits until the watch has made a read, so that the stop meets a running watch.
        while (sim.LogLines().empty())
            std::this_thread::yield();
        controller.stop_watch();
    });
    int nEvents = 0;
    // Nothing changes on this simulator, so the callback should not run and the return value
    // cannot end the watch; the stop must. The limit of 100 keeps unexpected events from running
    // on without end.
    controller.watch(20ms, [&](const orvex::Event&) { return ++nEvents < 100; });
    stopper.join();
    EXPECT_EQ(nEvents, 0);
}

} // namespace
