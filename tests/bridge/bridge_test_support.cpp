#include "bridge_test_support.h"

#include "protocol/commands.h"
#include "protocol/hex_text.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Re-checks a condition that has no event to wait on (a file another process writes, a port
// another process opens) until it holds or the deadline passes.
bool Await(const std::function<bool()>& condition, std::chrono::milliseconds deadline)
{
    const auto end = Clock::now() + deadline;
    for (;;) {
        if (condition())
            return true;
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

} // namespace

std::string MakeTestDir(const std::string& strName)
{
    // Unix socket paths are short; the build tree may not be.
    std::string strTemplate = "/tmp/orvex-" + strName + "-XXXXXX";
    std::vector<char> buf(strTemplate.begin(), strTemplate.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

std::string ReadTextFile(const std::string& strPath)
{
    std::ifstream file(strPath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteTextFile(const std::string& strPath, const std::string& strText)
{
    std::ofstream file(strPath, std::ios::trunc);
    file << strText;
    if (!file)
        throw std::runtime_error("cannot write " + strPath);
}

bool WaitForFileText(const std::string& strPath, const std::string& strText, std::chrono::milliseconds deadline)
{
    return Await([&] { return ReadTextFile(strPath).find(strText) != std::string::npos; }, deadline);
}

std::vector<uint8_t> ReceiveDatagram(int fd, std::chrono::milliseconds wait)
{
    pollfd fds{fd, POLLIN, 0};
    if (::poll(&fds, 1, static_cast<int>(wait.count())) != 1)
        return {};
    uint8_t by[2048];
    const ssize_t n = ::recv(fd, by, sizeof by, 0);
    return n > 0 ? std::vector<uint8_t>(by, by + n) : std::vector<uint8_t>();
}

int FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nSize = sizeof address;
    int nPort = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &nSize) == 0)
        nPort = ntohs(address.sin_port);
    ::close(fd);
    return nPort;
}

int ConnectLoopback(int nPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int SharedBrokerPort()
{
    const char* pszDir = std::getenv("ORVEX_TEST_BROKER_DIR");
    if (pszDir == nullptr)
        return 0;
    return std::atoi(ReadTextFile(std::string(pszDir) + "/port").c_str());
}

bool WaitForListener(int nPort, std::chrono::milliseconds deadline)
{
    return Await(
        [nPort] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(nPort));
            const bool bOk = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            return bOk;
        },
        deadline);
}

int RunToEnd(const std::vector<std::string>& argv)
{
    CChildProcess process;
    process.Start(argv, "/dev/null");
    return process.Wait(60s);
}

CChildProcess::~CChildProcess() { Kill(); }

void CChildProcess::Start(const std::vector<std::string>& argv, const std::string& strOutput,
                          const std::vector<std::string>& env)
{
    m_pid = SpawnProgramLogged(argv, strOutput, env);
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
}

void CChildProcess::Signal(int nSignal)
{
    if (m_pid > 0)
        ::kill(m_pid, nSignal);
}

int CChildProcess::Wait(std::chrono::milliseconds deadline)
{
    if (m_pid <= 0)
        return -1;
    int nStatus = 0;
    const bool bEnded = Await([&] { return ::waitpid(m_pid, &nStatus, WNOHANG) == m_pid; }, deadline);
    if (!bEnded) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &nStatus, 0);
    }
    m_pid = -1;
    return bEnded && WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

void CChildProcess::Kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

CTestBroker::CTestBroker(const std::string& strDir, const std::string& strExtraConfig)
    : m_strDir(strDir), m_strExtra(strExtraConfig), m_nPort(FreeLoopbackPort())
{
    Start();
}

std::string BrokerConfigText(int nPort, const std::string& strListenerLines)
{
    // Started by root, mosquitto would become the user "mosquitto", who cannot read the test's
    // private folder; it stays whoever started it.
    const passwd* pUser = ::getpwuid(::geteuid());
    // Nothing survives a restart but what clients publish again.
    return std::string("persistence false\n") + (pUser != nullptr ? "user " + std::string(pUser->pw_name) + "\n" : "") +
           "listener " + std::to_string(nPort) + " 127.0.0.1\n" + strListenerLines;
}

