// The metrics end to end: a real orvex-bridge (orvex-sim behind it, a real mosquitto) scraped
// by a real Prometheus on 127.0.0.1, asked through its HTTP API; and the endpoint itself under a
// flood and a slow reader while a command goes through the line. Every wait is for a condition.

#include "bridge_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto WAIT = 15s;  // for what should come at once; only a failing test waits this long

// One HTTP/1.0 request; the answer's body ("" when there was no answer).
std::string HttpGet(int nPort, const std::string& strTarget, std::string* pStatus = nullptr)
{
    const int fd = ConnectLoopback(nPort);
    if (fd < 0)
        return "";
    const std::string strRequest = "GET " + strTarget + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::send(fd, strRequest.data(), strRequest.size(), MSG_NOSIGNAL);
    std::string strAnswer;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        strAnswer.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    if (pStatus != nullptr)
        *pStatus = strAnswer.substr(0, strAnswer.find("\r\n"));
    const size_t nBody = strAnswer.find("\r\n\r\n");
    return nBody == std::string::npos ? "" : strAnswer.substr(nBody + 4);
}

std::string UrlEncoded(const std::string& str)
{
    std::string out;
    for (const unsigned char c : str) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.')
            out += static_cast<char>(c);
        else {
            char sz[4];
            std::snprintf(sz, sizeof sz, "%%%02X", c);
            out += sz;
        }
    }
    return out;
}

// Prometheus's instant query: the value of each series found, by its labels' dump.
std::map<std::string, double> Query(int nPort, const std::string& strExpr)
{
    std::map<std::string, double> values;
    const json doc = json::parse(HttpGet(nPort, "/api/v1/query?query=" + UrlEncoded(strExpr)), nullptr, false);
    if (!doc.is_object() || doc.value("status", "") != "success")
        return values;
    for (const json& result : doc["data"]["result"])
        values[result["metric"].dump()] = std::stod(result["value"][1].get<std::string>());
    return values;
}

// Waits until the query finds exactly one series and the test holds for its value.
bool WaitForQuery(int nPort, const std::string& strExpr, const std::function<bool(double)>& test,
                  std::chrono::milliseconds deadline = WAIT, double* pValue = nullptr)
{
    const auto end = Clock::now() + deadline;
    do {
        const auto values = Query(nPort, strExpr);
        if (values.size() == 1 && test(values.begin()->second)) {
            if (pValue != nullptr)
                *pValue = values.begin()->second;
            return true;
        }
        std::this_thread::sleep_for(200ms);  // Prometheus has no way to wait for a scrape
    } while (Clock::now() < end);
    return false;
}

class MetricsE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strDir = MakeTestDir("metrics_e2e");
        m_strSite = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                    std::to_string(::getpid());
        m_nBrokerPort = SharedBrokerPort();
        ASSERT_GT(m_nBrokerPort, 0) << "the broker fixture did not run (ORVEX_TEST_BROKER_DIR)";
        m_nMetricsPort = FreeLoopbackPort();
    }
    void TearDown() override
    {
        if (HasFailure())
            std::fprintf(stderr, "--- bridge log:\n%s\n", ReadTextFile(m_strDir + "/bridge.log").c_str());
    }

    void WriteConfig(const std::vector<STestLine>& lines)
    {
        json config = json::parse(BridgeConfigText(m_strSite, m_nBrokerPort, lines));
        config["metrics"] = {{"listen", "127.0.0.1:" + std::to_string(m_nMetricsPort)}};
        WriteTextFile(m_strDir + "/bridge.json", config.dump(2));
    }
    void StartBridge(const std::vector<STestLine>& lines)
    {
        WriteConfig(lines);
        m_bridge.Start({ORVEX_BRIDGE_BIN, "--config", m_strDir + "/bridge.json"}, m_strDir + "/bridge.log");
        ASSERT_TRUE(WaitForListener(m_nMetricsPort, WAIT));
    }
    std::string Topic(const std::string& strId, const std::string& strLeaf) const
    {
        return "orvex/" + m_strSite + "/" + strId + "/" + strLeaf;
    }
    std::unique_ptr<CMqttProbe> Probe()
    {
        CMqttProbe::SOptions options;
        options.nPort = m_nBrokerPort;
        auto pProbe = std::make_unique<CMqttProbe>(options, "orvex/" + m_strSite + "/#");
        EXPECT_TRUE(pProbe->WaitConnected(WAIT));
        return pProbe;
    }
    // A set with a transaction; true when its response came and said ok.
    bool SetOk(CMqttProbe& probe, const std::string& strId, json command, std::chrono::milliseconds deadline = WAIT)
    {
        const std::string strTransaction = "t" + std::to_string(++m_nTransaction);
        command["transaction"] = strTransaction;
        const size_t nFrom = probe.Count();
        probe.Publish(Topic(strId, "set"), command.dump());
        SReceived response;
        if (!probe.WaitFor(TopicHas(Topic(strId, "response"), "\"" + strTransaction + "\""), deadline, &response, nFrom))
            return false;
        return json::parse(response.strPayload).value("status", "") == "ok";
    }

    std::string m_strDir;
    std::string m_strSite;
    int m_nBrokerPort = 0;
    int m_nMetricsPort = 0;
    int m_nTransaction = 0;
    CChildProcess m_bridge;
};

