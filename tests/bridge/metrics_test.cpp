// The gateway's metrics in-process: the exposition made from snapshots and counters, checked
// line by line and by Debian's promtool.

#include "bridge/audit_log.h"
#include "bridge/bridge_config.h"
#include "bridge/crc_errors.h"
#include "bridge/metrics_collector.h"
#include "bridge/metrics_server.h"
#include "bridge/metrics_text.h"
#include "tests/bridge/bridge_test_support.h"

#include "protocol/commands.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

SControllerMetrics Controller(const std::string& strId, int nDevice)
{
    SControllerMetrics c;
    c.snapshot.strId = strId;
    c.snapshot.nDevice = nDevice;
    return c;
}

// One line with a controller that answered and one never heard of.
SMetricsInput Fixture(Clock::time_point now)
{
    SMetricsInput input;
    input.strVersion = "1.2.3";
    SLineMetrics line;
    line.strPort = "/dev/ttyUSB0";
    line.counters.nExchanges = 41;
    line.counters.nTimeouts = 3;
    line.counters.nMalformed = 2;
    line.counters.nReopenings = 1;
    line.counters.nBytesSent = 900;
    line.counters.nBytesReceived = 1500;
    line.counters.nQueued = 4;
    line.counters.nCrcErrors = 5;

    SControllerMetrics top = Controller("top", 1);
    top.snapshot.online = true;
    top.snapshot.lastGoodRead = now - std::chrono::milliseconds(2500);
    orvex::Configuration config;
    for (int n = 1; n <= 16; ++n) {
        orvex::Channel& channel = config.channel(n);
        channel.number = n;
        channel.output_known = channel.current_known = true;
    }
    config.channel(3).lamp = orvex::Lamp::open;
    config.channel(4).lamp = orvex::Lamp::short_circuit;
    config.channel(5).channel_fault = true;
    config.channel(6).output_on = true;
    config.channel(7).current_ma = 120;
    config.channel(7).max_current_ma = 350;
    config.channel(8).output_known = false;
    top.snapshot.known = config;
    top.commands[static_cast<size_t>(ELineResult::Accepted)] = 7;
    top.commands[static_cast<size_t>(ELineResult::Busy)] = 2;
    top.reads.Add(std::chrono::milliseconds(30));
    top.reads.Add(std::chrono::milliseconds(40));
    top.reads.Add(std::chrono::seconds(9));
    line.controllers.push_back(top);
    line.controllers.push_back(Controller("say \"hi\"\\", 2));
    input.lines.push_back(line);
    input.commandsByFront[static_cast<size_t>(EFront::Modbus)][static_cast<size_t>(ELineResult::Refused)] = 6;
    return input;
}

std::map<std::string, std::string> Samples(const std::string& strText)
{
    std::map<std::string, std::string> samples;
    std::istringstream in(strText);
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.empty() || strLine[0] == '#')
            continue;
        const size_t nSpace = strLine.rfind(' ');
        samples[strLine.substr(0, nSpace)] = strLine.substr(nSpace + 1);
    }
    return samples;
}

