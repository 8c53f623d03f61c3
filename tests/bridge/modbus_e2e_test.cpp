// The Modbus front and recipes end to end: a real orvex-bridge with real mosquitto and simulated
// controllers (orvex-sim --pace) on pseudo-terminals, python3-pymodbus and mbpoll as masters.
// Every wait is for a message, a frame or a process, bounded.

#include "bridge_test_support.h"

#include "protocol/commands.h"
#include "protocol/hex_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using json = nlohmann::json;

// An upper bound for each wait, not a delay: waits return as soon as their condition holds. It
// must stay well above the longest answer timeout a test configures (3000 ms in the
// silent-controller test), or a correct late answer would count as a failure.
constexpr auto WAIT = 15s;

// The frames after the first nFrom, without the reads that confirm the known state.
std::vector<std::string> CommandsSince(const std::vector<std::string>& frames, size_t nFrom)
{
    // Only the configuration reads of addresses 1 and 2 are dropped, so a test that puts a
    // controller at another address would find its reads among the commands. The order on the line
    // is kept, which lets callers compare whole sequences, and nFrom at or past the end gives an
    // empty list.
    std::vector<std::string> commands;
    for (size_t i = nFrom; i < frames.size(); ++i)
        if (frames[i] != HexText(ReadConfiguration(1)) && frames[i] != HexText(ReadConfiguration(2)))
            commands.push_back(frames[i]);
    return commands;
}

size_t CountOf(const std::vector<std::string>& frames, const std::string& strFrame)
{
    // std::count returns a signed difference; the cast lets callers compare with unsigned literals
    // such as 1u without a sign warning.
    return static_cast<size_t>(std::count(frames.begin(), frames.end(), strFrame));
}

