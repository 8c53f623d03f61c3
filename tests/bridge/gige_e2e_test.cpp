// The GigE Vision control front end to end: a real orvex-bridge with simulated controllers
// (orvex-sim --pace) on pseudo-terminals, and Aravis as the vision program: arv-tool-0.8 and
// gi.repository.Aravis from Debian's Python; xmllint checks the description against the GenApi
// schema Aravis carries, tshark decodes the packets. Every test has addresses of its own
// (127.A.B.1 and on), so that tests may run side by side on port 3956.

#include "bridge_test_support.h"

#include "bridge/gige_device.h"
#include "bridge/gige_features.h"
#include "bridge/gige_packet.h"
#include "protocol/commands.h"
#include "protocol/hex_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <bit>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// An upper bound, not a delay: the loops below that use it leave as soon as their condition holds,
// so a larger value costs time only in a failing run.
constexpr auto WAIT = 15s;

// A GVCP client on a socket of its own, exactly as a test spells its packets.
class CRawClient {
public:
    explicit CRawClient(const std::string& strFrom = "127.0.0.1") : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, strFrom.c_str(), &address.sin_addr);
        ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    ~CRawClient() { ::close(m_fd); }
    // The object owns its descriptor; a copy would close the same number twice, perhaps after
    // another socket had taken it.
    CRawClient(const CRawClient&) = delete;
    CRawClient& operator=(const CRawClient&) = delete;
    // An empty vector is allowed and goes out as a datagram of length zero. The ASSERT needs a
    // void function and, when it fails, leaves Send alone: the test itself runs on.
    void Send(const std::string& strTo, const std::vector<uint8_t>& bytes)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(GVCP_PORT);
        ::inet_pton(AF_INET, strTo.c_str(), &address.sin_addr);
        ASSERT_EQ(::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The next datagram, or empty when none comes within the wait.
    std::vector<uint8_t> Receive(std::chrono::milliseconds wait = 2s)
    {
        return ReceiveDatagram(m_fd, wait);
    }

private:
    int m_fd;
};

// Builds the eight-byte header, high byte first, and then the words. The length field counts the
// payload without the header: Command(0x0080, {0}, 3) gives twelve bytes whose length field is 4
// and whose id is 3. Bit 0 of nFlags asks the device for an acknowledgement, hence the default of
// 1.
std::vector<uint8_t> Command(uint16_t nCommand, const std::vector<uint32_t>& words, uint16_t nId, uint8_t nFlags = 1)
{
    std::vector<uint8_t> payload;
    for (const uint32_t n : words)
        PutGvcpWord(payload, n);
    std::vector<uint8_t> bytes = {GVCP_COMMAND_KEY, nFlags, static_cast<uint8_t>(nCommand >> 8), static_cast<uint8_t>(nCommand),
                                  static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size()),
                                  static_cast<uint8_t>(nId >> 8), static_cast<uint8_t>(nId)};
    for (const uint8_t by : payload)
        bytes.push_back(by);
    return bytes;
}

// tshark's lines, without its note on running as root.
std::vector<std::string> Lines(const std::string& strText)
{
    std::vector<std::string> lines;
    size_t nAt = 0;
    // Text after the last newline is dropped, so an empty output, or one with nothing but tshark's
    // note, gives an empty list that can be compared with another.
    for (size_t nEnd; (nEnd = strText.find('\n', nAt)) != std::string::npos; nAt = nEnd + 1)
        if (strText.compare(nAt, 16, "Running as user ") != 0)
            lines.push_back(strText.substr(nAt, nEnd - nAt));
    return lines;
}

// The fenced block after "<!-- example: NAME -->" in docs/genicam.md.
std::string DocExample(const std::string& strName)
{
    const std::string strDoc = ReadTextFile(ORVEX_GENICAM_DOC);
    const size_t nMark = strDoc.find("<!-- example: " + strName + " -->");
    // Skips to the line after the opening fence, so a language name behind the backticks does not
    // get into the example.
    const size_t nStart = strDoc.find('\n', strDoc.find("```", nMark)) + 1;
    const size_t nEnd = strDoc.find("```", nStart);
    // Both checks are needed: with the mark missing, npos + 1 wraps round to 0 and the search for
    // nEnd may still hit some unrelated fence. The empty string returned then is what the callers
    // assert against.
    return nMark == std::string::npos || nEnd == std::string::npos ? std::string() : strDoc.substr(nStart, nEnd - nStart);
}