TEST(MetricsText, SamplesInBaseUnitsWithTheirLabels)
{
    const Clock::time_point now = Clock::now();
    const auto samples = Samples(MetricsText(Fixture(now), now));
    const std::pair<const char*, const char*> EXPECTED[] = {
        {R"(orvex_build_info{version="1.2.3"})", "1"},
        {R"(orvex_controller_info{controller="top",line="/dev/ttyUSB0",device="1"})", "1"},
        {R"(orvex_controller_up{controller="top"})", "1"},
        {R"(orvex_last_good_read_age_seconds{controller="top"})", "2.5"},
        {R"(orvex_commands_total{controller="top",result="ok"})", "7"},
        {R"(orvex_commands_total{controller="top",result="busy"})", "2"},
        {R"(orvex_commands_total{controller="top",result="expired"})", "0"},
        {R"(orvex_read_duration_seconds_bucket{controller="top",le="0.025"})", "0"},
        {R"(orvex_read_duration_seconds_bucket{controller="top",le="0.05"})", "2"},
        {R"(orvex_read_duration_seconds_bucket{controller="top",le="5"})", "2"},
        {R"(orvex_read_duration_seconds_bucket{controller="top",le="+Inf"})", "3"},
        {R"(orvex_read_duration_seconds_sum{controller="top"})", "9.07"},
        {R"(orvex_read_duration_seconds_count{controller="top"})", "3"},
        {R"(orvex_lamp_state{controller="top",channel="1"})", "0"},
        {R"(orvex_lamp_state{controller="top",channel="3"})", "1"},
        {R"(orvex_lamp_state{controller="top",channel="4"})", "2"},
        {R"(orvex_channel_fault{controller="top",channel="5"})", "1"},
        {R"(orvex_channel_fault{controller="top",channel="6"})", "0"},
        {R"(orvex_output_on{controller="top",channel="6"})", "1"},
        {R"(orvex_current_amperes{controller="top",channel="7"})", "0.12"},
        {R"(orvex_max_current_amperes{controller="top",channel="7"})", "0.35"},
        {R"(orvex_line_exchanges_total{line="/dev/ttyUSB0"})", "41"},
        {R"(orvex_line_timeouts_total{line="/dev/ttyUSB0"})", "3"},
        {R"(orvex_line_malformed_total{line="/dev/ttyUSB0"})", "2"},
        {R"(orvex_line_crc_errors_total{line="/dev/ttyUSB0"})", "5"},
        {R"(orvex_line_reopenings_total{line="/dev/ttyUSB0"})", "1"},
        {R"(orvex_line_queue_length{line="/dev/ttyUSB0"})", "4"},
        {R"(orvex_line_bytes_total{line="/dev/ttyUSB0",direction="sent"})", "900"},
        {R"(orvex_line_bytes_total{line="/dev/ttyUSB0",direction="received"})", "1500"},
        {R"(orvex_audited_commands_total{front="modbus",result="refused"})", "6"},
        {R"(orvex_audited_commands_total{front="mqtt",result="ok"})", "0"},
        {R"(orvex_controller_info{controller="say \"hi\"\\",line="/dev/ttyUSB0",device="2"})", "1"},
    };
    for (const auto& [pszSeries, pszValue] : EXPECTED) {
        const auto it = samples.find(pszSeries);
        ASSERT_NE(it, samples.end()) << pszSeries;
        EXPECT_DOUBLE_EQ(std::stod(it->second), std::stod(pszValue)) << pszSeries;
    }
}

TEST(MetricsText, SixteenSeriesPerChannelMetricAndNoneForWhatIsNotKnown)
{
    const Clock::time_point now = Clock::now();
    const std::string strText = MetricsText(Fixture(now), now);
    std::map<std::string, int> counts;
    for (const auto& [strSeries, strValue] : Samples(strText))
        ++counts[strSeries.substr(0, strSeries.find('{'))];
    for (const char* pszName : {"orvex_lamp_state", "orvex_channel_fault", "orvex_current_amperes", "orvex_max_current_amperes"})
        EXPECT_EQ(counts[pszName], 16) << pszName;
    EXPECT_EQ(counts["orvex_output_on"], 15);  // channel 8's output was never told
    // The controller never heard of has its identity and counters, but no state and no age.
    EXPECT_EQ(counts["orvex_controller_up"], 1);
    EXPECT_EQ(counts["orvex_last_good_read_age_seconds"], 1);
    EXPECT_EQ(counts["orvex_commands_total"], 2 * static_cast<int>(LINE_RESULT_COUNT));
}

