// The GigE Vision front on one paced orvex-sim (19200-baud timing) with sixteen controllers behind
// a real orvex-bridge and its own mosquitto, with a raw GVCP client as Aravis speaks it. Prints: a
// feature write's acknowledgement on an idle line next to the wire time (goal: p50 within wire +
// 10 ms), a feature read from the known state (goal: p50 under 1 ms), and the discovery of sixteen
// devices (goal: within 1 s), also as arv-tool-0.8 lists them. Every wait is bounded.

#include "bench/wire_time.h"
#include "bridge/gige_device.h"
#include "bridge/gige_features.h"
#include "bridge/gige_packet.h"
#include "tests/bridge/bridge_test_support.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <bit>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;


constexpr int DEVICES = 16;
constexpr int WRITES = 101;
// With the one control request, 101 writes and 21 discoveries this makes 2123 requests, so the
// client's 16-bit request number does not wrap during a run.
constexpr int READS = 2000;
constexpr int DISCOVERIES = 21;
const std::string NET = "127.250.0.";

// A GVCP client on one UDP socket with one request open at a time: Send numbers the request and
// Answer accepts only a reply carrying that number. It owns the descriptor, hence no copies.
class CClient {
public:
    CClient() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~CClient() { ::close(m_fd); }
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;
    // Builds the eight-byte header, big-endian throughout: key, flags, command, payload length in
    // bytes, request number. Two words, for example, give a length of 8, sent as 0x00 0x08.
    void Send(const std::string& strTo, uint16_t nCommand, const std::vector<uint32_t>& words)
    {
        std::vector<uint8_t> payload;
        for (const uint32_t n : words)
            PutGvcpWord(payload, n);
        // Raised before use, so the first request has number 1; GVCP does not allow 0.
        ++m_nId;
        std::vector<uint8_t> bytes = {GVCP_COMMAND_KEY, GVCP_FLAG_ACK_REQUIRED, static_cast<uint8_t>(nCommand >> 8),
                                      static_cast<uint8_t>(nCommand), static_cast<uint8_t>(payload.size() >> 8),
                                      static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(m_nId >> 8),
                                      static_cast<uint8_t>(m_nId)};
        for (const uint8_t by : payload)
            bytes.push_back(by);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(GVCP_PORT);
        ::inet_pton(AF_INET, strTo.c_str(), &address.sin_addr);
        ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    // The next answer to the last request that is no PENDING_ACK; its status, or -1 on silence.
    int Answer(std::chrono::milliseconds wait = 5000ms)
    {
        // The wait starts anew for each datagram, so skipped ones extend the total time.
        for (;;) {
            const std::vector<uint8_t> ack = Receive(wait);
            if (ack.size() < GVCP_HEADER)
                return -1;
            // A late reply to an earlier request that had already timed out is dropped here and
            // not taken for the current one.
            if ((ack[6] << 8 | ack[7]) != m_nId)
                continue;
            // PENDING_ACK only announces that the device needs longer. The real acknowledgement
            // follows under the same number, so the loop goes on and the measured time covers
            // both.
            if ((ack[2] << 8 | ack[3]) == static_cast<int>(EGvcpCommand::PendingAck)) {
                ++m_nPending;
                continue;
            }
            return ack[0] << 8 | ack[1];
        }
    }
    std::vector<uint8_t> Receive(std::chrono::milliseconds wait)
    {
        return ReceiveDatagram(m_fd, wait);
    }
    int Pending() const { return m_nPending; }

private:
    int m_fd;
    uint16_t m_nId = 0;
    int m_nPending = 0;
};

// Registers are sent as 32-bit words, so a float travels as its bit pattern: 20.0f becomes
// 0x41A00000.
uint32_t Float(float f) { return std::bit_cast<uint32_t>(f); }

} // namespace