// The fixture gives each test its own directory, site name and Modbus port, while the MQTT broker
// is shared. A test creates its simulators first, because StartBridge needs their link paths, then
// starts the bridge, attaches a probe and waits for the controllers to be online. Only then does
// it count frames or arm a simulator's behaviour, so that start-up traffic stays out of the
// result.
class ModbusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strDir = MakeTestDir("modbus");
        // All tests publish to one broker, so the topics must differ: the test name separates the
        // tests of one run and the process id separates runs that go on side by side.
        m_strSite = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                    std::to_string(::getpid());
        m_nBrokerPort = SharedBrokerPort();
        // A fatal failure in SetUp makes gtest skip the test body, so no bridge is started against
        // a port that does not exist.
        ASSERT_GT(m_nBrokerPort, 0) << "the broker fixture did not run (ORVEX_TEST_BROKER_DIR)";
        // The port is picked here rather than by the bridge, because the configuration, both kinds
        // of master and the raw sockets all have to know it.
        m_nModbusPort = FreeLoopbackPort();
    }
    void TearDown() override
    {
        // The bridge writes to a file, so its log would be lost to the reader of a failed run; a
        // passing test stays quiet.
        if (HasFailure())
            std::fprintf(stderr, "--- bridge log:\n%s\n", ReadTextFile(m_strDir + "/bridge.log").c_str());
    }

    // The bridge with a Modbus section (merged into the test configuration) and a long poll
    // interval, so that every frame on the line after the first read is a test's own.
    void StartBridge(const std::vector<STestLine>& lines, json modbus = json::object(), double dPollSeconds = 60.0,
                     int nTimeoutMs = 1000)
    {
        // The shared helper produces text, so it is parsed to add the sections below and written
        // out again.
        json config = json::parse(BridgeConfigText(m_strSite, m_nBrokerPort, lines, "", dPollSeconds, "test-host", nTimeoutMs));
        // A caller may pass its own listen address; otherwise the port from SetUp is used, which
        // is the one StartMaster connects to. The parameter is taken by value so that it can be
        // completed here.
        if (!modbus.contains("listen"))
            modbus["listen"] = "127.0.0.1:" + std::to_string(m_nModbusPort);
        config["modbus"] = modbus;
        // The recipe directory is named in each test's configuration, but only RecipeTest fills
        // it.
        config["recipes"] = m_strDir + "/recipes";
        WriteTextFile(m_strDir + "/bridge.json", config.dump(2));
        m_bridge.Start({ORVEX_BRIDGE_BIN, "--verbose", "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge.log");
        // Returning before the listener exists would let the first master or raw connect fail with
        // a refused connection. The log line is the signal that the port is open.
        ASSERT_TRUE(WaitForFileText(m_strDir + "/bridge.log", "modbus: listening on", WAIT));
    }

    std::unique_ptr<CMqttProbe> Probe()
    {
        CMqttProbe::SOptions options;
        options.nPort = m_nBrokerPort;
        auto pProbe = std::make_unique<CMqttProbe>(options, "orvex/" + m_strSite + "/#");
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions that return void.
        EXPECT_TRUE(pProbe->WaitConnected(WAIT));
        return pProbe;
    }
    std::string Topic(const std::string& strId, const std::string& strLeaf) const
    {
        return "orvex/" + m_strSite + "/" + strId + "/" + strLeaf;
    }
    std::string RecipeTopic(const std::string& strLeaf) const
    {
        // An empty leaf gives the recipe topic itself, without a trailing slash, which would be a
        // different MQTT topic. The host part must match the "test-host" that StartBridge puts
        // into the configuration.
        return "orvex/" + m_strSite + "/bridge/test-host/recipe" + (strLeaf.empty() ? "" : "/" + strLeaf);
    }
    bool WaitOnline(CMqttProbe& probe, const std::string& strId)
    {
        return probe.WaitFor(TopicPayload(Topic(strId, "availability"), "online"), WAIT);
    }

    // Starts python3-pymodbus on a list of operations (modbus_master.py).
    void StartMaster(CChildProcess& process, const std::string& strName, const json& operations)
    {
        // The operations travel as one JSON argument and run in the background; the results go to
        // <name>.out. Masters that run at the same time therefore need different names, and
        // MasterResult must be given the same name.
        process.Start({"/usr/bin/python3", ORVEX_MODBUS_MASTER, std::to_string(m_nModbusPort), operations.dump()},
                      m_strDir + "/" + strName + ".out");
    }
    json MasterResult(CChildProcess& process, const std::string& strName)
    {
        // Waiting for the exit first makes sure that the output file is complete before it is
        // parsed.
        EXPECT_EQ(process.Wait(WAIT), 0);
        const std::string strOut = ReadTextFile(m_strDir + "/" + strName + ".out");
        // With exceptions switched off, unparsable output such as a Python traceback becomes a
        // discarded value. That is not an array, so the check below fails and shows the text
        // instead of the test ending in a parse exception.
        const json result = json::parse(strOut, nullptr, false);
        EXPECT_TRUE(result.is_array()) << strOut;
        return result.is_array() ? result : json::array();
    }
    json Master(const json& operations)
    {
        CChildProcess process;
        // The counter gives master1, master2 and so on, so that several calls in one test keep
        // separate output files.
        const std::string strName = "master" + std::to_string(++m_nMasters);
        StartMaster(process, strName, operations);
        return MasterResult(process, strName);
    }

    std::string m_strDir;
    std::string m_strSite;
    int m_nBrokerPort = 0;
    int m_nModbusPort = 0;
    int m_nMasters = 0;
    CChildProcess m_bridge;
};

json Op(const char* pszOp, int nUnit, int nAddress, json value = nullptr)
{
    // The third argument means different things by operation: for a read it is the count, 1 if
    // left out; for a write an array goes under "values" and a single value under "value".
    // Op("read_coils", 1, 0, 16) asks for 16 coils, while Op("write_register", 1, 97, 250) writes
    // 250 to register 97.
    json op = {{"op", pszOp}, {"unit", nUnit}, {"address", nAddress}};
    if (std::string(pszOp).rfind("read_", 0) == 0)
        op["count"] = value.is_null() ? json(1) : value;
    else if (value.is_array())
        op["values"] = value;
    else
        op["value"] = value;
    return op;
}

// Holding register of channel n's field, as docs/modbus.md lays them out.
int Holding(int nChannel, int nField) { return 32 * nChannel + nField; }
// Offsets within a channel's block of 32 registers: channel 3's current is at 32 * 3 + 1 = 97.
// Channel numbers start at 1, so registers below 32 belong to no channel; register 0 takes a
// recipe number in the recipe tests.
constexpr int OUTPUT = 0, CURRENT = 1, MAX_CURRENT = 2;