// A missing or short answer gives 0xFFFF, which no test expects, so a timeout shows up as a wrong
// status instead of a read past the end.
uint16_t StatusOf(const std::vector<uint8_t>& ack) { return ack.size() >= 8 ? static_cast<uint16_t>(ack[0] << 8 | ack[1]) : 0xFFFF; }
// Gives 0 for a missing or short answer; the tests number their requests from 1, so it cannot
// match one of them.
uint16_t IdOf(const std::vector<uint8_t>& ack) { return ack.size() >= 8 ? static_cast<uint16_t>(ack[6] << 8 | ack[7]) : 0; }

// Gives each test a directory, a site name and a network of its own, with the broker shared. A
// test declares its simulator as a local, starts the bridge on the simulator's link and then plays
// the client. Locals go before the fixture's members, so the simulator ends before m_bridge is
// destroyed, and TearDown still finds the log.
class GigeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strDir = MakeTestDir("gige");
        // The test's name and the process id together keep sites apart on the shared broker. The
        // site also goes into the MAC, and so into the serial number, that a test expects of a
        // controller.
        m_strSite = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + std::to_string(::getpid());
        m_nBrokerPort = SharedBrokerPort();
        ASSERT_GT(m_nBrokerPort, 0) << "the broker fixture did not run (ORVEX_TEST_BROKER_DIR)";
        const int nPid = ::getpid();
        m_strNet = "127." + std::to_string(20 + nPid % 200) + "." + std::to_string(nPid / 200 % 250) + ".";
    }
    void TearDown() override
    {
        if (HasFailure())
            std::fprintf(stderr, "--- bridge log:\n%s\n", ReadTextFile(m_strDir + "/bridge.log").c_str());
    }
    // Device k's address (from 1).
    std::string Address(int nDevice) const { return m_strNet + std::to_string(nDevice); }

    // Writes the configuration, starts the bridge and returns once its log says that it listens,
    // so that a client's first packet finds a socket. A test's own "listen" is kept; otherwise the
    // first device gets Address(1). A failed ASSERT here ends this helper, not the calling test.
    void StartBridge(const std::vector<STestLine>& lines, json gige = json::object(), double dPollSeconds = 0.3)
    {
        json config = json::parse(BridgeConfigText(m_strSite, m_nBrokerPort, lines, "", dPollSeconds));
        if (!gige.contains("listen"))
            gige["listen"] = Address(1);
        config["gige"] = gige;
        config["recipes"] = m_strDir + "/recipes";
        WriteTextFile(m_strDir + "/bridge.json", config.dump(2));
        m_bridge.Start({ORVEX_BRIDGE_BIN, "--verbose", "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge.log");
        ASSERT_TRUE(WaitForFileText(m_strDir + "/bridge.log", "gige: listening on", WAIT));
    }
    // Two waits in turn, so a controller that is named in the log but does not come online can
    // hold a test for up to twice WAIT.
    bool WaitOnline(const std::string& strId)
    {
        return WaitForFileText(m_strDir + "/bridge.log", strId + " (device", WAIT) &&
               WaitForFileText(m_strDir + "/bridge.log", ") online", WAIT);
    }
    // Runs a program to its end; its exit status and what it wrote.
    std::pair<int, std::string> Run(const std::vector<std::string>& argv)
    {
        // The number keeps each run's output in a file of its own, so a later run does not
        // overwrite what an earlier one wrote.
        const std::string strOut = m_strDir + "/run" + std::to_string(++m_nRuns) + ".out";
        CChildProcess process;
        process.Start(argv, strOut);
        const int nStatus = process.Wait(WAIT);
        return {nStatus, ReadTextFile(strOut)};
    }
    // With -a the tool asks one address directly, where a plain run looks for devices by
    // broadcast.
    std::pair<int, std::string> Tool(int nDevice, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {ARV_TOOL_BIN, "-a", Address(nDevice)};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv);
    }
    // nChannel 0: the channel selected already.
    json Python(int nDevice, int nChannel, std::optional<double> percent = std::nullopt)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", ORVEX_GIGE_CLIENT, Address(nDevice),
                                         nChannel == 0 ? std::string("-") : std::to_string(nChannel)};
        if (percent)
            argv.push_back(std::to_string(*percent));
        const auto [nStatus, strOut] = Run(argv);
        // The false turns exceptions off: output that is not JSON becomes a discarded value, which
        // fails the is_object check below with the raw text shown.
        const json result = json::parse(strOut, nullptr, false);
        EXPECT_TRUE(result.is_object()) << strOut;
        EXPECT_EQ(nStatus, result.contains("error") ? 1 : 0) << strOut;
        // Callers go straight to value(), which throws on anything but an object; an empty object
        // gives them their defaults instead.
        return result.is_object() ? result : json::object();
    }

    std::string m_strDir;
    std::string m_strSite;
    // The first three numbers with the dot after them, ready for a device number or for a capture
    // filter's "0/24".
    std::string m_strNet;
    int m_nBrokerPort = 0;
    int m_nRuns = 0;
    CChildProcess m_bridge;
};

