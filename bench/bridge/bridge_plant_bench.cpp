// A plant on this machine: K orvex-bridge processes, each with M serial lines of one paced
// orvex-sim (19200 baud timing), all on one mosquitto. Prints the command-to-response latency
// next to the wire time, the time from a lamp fault to its event, and the CPU of the broker and
// the bridges. Every wait is bounded; the run ends within a few minutes whatever happens.

#include "bench/wire_time.h"
#include "protocol/line_timing.h"
#include "tests/bridge/bridge_test_support.h"

#include "protocol/commands.h"
#include "protocol/hex_text.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Returns user plus system time of one process in seconds, from the kernel's tick counters.
// Callers take the difference of two readings, so time spent before the first one drops out. At
// 100 ticks per second, 250 ticks are 2.5 s, and shorter spans than a tick do not show. The
// process must still exist when this is called, which is why the readings are taken before the
// bridges get their SIGTERM.
double CpuSeconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string strText;
    // The command name in this line may itself hold spaces and parentheses, so the fields are
    // counted from the last closing parenthesis and not from the start of the line.
    std::getline(file, strText);
    // Fields after the command name's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream in(strText.substr(strText.rfind(')') + 2));
    std::string strField;
    long long nUser = 0, nSystem = 0;
    for (int i = 1; i <= 13 && in >> strField; ++i) {
        if (i == 12)
            nUser = std::stoll(strField);
        if (i == 13)
            nSystem = std::stoll(strField);
    }
    return static_cast<double>(nUser + nSystem) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"orvex-bridge plant benchmark"};
    int nBridges = 4, nLines = 4, nRounds = 20, nFaultRounds = 2;
    double dPoll = 5;
    app.add_option("-k,--bridges", nBridges, "bridges")->check(CLI::Range(1, 16));
    app.add_option("-m,--lines", nLines, "paced simulators (one controller each) per bridge")->check(CLI::Range(1, 16));
    app.add_option("-n,--rounds", nRounds, "command rounds (one command to every controller each)")->check(CLI::Range(1, 200));
    app.add_option("-f,--fault-rounds", nFaultRounds, "lamp fault + recovery rounds")->check(CLI::Range(0, 10));
    app.add_option("-p,--poll", dPoll, "poll interval of the bridges, s")->check(CLI::Range(0.2, 60.0));
    int nLoadCommands = 300;
    double dLoadPoll = 5;
    int nBehind = 150;
    app.add_option("--behind", nBehind, "commands queued in front of the lamp fault's poll")->check(CLI::Range(1, 1000));
    app.add_option("--load-poll", dLoadPoll, "poll interval of the loaded line's bridge, s")->check(CLI::Range(0.2, 60.0));
    // Zero skips the whole second half of the run: the loaded line, the dead neighbour and the
    // line of three.
    app.add_option("-l,--load", nLoadCommands, "back-to-back sets on one two-controller line (0: none)")->check(CLI::Range(0, 1000));
    CLI11_PARSE(app, argc, argv);

    const std::string strDir = MakeTestDir("bridge-bench");
    // Without set_tcp_nodelay, Nagle's algorithm could hold back the small messages and add its
    // delay to each measured latency.
    CTestBroker broker(strDir, "allow_anonymous true\nset_tcp_nodelay true\n");
    std::vector<std::unique_ptr<CTestSim>> sims;
    std::vector<std::unique_ptr<CChildProcess>> bridges;
    std::vector<std::string> ids;
    for (int k = 0; k < nBridges; ++k) {
        std::vector<STestLine> lines;
        for (int m = 0; m < nLines; ++m) {
            // One name serves as simulator name and controller id, for example "b0l3". ids and
            // sims grow together, so ids[i] is always the controller behind sims[i]; the lamp
            // faults below rely on that.
            const std::string strName = "b" + std::to_string(k) + "l" + std::to_string(m);
            sims.push_back(std::make_unique<CTestSim>(strDir, strName, std::vector<std::string>{"--pace"}));
            lines.push_back({sims.back()->LinkPath(), {{1, strName}}});
            ids.push_back(strName);
        }
        const std::string strConfig = strDir + "/bridge" + std::to_string(k) + ".json";
        WriteTextFile(strConfig, BridgeConfigText("bench", broker.Port(), lines, "", dPoll, "host" + std::to_string(k), 2000));
        bridges.push_back(std::make_unique<CChildProcess>());
        bridges.back()->Start({ORVEX_BRIDGE_BIN, "--config", strConfig}, strDir + "/bridge" + std::to_string(k) + ".log");
    }
    CMqttProbe probe({broker.Port(), "", "", ""}, "orvex/bench/#");
    if (!probe.WaitConnected(10s)) {
        std::fprintf(stderr, "no broker\n");
        return 1;
    }
    auto Topic = [](const std::string& strId, const std::string& strLeaf) { return "orvex/bench/" + strId + "/" + strLeaf; };
    // Start-up must be over before anything is timed: each controller has to be online and to have
    // published its first channel, or the first round would also measure the bridges' initial
    // reads.
    for (const std::string& strId : ids)
        if (!probe.WaitFor(TopicPayload(Topic(strId, "availability"), "online"), 30s) ||
            !probe.WaitFor(TopicIs(Topic(strId, "ch/1")), 30s)) {
            std::fprintf(stderr, "%s did not come online\n", strId.c_str());
            return 1;
        }

    // The message count and the CPU readings taken here are the zero points for the plant's
    // figures, so the cost of starting up is left out of them.
    const Clock::time_point start = Clock::now();
    const size_t nMessagesBefore = probe.Count();
    double dBrokerCpu0 = CpuSeconds(broker.Pid());
    double dBridgeCpu0 = 0;
    for (const auto& pBridge : bridges)
        dBridgeCpu0 += CpuSeconds(pBridge->Pid());

    // Every controller gets one command per round, all at once; the next round starts when
    // every state read that followed has been published, so that each command finds its line
    // idle unless a poll is running.
    std::vector<double> latencies;
    std::vector<double> stateLatencies;
    int nFailed = 0;
    for (int r = 0; r < nRounds; ++r) {
        // Taken before the first publish: the waits below look only at messages from this index
        // on, so an answer from the round before cannot be taken for one of this round.
        const size_t nFrom = probe.Count();
        std::vector<Clock::time_point> sent(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            // All commands go out first and the answers are collected afterwards. Each latency
            // uses the arrival time stored with the message, so an answer that comes in while the
            // loop still waits for another controller is not charged for that wait.
            sent[i] = Clock::now();
            probe.Publish(Topic(ids[i], "set"), json{{"channel", 1}, {"current", 100 + r}}.dump());
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            SReceived response;
            // A timeout and an answer without "ok" both count as failed, and neither adds a
            // latency sample.
            if (probe.WaitFor(TopicIs(Topic(ids[i], "response")), 10s, &response, nFrom) &&
                response.strPayload.find("\"ok\"") != std::string::npos)
                latencies.push_back(std::chrono::duration<double, std::milli>(response.at - sent[i]).count());
            else
                ++nFailed;
        }
        // The current differs in each round (100, 101, ...), so a state carrying this round's
        // value shows that this round's command took effect. A state that does not arrive in time
        // only leaves a sample out; it does not count as failed.
        for (size_t i = 0; i < ids.size(); ++i) {
            SReceived state;
            if (probe.WaitFor(TopicHas(Topic(ids[i], "ch/1"), "\"current\":" + std::to_string(100 + r)), 10s, &state, nFrom))
                stateLatencies.push_back(std::chrono::duration<double, std::milli>(state.at - sent[i]).count());
        }
        // The check read that follows each command runs now, not during the next round.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }

    // Lamp faults on every controller at once, then the recoveries.
    std::vector<double> faultDelays;
    int nMissed = 0;
    for (int r = 0; r < nFaultRounds; ++r) {
        // Each round gives two events per controller, one for the fault and one for the recovery.
        // With the defaults that is 2 rounds x 2 x 16 controllers = 64 expected events.
        for (const char* pszState : {"open", "normal"}) {
            const size_t nFrom = probe.Count();
            std::vector<Clock::time_point> injected(ids.size());
            for (size_t i = 0; i < ids.size(); ++i) {
                injected[i] = Clock::now();
                sims[i]->Control(std::string("lamp 2 ") + pszState);
            }
            for (size_t i = 0; i < ids.size(); ++i) {
                SReceived event;
                // A lamp change is only noticed by a poll, and it may happen just after one, so
                // the limit is a full poll interval plus 10 s: 15 s with the default of 5 s.
                if (probe.WaitFor(TopicIs(Topic(ids[i], "events")), std::chrono::milliseconds(static_cast<int>(dPoll * 1000)) + 10s,
                                  &event, nFrom))
                    faultDelays.push_back(std::chrono::duration<double, std::milli>(event.at - injected[i]).count());
                else
                    ++nMissed;
            }
        }
    }

    // This span includes the 600 ms pauses and the waits for polls, so the CPU shares and the
    // message rate below are averages over a mostly idle plant, not peak values.
    const double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double dBrokerCpu = CpuSeconds(broker.Pid()) - dBrokerCpu0;
    // Starts at minus the first sum, so adding the second readings leaves the CPU time used in
    // between by all bridges together.
    double dBridgeCpu = -dBridgeCpu0;
    for (const auto& pBridge : bridges)
        dBridgeCpu += CpuSeconds(pBridge->Pid());
    const size_t nMessages = probe.Count() - nMessagesBefore;

    // One set current: an 11-byte frame out, one byte back.
    const double dWireMs = CONTROLLER_LINE.WireMs(SetCurrent(1, 1, 100).nLength + 1);
    // A configuration read is 11 bytes out and 843 back. At 1,920 bytes/s these 854 bytes keep the
    // line busy for about 445 ms, far longer than a set command, which is why reads dominate the
    // delays on a loaded line.
    const double dReadMs = CONTROLLER_LINE.WireMs(11.0 + 843.0);
    std::printf("plant: %d bridges x %d paced controllers (one line each), poll %.1f s, one mosquitto, %ld cores\n",
                nBridges, nLines, dPoll, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("command -> response: %zu ok, %d failed; p50 %.1f ms, p99 %.1f ms, max %.1f ms; wire time %.2f ms "
                "(goal p50 <= %.2f ms)\n",
                latencies.size(), nFailed, Percentile(latencies, 50), Percentile(latencies, 99),
                Percentile(latencies, 100), dWireMs, dWireMs + 5);
    std::printf("command -> state published: p50 %.1f ms, p99 %.1f ms (goal p50 <= %.2f ms)\n",
                Percentile(stateLatencies, 50), Percentile(stateLatencies, 99), dWireMs + 10);
    std::printf("lamp fault -> event: %zu seen, %d missed; p50 %.0f ms, p99 %.0f ms, max %.0f ms (poll %.0f ms + a "
                "configuration read of %.0f ms on the wire)\n",
                faultDelays.size(), nMissed, Percentile(faultDelays, 50), Percentile(faultDelays, 99),
                Percentile(faultDelays, 100), dPoll * 1000, dReadMs);
    std::printf("run %.1f s: %zu messages from the broker to one subscriber of orvex/bench/# (%.1f/s)\n", dSeconds,
                nMessages, static_cast<double>(nMessages) / dSeconds);
    std::printf("CPU: broker %.2f s (%.1f%% of a core), %d bridges %.2f s (%.2f%% of a core each)\n", dBrokerCpu,
                100 * dBrokerCpu / dSeconds, nBridges, dBridgeCpu, 100 * dBridgeCpu / dSeconds / nBridges);

    // One line under load: two controllers, back-to-back sets to one of them, and a lamp fault
    // on the other while 150 commands wait.
    bool bLoadOk = true;
    // The plant's bridges keep running and polling their own lines during all that follows; they
    // are stopped at the end of main. With the section skipped, bLoadOk stays true and does not
    // affect the exit code.
    if (nLoadCommands > 0) {
        CTestSim loadSim(strDir, "load", {"--pace", "--address", "1,2"});
        const std::string strConfig = strDir + "/load.json";
        WriteTextFile(strConfig, BridgeConfigText("bench", broker.Port(), {{loadSim.LinkPath(), {{1, "load-busy"}, {2, "load-quiet"}}}},
                                                  "", dLoadPoll, "load", 2000));
        CChildProcess loadBridge;
        loadBridge.Start({ORVEX_BRIDGE_BIN, "--config", strConfig}, strDir + "/load.log");
        bLoadOk = probe.WaitFor(TopicPayload(Topic("load-busy", "availability"), "online"), 30s) &&
                  probe.WaitFor(TopicPayload(Topic("load-quiet", "availability"), "online"), 30s);
        // A master that sends each command after the answer to the one before, nSpacingMs after
        // it; returns the latencies (0 for a command that got no ok) and the run's length.
        int nTransaction = 200000;
        auto WaitingMaster = [&](const std::vector<std::string>& targets, int nCount, int nSpacingMs) {
            std::vector<double> taken;
            const Clock::time_point first = Clock::now();
            for (int i = 0; i < nCount; ++i) {
                // Targets take turns: with two of them, even i goes to the first and odd i to the
                // second.
                const std::string& strId = targets[static_cast<size_t>(i) % targets.size()];
                const size_t nFrom = probe.Count();
                const std::string strTransaction = std::to_string(++nTransaction);
                const Clock::time_point sent = Clock::now();
                // Channels run through 1 to 16 and currents stay below 300, which keeps 300 to 399
                // free for the flood that has to be recognised on the line.
                probe.Publish(Topic(strId, "set"), json{{"transaction", nTransaction}, {"channel", 1 + i % 16}, {"current", i % 300}}.dump());
                SReceived answer;
                // The comma after the number makes the match exact: without it, transaction 20
                // would also be found in 200.
                if (probe.WaitFor(TopicHas(Topic(strId, "response"), "\"transaction\":" + strTransaction + ","), 10s, &answer, nFrom) &&
                    answer.strPayload.find("\"ok\"") != std::string::npos)
                    taken.push_back(std::chrono::duration<double, std::milli>(answer.at - sent).count());
                else
                    taken.push_back(0);
                if (nSpacingMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(nSpacingMs));
            }
            return std::make_pair(taken, std::chrono::duration<double>(Clock::now() - first).count());
        };
        // A failed command was stored as the literal 0, so the exact comparison with 0.0 is enough
        // to count it.
        auto Failed = [](const std::vector<double>& taken) { return std::count(taken.begin(), taken.end(), 0.0); };
        if (bLoadOk) {
            // With no spacing the next command leaves as soon as the answer is in, so the rate is
            // the inverse of the mean latency: 300 commands in 3 s would be 100/s, or 10 ms each.
            const auto [taken, dS] = WaitingMaster({"load-busy"}, nLoadCommands, 0);
            std::printf("waiting master on one line (poll %.1f s): %d commands in %.2f s = %.1f commands/s, p50 %.1f ms, "
                        "p99 %.1f ms, %ld failed (goal >= 100/s; p50 <= wire + 5 = %.2f ms)\n",
                        dLoadPoll, nLoadCommands, dS, nLoadCommands / dS, Percentile(taken, 50), Percentile(taken, 99),
                        Failed(taken), dWireMs + 5);
            // The gap decides how much time the bridge has for reads of its own between two
            // commands, and so how likely a command is to run into one.
            for (int nSpacing : {0, 50, 200, 600}) {
                const auto [spaced, dSpacedS] = WaitingMaster({"load-busy"}, 30, nSpacing);
                (void)dSpacedS;
                std::printf("waiting master, %d ms between an answer and the next command: p50 %.1f ms, p99 %.1f ms (30 commands)\n",
                            nSpacing, Percentile(spaced, 50), Percentile(spaced, 99));
            }
        }
        // Publishes without waiting for answers, so the commands pile up in front of the line.
        // Returns where its messages begin in the probe and when it started. A base of 100000 or
        // more selects currents 300 to 399; smaller bases use 0 to 299.
        auto Flood = [&](int nCount, int nBase) {
            const size_t nFrom = probe.Count();
            const Clock::time_point first = Clock::now();
            for (int i = 0; i < nCount; ++i)
                probe.Publish(Topic("load-busy", "set"),
                              json{{"transaction", nBase + i}, {"channel", 1 + i % 16}, {"current", nBase >= 100000 ? 300 + i % 100 : i % 300}}.dump());
            return std::make_pair(nFrom, first);
        };
        if (bLoadOk) {
            const auto [nFrom, first] = Flood(nLoadCommands, 0);
            SReceived last;
            // The answer to the highest transaction marks the end of the flood: 299 for 300
            // commands. The rate is therefore counted from the first publish to that answer's
            // arrival, not to the return of this wait.
            if (probe.WaitFor(TopicHas(Topic("load-busy", "response"), "\"transaction\":" + std::to_string(nLoadCommands - 1) + ","),
                              120s, &last, nFrom)) {
                // This flood's answers only: the waiting masters before it answered on the same topic.
                size_t nOk = 0;
                const std::vector<SReceived> messages = probe.Messages();
                for (size_t i = nFrom; i < messages.size(); ++i)
                    nOk += messages[i].strTopic == Topic("load-busy", "response") &&
                           messages[i].strPayload.find("\"ok\"") != std::string::npos;
                const double dS = std::chrono::duration<double>(last.at - first).count();
                // One set takes 12 bytes on the wire, 6.25 ms at 1,920 bytes/s, so the line itself
                // allows no more than about 160 commands/s.
                std::printf("back-to-back sets on one line: %d in %.2f s = %.1f commands/s (%zu ok; the wire allows %.0f/s; goal >= 120/s)\n",
                            nLoadCommands, dS, nLoadCommands / dS, nOk, 1000.0 / dWireMs);
            } else {
                bLoadOk = false;
            }
            // One poll interval and a second more, 6 s by default, gives the bridge time on a
            // quiet line for a poll that the flood held up, before the next flood begins.
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(dLoadPoll * 1000) + 1000));
            // Currents 300 to 399 in this flood only, so that its first frame is known on the line.
            const auto [nFaultFrom, queued] = Flood(nBehind, 100300);
            (void)queued;
            // Must equal what Flood sends for i = 0: channel 1 and current 300 + 0 % 100 = 300,
            // which is also 100300 % 400. If either formula changes, this one has to follow, or
            // the wait below looks for a frame that is not sent.
            const SCommandFrame firstFrame = SetCurrent(1, 1, 100300 % 400);
            // Seeing this frame means the flood has reached the line, so the lamp fault is
            // injected while the commands after it are still waiting.
            loadSim.WaitForFrame(HexText(firstFrame), 10s);
            const Clock::time_point injected = Clock::now();
            // The trailing 2 is the controller's address, so the fault is on load-quiet while the
            // flood goes to load-busy.
            loadSim.Control("lamp 6 open 2");
            SReceived event;
            if (probe.WaitFor(TopicHas(Topic("load-quiet", "events"), "lamp_fault"), 60s, &event, nFaultFrom)) {
                const std::vector<SReceived> messages = probe.Messages();
                size_t nAnswered = 0;
                // Messages are in order of arrival, so the loop can stop at the first one later
                // than the event; what it counted are the commands answered before the fault was
                // told.
                for (size_t i = nFaultFrom; i < messages.size() && messages[i].at <= event.at; ++i)
                    nAnswered += messages[i].strTopic == Topic("load-busy", "response");
                // The min keeps the unsigned subtraction from wrapping below zero. With the
                // defaults the goal is 5000 ms + 2 x 445 ms, about 5.9 s.
                std::printf("lamp fault behind %d queued commands: told after %.0f ms, %zu of them answered by then, %zu "
                            "still waiting (goal <= poll %.0f ms + 2 reads %.0f ms)\n",
                            nBehind, std::chrono::duration<double, std::milli>(event.at - injected).count(), nAnswered,
                            static_cast<size_t>(nBehind) - std::min(nAnswered, static_cast<size_t>(nBehind)), dLoadPoll * 1000,
                            2 * dReadMs);
            } else {
                bLoadOk = false;
            }
        }
        loadBridge.Signal(SIGTERM);
        loadBridge.Wait(10s);

        // The healthy controllers' latency without and with a dead neighbour on their line: a
        // line of three.
        CTestSim deadSim(strDir, "dead", {"--pace", "--address", "1,2,3"});
        WriteTextFile(strDir + "/dead.json",
                      BridgeConfigText("bench", broker.Port(),
                                       {{deadSim.LinkPath(), {{1, "dead-busy"}, {2, "dead-quiet"}, {3, "load-dead"}}}}, "",
                                       dLoadPoll, "dead", 2000));
        CChildProcess deadBridge;
        deadBridge.Start({ORVEX_BRIDGE_BIN, "--config", strDir + "/dead.json"}, strDir + "/dead.log");
        // After an earlier failure the && skips these waits, so a run that has already failed does
        // not spend up to 90 s more here.
        bLoadOk = bLoadOk && probe.WaitFor(TopicPayload(Topic("dead-busy", "availability"), "online"), 30s) &&
                  probe.WaitFor(TopicPayload(Topic("dead-quiet", "availability"), "online"), 30s) &&
                  probe.WaitFor(TopicPayload(Topic("load-dead", "availability"), "online"), 30s);
        if (bLoadOk) {
            // The baseline: 200 commands taking turns between the two healthy controllers, while
            // the third still answers.
            const auto [healthy, dHealthyS] = WaitingMaster({"dead-busy", "dead-quiet"}, 200, 0);
            deadSim.Control("silent on 3");
            // Taken after the controller was silenced, so only an "offline" published from here on
            // counts.
            const size_t nDeadFrom = probe.Count();
            const Clock::time_point silenced = Clock::now();
            // Two commands, because the controller is marked offline after two timeouts; at 2000
            // ms each that is expected about 4 s after it went silent.
            for (int i = 0; i < 2; ++i)
                probe.Publish(Topic("load-dead", "set"), json{{"channel", 1}, {"current", i}}.dump());
            SReceived offline;
            // Waited for before the second run, so that run measures the neighbours of a
            // controller already marked offline and not the timeouts that led there.
            const bool bMarked = probe.WaitFor(TopicPayload(Topic("load-dead", "availability"), "offline"), 30s, &offline, nDeadFrom);
            const auto [withDead, dWithDeadS] = WaitingMaster({"dead-busy", "dead-quiet"}, 200, 0);
            const Clock::time_point asked = Clock::now();
            // The transaction is a text here, so its answer cannot be confused with those to the
            // two numberless commands sent above.
            probe.Publish(Topic("load-dead", "set"), json{{"transaction", "dead-now"}, {"channel", 1}, {"current", 5}}.dump());
            SReceived deadAnswer;
            probe.WaitFor(TopicHas(Topic("load-dead", "response"), "dead-now"), 10s, &deadAnswer, nDeadFrom);
            std::printf("healthy neighbours, waiting master: p50 %.1f ms, p99 %.1f ms, %.1f commands/s alone; with a dead "
                        "controller on the line: p50 %.1f ms, p99 %.1f ms, %.1f commands/s, %ld failed (goal p50 within 2x)\n",
                        Percentile(healthy, 50), Percentile(healthy, 99), 200 / dHealthyS, Percentile(withDead, 50),
                        Percentile(withDead, 99), 200 / dWithDeadS, Failed(withDead));
            std::printf("dead controller: marked offline %.0f ms after it went silent (two timeouts of 2000 ms); a command for "
                        "it then answered in %.1f ms: %s\n",
                        bMarked ? std::chrono::duration<double, std::milli>(offline.at - silenced).count() : -1.0,
                        std::chrono::duration<double, std::milli>(deadAnswer.at - asked).count(), deadAnswer.strPayload.c_str());
        }
        deadBridge.Signal(SIGTERM);
        deadBridge.Wait(10s);

        // Three controllers polled every second, whose reads alone would need 134 % of the line,
        // and the same line with no poll in the run: a waiting master's rate on each, and the
        // oldest read age each controller's summary showed meanwhile.
        for (const double dTriplePoll : {1.0, 60.0}) {
            // Simulator and bridge live for one pass of the loop only, because both passes use the
            // same names, files and topics.
            CTestSim tripleSim(strDir, "triple", {"--pace", "--address", "1,2,3"});
            WriteTextFile(strDir + "/triple.json",
                          BridgeConfigText("bench", broker.Port(),
                                           {{tripleSim.LinkPath(), {{1, "tri-a"}, {2, "tri-b"}, {3, "tri-c"}}}}, "",
                                           dTriplePoll, "triple", 2000));
            CChildProcess tripleBridge;
            tripleBridge.Start({ORVEX_BRIDGE_BIN, "--config", strDir + "/triple.json"}, strDir + "/triple.log");
            // From now on: the run before left its availability retained.
            const size_t nUpFrom = probe.Count();
            bool bUp = true;
            for (const char* pszId : {"tri-a", "tri-b", "tri-c"})
                bUp = bUp && probe.WaitFor(TopicPayload(Topic(pszId, "availability"), "online"), 30s, nullptr, nUpFrom);
            if (bUp) {
                // Frames seen so far, among them the start-up reads, are left out of the count
                // below.
                const size_t nFramesFrom = tripleSim.Frames().size();
                // Three times the usual number, so that the run spans several read cycles: 900
                // commands at 90/s take 10 s, in which a read every 5.8 s shows at least once per
                // controller.
                const int nCommands = 3 * nLoadCommands;
                const auto [taken, dS] = WaitingMaster({"tri-a"}, nCommands, 0);
                std::array<size_t, 3> reads{};
                const std::vector<std::string> frames = tripleSim.Frames();
                // Each frame on the line is compared with the read command of addresses 1 to 3, so
                // reads[0] to reads[2] tell whether the busy master starves one of the controllers
                // of its reads.
                for (size_t i = nFramesFrom; i < frames.size(); ++i)
                    for (int n = 1; n <= 3; ++n)
                        reads[static_cast<size_t>(n - 1)] += frames[i] == HexText(ReadConfiguration(n));
                std::printf("waiting master, line of three, poll %.0f s: %d commands in %.2f s = %.1f commands/s, p50 %.1f ms, "
                            "p99 %.1f ms, %ld failed; reads in the run %zu / %zu / %zu (goal >= 90/s at poll 1 s; each read "
                            "at least every 5.8 s)\n",
                            dTriplePoll, nCommands, dS, nCommands / dS, Percentile(taken, 50), Percentile(taken, 99),
                            Failed(taken), reads[0], reads[1], reads[2]);
            } else {
                bLoadOk = false;
            }
            tripleBridge.Signal(SIGTERM);
            tripleBridge.Wait(10s);
        }
    }

    // All bridges are signalled before the first wait, so they shut down side by side and the
    // waits overlap.
    for (const auto& pBridge : bridges)
        pBridge->Signal(SIGTERM);
    for (const auto& pBridge : bridges)
        pBridge->Wait(10s);
    // Only failed commands, missed lamp events and a failed load section make the run fail. The
    // latency and rate goals are printed for the reader and do not change the exit code.
    return nFailed == 0 && nMissed == 0 && bLoadOk ? 0 : 1;
}