// Frames recorded by the simulator are the evidence here: a baseline is taken once both
// controllers are online, and what the line carries after it is compared with what the masters
// asked for.
TEST_F(ModbusTest, WritesGoOutOnceReadsCostTheLineNothingAndEveryExceptionIsChosen)
{
    // One simulator answers for two controllers on the same line, at addresses 1 and 2.
    CTestSim sim(m_strDir, "sim", {"--pace", "--address", "1,2"});
    StartBridge({{sim.LinkPath(), {{1, "top"}, {2, "bottom"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    ASSERT_TRUE(WaitOnline(*pProbe, "bottom"));
    // Armed only after both controllers are online. The "ok" confirms that the refusal of channel
    // 5 at address 1 is in force before any master writes to it.
    ASSERT_EQ(sim.Control("refuse 5 on 1"), "ok");
    const size_t nFramesBefore = sim.Frames().size();

    // Reads of every table, many times over: no frame on the line.
    const json reads = Master(json::array({
        json{{"op", "read_coils"}, {"unit", 1}, {"address", 0}, {"count", 16}, {"repeat", 25}},
        json{{"op", "read_discrete_inputs"}, {"unit", 2}, {"address", 0}, {"count", 32}, {"repeat", 25}},
        json{{"op", "read_input_registers"}, {"unit", 1}, {"address", 32}, {"count", 2}, {"repeat", 25}},
        json{{"op", "read_holding_registers"}, {"unit", 2}, {"address", Holding(16, OUTPUT)}, {"count", 15}, {"repeat", 25}},
    }));
    // Without this check the frame comparison below would also pass if all the reads had failed.
    for (const json& read : reads)
        EXPECT_TRUE(read.contains("values")) << read;
    // 100 reads were made, and an exact comparison is possible only because the 60 s poll interval
    // keeps the bridge's own reads away.
    EXPECT_EQ(sim.Frames().size(), nFramesBefore);

    // The operations run in order and build on each other: entry 1 reads back what entry 0 wrote,
    // and entry 5 is too high only against the maximum of 400 that entry 1 shows.
    const json results = Master(json::array({
        Op("write_register", 1, Holding(3, CURRENT), 250),                   // 0 accepted
        Op("read_holding_registers", 1, Holding(3, OUTPUT), 3),              // 1 from the known state
        Op("write_coil", 2, 1, true),                                        // 2 unit 2, channel 2 output
        Op("read_coils", 2, 0, 4),                                           // 3
        Op("write_register", 1, Holding(5, CURRENT), 10),                    // 4 refused: 04
        Op("write_register", 1, Holding(3, CURRENT), 401),                   // 5 above the maximum 400: 03
        Op("write_register", 1, Holding(3, 6), 256),                         // 6 frequency above its byte: 03
        Op("read_holding_registers", 1, 20, 1),                              // 7 between blocks: 02
        Op("write_register", 1, Holding(17, CURRENT), 1),                    // 8 no channel 17: 02
        Op("read_holding_registers", 9, Holding(3, CURRENT), 1),             // 9 unknown unit id: 0x0A
        Op("write_registers", 1, Holding(4, OUTPUT), json::array({1, 120, 300})),  // 10 one command
        Op("read_input_registers", 1, 0, 5),                                 // 11 controller-level
    }));
    // Fatal, because the checks below index up to entry 11.
    ASSERT_EQ(results.size(), 12u) << results.dump();
    // The master script reports a successful write as an empty "values" array and a refused one
    // under "exception", so the empty array is the sign of success.
    EXPECT_EQ(results[0]["values"], json::array()) << results[0];
    // Three neighbouring registers of channel 3: output off, the current just written, and the
    // maximum still at 400.
    EXPECT_EQ(results[1]["values"], json::array({0, 250, 400})) << results[1];
    EXPECT_EQ(results[2]["values"], json::array()) << results[2];
    // Coils count from 0 and channels from 1, so the coil written at address 1 is channel 2, the
    // second value here.
    EXPECT_EQ(results[3]["values"], json::array({0, 1, 0, 0})) << results[3];
    // Standard Modbus codes: 4 is a device failure, 3 an illegal value, 2 an illegal address and
    // 0x0A a gateway path that is not available. The distinction tells a master whether the
    // controller or the bridge turned it down.
    EXPECT_EQ(results[4]["exception"], 4) << results[4];
    EXPECT_EQ(results[5]["exception"], 3) << results[5];
    EXPECT_EQ(results[6]["exception"], 3) << results[6];
    EXPECT_EQ(results[7]["exception"], 2) << results[7];
    EXPECT_EQ(results[8]["exception"], 2) << results[8];
    EXPECT_EQ(results[9]["exception"], 0x0A) << results[9];
    EXPECT_EQ(results[10]["values"], json::array()) << results[10];
    EXPECT_EQ(results[11]["values"][0], 1) << results[11];  // online
    EXPECT_EQ(results[11]["values"][3], 0) << results[11];  // no recipe yet

    // Exactly the accepted and refused commands reached the line, each once; reads and the
    // values refused before sending put nothing on it.
    const std::vector<std::string> frames = CommandsSince(sim.Frames(), nFramesBefore);
    // The three-register write to channel 4 becomes three frames in a fixed order that is not the
    // register order: maximum 300 first, then current 120, and the output switched on last, when
    // both values are set. The refused current for channel 5 appears once, so a refusal is not
    // retried.
    const std::vector<std::string> expected = {
        HexText(SetCurrent(1, 3, 250)),     HexText(SetOutputSwitch(2, 2, true)), HexText(SetCurrent(1, 5, 10)),
        HexText(SetMaxCurrent(1, 4, false, 300)), HexText(SetCurrent(1, 4, 120)),  HexText(SetOutputSwitch(1, 4, true)),
    };
    EXPECT_EQ(frames, expected);

    // An independent second master: mbpoll writes and reads back with protocol addresses.
    const std::string strPort = std::to_string(m_nModbusPort);
    // -0 makes mbpoll count registers from 0, so channel 7's current is register 32 * 7 + 1 = 225;
    // without it the same number would address register 224, the output. -1 ends the program after
    // one round, -t 4 selects holding registers, and the value after the host is what it writes.
    EXPECT_EQ(RunToEnd({"/usr/bin/mbpoll", "-m", "tcp", "-a", "2", "-p", strPort, "-0", "-1", "-r",
                        std::to_string(Holding(7, CURRENT)), "-t", "4", "127.0.0.1", "77"}),
              0);
    EXPECT_TRUE(sim.WaitForFrame(HexText(SetCurrent(2, 7, 77)), WAIT));
    EXPECT_NE(RunToEnd({"/usr/bin/mbpoll", "-m", "tcp", "-a", "2", "-p", strPort, "-0", "-1", "-r",
                        std::to_string(Holding(7, CURRENT)), "-t", "4", "127.0.0.1", "401"}),
              0)
        << "mbpoll saw no exception for a current above the maximum";
    // The exit status alone would not show where the value was stopped; no frame means it never
    // reached the controller.
    EXPECT_EQ(CountOf(sim.Frames(), HexText(SetCurrent(2, 7, 401))), 0u);

    // A stop with a client still connected ends cleanly (and, under a sanitizer, without leaks).
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_nModbusPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Modbus TCP header (transaction 1, protocol 0, length 6, unit 1), then function 1, address 0,
    // count 1. The length counts the bytes from the unit id on.
    const uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 0x01, 0, 0, 0, 1};  // coil 0: served once accepted
    ASSERT_EQ(::send(fd, request, sizeof request, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof request));
    pollfd answer{fd, POLLIN, 0};
    // A successful connect proves only that the kernel queued the connection. The answer proves
    // that the bridge has accepted it, so the stop below really meets an open client.
    ASSERT_EQ(::poll(&answer, 1, static_cast<int>(std::chrono::milliseconds(WAIT).count())), 1);
    uint8_t by[16];
    // 7 bytes of header, 1 of function, 1 of byte count and 1 of coil data make 10.
    EXPECT_EQ(::recv(fd, by, sizeof by, 0), 10);  // header, function, byte count, one byte
    // The socket is closed only after the bridge has exited, so the shutdown cannot depend on the
    // client leaving first.
    m_bridge.Signal(SIGTERM);
    EXPECT_EQ(m_bridge.Wait(), 0);
    ::close(fd);
}

// One master is held in an unanswered write while a second one reads; the order of the checks
// proves that the reads finished first.
TEST_F(ModbusTest, ATimeoutIs0BAndAWaitingMasterHoldsUpNoOtherMastersReads)
{
    CTestSim sim(m_strDir, "sim", {"--pace"});
    // 3000 ms instead of the default 1000, which leaves room to start a second Python process and
    // finish its 50 reads before the write times out.
    StartBridge({{sim.LinkPath(), {{1, "top"}}}}, json::object(), 60.0, 3000);
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    // Silence must come after the online message, since the bridge needs answers to bring the
    // controller online.
    ASSERT_EQ(sim.Control("silent on"), "ok");

    CChildProcess waiting;
    StartMaster(waiting, "waiting", json::array({Op("write_register", 1, Holding(2, CURRENT), 42)}));
    // The frame on the line shows that the write is now waiting for its answer. Reads started
    // earlier might run before the write and prove nothing.
    ASSERT_TRUE(sim.WaitForFrame(HexText(SetCurrent(1, 2, 42)), WAIT));
    // The write waits up to 3 s for its answer; another master's reads are served meanwhile.
    const json reads = Master(json::array({json{{"op", "read_holding_registers"}, {"unit", 1}, {"address", Holding(2, OUTPUT)},
                                               {"count", 15}, {"repeat", 50}}}));
    EXPECT_TRUE(reads[0].contains("values")) << reads;
    // The waiting master prints its answer when it comes.
    EXPECT_EQ(ReadTextFile(m_strDir + "/waiting.out"), "") << "the write was answered before the reads were done";
    // This blocks until the master exits, so it has to follow the check that its output is still
    // empty.
    const json written = MasterResult(waiting, "waiting");
    // 0x0B is the standard code for a gateway target that did not respond, as distinct from 4 for
    // a controller that answered with a refusal.
    EXPECT_EQ(written[0]["exception"], 0x0B) << written;
}

TEST_F(ModbusTest, ReadOnlyRefusesEveryWriteWith01)
{
    CTestSim sim(m_strDir, "sim");
    StartBridge({{sim.LinkPath(), {{1, "top"}}}}, {{"read_only", true}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    // One write of each kind: a channel register, a coil and the recipe register 0. No recipe 1
    // exists here, which would otherwise give exception 3, so the 1 shows that read-only is
    // decided before the value is looked at.
    const json results = Master(json::array({Op("write_register", 1, Holding(1, CURRENT), 5), Op("write_coil", 1, 0, true),
                                             Op("write_register", 1, 0, 1), Op("read_coils", 1, 0, 16)}));
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0]["exception"], 1);
    EXPECT_EQ(results[1]["exception"], 1);
    EXPECT_EQ(results[2]["exception"], 1);
    // Reads stay available in read-only mode.
    EXPECT_EQ(results[3]["values"].size(), 16u);
}

TEST_F(ModbusTest, AnAddressNotAllowedIsClosedAtOnce)
{
    CTestSim sim(m_strDir, "sim");
    // The allowed address comes from the range reserved for documentation, so the loopback
    // connection of this test cannot match it.
    StartBridge({{sim.LinkPath(), {{1, "top"}}}}, {{"allow", {"192.0.2.7"}}});
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_nModbusPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connect succeeds even for a client that is not allowed, because the kernel completes it
    // before the bridge sees the peer's address.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A read request that a server letting us in would answer.
    const uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 0x03, 0, 97, 0, 1};
    ::send(fd, request, sizeof request, MSG_NOSIGNAL);
    pollfd wait{fd, POLLIN, 0};
    // poll also reports a closed or reset connection as ready, so this waits for whichever comes
    // first, an answer or the close.
    ASSERT_EQ(::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(WAIT).count())), 1);
    uint8_t by[16];
    // 0 is an orderly close and -1 a reset, which can happen when the server closes with the
    // request still unread. Both mean that no data was sent.
    EXPECT_LE(::recv(fd, by, sizeof by, 0), 0) << "the server answered a client it does not allow";
    ::close(fd);
    EXPECT_TRUE(WaitForFileText(m_strDir + "/bridge.log", "closed a connection from 127.0.0.1 (not in modbus.allow)", WAIT));
}

// Three clients write at the same time to three channels of one controller, and each write must
// reach the line exactly once.
TEST_F(ModbusTest, TwoMastersAndAnMqttClientOnOneControllerTakeTurns)
{
    CTestSim sim(m_strDir, "sim", {"--pace"});
    StartBridge({{sim.LinkPath(), {{1, "top"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    constexpr int WRITES = 20;
    // Each client has its own channel and its own values (100 to 119, 200 to 219 and 300 to 319),
    // so each of the 60 frames is unique and a lost or doubled one can be named. All stay below
    // the maximum of 400.
    json first = json::array(), second = json::array();
    for (int i = 0; i < WRITES; ++i) {
        first.push_back(Op("write_register", 1, Holding(1, CURRENT), 100 + i));
        second.push_back(Op("write_register", 1, Holding(2, CURRENT), 200 + i));
    }
    CChildProcess a, b;
    StartMaster(a, "a", first);
    StartMaster(b, "b", second);
    // Published while both masters are running, so that the MQTT commands compete with theirs for
    // the line.
    for (int i = 0; i < WRITES; ++i)
        pProbe->Publish(Topic("top", "set"), json{{"transaction", "m" + std::to_string(i)}, {"channel", 3}, {"current", 300 + i}}.dump());
    for (const json& result : MasterResult(a, "a"))
        EXPECT_EQ(result["values"], json::array()) << result;
    for (const json& result : MasterResult(b, "b"))
        EXPECT_EQ(result["values"], json::array()) << result;
    // The quotes around the id matter: they make the match exact, as a bare m1 would also be found
    // in m19.
    EXPECT_TRUE(pProbe->WaitFor(TopicHas(Topic("top", "response"), "\"m" + std::to_string(WRITES - 1) + "\""), WAIT));
    ASSERT_TRUE(sim.WaitForFrame(HexText(SetCurrent(1, 3, 300 + WRITES - 1)), WAIT));
    // Taken only after both masters have exited and the last MQTT frame has been seen, so the
    // counts below are final.
    const std::vector<std::string> frames = sim.Frames();
    for (int i = 0; i < WRITES; ++i) {
        EXPECT_EQ(CountOf(frames, HexText(SetCurrent(1, 1, 100 + i))), 1u) << i;
        EXPECT_EQ(CountOf(frames, HexText(SetCurrent(1, 2, 200 + i))), 1u) << i;
        EXPECT_EQ(CountOf(frames, HexText(SetCurrent(1, 3, 300 + i))), 1u) << i;
    }
    // The known state must hold the last value of each sequence, 119 and 319; an older one would
    // mean that writes were applied out of order.
    const json state = Master(json::array({Op("read_holding_registers", 1, Holding(1, CURRENT), 1),
                                           Op("read_holding_registers", 1, Holding(3, CURRENT), 1)}));
    EXPECT_EQ(state[0]["values"], json::array({100 + WRITES - 1}));
    EXPECT_EQ(state[1]["values"], json::array({300 + WRITES - 1}));
}

// Adds recipe files to the Modbus fixture. They are written in SetUp, so they are in place before
// a test starts the bridge.
class RecipeTest : public ModbusTest {
protected:
    // Recipe 12 sets two controllers on two lines; recipe 13 stops at a refused channel.
    void WriteRecipes()
    {
        // The file name carries both keys of a recipe: this one is selected as number 12 or as
        // "bottle-large".
        WriteTextFile(m_strDir + "/recipes/12-bottle-large.json",
                      R"({"controllers": {"top": {"channels": [{"channel": 1, "current": 130}, {"channel": 2, "output": true}]},
                          "side": {"address": 1, "channels": [{"channel": 4, "current": 44, "lamp": "normal"}]}}})");
        // Channel 1 comes before channel 6 and "top" is applied before "bottom", so a refusal at
        // channel 6 leaves one channel applied and one controller untouched.
        WriteTextFile(m_strDir + "/recipes/13-can.json",
                      R"({"controllers": {"top": {"channels": [{"channel": 1, "current": 31}, {"channel": 6, "current": 36}]},
                          "bottom": {"channels": [{"channel": 1, "current": 1}]}}})");
        // No controller is called "nobody", so this recipe cannot be applied. It lies in the
        // directory in each recipe test, which also shows that one bad file does not keep the
        // bridge from starting.
        WriteTextFile(m_strDir + "/recipes/14-broken.json", R"({"controllers": {"nobody": {"channels": []}}})");
    }
    void SetUp() override
    {
        // The base class must run first, because it creates m_strDir, in which the recipes
        // directory is made.
        ModbusTest::SetUp();
        ::mkdir((m_strDir + "/recipes").c_str(), 0755);
        WriteRecipes();
    }
};

TEST_F(RecipeTest, SelectedByModbusAndByMqttWithItsReport)
{
    CTestSim line1(m_strDir, "line1", {"--pace", "--address", "1,2"});
    CTestSim line2(m_strDir, "line2", {"--pace"});
    StartBridge({{line1.LinkPath(), {{1, "top"}, {2, "bottom"}}}, {line2.LinkPath(), {{1, "side"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    ASSERT_TRUE(WaitOnline(*pProbe, "side"));

    // Modbus: recipe 12 by its number, then its status until done.
    json results = Master(json::array({Op("write_register", 3, 0, 12)}));
    // The recipe number is written through unit 3, which exists because three controllers are
    // configured, though no controller has that address on its line. The recipe covers controllers
    // on both lines all the same.
    EXPECT_EQ(results[0]["values"], json::array()) << results;
    // The accepted write does not show that the recipe has finished, so the frames and the status
    // register are looked at only after "done" is published.
    ASSERT_TRUE(pProbe->WaitFor(
        [&](const SReceived& m) { return m.strTopic == RecipeTopic("") && m.strPayload.find("\"done\"") != std::string::npos; },
        WAIT));
    results = Master(json::array({Op("read_input_registers", 1, 3, 2)}));
    // Input register 3 is the recipe status and register 4 its number: 2 means done, where 0 was
    // no recipe yet and a failed one gives 3.
    EXPECT_EQ(results[0]["values"], json::array({2, 12})) << results;
    EXPECT_EQ(CountOf(line1.Frames(), HexText(SetCurrent(1, 1, 130))), 1u);
    EXPECT_EQ(CountOf(line1.Frames(), HexText(SetOutputSwitch(1, 2, true))), 1u);
    EXPECT_EQ(CountOf(line2.Frames(), HexText(SetCurrent(1, 4, 44))), 1u);

    // MQTT: by its name, answered with the report.
    const size_t nFrom = pProbe->Count();
    pProbe->Publish(RecipeTopic("set"), R"({"transaction": "r1", "recipe": "bottle-large"})");
    SReceived response;
    // Only messages from nFrom on are searched, and the transaction id picks the response that
    // belongs to this request.
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(RecipeTopic("response"), "\"r1\""), WAIT, &response, nFrom));
    const json report = json::parse(response.strPayload);
    EXPECT_EQ(report["status"], "ok") << report;
    EXPECT_EQ(report["data"]["applied"],
              json::parse(R"([{"id": "top", "channels": [1, 2]}, {"id": "side", "channels": [4]}])")) << report;

    // The check sends nothing and finds what differs.
    const size_t nFrames = line1.Frames().size();
    pProbe->Publish(RecipeTopic("set"), R"({"transaction": "c1", "recipe": 13, "check": true})");
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(RecipeTopic("response"), "\"c1\""), WAIT, &response, nFrom));
    const json check = json::parse(response.strPayload);
    EXPECT_EQ(check["data"]["match"], false) << check;
    // The known 130 was set by recipe 12 above, and recipe 13 wants 31. The comparison uses the
    // known state, which is why the frame count below can stay the same.
    EXPECT_EQ(check["data"]["controllers"][0]["differences"][0],
              json::parse(R"({"channel": 1, "field": "current", "recipe": 31, "known": 130})")) << check;
    EXPECT_EQ(line1.Frames().size(), nFrames);

    // Refused whole before anything is sent.
    pProbe->Publish(RecipeTopic("set"), R"({"transaction": "x1", "recipe": "broken"})");
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(RecipeTopic("response"), "\"x1\""), WAIT, &response, nFrom));
    EXPECT_EQ(json::parse(response.strPayload)["error"]["code"], "invalid_recipe") << response.strPayload;
    // The two numbers fail differently: 14 exists but cannot be applied, which gives 4, while 99
    // names no recipe and is an illegal value, 3.
    results = Master(json::array({Op("write_register", 1, 0, 14), Op("write_register", 1, 0, 99)}));
    EXPECT_EQ(results[0]["exception"], 4) << results;
    EXPECT_EQ(results[1]["exception"], 3) << results;
    EXPECT_EQ(line1.Frames().size(), nFrames);
}

// Recipe 13 is applied with channel 6 of "top" refusing; the report must separate what was
// applied, what failed and what was never sent.
TEST_F(RecipeTest, ARecipeStopsAtARefusedChannelAndSaysWhere)
{
    CTestSim line1(m_strDir, "line1", {"--pace", "--address", "1,2"});
    CTestSim line2(m_strDir, "line2", {"--pace"});
    StartBridge({{line1.LinkPath(), {{1, "top"}, {2, "bottom"}}}, {line2.LinkPath(), {{1, "side"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    ASSERT_TRUE(WaitOnline(*pProbe, "bottom"));
    // Channel 6 at address 1 is the second entry of recipe 13, so channel 1 is already set when
    // the refusal comes.
    ASSERT_EQ(line1.Control("refuse 6 on 1"), "ok");

    pProbe->Publish(RecipeTopic("set"), R"({"transaction": "f1", "recipe": 13})");
    SReceived response;
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(RecipeTopic("response"), "\"f1\""), WAIT, &response));
    const json report = json::parse(response.strPayload);
    EXPECT_EQ(report["status"], "error") << report;
    EXPECT_EQ(report["error"]["code"], "refused") << report;
    EXPECT_EQ(report["error"]["channel"], 6) << report;
    // Channel 1 stays listed as applied: the recipe stops at the refusal and what was done before
    // it is kept and reported.
    EXPECT_EQ(report["data"]["applied"], json::parse(R"([{"id": "top", "channels": [1]}])")) << report;
    EXPECT_EQ(report["data"]["failed"][0]["id"], "top") << report;
    EXPECT_EQ(report["data"]["not_sent"], json::array({"bottom"})) << report;
    // The report says that "bottom" was not sent, and the line confirms it.
    EXPECT_EQ(CountOf(line1.Frames(), HexText(SetCurrent(2, 1, 1))), 0u);
    // Read through unit 2, the controller that was never reached, and still 3 (failed) with number
    // 13: the recipe status belongs to the bridge and not to one controller.
    const json status = Master(json::array({Op("read_input_registers", 2, 3, 2)}));
    EXPECT_EQ(status[0]["values"], json::array({3, 13})) << status;
}

TEST_F(RecipeTest, RecipesAreReadAgainOnSighup)
{
    CTestSim sim(m_strDir, "sim", {"--pace"});
    StartBridge({{sim.LinkPath(), {{1, "top"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    json results = Master(json::array({Op("write_register", 1, 0, 20)}));
    EXPECT_EQ(results[0]["exception"], 3) << results;  // no recipe 20 yet

    // Written while the bridge is running, so it can become known only through the reload.
    WriteTextFile(m_strDir + "/recipes/20-late.json", R"({"controllers": {"top": {"channels": [{"channel": 9, "current": 99}]}}})");
    m_bridge.Signal(SIGHUP);
    // The signal returns at once. Writing the number before the reload is logged could still meet
    // the old set of recipes and get exception 3 again.
    ASSERT_TRUE(WaitForFileText(m_strDir + "/bridge.log", "reload:", WAIT));
    results = Master(json::array({Op("write_register", 1, 0, 20)}));
    EXPECT_EQ(results[0]["values"], json::array()) << results;
    // The accepted write alone does not show that the new file's content was used; the frame with
    // 99 for channel 9 does.
    EXPECT_TRUE(sim.WaitForFrame(HexText(SetCurrent(1, 9, 99)), WAIT));
    m_bridge.Signal(SIGTERM);
    // The bridge must still stop cleanly on SIGTERM after it has handled a SIGHUP.
    EXPECT_EQ(m_bridge.Wait(), 0);
}

} // namespace