int main()
{
    const std::string strDir = MakeTestDir("gige-bench");
    CTestBroker broker(strDir);
    broker.Start();
    if (!WaitForListener(broker.Port(), 10s)) {
        std::fprintf(stderr, "mosquitto did not start\n");
        return 1;
    }
    std::string strAddresses;
    STestLine line;
    for (int n = 1; n <= DEVICES; ++n) {
        if (n > 1)
            strAddresses += ',';
        strAddresses += std::to_string(n);
        line.controllers.emplace_back(n, "light-" + std::to_string(n));
    }
    CTestSim sim(strDir, "sim", {"--pace", "--address", strAddresses});
    line.strPort = sim.LinkPath();
    // The poll interval of 600 s keeps periodic reads out of the measurement, so each write finds
    // the line idle. The text is parsed again so that the "gige" section can be added to it.
    nlohmann::json config = nlohmann::json::parse(BridgeConfigText("bench", broker.Port(), {line}, "", 600.0, "bench-host", 1000));
    config["gige"] = {{"listen", NET + "1"}};
    WriteTextFile(strDir + "/bridge.json", config.dump());
    CChildProcess bridge;
    bridge.Start({ORVEX_BRIDGE_BIN, "--config", strDir + "/bridge.json"}, strDir + "/bridge.log");
    // The line is idle once every controller has been read the first time.
    if (!WaitForFileText(strDir + "/bridge.log", "light-16 (device 16", 30s)) {
        std::fprintf(stderr, "the bridge did not read every controller:\n%s\n", ReadTextFile(strDir + "/bridge.log").c_str());
        return 1;
    }

    int nFailed = 0;
    CClient client;
    const std::string strDevice = NET + "1";
    // WRITEREG with two address and value pairs. Control must be taken first, since a GigE Vision
    // device accepts writes only from the application that holds it.
    client.Send(strDevice, 0x0082, {GIGE_REG_CCP, GIGE_CCP_CONTROL, GIGE_SELECTOR_ADDRESS, 0});
    nFailed += client.Answer() == 0 ? 0 : 1;
    // As Aravis writes a float feature: WRITEMEM of its register.
    std::vector<double> writes;
    for (int i = 0; i < WRITES; ++i) {
        const auto start = Clock::now();
        // The value runs from 20 to 69 and starts over, so each write differs from the one before
        // and is a real change.
        client.Send(strDevice, 0x0086, {GIGE_CHANNEL_BASE, Float(static_cast<float>(20 + i % 50))});
        nFailed += client.Answer() == 0 ? 0 : 1;
        writes.push_back(Ms(Clock::now() - start));
    }
    std::vector<double> reads;
    for (int i = 0; i < READS; ++i) {
        const auto start = Clock::now();
        // READMEM takes an address and a byte count; 4 bytes are the one float register that the
        // writes above went to.
        client.Send(strDevice, 0x0084, {GIGE_CHANNEL_BASE, 4});
        nFailed += client.Answer() == 0 ? 0 : 1;
        reads.push_back(Ms(Clock::now() - start));
    }
    // Unicast discovery to the first address: every device answers from there.
    std::vector<double> discoveries;
    int nShort = 0;
    for (int i = 0; i < DISCOVERIES; ++i) {
        const auto start = Clock::now();
        client.Send(strDevice, 0x0002, {});
        int nFound = 0;
        // Uses Receive and not Answer, because one request brings sixteen replies. It stops at the
        // sixteenth, or after a second of silence, and that second is then part of the time.
        while (nFound < DEVICES && !client.Receive(1000ms).empty())
            ++nFound;
        nShort += nFound == DEVICES ? 0 : 1;
        discoveries.push_back(Ms(Clock::now() - start));
    }
    const auto toolStart = Clock::now();
    CChildProcess tool;
    tool.Start({ARV_TOOL_BIN}, strDir + "/arv-tool.out");
    tool.Wait(20s);
    const double dToolMs = Ms(Clock::now() - toolStart);
    const std::string strList = ReadTextFile(strDir + "/arv-tool.out");
    int nListed = 0;
    for (int n = 1; n <= DEVICES; ++n)
        nListed += strList.find("(" + NET + std::to_string(n) + ")") != std::string::npos ? 1 : 0;
    // Stopped only now, because arv-tool needs the devices to answer its own discovery.
    bridge.Signal(SIGTERM);
    bridge.Wait();

    const double dWire = COMMAND_BYTES * BYTE_MS;
    std::printf("gige feature write -> acknowledgement, idle paced line: p50 %.2f ms, p90 %.2f ms over %d writes, %d PENDING_ACK "
                "(wire %.2f ms; goal p50 <= %.2f ms) %s\n",
                Percentile(writes, 50), Percentile(writes, 90), WRITES, client.Pending(), dWire, dWire + 10,
                Percentile(writes, 50) <= dWire + 10 ? "ok" : "MISSED");
    std::printf("gige feature reads from the known state: p50 %.3f ms, p99 %.3f ms over %d reads (goal p50 < 1 ms) %s\n",
                Percentile(reads, 50), Percentile(reads, 99), READS, Percentile(reads, 50) < 1 ? "ok" : "MISSED");
    std::printf("gige discovery of %d devices: p50 %.2f ms, worst %.2f ms over %d, %d short (goal within 1000 ms) %s\n", DEVICES,
                Percentile(discoveries, 50), Percentile(discoveries, 100), DISCOVERIES, nShort,
                nShort == 0 && Percentile(discoveries, 100) <= 1000 ? "ok" : "MISSED");
    std::printf("arv-tool-0.8 listing (process start, its own discovery wait): %.0f ms, %d of %d devices listed\n", dToolMs,
                nListed, DEVICES);
    std::printf("failed requests: %d\n", nFailed);
    // The exit code depends on failed requests and on the tool's list; a missed time goal or a
    // short discovery is only printed.
    return nFailed == 0 && nListed == DEVICES ? 0 : 1;
}