// promtool reads the text from its standard input; true when it finds nothing wrong.
bool PromtoolAccepts(const std::string& strText, std::string& strOutput)
{
    const std::string strDir = MakeTestDir("metrics_promtool");
    WriteTextFile(strDir + "/metrics.txt", strText);
    CChildProcess promtool;
    promtool.Start({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", PROMTOOL_BIN, strDir + "/metrics.txt"},
                   strDir + "/promtool.out");
    const int nStatus = promtool.Wait();
    strOutput = ReadTextFile(strDir + "/promtool.out");
    return nStatus == 0;
}

TEST(MetricsText, PromtoolAcceptsTheExposition)
{
    const Clock::time_point now = Clock::now();
    std::string strOutput;
    EXPECT_TRUE(PromtoolAccepts(MetricsText(Fixture(now), now), strOutput)) << strOutput;
    // The same check finds a counter named against the rules, so its verdict above means something.
    EXPECT_FALSE(PromtoolAccepts("# HELP orvex_x A counter.\n# TYPE orvex_x counter\norvex_x 1\n", strOutput));
}

TEST(MetricsConfig, ListenAddressesAndTheirDefaultPort)
{
    struct SCase {
        const char* pszListen;
        bool bValid;
        const char* pszHost;
        int nPort;
    };
    const SCase CASES[] = {
        {"127.0.0.1:9000", true, "127.0.0.1", 9000},
        {"0.0.0.0", true, "0.0.0.0", METRICS_DEFAULT_PORT},
        {"localhost:1", true, "localhost", 1},
        {"[::1]:65535", true, "::1", 65535},
        {"[::]", true, "::", METRICS_DEFAULT_PORT},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:80a", false, "", 0},
        {":9000", false, "", 0},
        {"::1:9000", false, "", 0},
        {"[::1]9000", false, "", 0},
        {"host name:9000", false, "", 0},
    };
    for (const SCase& c : CASES) {
        nlohmann::json doc = nlohmann::json::parse(R"({"site": "plant", "broker": {"host": "127.0.0.1"},
            "lines": [{"port": "/dev/ttyUSB0", "controllers": [{"device_number": 1, "id": "top"}]}]})");
        doc["metrics"] = {{"listen", c.pszListen}};
        SConfigEnvironment env;
        env.getEnv = [](const char*) -> const char* { return nullptr; };
        env.strHostName = "station-1";
        if (!c.bValid) {
            EXPECT_THROW(ParseBridgeConfig(doc.dump(), env), CConfigError) << c.pszListen;
            continue;
        }
        const SBridgeConfig config = ParseBridgeConfig(doc.dump(), env);
        EXPECT_TRUE(config.metrics.bEnabled) << c.pszListen;
        EXPECT_EQ(config.metrics.strHost, c.pszHost) << c.pszListen;
        EXPECT_EQ(config.metrics.nPort, c.nPort) << c.pszListen;
        doc.erase("metrics");
        EXPECT_FALSE(ParseBridgeConfig(doc.dump(), env).metrics.bEnabled);
    }
}

// Reads what the server sends until it closes, then closes too.
std::string ReadToEnd(int fd)
{
    std::string strAnswer;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        strAnswer.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return strAnswer;
}

// Sends the request and reads the answer to its end.
std::string Exchange(int nPort, const std::string& strRequest)
{
    const int fd = ConnectLoopback(nPort);
    if (fd < 0)
        return "connect failed";
    (void)!::send(fd, strRequest.data(), strRequest.size(), MSG_NOSIGNAL);
    return ReadToEnd(fd);
}

class MetricsServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pServer = std::make_unique<CMetricsServer>("127.0.0.1", 0, [this] {
            ++m_nBodies;
            return m_strBody;
        }, m_log);
        m_pServer->Start();
    }

    CBridgeLog m_log;
    std::string m_strBody = "orvex_build_info{version=\"1\"} 1\n";
    std::atomic<int> m_nBodies{0};
    std::unique_ptr<CMetricsServer> m_pServer;
};