void CTestBroker::Start()
{
    WriteTextFile(m_strDir + "/mosquitto.conf", BrokerConfigText(m_nPort, m_strExtra));
    m_process.Start({MOSQUITTO_BIN, "-c", m_strDir + "/mosquitto.conf"}, m_strDir + "/mosquitto.log");
    if (!WaitForListener(m_nPort, 10s))
        throw std::runtime_error("mosquitto did not listen on port " + std::to_string(m_nPort) + ": " +
                                 ReadTextFile(m_strDir + "/mosquitto.log"));
}

CTestSim::CTestSim(const std::string& strDir, const std::string& strName, const std::vector<std::string>& args)
    : m_strDir(strDir), m_strName(strName), m_strLink(strDir + "/" + strName + ".tty"),
      m_strControl(strDir + "/" + strName + ".ctl"), m_strLog(strDir + "/" + strName + ".frames"), m_args(args)
{
    Start();
}

void CTestSim::Start()
{
    // The simulator has its control socket listening before it reports its line.
    std::vector<std::string> argv = {"--link", m_strLink, "--control", m_strControl, "--log", m_strLog};
    argv.insert(argv.end(), m_args.begin(), m_args.end());
    m_pProcess.reset();
    m_pProcess = std::make_unique<CSimProcess>(argv);
}

std::string CTestSim::Control(const std::string& strLine)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_strControl.c_str(), sizeof address.sun_path - 1);
    std::string strReply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string strSent = strLine + "\n";
        if (::send(fd, strSent.data(), strSent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(strSent.size())) {
            char c = 0;
            while (::read(fd, &c, 1) == 1 && c != '\n')
                strReply += c;
        }
    }
    ::close(fd);
    return strReply;
}

std::vector<std::string> CTestSim::Frames() const
{
    std::vector<std::string> lines;
    std::istringstream in(ReadTextFile(m_strLog));
    for (std::string strLine; std::getline(in, strLine);)
        lines.push_back(strLine);
    return lines;
}

bool CTestSim::WaitForFrame(const std::string& strHex, std::chrono::milliseconds deadline)
{
    return Await(
        [&] {
            for (const std::string& strLine : Frames())
                if (strLine == strHex)
                    return true;
            return false;
        },
        deadline);
}

