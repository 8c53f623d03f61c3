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

// Upper bound for a wait, not a delay: each wait returns as soon as its event comes, so a passing
// run doesn't spend this time. A larger value only makes failures slower.
constexpr auto WAIT = 15s;

// Compares whole frames as text, so a test can demand that a command went out once (1) or not at
// all (0). Frames must be spelled as HexText spells them.
size_t CountOf(const std::vector<std::string>& frames, const std::string& strFrame)
{
    return static_cast<size_t>(std::count(frames.begin(), frames.end(), strFrame));
}

// A raw Modbus TCP client on one connection: frames exactly as a test spells them.
class CRawMaster {
public:
    // A constructor can't report a failed connect, so a negative descriptor stands for it; tests
    // ask Connected() before they rely on the connection.
    explicit CRawMaster(int nPort) : m_fd(ConnectLoopback(nPort)) {}
    ~CRawMaster()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The object owns its descriptor. A copy would close the same number twice, possibly after
    // another socket had taken it.
    CRawMaster(const CRawMaster&) = delete;
    CRawMaster& operator=(const CRawMaster&) = delete;
    bool Connected() const { return m_fd >= 0; }
    // MSG_NOSIGNAL turns a write to a closed connection into a failed send instead of a SIGPIPE
    // that would end the whole test process. A partial send counts as failure too.
    bool Send(const std::vector<uint8_t>& bytes)
    {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // One answer's bytes: its header, then as many more as its length says; empty when the
    // connection closed or nothing came in time.
    std::vector<uint8_t> Answer(std::chrono::milliseconds wait = WAIT)
    {
        // Seven bytes are the header: transaction, protocol and length at two bytes each, then the
        // unit id. Fewer mean a closed connection or a timeout, both reported as an empty answer.
        std::vector<uint8_t> answer = Read(7, wait);
        if (answer.size() < 7)
            return {};
        // The length field also counts the unit id, which is already among the seven bytes read. A
        // length of 00 06 therefore leaves 5 bytes to read, 12 in all.
        const size_t nRest = static_cast<size_t>(answer[4] << 8 | answer[5]) - 1;
        // This second read gets the full wait again, so one call can last up to twice the wait
        // given.
        const std::vector<uint8_t> rest = Read(nRest, wait);
        if (rest.size() < nRest)
            return {};
        answer.insert(answer.end(), rest.begin(), rest.end());
        return answer;
    }
    // Whether the server closed the connection within the wait, with nothing more said.
    bool Closed(std::chrono::milliseconds wait = WAIT)
    {
        pollfd fds{m_fd, POLLIN, 0};
        // A poll that times out returns 0: the connection is still open and silent, so the result
        // is false.
        if (::poll(&fds, 1, static_cast<int>(wait.count())) != 1)
            return false;
        uint8_t by[1];
        // After poll reports the socket readable, recv gives 0 for an orderly close and -1 for a
        // reset; both count as closed. A received byte means the server spoke, so the result is
        // false, and that byte is consumed.
        return ::recv(m_fd, by, sizeof by, 0) <= 0;
    }

private:
    // Collects up to nCount bytes and returns what it has at a timeout, a close or an error.
    // Callers have to compare the size with what they asked for.
    std::vector<uint8_t> Read(size_t nCount, std::chrono::milliseconds wait)
    {
        std::vector<uint8_t> bytes;
        // One deadline covers all the pieces, so a server that sends a byte at a time can't
        // stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (bytes.size() < nCount) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fds{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fds, 1, static_cast<int>(left.count())) != 1)
                break;
            uint8_t by[300];
            // Asks for no more than is still missing. Bytes of a following answer stay in the
            // socket for the next call, which the test with two frames in one send depends on.
            const ssize_t n = ::recv(m_fd, by, std::min(sizeof by, nCount - bytes.size()), 0);
            if (n <= 0)
                break;
            bytes.insert(bytes.end(), by, by + n);
        }
        return bytes;
    }
    // Owned by this object; negative when the connection failed, in which case the destructor
    // leaves it alone.
    int m_fd;
};

// A request: transaction 0x0102, protocol 0, the length of unit id and PDU.
std::vector<uint8_t> Frame(uint8_t nUnit, const std::vector<uint8_t>& pdu, uint16_t nTransaction = 0x0102)
{
    // The length covers the unit id and the PDU but not the six bytes before them: a PDU of 5
    // bytes gives 6.
    const size_t nLength = pdu.size() + 1;
    // Modbus sends its 16-bit fields high byte first; each cast keeps the low eight bits, so
    // 0x0102 becomes 01 02.
    std::vector<uint8_t> frame = {static_cast<uint8_t>(nTransaction >> 8), static_cast<uint8_t>(nTransaction), 0, 0,
                                  static_cast<uint8_t>(nLength >> 8), static_cast<uint8_t>(nLength), nUnit};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

// Two lowercase digits per byte with single spaces between, so a mismatch reads easily in a
// failure message. No bytes give an empty string, which lets tests compare an absent answer with
// "".
std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string str;
    // Room for the separating space, two digits and the terminating zero.
    char sz[4];
    for (const uint8_t by : bytes) {
        std::snprintf(sz, sizeof sz, "%s%02x", str.empty() ? "" : " ", by);
        str += sz;
    }
    return str;
}

// Counts occurrences in running text, unlike CountOf, which compares whole entries. The search
// resumes one character after each hit, so overlapping matches would count separately.
size_t CountText(const std::string& strText, const std::string& strPart)
{
    size_t nCount = 0;
    for (size_t n = strText.find(strPart); n != std::string::npos; n = strText.find(strPart, n + 1))
        ++nCount;
    return nCount;
}