TEST_F(MetricsServer, AnswersGetOnMetricsOnly)
{
    struct SCase {
        const char* pszRequest;
        const char* pszStatus;
    };
    const SCase CASES[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET /metrics?name[]=up HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
        {"DELETE /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
        {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const SCase& c : CASES) {
        const std::string strAnswer = Exchange(m_pServer->Port(), c.pszRequest);
        EXPECT_EQ(strAnswer.substr(0, std::string(c.pszStatus).size()), c.pszStatus) << c.pszRequest;
        EXPECT_EQ(strAnswer.find(m_strBody) != std::string::npos, std::string(c.pszStatus).find("200") != std::string::npos)
            << c.pszRequest;
    }
    EXPECT_NE(Exchange(m_pServer->Port(), CASES[0].pszRequest).find("Content-Type: text/plain; version=0.0.4"),
              std::string::npos);
    EXPECT_NE(Exchange(m_pServer->Port(), CASES[4].pszRequest).find("Allow: GET\r\n"), std::string::npos);
    EXPECT_EQ(m_nBodies, 3);  // only the GETs of /metrics made the text
}

TEST_F(MetricsServer, ARequestIsBoundedInSize)
{
    // At the bound the headers' end still fits; a byte beyond, the request is refused unread.
    const std::string strHead = "GET /metrics HTTP/1.1\r\nX: ";
    const std::string strFits = strHead + std::string(CMetricsServer::REQUEST_MAX_BYTES - strHead.size() - 4, 'a') + "\r\n\r\n";
    const std::string strOver = strHead + std::string(CMetricsServer::REQUEST_MAX_BYTES - strHead.size() - 3, 'a') + "\r\n\r\n";
    EXPECT_EQ(Exchange(m_pServer->Port(), strFits).substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(Exchange(m_pServer->Port(), strOver).substr(0, 12), "HTTP/1.1 431");
    EXPECT_EQ(Exchange(m_pServer->Port(), strHead + std::string(100000, 'a')).substr(0, 12), "HTTP/1.1 431");
}

TEST_F(MetricsServer, SlowReadersDelayNoOtherScrape)
{
    // A body far larger than the sockets' buffers: a reader that never reads holds its answer
    // half sent, and one that never finishes its request holds nothing but its slot.
    m_strBody = std::string(16 * 1024 * 1024, '#') + "\n";
    std::vector<int> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(ConnectLoopback(m_pServer->Port()));
        const std::string strRequest = i % 2 == 0 ? "GET /metrics HTTP/1.1\r\n\r\n" : "GET /metr";
        ASSERT_EQ(::send(slow.back(), strRequest.data(), strRequest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(strRequest.size()));
    }
    const std::string strAnswer = Exchange(m_pServer->Port(), "GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(strAnswer.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(strAnswer.size() - strAnswer.find("\r\n\r\n") - 4, m_strBody.size());
    for (const int fd : slow)
        ::close(fd);
}

TEST_F(MetricsServer, SurvivesAThousandConcurrentConnections)
{
    constexpr size_t CONNECTIONS = 1000;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, CONNECTIONS + 200));
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_GE(limit.rlim_cur, CONNECTIONS + 100) << "this test needs descriptors for its connections";

    std::vector<int> fds;
    for (size_t i = 0; i < CONNECTIONS; ++i) {
        const int fd = ConnectLoopback(m_pServer->Port());
        ASSERT_GE(fd, 0) << "connection " << i;
        fds.push_back(fd);
    }
    const std::string strRequest = "GET /metrics HTTP/1.1\r\n\r\n";
    for (const int fd : fds)
        (void)!::send(fd, strRequest.data(), strRequest.size(), MSG_NOSIGNAL);
    // Every connection ends: answered, or closed at once beyond the bound. None is left hanging.
    size_t nAnswered = 0, nEnded = 0;
    std::vector<std::string> answers(CONNECTIONS);
    std::vector<bool> ended(CONNECTIONS, false);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (nEnded < CONNECTIONS && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> waiting;
        std::vector<size_t> index;
        for (size_t i = 0; i < CONNECTIONS; ++i)
            if (!ended[i]) {
                waiting.push_back({fds[i], POLLIN, 0});
                index.push_back(i);
            }
        ::poll(waiting.data(), waiting.size(), 1000);
        for (size_t k = 0; k < waiting.size(); ++k) {
            if (waiting[k].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(waiting[k].fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                answers[index[k]].append(buffer, static_cast<size_t>(n));
                continue;
            }
            ended[index[k]] = true;
            ++nEnded;
            if (answers[index[k]].rfind("HTTP/1.1 200 OK", 0) == 0)
                ++nAnswered;
        }
    }
    for (const int fd : fds)
        ::close(fd);
    EXPECT_EQ(nEnded, CONNECTIONS);
    EXPECT_GE(nAnswered, 1u);
    // And the endpoint still answers after the flood.
    EXPECT_EQ(Exchange(m_pServer->Port(), strRequest).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(MetricsServerBurst, AConnectionAnsweredOnArrivalHoldsNoSlot)
{
    // Twice the bound of quick scrapes, queued before the server's thread runs: its first wake
    // takes them in one burst, answering each as it is taken. Only connections still open may
    // count against the bound, or the ones behind the first 64 would be closed unanswered.
    CBridgeLog log;
    CMetricsServer server("127.0.0.1", 0, [] { return std::string("up 1\n"); }, log);
    constexpr size_t QUEUED = 2 * CMetricsServer::CONNECTIONS_MAX;
    const std::string strRequest = "GET /metrics HTTP/1.1\r\n\r\n";
    std::vector<int> fds;
    for (size_t i = 0; i < QUEUED; ++i) {
        fds.push_back(ConnectLoopback(server.Port()));
        ASSERT_GE(fds.back(), 0) << "connection " << i;
        ASSERT_EQ(::send(fds.back(), strRequest.data(), strRequest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(strRequest.size()));
    }
    server.Start();
    size_t nAnswered = 0;
    for (const int fd : fds)
        nAnswered += ReadToEnd(fd).rfind("HTTP/1.1 200 OK", 0) == 0;
    server.Stop();
    EXPECT_EQ(nAnswered, QUEUED);
}

// What the daemon's log receives while the callable runs.
template <typename F>
std::string StderrOf(F run)
{
    const std::string strPath = MakeTestDir("metrics_audit") + "/stderr.txt";
    std::fflush(stderr);
    const int nSaved = ::dup(2);
    FILE* pFile = std::fopen(strPath.c_str(), "w");
    ::dup2(::fileno(pFile), 2);
    run();
    std::fflush(stderr);
    ::dup2(nSaved, 2);
    ::close(nSaved);
    std::fclose(pFile);
    return ReadTextFile(strPath);
}

TEST(AuditLog, OneLinePerSetWithWhoWhatAndResultCountedByFront)
{
    CBridgeLog log;
    CAuditLog audit(log);
    SControllerSnapshot top;
    top.strId = "top";

    SLineCommand set;
    set.origin = {EFront::Mqtt, "panel-3"};
    SChannelChange change;
    change.nChannel = 3;
    change.output = true;
    change.current = 120;
    set.set.channels.push_back(change);
    SLineOutcome ok;

    SLineCommand refused = set;
    // A source that tries to end the line and forge a field stays inside its quotes.
    refused.origin = {EFront::Modbus, "10.0.0.7:502\naudit: forged result=ok"};
    refused.set = {};
    refused.set.deviceNumber = 4;
    SLineOutcome no;
    no.result = ELineResult::Refused;
    no.nChannel = 0;
    no.strMessage = "the controller refused the device number";

    SLineCommand get;
    get.kind = SLineCommand::EKind::Get;
    get.origin = {EFront::Recipe, "night"};

    const std::string strLog = StderrOf([&] {
        audit.CommandDone(top, set, ok);
        audit.CommandDone(top, refused, no);
        audit.CommandDone(top, get, ok);
        log.Drain(std::chrono::steady_clock::now() + std::chrono::seconds(5));  // the log is written by its own thread
    });
    const std::regex LINE1(R"(^audit: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z front=mqtt source="panel-3" controller="top" )"
                           R"(set=\{"channels":\[\{"channel":3,"output":true,"current":120\}\]\} result=ok\n)");
    EXPECT_TRUE(std::regex_search(strLog, LINE1)) << strLog;
    EXPECT_NE(strLog.find(R"(front=modbus source="10.0.0.7:502\naudit: forged result=ok" controller="top" set={"device_number":4} )"
                          R"(result=refused accepted_steps=0 why="the controller refused the device number")"),
              std::string::npos)
        << strLog;
    EXPECT_EQ(std::count(strLog.begin(), strLog.end(), '\n'), 2) << strLog;  // the read is not audited

    const CAuditLog::CCounts counts = audit.Counts();
    EXPECT_EQ(counts[static_cast<size_t>(EFront::Mqtt)][static_cast<size_t>(ELineResult::Accepted)], 1);
    EXPECT_EQ(counts[static_cast<size_t>(EFront::Modbus)][static_cast<size_t>(ELineResult::Refused)], 1);
    EXPECT_EQ(counts[static_cast<size_t>(EFront::Recipe)][static_cast<size_t>(ELineResult::Accepted)], 0);
}

TEST(MetricsCollector, CountsByControllerAndForgetsOneNoLongerConfigured)
{
    CMetricsCollector collector;
    SControllerSnapshot top, side;
    top.strId = "top";
    side.strId = "side";
    SLineOutcome ok, timeout;
    timeout.result = ELineResult::Timeout;
    collector.CommandDone(top, {}, ok);
    collector.CommandDone(top, {}, timeout);
    collector.CommandDone(side, {}, ok);
    collector.ReadDone(side, std::chrono::milliseconds(20));

    const auto Lines = [](std::vector<std::string> ids) {
        SLineMetrics line;
        line.strPort = "/dev/ttyUSB0";
        for (const std::string& strId : ids) {
            SControllerMetrics c;
            c.snapshot.strId = strId;
            line.controllers.push_back(c);
        }
        return std::vector<SLineMetrics>{line};
    };
    const Clock::time_point now = Clock::now();
    auto samples = Samples(MetricsText(collector.Complete(Lines({"top", "side"}), {}), now));
    EXPECT_EQ(samples[R"(orvex_commands_total{controller="top",result="ok"})"], "1");
    EXPECT_EQ(samples[R"(orvex_commands_total{controller="top",result="timeout"})"], "1");
    EXPECT_EQ(samples[R"(orvex_read_duration_seconds_bucket{controller="side",le="0.025"})"], "1");

    // A reload took "side" away: none of its series is left, and coming back it starts again.
    samples = Samples(MetricsText(collector.Complete(Lines({"top"}), {}), now));
    for (const auto& [strSeries, strValue] : samples)
        EXPECT_EQ(strSeries.find("\"side\""), std::string::npos) << strSeries;
    EXPECT_EQ(samples[R"(orvex_commands_total{controller="top",result="ok"})"], "1");
    samples = Samples(MetricsText(collector.Complete(Lines({"top", "side"}), {}), now));
    EXPECT_EQ(samples[R"(orvex_commands_total{controller="side",result="ok"})"], "0");
}

TEST(CrcErrors, AWholeFrameWithAWrongCrcCountsAndNothingElseDoes)
{
    const SCommandFrame frame = ReadConfiguration(1);
    const std::vector<uint8_t> good(frame.by, frame.by + frame.nLength);
    std::vector<uint8_t> badCrc = good;
    badCrc[good.size() - 3] ^= 0x01;
    std::vector<uint8_t> badTail = badCrc;
    badTail.back() = 0x00;
    std::vector<uint8_t> cut = badCrc;
    cut.pop_back();
    const auto Join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    struct SCase {
        const char* pszName;
        std::vector<uint8_t> bytes;
        int nErrors;
    };
    const SCase CASES[] = {
        {"a good frame", good, 0},
        {"a single-byte answer", {ANSWER_ACCEPTED}, 0},
        {"a wrong CRC", badCrc, 1},
        {"a wrong CRC after an accept byte and before a good frame", Join({{ANSWER_ACCEPTED}, badCrc, good}), 1},
        {"two wrong CRCs", Join({badCrc, badCrc}), 2},
        {"no tail where the length puts it (malformed, not CRC)", badTail, 0},
        {"a frame cut short", cut, 0},
        {"noise", {0x64, 0x02, 0x10, 0x00, 0x12}, 0},
    };
    for (const SCase& c : CASES)
        EXPECT_EQ(CrcErrorsIn(c.bytes), c.nErrors) << c.pszName;
}

} // namespace