CMqttProbe::CMqttProbe(const SOptions& options, const std::string& strPattern) : m_strPattern(strPattern)
{
    mosquitto_lib_init();
    m_pClient = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(m_pClient, &CMqttProbe::OnConnect);
    mosquitto_message_callback_set(m_pClient, &CMqttProbe::OnMessage);
    mosquitto_reconnect_delay_set(m_pClient, 1, 1, false);
    mosquitto_int_option(m_pClient, MOSQ_OPT_TCP_NODELAY, 1);
    if (options.bMqtt5)
        mosquitto_int_option(m_pClient, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (!options.strUsername.empty())
        mosquitto_username_pw_set(m_pClient, options.strUsername.c_str(), options.strPassword.c_str());
    if (!options.strCaFile.empty())
        mosquitto_tls_set(m_pClient, options.strCaFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_connect_async(m_pClient, "127.0.0.1", options.nPort, 10);
    mosquitto_loop_start(m_pClient);
}

CMqttProbe::~CMqttProbe()
{
    mosquitto_disconnect(m_pClient);
    mosquitto_loop_stop(m_pClient, true);
    mosquitto_destroy(m_pClient);
    mosquitto_lib_cleanup();
}

void CMqttProbe::OnConnect(mosquitto* pClient, void* pUser, int nCode)
{
    auto* pSelf = static_cast<CMqttProbe*>(pUser);
    if (nCode != 0)
        return;
    mosquitto_subscribe(pClient, nullptr, pSelf->m_strPattern.c_str(), 1);
    {
        std::lock_guard guard(pSelf->m_lock);
        pSelf->m_bConnected = true;
    }
    pSelf->m_changed.notify_all();
}

void CMqttProbe::OnMessage(mosquitto*, void* pUser, const mosquitto_message* pMessage)
{
    auto* pSelf = static_cast<CMqttProbe*>(pUser);
    SReceived received;
    received.strTopic = pMessage->topic;
    if (pMessage->payload != nullptr)
        received.strPayload.assign(static_cast<const char*>(pMessage->payload), static_cast<size_t>(pMessage->payloadlen));
    received.bRetained = pMessage->retain;
    received.at = Clock::now();
    {
        std::lock_guard guard(pSelf->m_lock);
        pSelf->m_messages.push_back(std::move(received));
    }
    pSelf->m_changed.notify_all();
}

bool CMqttProbe::WaitConnected(std::chrono::milliseconds deadline)
{
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, deadline, [this] { return m_bConnected; });
}

void CMqttProbe::Publish(const std::string& strTopic, const std::string& strPayload, bool bRetain)
{
    mosquitto_publish(m_pClient, nullptr, strTopic.c_str(), static_cast<int>(strPayload.size()), strPayload.data(), 1, bRetain);
}

void CMqttProbe::PublishExpiring(const std::string& strTopic, const std::string& strPayload, uint32_t nExpiryS)
{
    mosquitto_property* pProps = nullptr;
    mosquitto_property_add_int32(&pProps, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, nExpiryS);
    mosquitto_publish_v5(m_pClient, nullptr, strTopic.c_str(), static_cast<int>(strPayload.size()), strPayload.data(), 1,
                         false, pProps);
    mosquitto_property_free_all(&pProps);
}

bool CMqttProbe::WaitFor(const std::function<bool(const SReceived&)>& test, std::chrono::milliseconds deadline,
                         SReceived* pFound, size_t nFrom)
{
    std::unique_lock guard(m_lock);
    size_t nNext = nFrom;
    return m_changed.wait_for(guard, deadline, [&] {
        for (; nNext < m_messages.size(); ++nNext)
            if (test(m_messages[nNext])) {
                if (pFound != nullptr)
                    *pFound = m_messages[nNext];
                return true;
            }
        return false;
    });
}

size_t CMqttProbe::Count() const
{
    std::lock_guard guard(m_lock);
    return m_messages.size();
}

std::vector<SReceived> CMqttProbe::Messages() const
{
    std::lock_guard guard(m_lock);
    return m_messages;
}

std::string BridgeConfigText(const std::string& strSite, int nBrokerPort, const std::vector<STestLine>& lines,
                             const std::string& strBrokerExtra, double dPollSeconds, const std::string& strHost,
                             int nTimeoutMs)
{
    nlohmann::json config;
    config["site"] = strSite;
    config["host"] = strHost;
    config["poll_interval"] = dPollSeconds;
    config["broker"] = {{"host", "127.0.0.1"}, {"port", nBrokerPort}, {"keepalive", 5}};
    if (!strBrokerExtra.empty())
        config["broker"].update(nlohmann::json::parse(strBrokerExtra));
    for (const STestLine& line : lines) {
        nlohmann::json item = {{"port", line.strPort}, {"timeout_ms", nTimeoutMs}, {"controllers", nlohmann::json::array()}};
        for (const auto& [nDevice, strId] : line.controllers)
            item["controllers"].push_back({{"device_number", nDevice}, {"id", strId}});
        config["lines"].push_back(item);
    }
    return config.dump(2);
}

std::function<bool(const SReceived&)> TopicIs(const std::string& strTopic)
{
    return [strTopic](const SReceived& m) { return m.strTopic == strTopic; };
}

std::function<bool(const SReceived&)> TopicPayload(const std::string& strTopic, const std::string& strPayload)
{
    return [=](const SReceived& m) { return m.strTopic == strTopic && m.strPayload == strPayload; };
}

std::function<bool(const SReceived&)> TopicHas(const std::string& strTopic, const std::string& strPart)
{
    return [=](const SReceived& m) { return m.strTopic == strTopic && m.strPayload.find(strPart) != std::string::npos; };
}

std::vector<std::string> CommandsSince(const std::vector<std::string>& frames, size_t nFrom)
{
    std::vector<std::string> commands;
    for (size_t i = nFrom; i < frames.size(); ++i)
        if (frames[i] != HexText(ReadConfiguration(1)) && frames[i] != HexText(ReadConfiguration(2)))
            commands.push_back(frames[i]);
    return commands;
}