TEST_F(MetricsE2e, PrometheusSeesTheGatewayAnOpenLampAndCommandsCounted)
{
    CTestSim sim(m_strDir, "sim", {"--address", "1,2"});
    StartBridge({{sim.LinkPath(), {{1, "left"}, {2, "right"}}}});

    const int nPrometheusPort = FreeLoopbackPort();
    WriteTextFile(m_strDir + "/prometheus.yml",
                  "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                  "scrape_configs:\n  - job_name: orvex-bridge\n    static_configs:\n"
                  "      - targets: ['127.0.0.1:" + std::to_string(m_nMetricsPort) + "']\n");
    CChildProcess prometheus;
    prometheus.Start({PROMETHEUS_BIN, "--config.file=" + m_strDir + "/prometheus.yml",
                      "--storage.tsdb.path=" + m_strDir + "/tsdb",
                      "--web.listen-address=127.0.0.1:" + std::to_string(nPrometheusPort)},
                     m_strDir + "/prometheus.log");
    ASSERT_TRUE(WaitForListener(nPrometheusPort, WAIT)) << ReadTextFile(m_strDir + "/prometheus.log");

    EXPECT_TRUE(WaitForQuery(nPrometheusPort, R"(up{job="orvex-bridge"})", [](double v) { return v == 1; }, 30s))
        << ReadTextFile(m_strDir + "/prometheus.log");

    // The lamp opens on the second controller's channel 7: seen there, and nowhere else.
    ASSERT_EQ(sim.Control("lamp 7 open 2"), "ok");
    EXPECT_TRUE(WaitForQuery(nPrometheusPort, R"(orvex_lamp_state{controller="right",channel="7"})",
                             [](double v) { return v == 1; }));
    EXPECT_EQ(Query(nPrometheusPort, "orvex_lamp_state != 0").size(), 1u);

    auto pProbe = Probe();
    ASSERT_TRUE(pProbe->WaitFor(TopicPayload(Topic("left", "availability"), "online"), WAIT));
    double dBefore = 0;
    ASSERT_TRUE(WaitForQuery(nPrometheusPort, R"(orvex_commands_total{controller="left",result="ok"})",
                             [](double) { return true; }, WAIT, &dBefore));
    for (int n = 0; n < 3; ++n)
        ASSERT_TRUE(SetOk(*pProbe, "left", {{"channel", 2}, {"current", 100 + n}}));
    EXPECT_TRUE(WaitForQuery(nPrometheusPort, R"(orvex_commands_total{controller="left",result="ok"})",
                             [&](double v) { return v == dBefore + 3; }));
    EXPECT_TRUE(WaitForQuery(nPrometheusPort, R"(orvex_audited_commands_total{front="mqtt",result="ok"})",
                             [](double v) { return v >= 3; }));
    EXPECT_TRUE(WaitForQuery(nPrometheusPort, R"(orvex_current_amperes{controller="left",channel="2"})",
                             [](double v) { return std::abs(v - 0.102) < 1e-9; }));

    prometheus.Signal(SIGTERM);
    EXPECT_EQ(prometheus.Wait(), 0);
    // Every set left its audit line, with its front, source and what it set.
    EXPECT_NE(ReadTextFile(m_strDir + "/bridge.log").find(R"(front=mqtt source=")"), std::string::npos);
    EXPECT_NE(ReadTextFile(m_strDir + "/bridge.log").find(R"(controller="left" set={"channels":[{"channel":2,"current":102}]} result=ok)"),
              std::string::npos);
}

TEST_F(MetricsE2e, ARemovedControllersSeriesGoAfterAReload)
{
    CTestSim sim(m_strDir, "sim", {"--address", "1,2"});
    StartBridge({{sim.LinkPath(), {{1, "left"}, {2, "right"}}}});
    const auto WaitForText = [&](const std::function<bool(const std::string&)>& test) {
        const auto end = Clock::now() + WAIT;
        while (Clock::now() < end) {
            if (test(HttpGet(m_nMetricsPort, "/metrics")))
                return true;
            std::this_thread::sleep_for(100ms);  // the bridge's reload gives no signal of its end
        }
        return false;
    };
    ASSERT_TRUE(WaitForText([](const std::string& s) {
        return s.find(R"(orvex_lamp_state{controller="right",channel="16"})") != std::string::npos;
    }));
    WriteConfig({{sim.LinkPath(), {{1, "left"}}}});
    m_bridge.Signal(SIGHUP);
    EXPECT_TRUE(WaitForText([](const std::string& s) {
        return s.find("\"right\"") == std::string::npos &&
               s.find(R"(orvex_lamp_state{controller="left",channel="16"})") != std::string::npos;
    }));
}

TEST_F(MetricsE2e, AFloodAndASlowReaderDelayNoCommand)
{
    CTestSim sim(m_strDir, "sim");
    StartBridge({{sim.LinkPath(), {{1, "ctl"}}}});
    auto pProbe = Probe();
    ASSERT_TRUE(pProbe->WaitFor(TopicPayload(Topic("ctl", "availability"), "online"), WAIT));
    ASSERT_TRUE(SetOk(*pProbe, "ctl", {{"channel", 1}, {"output", true}}));

    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 1300));
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_GE(limit.rlim_cur, 1200u);
    // A reader that asks and never reads, one that never finishes asking, and 1000 more at once.
    std::vector<int> fds;
    for (int i = 0; i < 1002; ++i) {
        const int fd = ConnectLoopback(m_nMetricsPort);
        ASSERT_GE(fd, 0);
        const std::string strRequest = i == 1 ? "GET /met" : "GET /metrics HTTP/1.1\r\n\r\n";
        (void)!::send(fd, strRequest.data(), strRequest.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    // Meanwhile the line goes on: a command is answered in its usual time (a couple of frames at
    // 19200 baud), far inside the endpoint's 30 s connection lifetime.
    const auto start = Clock::now();
    EXPECT_TRUE(SetOk(*pProbe, "ctl", {{"channel", 1}, {"current", 150}}, 5s));
    std::fprintf(stderr, "a command during the flood took %.1f ms\n",
                 std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // And the endpoint answers a fresh scrape with the slow ones still open.
    std::string strStatus;
    const std::string strBody = HttpGet(m_nMetricsPort, "/metrics", &strStatus);
    for (const int fd : fds)
        ::close(fd);
    EXPECT_EQ(strStatus, "HTTP/1.1 200 OK");
    EXPECT_NE(strBody.find(R"(orvex_current_amperes{controller="ctl",channel="1"} 0.15)"), std::string::npos) << strBody;
}

} // namespace