TEST_F(GigeTest, ArvToolFindsEveryControllerAndItsDescriptionHoldsToTheGenApiSchema)
{
    // One simulated line carries three controllers; the devices take Address(1) to Address(3) in
    // the order of the list below.
    CTestSim sim(m_strDir, "sim", {"--pace", "--address", "1,2,3"});
    StartBridge({{sim.LinkPath(), {{1, "st12-top"}, {2, "st12-middle"}, {3, "st12-bottom-long-name"}}}});
    const char* ids[] = {"st12-top", "st12-middle", "st12-bottom-long-name"};

    // Broadcast discovery, as a vision program first looks: every device, each at its address.
    const auto [nStatus, strList] = Run({ARV_TOOL_BIN});
    EXPECT_EQ(nStatus, 0) << strList;
    // The expected serial number is worked out from site and id with the bridge's own functions,
    // so this checks that each id sits at its own address, not how a serial number is formed.
    for (int n = 1; n <= 3; ++n)
        EXPECT_NE(strList.find("Orvex-Orvex light controller-" + GigeSerialOf(GigeMacOf(m_strSite + "/" + ids[n - 1])) + " (" + Address(n) + ")"),
                  std::string::npos)
            << strList;
    // Unicast, one device.
    const auto [nOne, strOne] = Tool(3, {"control", "DeviceVendorName", "DeviceUserID", "DeviceSerialNumber"});
    EXPECT_EQ(nOne, 0);
    EXPECT_NE(strOne.find("DeviceVendorName = Orvex"), std::string::npos) << strOne;
    // Matches the first 14 of the id's 21 characters, so the check does not depend on where a long
    // name is cut.
    EXPECT_NE(strOne.find("DeviceUserID = st12-bottom-lo"), std::string::npos) << strOne;
    EXPECT_NE(strOne.find("DeviceSerialNumber = " + GigeSerialOf(GigeMacOf(m_strSite + "/" + ids[2]))), std::string::npos) << strOne;

    const auto [nDump, strXml] = Tool(2, {"genicam"});
    ASSERT_EQ(nDump, 0);
    ASSERT_NE(strXml.find("<RegisterDescription"), std::string::npos) << strXml;
    // Cuts off whatever the tool prints ahead of the document: an XML declaration must stand at
    // the very start, or xmllint rejects the file.
    WriteTextFile(m_strDir + "/device.xml", strXml.substr(strXml.find("<?xml")));
    // The schema is a resource inside an Aravis binary, so the description is held to the very
    // copy that Aravis carries.
    const auto [nSchema, strSchema] = Run({GRESOURCE_BIN, "extract", ARV_TEST_BIN, "/org/aravis/GenApiSchema_Version_1_1.xsd"});
    ASSERT_EQ(nSchema, 0) << strSchema;
    WriteTextFile(m_strDir + "/GenApi11.xsd", strSchema);
    const auto [nValid, strValid] = Run({XMLLINT_BIN, "--noout", "--schema", m_strDir + "/GenApi11.xsd", m_strDir + "/device.xml"});
    EXPECT_EQ(nValid, 0) << strValid;
    EXPECT_NE(strValid.find("validates"), std::string::npos) << strValid;
}