// Gives each test its own directory, site name and Modbus port. A test first creates its
// simulators, because StartBridge needs their link paths, then starts the bridge, connects a probe
// and waits for the controllers to be online. Only after that does it count frames, so the
// bridge's start-up traffic lies before its baseline.
class ModbusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strDir = MakeTestDir("modbus");
        // The broker is shared, so the test's name and the process id go into the site, and
        // thereby into the topics. Tests running side by side then don't see each other's
        // messages.
        m_strSite = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                    std::to_string(::getpid());
        m_nBrokerPort = SharedBrokerPort();
        // A fatal failure in SetUp keeps the test body from running, so a missing broker shows up
        // as this message and not as a row of timeouts.
        ASSERT_GT(m_nBrokerPort, 0) << "the broker fixture did not run (ORVEX_TEST_BROKER_DIR)";
        m_nModbusPort = FreeLoopbackPort();
    }
    void TearDown() override
    {
        // The bridge runs with --verbose, so its log is printed only when the test failed.
        if (HasFailure())
            std::fprintf(stderr, "--- bridge log:\n%s\n", ReadTextFile(m_strDir + "/bridge.log").c_str());
    }

    // The bridge with a Modbus section (merged into the test configuration) and a long poll
    // interval, so that every frame on the line after the first read is a test's own.
    void StartBridge(const std::vector<STestLine>& lines, json modbus = json::object(), double dPollSeconds = 60.0,
                     int nTimeoutMs = 1000)
    {
        json config = json::parse(BridgeConfigText(m_strSite, m_nBrokerPort, lines, "", dPollSeconds, "test-host", nTimeoutMs));
        // A test may bring its own listen address; otherwise the port picked in SetUp is used, the
        // one the masters connect to.
        if (!modbus.contains("listen"))
            modbus["listen"] = "127.0.0.1:" + std::to_string(m_nModbusPort);
        config["modbus"] = modbus;
        // Named in every configuration. RecipeTest creates and fills this directory in its SetUp,
        // before the bridge starts.
        config["recipes"] = m_strDir + "/recipes";
        WriteTextFile(m_strDir + "/bridge.json", config.dump(2));
        m_bridge.Start({ORVEX_BRIDGE_BIN, "--verbose", "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge.log");
        // Masters connect right after this returns, so it waits for the log line that tells the
        // port is open.
        ASSERT_TRUE(WaitForFileText(m_strDir + "/bridge.log", "modbus: listening on", WAIT));
    }

    // Waits until the bridge's log holds this text this many times.
    bool WaitForLogCount(const std::string& strText, size_t nCount)
    {
        // The file is read afresh every 10 ms until the text occurs at least nCount times; more
        // occurrences satisfy the wait too.
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (CountText(ReadTextFile(m_strDir + "/bridge.log"), strText) < nCount) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Subscribes to everything below the test's site, so a test can wait for availability,
    // responses and recipe states on one client. The connection check is an EXPECT because an
    // ASSERT can't be used in a function that returns a value.
    std::unique_ptr<CMqttProbe> Probe()
    {
        CMqttProbe::SOptions options;
        options.nPort = m_nBrokerPort;
        auto pProbe = std::make_unique<CMqttProbe>(options, "orvex/" + m_strSite + "/#");
        EXPECT_TRUE(pProbe->WaitConnected(WAIT));
        return pProbe;
    }
    std::string Topic(const std::string& strId, const std::string& strLeaf) const
    {
        return "orvex/" + m_strSite + "/" + strId + "/" + strLeaf;
    }
    // An empty leaf gives the topic that carries the recipe state itself; "set" and "response" lie
    // below it. The host part has to equal the "test-host" that StartBridge writes into the
    // configuration.
    std::string RecipeTopic(const std::string& strLeaf) const
    {
        return "orvex/" + m_strSite + "/bridge/test-host/recipe" + (strLeaf.empty() ? "" : "/" + strLeaf);
    }
    // Tests call this before taking a frame count or changing the simulator's behaviour, so that
    // the bridge has already heard from the controller.
    bool WaitOnline(CMqttProbe& probe, const std::string& strId)
    {
        return probe.WaitFor(TopicPayload(Topic(strId, "availability"), "online"), WAIT);
    }

    // Starts python3-pymodbus on a list of operations (modbus_master.py).
    void StartMaster(CChildProcess& process, const std::string& strName, const json& operations)
    {
        // The operations travel as one JSON argument and the results come back through a file
        // named after the run. Starting apart from collecting lets a test keep one master busy
        // while it does something else.
        process.Start({"/usr/bin/python3", ORVEX_MODBUS_MASTER, std::to_string(m_nModbusPort), operations.dump()},
                      m_strDir + "/" + strName + ".out");
    }
    json MasterResult(CChildProcess& process, const std::string& strName)
    {
        // The exit is awaited first, because only then is the output file complete.
        EXPECT_EQ(process.Wait(WAIT), 0);
        const std::string strOut = ReadTextFile(m_strDir + "/" + strName + ".out");
        // Parsing without exceptions turns broken output into a test failure that shows the text,
        // rather than a thrown error that hides it.
        const json result = json::parse(strOut, nullptr, false);
        EXPECT_TRUE(result.is_array()) << strOut;
        return result.is_array() ? result : json::array();
    }
    json Master(const json& operations)
    {
        CChildProcess process;
        // The counter gives each run its own output file (master1, master2), so a later run
        // doesn't overwrite an earlier one's results.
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

// The last argument depends on the operation: for a read it is the count, 1 when left out; an
// array becomes "values" for a multiple write; anything else is the single "value". So
// Op("read_coils", 2, 0, 4) reads four coils and Op("write_coil", 2, 1, true) sets one.
json Op(const char* pszOp, int nUnit, int nAddress, json value = nullptr)
{
    json op = {{"op", pszOp}, {"unit", nUnit}, {"address", nAddress}};
    // rfind with position 0 can only match at the start, which makes this a prefix test.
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
// Field offsets within a channel's block. Channel 3's current is 32 * 3 + 1 = 97, the 00 61 seen
// in the raw frames further down.
constexpr int OUTPUT = 0, CURRENT = 1, MAX_CURRENT = 2;

// Runs one bridge through the whole range of outcomes: reads served from known state, accepted
// writes, refusals by the controller and refusals by the bridge. The count of frames on the line
// tells these apart, so no step here may add traffic of its own without changing the expected
// list.
TEST_F(ModbusTest, WritesGoOutOnceReadsCostTheLineNothingAndEveryExceptionIsChosen)
{
    // One simulated line carries two controllers, at addresses 1 and 2, so unit ids have to reach
    // the right one.
    CTestSim sim(m_strDir, "sim", {"--pace", "--address", "1,2"});
    StartBridge({{sim.LinkPath(), {{1, "top"}, {2, "bottom"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    ASSERT_TRUE(WaitOnline(*pProbe, "bottom"));
    // Makes the simulator refuse commands for channel 5 of address 1. It is set before the
    // baseline is taken; operation 4 below runs into it.
    ASSERT_EQ(sim.Control("refuse 5 on 1"), "ok");
    // Baseline for both checks below: the reads must leave it unchanged, and the commands are
    // listed from here on.
    const size_t nFramesBefore = sim.Frames().size();

    // Reads of every table, many times over: no frame on the line.
    const json reads = Master(json::array({
        json{{"op", "read_coils"}, {"unit", 1}, {"address", 0}, {"count", 16}, {"repeat", 25}},
        json{{"op", "read_discrete_inputs"}, {"unit", 2}, {"address", 0}, {"count", 32}, {"repeat", 25}},
        json{{"op", "read_input_registers"}, {"unit", 1}, {"address", 32}, {"count", 2}, {"repeat", 25}},
        json{{"op", "read_holding_registers"}, {"unit", 2}, {"address", Holding(16, OUTPUT)}, {"count", 15}, {"repeat", 25}},
    }));
    for (const json& read : reads)
        EXPECT_TRUE(read.contains("values")) << read;
    // Four reads repeated 25 times are 100 requests. An equal count means that none of them was
    // passed on to the line; the 60 s poll interval keeps the bridge's own polling out of the
    // comparison.
    EXPECT_EQ(sim.Frames().size(), nFramesBefore);

    // The operations run in this order and the numbers at their ends are the indexes checked
    // below. Some depend on earlier ones: 1 reads what 0 wrote, and 3 reads what 2 switched.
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
    ASSERT_EQ(results.size(), 12u) << results.dump();
    // An accepted write comes back as an empty list of values, a refused one as an "exception"
    // entry.
    EXPECT_EQ(results[0]["values"], json::array()) << results[0];
    // Output off, the current just written, and the maximum of 400 that makes operation 5 with its
    // 401 fail.
    EXPECT_EQ(results[1]["values"], json::array({0, 250, 400})) << results[1];
    EXPECT_EQ(results[2]["values"], json::array()) << results[2];
    // Coils count from 0 while channels count from 1, so coil 1 is channel 2 and the second value
    // is the one set.
    EXPECT_EQ(results[3]["values"], json::array({0, 1, 0, 0})) << results[3];
    // This command did reach the controller, which refused it. The values refused with 3 in the
    // next two checks were turned down before sending, which is why the frame list holds the 10
    // but not the 401.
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
    // Order counts in this comparison. The last three frames come from the single request of
    // operation 10: registers 1, 120, 300 go out as the maximum, then the current, then the
    // output. The refused current for channel 5 appears once, so it wasn't repeated.
    const std::vector<std::string> expected = {
        HexText(SetCurrent(1, 3, 250)),     HexText(SetOutputSwitch(2, 2, true)), HexText(SetCurrent(1, 5, 10)),
        HexText(SetMaxCurrent(1, 4, false, 300)), HexText(SetCurrent(1, 4, 120)),  HexText(SetOutputSwitch(1, 4, true)),
    };
    EXPECT_EQ(frames, expected);

    // An independent second master: mbpoll writes and reads back with protocol addresses.
    const std::string strPort = std::to_string(m_nModbusPort);
    // The options make mbpoll count addresses from 0 and run once, on holding registers; the
    // trailing 77 is the value to write. Register 32 * 7 + 1 = 225 is channel 7's current.
    EXPECT_EQ(RunToEnd({"/usr/bin/mbpoll", "-m", "tcp", "-a", "2", "-p", strPort, "-0", "-1", "-r",
                        std::to_string(Holding(7, CURRENT)), "-t", "4", "127.0.0.1", "77"}),
              0);
    EXPECT_TRUE(sim.WaitForFrame(HexText(SetCurrent(2, 7, 77)), WAIT));
    EXPECT_NE(RunToEnd({"/usr/bin/mbpoll", "-m", "tcp", "-a", "2", "-p", strPort, "-0", "-1", "-r",
                        std::to_string(Holding(7, CURRENT)), "-t", "4", "127.0.0.1", "401"}),
              0)
        << "mbpoll saw no exception for a current above the maximum";
    // mbpoll has already had its answer here, so a frame sent for this value would be in the list
    // by now.
    EXPECT_EQ(CountOf(sim.Frames(), HexText(SetCurrent(2, 7, 401))), 0u);

    // A stop with a client still connected ends cleanly (and, under a sanitizer, without leaks).
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_nModbusPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 0x01, 0, 0, 0, 1};  // coil 0: served once accepted
    // Waiting for this request's answer proves that the bridge has taken the connection. Without
    // it, the signal could arrive while the connection was still queued in the kernel, and the
    // stop would not be tested with a client.
    ASSERT_EQ(::send(fd, request, sizeof request, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof request));
    pollfd answer{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&answer, 1, static_cast<int>(std::chrono::milliseconds(WAIT).count())), 1);
    uint8_t by[16];
    EXPECT_EQ(::recv(fd, by, sizeof by, 0), 10);  // header, function, byte count, one byte
    m_bridge.Signal(SIGTERM);
    // The client's descriptor is still open at this point and is closed only afterwards, so the
    // bridge has to end without the client's help.
    EXPECT_EQ(m_bridge.Wait(), 0);
    ::close(fd);
}

// The simulator falls silent after the bridge has come to know the controller, so a write must run
// into the timeout. One master waits for that in the background while a second one reads.
TEST_F(ModbusTest, ATimeoutIs0BAndAWaitingMasterHoldsUpNoOtherMastersReads)
{
    CTestSim sim(m_strDir, "sim", {"--pace"});
    // Three seconds instead of the default one leave room for the second master to start and
    // finish its 50 reads while the write is still pending.
    StartBridge({{sim.LinkPath(), {{1, "top"}}}}, json::object(), 60.0, 3000);
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    ASSERT_EQ(sim.Control("silent on"), "ok");

    CChildProcess waiting;
    StartMaster(waiting, "waiting", json::array({Op("write_register", 1, Holding(2, CURRENT), 42)}));
    // The frame on the line shows that the write is under way. Starting the reads before this
    // could let them finish ahead of the write and prove nothing.
    ASSERT_TRUE(sim.WaitForFrame(HexText(SetCurrent(1, 2, 42)), WAIT));
    // The write waits up to 3 s for its answer; another master's reads are served meanwhile.
    const json reads = Master(json::array({json{{"op", "read_holding_registers"}, {"unit", 1}, {"address", Holding(2, OUTPUT)},
                                               {"count", 15}, {"repeat", 50}}}));
    EXPECT_TRUE(reads[0].contains("values")) << reads;
    // The waiting master prints its answer when it comes.
    EXPECT_EQ(ReadTextFile(m_strDir + "/waiting.out"), "") << "the write was answered before the reads were done";
    // Collects the background master only after its output was seen to be empty; this call blocks
    // until the timeout has been answered.
    const json written = MasterResult(waiting, "waiting");
    EXPECT_EQ(written[0]["exception"], 0x0B) << written;

    // mbpoll with the options docs/modbus.md gives waits long enough to see it.
    const std::string strOut = m_strDir + "/mbpoll.out";
    // The 8 given to -o is mbpoll's own timeout in seconds and has to exceed the bridge's 3, or
    // mbpoll would give up first. The shell is there to send both output streams to one file.
    EXPECT_NE(RunToEnd({"/bin/sh", "-c", "/usr/bin/mbpoll -m tcp -a 1 -p " + std::to_string(m_nModbusPort) +
                                             " -0 -1 -o 8 -r " + std::to_string(Holding(2, CURRENT)) +
                                             " -t 4 127.0.0.1 43 > " + strOut + " 2>&1"}),
              0);
    // This is libmodbus's text for exception 0x0B, so it shows that the exception arrived and not
    // merely that mbpoll failed.
    EXPECT_NE(ReadTextFile(strOut).find("Target device failed to respond"), std::string::npos)
        << ReadTextFile(strOut);
}

// Covers the three kinds of write: a channel register, a coil, and register 0, which selects a
// recipe. The read at the end shows that the setting leaves reads alone.
TEST_F(ModbusTest, ReadOnlyRefusesEveryWriteWith01)
{
    CTestSim sim(m_strDir, "sim");
    StartBridge({{sim.LinkPath(), {{1, "top"}}}}, {{"read_only", true}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    const json results = Master(json::array({Op("write_register", 1, Holding(1, CURRENT), 5), Op("write_coil", 1, 0, true),
                                             Op("write_register", 1, 0, 1), Op("read_coils", 1, 0, 16)}));
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0]["exception"], 1);
    EXPECT_EQ(results[1]["exception"], 1);
    EXPECT_EQ(results[2]["exception"], 1);
    EXPECT_EQ(results[3]["values"].size(), 16u);
}

// A client outside the allow list must be cut off without an answer. The test sends a request that
// would normally be served, so that silence can't be mistaken for having had nothing to answer.
TEST_F(ModbusTest, AnAddressNotAllowedIsClosedAtOnce)
{
    CTestSim sim(m_strDir, "sim");
    StartBridge({{sim.LinkPath(), {{1, "top"}}}}, {{"allow", {"192.0.2.7"}}});
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_nModbusPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A read request that a server letting us in would answer.
    const uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 0x03, 0, 97, 0, 1};
    ::send(fd, request, sizeof request, MSG_NOSIGNAL);
    pollfd wait{fd, POLLIN, 0};
    // A close or a reset also makes poll return 1, so this waits for either outcome; the recv
    // below tells a close from an answer.
    ASSERT_EQ(::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(WAIT).count())), 1);
    uint8_t by[16];
    EXPECT_LE(::recv(fd, by, sizeof by, 0), 0) << "the server answered a client it does not allow";
    ::close(fd);
    EXPECT_TRUE(WaitForFileText(m_strDir + "/bridge.log", "closed a connection from 127.0.0.1 (not in modbus.allow)", WAIT));
}

// Three writers use the same controller at once, each with its own channel and its own range of
// values: 100 to 119, 200 to 219 and 300 to 319. Each frame can therefore be traced to one write,
// and a lost or doubled write shows in the counts.
TEST_F(ModbusTest, TwoMastersAndAnMqttClientOnOneControllerTakeTurns)
{
    CTestSim sim(m_strDir, "sim", {"--pace"});
    StartBridge({{sim.LinkPath(), {{1, "top"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    constexpr int WRITES = 20;
    json first = json::array(), second = json::array();
    for (int i = 0; i < WRITES; ++i) {
        first.push_back(Op("write_register", 1, Holding(1, CURRENT), 100 + i));
        second.push_back(Op("write_register", 1, Holding(2, CURRENT), 200 + i));
    }
    CChildProcess a, b;
    // Both masters run in the background while the MQTT commands are published, so the three
    // streams overlap.
    StartMaster(a, "a", first);
    StartMaster(b, "b", second);
    // The commands are published without waiting for responses in between, so they may queue up in
    // the bridge. All values stay below the maximum of 400.
    for (int i = 0; i < WRITES; ++i)
        pProbe->Publish(Topic("top", "set"), json{{"transaction", "m" + std::to_string(i)}, {"channel", 3}, {"current", 300 + i}}.dump());
    for (const json& result : MasterResult(a, "a"))
        EXPECT_EQ(result["values"], json::array()) << result;
    for (const json& result : MasterResult(b, "b"))
        EXPECT_EQ(result["values"], json::array()) << result;
    // Only the last transaction is awaited. The quotes are part of the text, so "m19" has to match
    // as a whole.
    EXPECT_TRUE(pProbe->WaitFor(TopicHas(Topic("top", "response"), "\"m" + std::to_string(WRITES - 1) + "\""), WAIT));
    ASSERT_TRUE(sim.WaitForFrame(HexText(SetCurrent(1, 3, 300 + WRITES - 1)), WAIT));
    const std::vector<std::string> frames = sim.Frames();
    for (int i = 0; i < WRITES; ++i) {
        // Exactly one frame per value: a write that was dropped, repeated or merged with a later
        // one would fail here.
        EXPECT_EQ(CountOf(frames, HexText(SetCurrent(1, 1, 100 + i))), 1u) << i;
        EXPECT_EQ(CountOf(frames, HexText(SetCurrent(1, 2, 200 + i))), 1u) << i;
        EXPECT_EQ(CountOf(frames, HexText(SetCurrent(1, 3, 300 + i))), 1u) << i;
    }
    const json state = Master(json::array({Op("read_holding_registers", 1, Holding(1, CURRENT), 1),
                                           Op("read_holding_registers", 1, Holding(3, CURRENT), 1)}));
    // The last value of each stream has to be the one left standing, 119 and 319, which also shows
    // that a client's writes kept their order.
    EXPECT_EQ(state[0]["values"], json::array({100 + WRITES - 1}));
    EXPECT_EQ(state[1]["values"], json::array({300 + WRITES - 1}));
}

// A header with a wrong protocol id or a length that doesn't fit must end the connection without
// an answer. Guessing where the next frame starts could turn leftover bytes into a write, and the
// frame list at the end would show that.
TEST_F(ModbusTest, AFrameIsItsHeadersLengthAndAHeaderThatDoesNotHoldClosesTheConnection)
{
    CTestSim sim(m_strDir, "sim", {"--pace"});
    StartBridge({{sim.LinkPath(), {{1, "top"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    const size_t nFramesBefore = sim.Frames().size();

    // One malformed frame and the words that name it in a failure message.
    struct SCase {
        const char* pszWhat;
        std::vector<uint8_t> frame;
    };
    // The short cases carry 06 00 61 00 c8, a write of 200 to register 97, channel 3's current. If
    // one were obeyed despite its header, SetCurrent(1, 3, 200) would appear on the line. In the
    // first case 6 bytes up to the length field plus 18 make the 24 bytes sent, so the second half
    // belongs to the read.
    const SCase cases[] = {
        // A read whose length (18) holds a write of channel 3's current to 199 behind it.
        {"a write hidden in a read", {0x01, 0x01, 0x00, 0x00, 0x00, 0x12, 0x01, 0x03, 0x00, 0x60, 0x00, 0x03, 0x02, 0x02, 0x00,
                                      0x00, 0x00, 0x06, 0x01, 0x06, 0x00, 0x61, 0x00, 0xc7}},
        {"protocol id 0x1234, length 0", {0x00, 0x01, 0x12, 0x34, 0x00, 0x00, 0x01, 0x06, 0x00, 0x61, 0x00, 0xc8}},
        {"length 0", {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x06, 0x00, 0x61, 0x00, 0xc8}},
        {"length 1", {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x06, 0x00, 0x61, 0x00, 0xc8}},
        {"length 3", {0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x06, 0x00, 0x61, 0x00, 0xc8}},
        {"length 50", {0x00, 0x01, 0x00, 0x00, 0x00, 0x32, 0x01, 0x06, 0x00, 0x61, 0x00, 0xc8}},
        {"length 65535", {0x00, 0x01, 0x00, 0x00, 0xff, 0xff, 0x01, 0x06, 0x00, 0x61, 0x00, 0xc8}},
        {"protocol id 1", {0x00, 0x01, 0x00, 0x01, 0x00, 0x06, 0x01, 0x06, 0x00, 0x61, 0x00, 0xc8}},
        {"protocol id 0xFFFF", {0x00, 0x01, 0xff, 0xff, 0x00, 0x06, 0x01, 0x06, 0x00, 0x61, 0x00, 0xc8}},
        // 124 registers: 255 bytes after the header's length field, beyond any frame.
        {"function 16 with 124 registers", [] {
             // Function 16, address 0x0061, 0x7c = 124 registers, and a byte count of 0xf8 = 248,
             // two for each register.
             std::vector<uint8_t> pdu = {0x10, 0x00, 0x61, 0x00, 0x7c, 0xf8};
             // Adds the 248 data bytes to the 6 above: a PDU of 254, one more than the 253 that
             // Modbus allows.
             pdu.resize(pdu.size() + 248, 0);
             return Frame(1, pdu);
         }()},
    };
    for (const SCase& test : cases) {
        // Each case needs a fresh connection, because the one before it is expected to be closed.
        CRawMaster master(m_nModbusPort);
        ASSERT_TRUE(master.Connected());
        ASSERT_TRUE(master.Send(test.frame)) << test.pszWhat;
        // Not even an exception answer is wanted. The call returns early when the connection
        // closes, so the 3 s are spent only if the bridge keeps it open.
        EXPECT_EQ(Hex(master.Answer(3s)), "") << test.pszWhat << ": answered";
        EXPECT_TRUE(master.Closed(3s)) << test.pszWhat << ": left open";
    }
    // Frames that hold, sent in one piece, are answered each once and in order.
    CRawMaster master(m_nModbusPort);
    // Two valid frames in a single send, with transactions 7 and 8 to tell their answers apart: a
    // write of 0xc9 = 201, then a read of the same register.
    std::vector<uint8_t> both = Frame(1, {0x06, 0x00, 0x61, 0x00, 0xc9}, 0x0007);
    const std::vector<uint8_t> read = Frame(1, {0x03, 0x00, 0x61, 0x00, 0x01}, 0x0008);
    both.insert(both.end(), read.begin(), read.end());
    ASSERT_TRUE(master.Send(both));
    // The answer to a single register write repeats the request, here with transaction 7.
    EXPECT_EQ(Hex(master.Answer()), "00 07 00 00 00 06 01 06 00 61 00 c9");
    // Length 5 covers unit, function, byte count and two data bytes. The value is the 201 just
    // written, so the read was handled after the write.
    EXPECT_EQ(Hex(master.Answer()), "00 08 00 00 00 05 01 03 02 00 c9");
    const std::vector<std::string> frames = CommandsSince(sim.Frames(), nFramesBefore);
    // One frame since the baseline: the write from the valid pair. None of the malformed cases put
    // a command on the line.
    EXPECT_EQ(frames, std::vector<std::string>{HexText(SetCurrent(1, 3, 201))});
}

// Unlike a broken header, an unknown function leaves the frame boundaries clear, so it gets an
// exception and the connection stays usable. Each unsupported request is followed by an ordinary
// read on the same socket to prove that.
TEST_F(ModbusTest, AFunctionNotServedIs01AndTheConnectionGoesOn)
{
    CTestSim sim(m_strDir, "sim", {"--pace"});
    StartBridge({{sim.LinkPath(), {{1, "top"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    const std::vector<uint8_t> pdus[] = {
        {0x08, 0x00, 0x00, 0x12, 0x34},                                                  // diagnostics, echo
        {0x11},                                                                          // report server id
        {0x14, 0x07, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02},                          // read file record
        {0x15, 0x09, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34},              // write file record
        {0x16, 0x00, 0x61, 0xff, 0x00, 0x00, 0x01},                                      // mask write register
        {0x17, 0x00, 0x61, 0x00, 0x01, 0x00, 0x61, 0x00, 0x01, 0x02, 0x00, 0x05},        // read/write registers
        {0x18, 0x00, 0x61},                                                              // read FIFO queue
        {0x41, 0x01, 0x02, 0x03},                                                        // no such function
        {0x2b, 0x0d, 0x00},                                                              // an encapsulated type not served
    };
    CRawMaster master(m_nModbusPort);
    // Raised twice per PDU: nine PDUs take it from 0x0100 to 0x0112. The high byte stays 0x01,
    // which the expected answer below has as a fixed value.
    uint16_t nTransaction = 0x0100;
    for (const std::vector<uint8_t>& pdu : pdus) {
        ASSERT_TRUE(master.Send(Frame(1, pdu, ++nTransaction)));
        // An exception answer has length 3: the unit, the function with its top bit set, and the
        // code. Function 0x08 comes back as 0x88.
        const std::vector<uint8_t> expected = {0x01, static_cast<uint8_t>(nTransaction), 0, 0, 0, 3, 1,
                                               static_cast<uint8_t>(pdu[0] | 0x80), 0x01};
        EXPECT_EQ(Hex(master.Answer()), Hex(expected)) << int(pdu[0]);
        // The next request on the same connection is answered as ever.
        ASSERT_TRUE(master.Send(Frame(1, {0x03, 0x00, 0x61, 0x00, 0x01}, ++nTransaction)));
        const std::vector<uint8_t> read = master.Answer();
        // Seven header bytes, the function, the byte count and one register of two bytes make 11.
        ASSERT_EQ(read.size(), 11u) << int(pdu[0]) << ": " << Hex(read);
        EXPECT_EQ(read[1], static_cast<uint8_t>(nTransaction)) << int(pdu[0]);
        EXPECT_EQ(read[7], 0x03) << int(pdu[0]);
    }
    // pymodbus: diagnostics, then a read on its one connection.
    const json results = Master(json::array({json{{"op", "diag_query_data"}, {"unit", 1}, {"value", 0x1234}},
                                             Op("read_holding_registers", 1, Holding(3, CURRENT), 1)}));
    ASSERT_EQ(results.size(), 2u) << results;
    EXPECT_EQ(results[0]["exception"], 1) << results;
    EXPECT_TRUE(results[1].contains("values")) << results;
}

// Asks through pymodbus for identification objects in three ways: the basic set, the regular set
// and one single object. Ordinary reads in between check that neither an answer nor an exception
// upsets the connection.
TEST_F(ModbusTest, DeviceIdentificationNamesTheBridgeAndTheController)
{
    CTestSim sim(m_strDir, "sim", {"--pace", "--address", "1,2"});
    StartBridge({{sim.LinkPath(), {{1, "top"}, {2, "bottom"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    // Read codes as in the Modbus standard: 1 for the basic objects, 2 for the regular ones, 4 for
    // the single object named by the last argument.
    auto DeviceId = [](int nUnit, int nCode, int nObject) {
        return json{{"op", "read_device_information"}, {"unit", nUnit}, {"read_code", nCode}, {"object_id", nObject}};
    };
    const json results = Master(json::array({DeviceId(1, 1, 0), Op("read_holding_registers", 1, Holding(3, CURRENT), 1),
                                             DeviceId(2, 2, 0), DeviceId(2, 4, 6), DeviceId(2, 4, 0x42),
                                             DeviceId(9, 1, 0), Op("read_holding_registers", 1, Holding(3, CURRENT), 1)}));
    ASSERT_EQ(results.size(), 7u) << results;
    EXPECT_EQ(results[0]["objects"].size(), 3u) << results[0];
    EXPECT_EQ(results[0]["objects"]["0"], "Orvex") << results[0];
    EXPECT_EQ(results[0]["objects"]["1"], "orvex-bridge") << results[0];
    // Only required to hold something, so the test doesn't depend on the exact text of this
    // object.
    EXPECT_FALSE(results[0]["objects"]["2"].get<std::string>().empty()) << results[0];
    EXPECT_TRUE(results[1].contains("values")) << results[1];
    // The regular set includes the basic one: objects 0 to 6. Object 6 carries the controller's id
    // from the configuration, so it differs between units.
    EXPECT_EQ(results[2]["objects"].size(), 7u) << results[2];
    EXPECT_EQ(results[2]["objects"]["6"], "bottom") << results[2];
    EXPECT_EQ(results[3]["objects"], json({{"6", "bottom"}})) << results[3];
    // Object 0x42 doesn't exist, which is a wrong address (2). The unknown unit 9 in the next
    // check gets 0x0A, as it does for register reads.
    EXPECT_EQ(results[4]["exception"], 2) << results[4];
    EXPECT_EQ(results[5]["exception"], 0x0A) << results[5];
    EXPECT_TRUE(results[6].contains("values")) << results[6];
}

// Two rules meet here: with all slots taken, a new client displaces the connection idle longest,
// and a connection that stays silent for the idle timeout is closed anyway. The timeout is
// shortened to 3 s to make both visible in one test.
TEST_F(ModbusTest, IdleConnectionsGiveWayAndSilentOnesAreClosed)
{
    CTestSim sim(m_strDir, "sim", {"--pace"});
    StartBridge({{sim.LinkPath(), {{1, "top"}}}}, {{"idle_timeout_s", 3}});
    auto pProbe = Probe();
    // Makes sure that the bridge has heard from the controller before the slots are filled, so the
    // read further down has values to return.
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    // Every slot held by a connection that never sends, as a PLC that lost its power leaves one.
    std::vector<std::unique_ptr<CRawMaster>> dead;
    // The vector keeps all 32 connections open; destroying one would free its slot and no
    // displacement would be needed.
    for (int i = 0; i < 32; ++i) {
        dead.push_back(std::make_unique<CRawMaster>(m_nModbusPort));
        ASSERT_TRUE(dead.back()->Connected());
    }
    // Every one of them is watched by keepalive, once the bridge has taken it.
    ASSERT_TRUE(WaitForLogCount("client 127.0.0.1 connected", 32));
    const std::string strSockets = m_strDir + "/sockets.txt";
    // The filter selects on the source port, which lists the bridge's end of each loopback
    // connection and leaves out the clients' ends. The -o option adds the timer column that holds
    // the word "keepalive".
    ASSERT_EQ(RunToEnd({"/bin/sh", "-c", "ss -tnoH state established '( sport = :" + std::to_string(m_nModbusPort) +
                                             " )' > " + strSockets}),
              0);
    EXPECT_EQ(CountText(ReadTextFile(strSockets), "keepalive"), 32u) << ReadTextFile(strSockets);

    // A PLC is served at once: the longest idle gives way.
    const json results = Master(json::array({Op("read_holding_registers", 1, Holding(3, CURRENT), 1)}));
    EXPECT_TRUE(results[0].contains("values")) << results;
    // The front element connected first and has sent nothing, so it is the one idle longest.
    EXPECT_TRUE(dead.front()->Closed(1s)) << "the longest idle connection was kept";
    EXPECT_TRUE(WaitForFileText(m_strDir + "/bridge.log", "idle for", WAIT));

    // A connection that speaks stays; a silent one is closed at the idle timeout, not before.
    CRawMaster talking(m_nModbusPort);
    // Five rounds a second apart add up to more than the 3 s timeout, so the connection survives
    // only if each request restarts its idle time.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(1s);  // the master's poll interval, below the timeout
        ASSERT_TRUE(talking.Send(Frame(1, {0x03, 0x00, 0x61, 0x00, 0x01})));
        ASSERT_EQ(talking.Answer().size(), 11u) << "a polling master was closed after " << i + 1 << " s";
    }
    // The last of the silent connections was not needed for a newcomer's slot at the start, so it
    // ends through the timeout at the latest.
    EXPECT_TRUE(dead.back()->Closed(WAIT));
    // Before the connection is made: the bridge's idle time cannot begin sooner.
    const auto connected = std::chrono::steady_clock::now();
    CRawMaster silent(m_nModbusPort);
    // Half a second below the timeout. Closed returns false when its wait runs out, which is the
    // wanted result here.
    EXPECT_FALSE(silent.Closed(2500ms)) << "closed before the idle timeout";
    EXPECT_TRUE(silent.Closed(WAIT)) << "a silent connection is kept past the idle timeout";
    // The clock was read before connecting, so the span measured can't be shorter than the idle
    // time the bridge saw; a result under 3 s would mean an early close.
    EXPECT_GE(std::chrono::steady_clock::now() - connected, 3s);
}

// Sends one frame in two parts, first with a pause short enough to be accepted and then without
// the second part at all. The same write is used both times, so the count of its frames tells
// which attempt was carried out.
TEST_F(ModbusTest, APauseInsideAFrameClosesTheConnectionAtOnce)
{
    CTestSim sim(m_strDir, "sim", {"--pace"});
    StartBridge({{sim.LinkPath(), {{1, "top"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    const std::vector<uint8_t> frame = Frame(1, {0x06, 0x00, 0x61, 0x00, 0xc8});
    // The cut after 9 bytes lies inside the PDU: the header, the function and the first address
    // byte go first, the other 3 bytes later. The bridge then knows the length and has to wait for
    // the rest.
    const std::vector<uint8_t> head(frame.begin(), frame.begin() + 9), tail(frame.begin() + 9, frame.end());
    // A short pause, as TCP may split a frame: served.
    {
        CRawMaster master(m_nModbusPort);
        ASSERT_TRUE(master.Send(head));
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(master.Send(tail));
        // A single register write is answered with its own bytes, so the whole frame serves as the
        // expected answer.
        EXPECT_EQ(Hex(master.Answer()), Hex(frame));
    }
    // A pause past the frame's limit: closed at once, and the rest never taken for a frame.
    CRawMaster master(m_nModbusPort);
    ASSERT_TRUE(master.Send(head));
    // The remaining bytes are withheld, so nothing but the bridge's limit for an unfinished frame
    // can end this wait in time.
    EXPECT_TRUE(master.Closed(3s)) << "left open and silent";
    // The one frame comes from the first, completed attempt; the unfinished one added none.
    EXPECT_EQ(CountOf(sim.Frames(), HexText(SetCurrent(1, 3, 200))), 1u);
}

// A master that reads a block, edits one register and writes everything back must not resend the
// unchanged fields. The test writes the block once untouched and once with a single change, then
// looks at the line.
TEST_F(ModbusTest, AChannelsBlockWrittenBackAsReadSendsOnlyWhatChanged)
{
    CTestSim sim(m_strDir, "sim", {"--pace"});
    StartBridge({{sim.LinkPath(), {{1, "top"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    // Fifteen registers from OUTPUT on are fields 0 to 14, the channel's whole block. Because it
    // starts at field 0, the field constants also serve as indexes into the values.
    const json read = Master(json::array({Op("read_holding_registers", 1, Holding(1, OUTPUT), 15)}));
    ASSERT_EQ(read[0]["values"].size(), 15u) << read;
    json block = read[0]["values"];
    EXPECT_EQ(block[14], 100) << "boost percent with the boost off, as the simulator starts";
    // Taken after the read, so only commands caused by the two block writes are compared.
    const size_t nFramesBefore = sim.Frames().size();

    json changed = block;
    changed[CURRENT] = 123;
    // The first write equals the known state and the second differs in the current alone. The read
    // at the end must show the changed block although a single command was sent for it.
    const json results = Master(json::array({Op("write_registers", 1, Holding(1, OUTPUT), block),
                                             Op("write_registers", 1, Holding(1, OUTPUT), changed),
                                             Op("read_holding_registers", 1, Holding(1, OUTPUT), 15)}));
    ASSERT_EQ(results.size(), 3u) << results;
    EXPECT_EQ(results[0]["values"], json::array()) << results[0];
    EXPECT_EQ(results[1]["values"], json::array()) << results[1];
    EXPECT_EQ(results[2]["values"], changed) << results[2];
    // Nothing for the block as read, one frame for the one register changed.
    EXPECT_EQ(CommandsSince(sim.Frames(), nFramesBefore), std::vector<std::string>{HexText(SetCurrent(1, 1, 123))});

    // What cannot be sent is still refused whole: a boost percent changed with the boost off.
    json percent = changed;
    // The rest of this block is what the bridge now holds, so the boost percent is the only
    // difference, and the refusal must be due to it.
    percent[14] = 150;
    EXPECT_EQ(Master(json::array({Op("write_registers", 1, Holding(1, OUTPUT), percent)}))[0]["exception"], 3);
}

// Registers between two channels' blocks don't exist, yet one read may span them. The four
// operations mark the limits: a read touching real registers succeeds with zeros in the gap, while
// a write reaching into a gap and a read wholly inside one are refused.
TEST_F(ModbusTest, ReadsAcrossAGapReadZeroAndWritesToAGapAreRefused)
{
    CTestSim sim(m_strDir, "sim", {"--pace"});
    StartBridge({{sim.LinkPath(), {{1, "top"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    const size_t nFramesBefore = sim.Frames().size();
    // Channel 1's block, its unused registers and channel 2's first two: one read, as a SCADA
    // driver merges tags.
    const json results = Master(json::array({Op("read_holding_registers", 1, Holding(1, CURRENT), 33),
                                             Op("read_input_registers", 1, 0, 34),
                                             Op("write_registers", 1, Holding(1, 14), json::array({100, 0})),
                                             Op("read_holding_registers", 1, 20, 4)}));
    ASSERT_EQ(results.size(), 4u) << results;
    ASSERT_EQ(results[0]["values"].size(), 33u) << results[0];
    // The read starts at register 33. Indexes 0 to 13 are the rest of channel 1 (33 to 46), 14 to
    // 30 the gap (47 to 63), and 31 is register 64, where channel 2 begins.
    for (int i = 14; i < 31; ++i)
        EXPECT_EQ(results[0]["values"][i], 0) << "gap register " << Holding(1, CURRENT) + i;
    EXPECT_EQ(results[0]["values"][31], 0) << results[0];  // channel 2 output
    ASSERT_EQ(results[1]["values"].size(), 34u) << results[1];
    EXPECT_EQ(results[1]["values"][0], 1) << results[1];
    // The write covers register 46, channel 1's last field, and 47, the first of the gap. It is
    // refused as a whole, so the valid half must not be sent either; the empty command list below
    // confirms it.
    EXPECT_EQ(results[2]["exception"], 2) << results[2];
    EXPECT_EQ(results[3]["exception"], 2) << "a read of nothing but a gap" << results[3];
    EXPECT_EQ(CommandsSince(sim.Frames(), nFramesBefore), std::vector<std::string>{});
}

// A client that keeps reconnecting must not fill the log. The first refusal is logged as it
// happens and later ones are only counted, so thousands of attempts leave a line or two.
TEST_F(ModbusTest, RefusedConnectionsAreLoggedOncePerAddressAndMinute)
{
    CTestSim sim(m_strDir, "sim");
    StartBridge({{sim.LinkPath(), {{1, "top"}}}}, {{"allow", {"192.0.2.7"}}});
    constexpr int CONNECTIONS = 2000;
    for (int i = 0; i < CONNECTIONS; ++i) {
        CRawMaster master(m_nModbusPort);
        ASSERT_TRUE(master.Connected()) << i;
        // Waits for each close before the next connect, so the attempts come one after another and
        // none is left uncounted when the bridge stops.
        ASSERT_TRUE(master.Closed(WAIT)) << i;
    }
    m_bridge.Signal(SIGTERM);
    // The log is read only after the bridge has ended, when its last lines have been written.
    EXPECT_EQ(m_bridge.Wait(), 0);
    const std::string strLog = ReadTextFile(m_strDir + "/bridge.log");
    // Two at most: the line for the first refusal and the summary, since both contain this text.
    // With 2000 attempts, one logged by itself leaves 1999 for the summary checked next.
    EXPECT_LE(CountText(strLog, "not in modbus.allow"), 2u) << strLog.substr(0, 2000);
    EXPECT_NE(strLog.find("closed 1999 more connections from 127.0.0.1 (not in modbus.allow)"), std::string::npos)
        << strLog.substr(0, 2000);
}

// Adds recipe files to the fixture. They have to be in place before StartBridge, so SetUp writes
// them; a test that wants a later change writes a file itself and signals the bridge.
class RecipeTest : public ModbusTest {
protected:
    // Recipe 12 sets two controllers on two lines; recipe 13 stops at a refused channel.
    void WriteRecipes()
    {
        // The file name carries both ways to select the recipe: the number 12, used over Modbus,
        // and the name "bottle-large", used over MQTT.
        WriteTextFile(m_strDir + "/recipes/12-bottle-large.json",
                      R"({"controllers": {"top": {"channels": [{"channel": 1, "current": 130}, {"channel": 2, "output": true}]},
                          "side": {"address": 1, "channels": [{"channel": 4, "current": 44, "lamp": "normal"}]}}})");
        // Channel 1 comes before channel 6 and "top" before "bottom". The stop test relies on that
        // order: one channel applied, one refused, one controller not reached.
        WriteTextFile(m_strDir + "/recipes/13-can.json",
                      R"({"controllers": {"top": {"channels": [{"channel": 1, "current": 31}, {"channel": 6, "current": 36}]},
                          "bottom": {"channels": [{"channel": 1, "current": 1}]}}})");
        // Names a controller that no configuration here has, so the recipe can't be applied.
        WriteTextFile(m_strDir + "/recipes/14-broken.json", R"({"controllers": {"nobody": {"channels": []}}})");
    }
    void SetUp() override
    {
        // Must come first: it sets m_strDir, which the directory and the recipe files need.
        ModbusTest::SetUp();
        ::mkdir((m_strDir + "/recipes").c_str(), 0755);
        WriteRecipes();
    }
};

// Takes one recipe through both entrances, then the check mode and the refusals. The steps build
// on each other: the check expects the values that recipe 12 left behind.
TEST_F(RecipeTest, SelectedByModbusAndByMqttWithItsReport)
{
    CTestSim line1(m_strDir, "line1", {"--pace", "--address", "1,2"});
    CTestSim line2(m_strDir, "line2", {"--pace"});
    // Recipe 12 spans two lines, so applying it has to bring both simulators into play. Both "top"
    // and "side" are at address 1, each on its own line.
    StartBridge({{line1.LinkPath(), {{1, "top"}, {2, "bottom"}}}, {line2.LinkPath(), {{1, "side"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    ASSERT_TRUE(WaitOnline(*pProbe, "side"));

    // Modbus: recipe 12 by its number, then its status until done.
    json results = Master(json::array({Op("write_register", 3, 0, 12)}));
    EXPECT_EQ(results[0]["values"], json::array()) << results;
    ASSERT_TRUE(pProbe->WaitFor(
        [&](const SReceived& m) { return m.strTopic == RecipeTopic("") && m.strPayload.find("\"done\"") != std::string::npos; },
        WAIT));
    // The recipe was selected through unit 3 but its status is read through unit 1: the two
    // registers are the same whichever unit is asked.
    results = Master(json::array({Op("read_input_registers", 1, 3, 2)}));
    // State 2 stands for done, followed by the recipe's number. The failed run in the next test
    // gives 3, and before any recipe the state reads 0.
    EXPECT_EQ(results[0]["values"], json::array({2, 12})) << results;
    // Counted before the recipe is applied a second time over MQTT, so one frame per setting is
    // the right number here.
    EXPECT_EQ(CountOf(line1.Frames(), HexText(SetCurrent(1, 1, 130))), 1u);
    EXPECT_EQ(CountOf(line1.Frames(), HexText(SetOutputSwitch(1, 2, true))), 1u);
    EXPECT_EQ(CountOf(line2.Frames(), HexText(SetCurrent(1, 4, 44))), 1u);

    // MQTT: by its name, answered with the report.
    const size_t nFrom = pProbe->Count();
    // nFrom was taken before publishing, so the waits below look only at messages that came after
    // it. The transaction id then picks out the response to this request.
    pProbe->Publish(RecipeTopic("set"), R"({"transaction": "r1", "recipe": "bottle-large"})");
    SReceived response;
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(RecipeTopic("response"), "\"r1\""), WAIT, &response, nFrom));
    const json report = json::parse(response.strPayload);
    EXPECT_EQ(report["status"], "ok") << report;
    EXPECT_EQ(report["data"]["applied"],
              json::parse(R"([{"id": "top", "channels": [1, 2]}, {"id": "side", "channels": [4]}])")) << report;

    // The check sends nothing and finds what differs.
    const size_t nFrames = line1.Frames().size();
    // Selects by number this time, though over MQTT. Recipe 13 is compared with the known state
    // and not applied.
    pProbe->Publish(RecipeTopic("set"), R"({"transaction": "c1", "recipe": 13, "check": true})");
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(RecipeTopic("response"), "\"c1\""), WAIT, &response, nFrom));
    const json check = json::parse(response.strPayload);
    EXPECT_EQ(check["data"]["match"], false) << check;
    // Channel 1 stands at 130 from recipe 12 while recipe 13 wants 31, so this is the first
    // difference found.
    EXPECT_EQ(check["data"]["controllers"][0]["differences"][0],
              json::parse(R"({"channel": 1, "field": "current", "recipe": 31, "known": 130})")) << check;
    EXPECT_EQ(line1.Frames().size(), nFrames);

    // Refused whole before anything is sent.
    pProbe->Publish(RecipeTopic("set"), R"({"transaction": "x1", "recipe": "broken"})");
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(RecipeTopic("response"), "\"x1\""), WAIT, &response, nFrom));
    EXPECT_EQ(json::parse(response.strPayload)["error"]["code"], "invalid_recipe") << response.strPayload;
    // Over Modbus the two failures differ: 14 exists but can't be applied (4), while 99 is no
    // recipe at all and so a wrong value (3).
    results = Master(json::array({Op("write_register", 1, 0, 14), Op("write_register", 1, 0, 99)}));
    EXPECT_EQ(results[0]["exception"], 4) << results;
    EXPECT_EQ(results[1]["exception"], 3) << results;
    // Still the count from before the check: neither the check nor the three refused selections
    // put a frame on this line.
    EXPECT_EQ(line1.Frames().size(), nFrames);
}

// A refusal in the middle of a recipe must stop it there. What was already set stays set, the
// report names the failing channel, and the controllers after it are listed as not sent.
TEST_F(RecipeTest, ARecipeStopsAtARefusedChannelAndSaysWhere)
{
    CTestSim line1(m_strDir, "line1", {"--pace", "--address", "1,2"});
    CTestSim line2(m_strDir, "line2", {"--pace"});
    StartBridge({{line1.LinkPath(), {{1, "top"}, {2, "bottom"}}}, {line2.LinkPath(), {{1, "side"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    ASSERT_TRUE(WaitOnline(*pProbe, "bottom"));
    // Channel 6 of "top" is the second entry of recipe 13, so the failure comes after one success.
    // Set only once both controllers are online, so that neither is missing for another reason.
    ASSERT_EQ(line1.Control("refuse 6 on 1"), "ok");

    pProbe->Publish(RecipeTopic("set"), R"({"transaction": "f1", "recipe": 13})");
    SReceived response;
    ASSERT_TRUE(pProbe->WaitFor(TopicHas(RecipeTopic("response"), "\"f1\""), WAIT, &response));
    const json report = json::parse(response.strPayload);
    EXPECT_EQ(report["status"], "error") << report;
    EXPECT_EQ(report["error"]["code"], "refused") << report;
    EXPECT_EQ(report["error"]["channel"], 6) << report;
    // Channel 1 was accepted before the stop and is reported as applied, not undone.
    EXPECT_EQ(report["data"]["applied"], json::parse(R"([{"id": "top", "channels": [1]}])")) << report;
    EXPECT_EQ(report["data"]["failed"][0]["id"], "top") << report;
    EXPECT_EQ(report["data"]["not_sent"], json::array({"bottom"})) << report;
    // The report's claim about "bottom" is checked against the line itself: its only command must
    // not have been sent.
    EXPECT_EQ(CountOf(line1.Frames(), HexText(SetCurrent(2, 1, 1))), 0u);
    const json status = Master(json::array({Op("read_input_registers", 2, 3, 2)}));
    // State 3 for a recipe that failed, with its number kept, so a master that knows only Modbus
    // learns of the failure too.
    EXPECT_EQ(status[0]["values"], json::array({3, 13})) << status;
}

// Shows that a recipe added while the bridge runs becomes selectable after SIGHUP without a
// restart. The first attempt proves that it wasn't there before.
TEST_F(RecipeTest, RecipesAreReadAgainOnSighup)
{
    CTestSim sim(m_strDir, "sim", {"--pace"});
    StartBridge({{sim.LinkPath(), {{1, "top"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(WaitOnline(*pProbe, "top"));
    json results = Master(json::array({Op("write_register", 1, 0, 20)}));
    EXPECT_EQ(results[0]["exception"], 3) << results;  // no recipe 20 yet

    WriteTextFile(m_strDir + "/recipes/20-late.json", R"({"controllers": {"top": {"channels": [{"channel": 9, "current": 99}]}}})");
    // The file is complete before the signal is sent, so the reload can't read a half-written
    // recipe.
    m_bridge.Signal(SIGHUP);
    // A signal gives no reply, so the log line is the sign that the reload has taken place.
    // Selecting earlier could still meet the old set of recipes.
    ASSERT_TRUE(WaitForFileText(m_strDir + "/bridge.log", "reload:", WAIT));
    results = Master(json::array({Op("write_register", 1, 0, 20)}));
    EXPECT_EQ(results[0]["values"], json::array()) << results;
    // An accepted selection isn't yet a sent command, so the frame is awaited here rather than
    // looked up in the list.
    EXPECT_TRUE(sim.WaitForFrame(HexText(SetCurrent(1, 9, 99)), WAIT));
    m_bridge.Signal(SIGTERM);
    // The bridge must also end cleanly after a reload, with exit status 0.
    EXPECT_EQ(m_bridge.Wait(), 0);
}

} // namespace