TEST_F(GigeTest, AFeatureWriteReachesTheControllerOnceAndARefusedChannelIsAnError)
{
    CTestSim sim(m_strDir, "sim", {"--pace", "--address", "1,2", "--refuse", "5"});
    StartBridge({{sim.LinkPath(), {{1, "top"}, {2, "bottom"}}}});
    ASSERT_TRUE(WaitOnline("bottom"));
    // tshark decodes what the test sends and receives, from the first packet on.
    CChildProcess tshark;
    const std::string strCapture = m_strDir + "/gvcp.pcapng";
    // The net filter keeps out the packets of tests running alongside. -P prints a line for each
    // packet although -w writes them to a file, and -l flushes each line, so that the log can be
    // waited on.
    tshark.Start({TSHARK_BIN, "-i", "lo", "-f", "udp port 3956 and net " + m_strNet + "0/24", "-w", strCapture, "-P",
                  "-l"},
                 m_strDir + "/tshark.log");
    ASSERT_TRUE(WaitForFileText(m_strDir + "/tshark.log", "Capturing on", WAIT));
    // tshark says so before its capture has begun (on a busy machine, well before): a register
    // read is sent until tshark shows it has seen one.
    {
        CRawClient sync;
        bool bSeen = false;
        // A new id for each try and a 100 ms wait after it: a capture that does not start ends the
        // loop after about ten seconds.
        for (uint16_t nId = 1; nId <= 100 && !bSeen; ++nId) {
            sync.Send(Address(1), Command(0x0080, {0x0000}, nId));
            bSeen = WaitForFileText(m_strDir + "/tshark.log", "READREG_CMD", 100ms);
        }
        ASSERT_TRUE(bSeen) << "the capture never began: " << ReadTextFile(m_strDir + "/tshark.log");
    }
    // Counted once the controller is online and the capture runs, so that the later comparison
    // covers just what the two writes below cause.
    const size_t nBefore = sim.Frames().size();

    const auto [nSet, strSet] = Tool(2, {"control", "LightControllerSelector=LightController3", "LightBrightness=60"});
    EXPECT_EQ(nSet, 0);
    EXPECT_NE(strSet.find("LightBrightness = 60"), std::string::npos) << strSet;
    const std::string strCurrent = HexText(SetCurrent(2, 3, 240));  // 60 % of 400 mA
    ASSERT_TRUE(sim.WaitForFrame(strCurrent, WAIT));
    // A new run of the tool is a new client, so the values come back from the device and not from
    // the first run's memory; the channel is selected again to be certain which one is read.
    const auto [nRead, strRead] = Tool(2, {"control", "LightControllerSelector=LightController3", "OrvexCurrent", "LightBrightness"});
    EXPECT_NE(strRead.find("OrvexCurrent = 240 mA"), std::string::npos) << strRead;
    EXPECT_NE(strRead.find("LightBrightness = 60"), std::string::npos) << strRead;

    const auto [nRefused, strRefused] = Tool(2, {"control", "LightControllerSelector=LightController5", "LightBrightness=50"});
    EXPECT_NE(strRefused.find("LightBrightness write error"), std::string::npos) << strRefused;
    EXPECT_NE(strRefused.find("write-protect"), std::string::npos) << strRefused;
    // 50 % of 400 mA. The refusal is the controller's own, so the command still has to be seen on
    // the line.
    const std::string strRefusedCurrent = HexText(SetCurrent(2, 5, 200));
    ASSERT_TRUE(sim.WaitForFrame(strRefusedCurrent, WAIT));
    // Each went out once, and nothing else but the polls' reads.
    EXPECT_EQ(CommandsSince(sim.Frames(), nBefore), (std::vector<std::string>{strCurrent, strRefusedCurrent}));

    // tshark drops what it has not yet taken from its capture when it is stopped: it is stopped
    // once it has shown the answers to both writes.
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    // Counts the write answers in tshark's printed lines, starting each search one character past
    // the last hit.
    const auto writeAnswersShown = [&] {
        const std::string strLog = ReadTextFile(m_strDir + "/tshark.log");
        size_t n = 0;
        for (size_t at = strLog.find("WRITEMEM_ACK"); at != std::string::npos; at = strLog.find("WRITEMEM_ACK", at + 1))
            ++n;
        return n;
    };
    while (writeAnswersShown() < 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // An interrupt lets tshark finish its capture file and exit with 0; the file is read only
    // after that.
    tshark.Signal(SIGINT);
    EXPECT_EQ(tshark.Wait(WAIT), 0);
    const auto [nDecoded, strDecoded] = Run({TSHARK_BIN, "-r", strCapture, "-Y", "gvcp"});
    EXPECT_EQ(nDecoded, 0);
    EXPECT_NE(strDecoded.find("WRITEMEM_CMD"), std::string::npos) << strDecoded;
    EXPECT_NE(strDecoded.find("READMEM_ACK"), std::string::npos) << strDecoded;
    const auto [nAll, strAll] = Run({TSHARK_BIN, "-r", strCapture});
    const auto [nGvcp, strGvcp] = Run({TSHARK_BIN, "-r", strCapture, "-Y", "gvcp"});
    // Without a minimum the next check would also pass on an empty capture, with two equal empty
    // lists.
    EXPECT_GT(Lines(strGvcp).size(), 20u);
    EXPECT_EQ(Lines(strAll), Lines(strGvcp)) << "every packet decodes as GVCP";
    // The filter keeps packets that do not decode, or that tshark rates as a warning or worse, so
    // a good capture prints no packet line at all.
    const auto [nMalformed, strMalformed] = Run({TSHARK_BIN, "-r", strCapture, "-Y", "_ws.malformed || _ws.expert.severity >= warning"});
    EXPECT_EQ(Lines(strMalformed), std::vector<std::string>{}) << "malformed or suspect packets";
}

TEST_F(GigeTest, PythonSetsAndReadsAndALampOpenedAtTheControllerIsNoConnect)
{
    CTestSim sim(m_strDir, "sim", {"--pace", "--address", "1,2"});
    StartBridge({{sim.LinkPath(), {{1, "top"}, {2, "bottom"}}}});
    ASSERT_TRUE(WaitOnline("bottom"));
    const json set = Python(1, 3, 25.0);
    EXPECT_EQ(set.value("brightness", -1.0), 25.0) << set;
    EXPECT_EQ(set.value("status", ""), "Ready") << set;
    EXPECT_EQ(set.value("user_id", ""), "top") << set;
    // 25 % of 400 mA is 100 mA.
    EXPECT_TRUE(sim.WaitForFrame(HexText(SetCurrent(1, 3, 100)), WAIT));

    ASSERT_EQ(sim.Control("lamp 3 open 1"), "ok");
    // The front reads what the polls know: the next poll tells it.
    const auto deadline = Clock::now() + WAIT;
    json read;
    // Reads at least once and then until the poll, every 0.3 s here, has brought the lamp's state;
    // at the deadline the last reading is left for the check below.
    do {
        read = Python(1, 3);
    } while (read.value("status", "") != "NoConnect" && Clock::now() < deadline);
    EXPECT_EQ(read.value("status", ""), "NoConnect") << read;
    const auto [nTool, strTool] = Tool(1, {"control", "LightControllerSelector=LightController3", "LightConnectionStatus"});
    EXPECT_NE(strTool.find("LightConnectionStatus = NoConnect"), std::string::npos) << strTool;
    EXPECT_EQ(Python(2, 3).value("status", ""), "Ready") << "the other controller's lamp is not";
}

TEST_F(GigeTest, ASecondClientWritesOnlyOnceTheHoldersHeartbeatLapses)
{
    CTestSim sim(m_strDir, "sim", {"--pace", "--address", "1"});
    StartBridge({{sim.LinkPath(), {{1, "top"}}}});
    ASSERT_TRUE(WaitOnline("top"));
    CRawClient holder;
    // Takes control with a bare register write and then sends nothing more, so no heartbeat renews
    // the privilege.
    holder.Send(Address(1), Command(0x0082, {GIGE_REG_CCP, GIGE_CCP_CONTROL}, 1));
    ASSERT_EQ(StatusOf(holder.Receive()), 0x0000);
    // Taken after the answer has arrived, so the device's own count began no later; the sleep
    // below therefore ends past the timeout.
    const auto taken = Clock::now();
    const size_t nBefore = sim.Frames().size();

    const json denied = Python(1, 2, 50.0);
    EXPECT_NE(denied.value("error", "").find("access-denied"), std::string::npos) << denied;
    // Channel 0 leaves the selector alone: selecting a channel is a write too, and this client
    // does not hold control.
    EXPECT_EQ(Python(1, 0).value("status", ""), "Ready") << "a second client may read";
    // The refusal above proves something only while the holder's timeout is still running; on a
    // slow machine this tells such a run from a real failure.
    EXPECT_LT(Clock::now() - taken, CGigeDevice::HEARTBEAT_DEFAULT) << "the test is too slow to tell";
    // The denied write must stop at the front: no command may have reached the controller's line.
    EXPECT_EQ(CommandsSince(sim.Frames(), nBefore), std::vector<std::string>{});

    // The holder falls silent; past its heartbeat's timeout the second takes control.
    std::this_thread::sleep_until(taken + CGigeDevice::HEARTBEAT_DEFAULT + 100ms);
    const json allowed = Python(1, 2, 50.0);
    EXPECT_EQ(allowed.value("brightness", -1.0), 50.0) << allowed;
    EXPECT_TRUE(sim.WaitForFrame(HexText(SetCurrent(1, 2, 200)), WAIT));
    holder.Send(Address(1), Command(0x0082, {GIGE_SELECTOR_ADDRESS, 0}, 2));
    EXPECT_EQ(StatusOf(holder.Receive()), 0x8006) << "the first lost control";
}

TEST_F(GigeTest, HostileDatagramsAreAnsweredOrDroppedAndTheDeviceGoesOn)
{
    CTestSim sim(m_strDir, "sim", {"--pace", "--address", "1"});
    StartBridge({{sim.LinkPath(), {{1, "top"}}}}, json{{"allow", {"127.0.0.1"}}});
    CRawClient client;
    const std::vector<std::vector<uint8_t>> dropped = {
        {},
        {0x42, 0x01, 0x00},
        Command(0x0080, {0}, 3, 1),  // made wrong below: a length beyond the datagram
        std::vector<uint8_t>(GVCP_DATAGRAM_MAX + 100, 0x42),
        {0x00, 0x00, 0x00, 0x81, 0x00, 0x04, 0x00, 0x05, 0, 0, 0, 0},  // an acknowledgement
    };
    // Taken by value, since one packet is altered. Size 12 and first byte 0x42 pick out just the
    // register read; the acknowledgement has twelve bytes too but starts with 0. Its length field
    // then claims 64 bytes where 4 follow.
    for (std::vector<uint8_t> bytes : dropped) {
        if (bytes.size() == 12 && bytes[0] == 0x42)
            bytes[5] = 0x40;
        client.Send(Address(1), bytes);
    }
    client.Send(Address(1), Command(0x0040, {}, 4));          // not served
    client.Send(Address(1), Command(0x0084, {0x200, 3}, 5));  // a count that is no word
    client.Send(Address(1), Command(0x0080, {GIGE_REG_DEVICE_MODE}, 6));
    // In order, and none for the dropped ones.
    const std::vector<uint8_t> notServed = client.Receive();
    EXPECT_EQ(IdOf(notServed), 4);
    EXPECT_EQ(StatusOf(notServed), 0x8001);
    const std::vector<uint8_t> invalid = client.Receive();
    EXPECT_EQ(IdOf(invalid), 5);
    EXPECT_EQ(StatusOf(invalid), 0x8002);
    const std::vector<uint8_t> read = client.Receive();
    EXPECT_EQ(IdOf(read), 6);
    ASSERT_EQ(read.size(), 12u);
    EXPECT_EQ(GvcpWord(read.data() + 8), 0x80000001u);

    // From an address the allow list does not name: nothing, and the device still answers others.
    CRawClient stranger(m_strNet + "200");
    stranger.Send(Address(1), Command(0x0080, {GIGE_REG_DEVICE_MODE}, 7));
    // Sent after the stranger's packet, so its answer shows that the device has got past that one;
    // the wait for the stranger can then be short.
    client.Send(Address(1), Command(0x0080, {GIGE_REG_DEVICE_MODE}, 8));
    EXPECT_EQ(IdOf(client.Receive()), 8);
    EXPECT_TRUE(stranger.Receive(200ms).empty());
    EXPECT_TRUE(WaitForFileText(m_strDir + "/bridge.log", "not in gige.allow", WAIT));
}

TEST_F(GigeTest, AWriteThatWaitsOnTheLineGetsPendingAcksThenItsAnswer)
{
    CTestSim sim(m_strDir, "sim", {"--pace"});
    StartBridge({{sim.LinkPath(), {{1, "top"}}}}, json::object(), 60.0);  // no poll in the way
    ASSERT_TRUE(WaitOnline("top"));
    CRawClient client;
    // One register write with two address and value pairs: it takes control and sets the selector
    // together.
    client.Send(Address(1), Command(0x0082, {GIGE_REG_CCP, GIGE_CCP_CONTROL, GIGE_SELECTOR_ADDRESS, 1}, 1));
    ASSERT_EQ(StatusOf(client.Receive()), 0x0000);
    // Every answer to one request until its last, as a client sees them.
    auto Answers = [&](uint16_t nId) {
        std::vector<std::vector<uint8_t>> answers;
        while (answers.empty() || (answers.back()[2] << 8 | answers.back()[3]) == 0x0089) {
            std::vector<uint8_t> ack = client.Receive(5s);
            if (ack.empty())
                break;
            EXPECT_EQ(IdOf(ack), nId);
            answers.push_back(std::move(ack));
        }
        return answers;
    };
    const auto pendingAck = GvcpPendingAck(2, CGigeDevice::PENDING_FOR.count());

    // A slow answer (within the line's 1000 ms timeout): PENDING_ACK, then success.
    ASSERT_EQ(sim.Control("delay-next 700"), "ok");
    // One stride past the base is channel 2, whatever the selector holds. The value travels as the
    // bits of a float, 0x42480000 for 50.0, and comes out on the line as 200 mA, half of 400.
    client.Send(Address(1), Command(0x0086, {GIGE_CHANNEL_BASE + GIGE_CHANNEL_STRIDE, std::bit_cast<uint32_t>(50.0f)}, 2));
    const auto slow = Answers(2);
    ASSERT_EQ(slow.size(), 2u);
    EXPECT_EQ(slow[0], pendingAck);
    EXPECT_EQ(StatusOf(slow[1]), 0x0000);
    EXPECT_EQ(slow[1][3], 0x87);
    EXPECT_TRUE(sim.WaitForFrame(HexText(SetCurrent(1, 2, 200)), WAIT));

    // No answer at all: PENDING_ACK while the line waits out its timeout, then an error.
    ASSERT_EQ(sim.Control("silent on"), "ok");
    client.Send(Address(1), Command(0x0086, {GIGE_CHANNEL_BASE + GIGE_CHANNEL_STRIDE, std::bit_cast<uint32_t>(25.0f)}, 3));
    const auto silent = Answers(3);
    // How many PENDING_ACKs fit into the line's timeout is left open; there must be one at least,
    // and the error after it.
    ASSERT_GE(silent.size(), 2u);
    for (size_t i = 0; i + 1 < silent.size(); ++i)
        EXPECT_EQ(silent[i], GvcpPendingAck(3, CGigeDevice::PENDING_FOR.count())) << i;
    EXPECT_EQ(silent.back()[3], 0x87);
    EXPECT_EQ(StatusOf(silent.back()), 0x80FF);
}

TEST_F(GigeTest, TheWorkedExampleRunsAsWritten)
{
    CTestSim sim(m_strDir, "sim", {"--pace"});
    StartBridge({{sim.LinkPath(), {{1, "st12-top"}}}}, json{{"listen", "127.0.0.1"}});
    ASSERT_TRUE(WaitOnline("st12-top"));
    const std::string strTool = DocExample("arv-tool");
    ASSERT_NE(strTool, "");
    // With -e the shell stops at the first command that fails, so a broken step in the middle of
    // the example shows in the exit status.
    const auto [nTool, strToolOut] = Run({"/bin/sh", "-ec", strTool});
    EXPECT_EQ(nTool, 0) << strToolOut;
    EXPECT_NE(strToolOut.find("(127.0.0.1)"), std::string::npos) << strToolOut;
    EXPECT_NE(strToolOut.find("LightControllerSelector = LightController3\nLightBrightness = 60 % min:0 max:100\n"
                              "LightConnectionStatus = Ready\n"),
              std::string::npos)
        << strToolOut;
    EXPECT_TRUE(sim.WaitForFrame(HexText(SetCurrent(1, 3, 240)), WAIT));

    const std::string strPython = DocExample("python");
    ASSERT_NE(strPython, "");
    const auto [nPython, strPythonOut] = Run({"/usr/bin/python3", "-c", strPython});
    EXPECT_EQ(nPython, 0) << strPythonOut;
    // Compared whole, so any further output, a warning included, fails the test.
    EXPECT_EQ(strPythonOut, "brightness 60.0\nlamp Ready\n");

    const std::string strSchema = DocExample("schema");
    ASSERT_NE(strSchema, "");
    // Changes to the test's directory first, so that files the example writes by relative names
    // land there.
    const auto [nSchema, strSchemaOut] = Run({"/bin/sh", "-ec", "cd '" + m_strDir + "'\n" + strSchema});
    EXPECT_EQ(nSchema, 0) << strSchemaOut;
    EXPECT_NE(strSchemaOut.find("orvex.xml validates"), std::string::npos) << strSchemaOut;
}

} // namespace
