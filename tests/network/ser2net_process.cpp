/*
 * Runs one ser2net process for a test and finds out from outside when it is ready and when it is
 * idle. Construction picks the ports, writes the YAML configuration and calls Start, which spawns
 * the program and polls the kernel's socket tables until the configured ports listen. Kill ends
 * and reaps the process but leaves the ports and the configuration as they are, so a later Start
 * serves the same addresses. WaitIdle asks the admin port for the state of the connections. The
 * methods share m_pid, which is above zero while there is a child to reap.
 */
#include "ser2net_process.h"

#include "tests/support/sim_process.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Whether the kernel lists a listening socket on the port (/proc/net/tcp or tcp6). Asking this
// way opens no connection, which ser2net would answer by opening the device.
bool Listens(const char* pszTable, int nPort)
{
    // A table that cannot be opened gives no lines, so the answer is then false.
    std::ifstream table(pszTable);
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string strSlot, strLocal, strRemote, strState;
        fields >> strSlot >> strLocal >> strRemote >> strState;
        const auto nColon = strLocal.rfind(':');
        if (nColon != std::string::npos && std::stoi(strLocal.substr(nColon + 1), nullptr, 16) == nPort &&
            strState == "0A")
            return true;
    }
    return false;
}

} // namespace

int FreeTcpPort(bool bIpv6)
{
    const int fd = ::socket(bIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The storage is zeroed and the port is never filled in, so bind sees port 0 and the kernel
    // picks a free one; getsockname then reads it back.
    sockaddr_storage storage{};
    socklen_t nSize = 0;
    if (bIpv6) {
        auto* p = reinterpret_cast<sockaddr_in6*>(&storage);
        p->sin6_family = AF_INET6;
        p->sin6_addr = in6addr_loopback;
        nSize = sizeof *p;
    } else {
        auto* p = reinterpret_cast<sockaddr_in*>(&storage);
        p->sin_family = AF_INET;
        p->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        nSize = sizeof *p;
    }
    // Stays 0 when bind or getsockname fails.
    int nPort = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), nSize) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &nSize) == 0)
        nPort = ntohs(bIpv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    ::close(fd);
    return nPort;
}

std::string MakeNetTestDir(const std::string& strName)
{
    const char* pszBase = std::getenv("TEST_TMPDIR");
    std::string strTemplate = std::string(pszBase != nullptr ? pszBase : "/tmp") + "/orvex-" + strName + "-XXXXXX";
    // mkdtemp replaces the six X in place, so the template string becomes the name of the new
    // folder.
    if (::mkdtemp(strTemplate.data()) == nullptr)
        throw std::runtime_error("cannot make a folder for the test");
    return strTemplate;
}

CSer2netProcess::CSer2netProcess(const std::string& strDir, const std::string& strDevice, const std::string& strSettings,
                                 bool bIpv6)
    : m_strDir(strDir), m_strConfig(strDir + "/ser2net.yaml"), m_strLog(strDir + "/ser2net.log"),
      m_nRawPort(FreeTcpPort()), m_nTelnetPort(FreeTcpPort()), m_nTelnet6Port(bIpv6 ? FreeTcpPort(true) : 0),
      m_nAdminPort(FreeTcpPort())
{
    // The indent makes this a key of the connection written just before it; every connection names
    // the same device.
    const std::string strConnector = "  connector: serialdev," + strDevice + "," + strSettings + ",local\n";
    // The unnamed stream is closed at the end of its statement, so the text is on file before the
    // IPv6 part is appended and before ser2net reads it.
    std::ofstream(m_strConfig) << "admin:\n  accepter: tcp,127.0.0.1," << m_nAdminPort << "\n"
                               << "connection: &raw\n  accepter: tcp,127.0.0.1," << m_nRawPort << "\n" << strConnector
                               << "connection: &rfc2217\n  accepter: telnet(rfc2217),tcp,127.0.0.1," << m_nTelnetPort
                               << "\n" << strConnector;
    if (bIpv6)
        std::ofstream(m_strConfig, std::ios::app) << "connection: &rfc2217v6\n  accepter: telnet(rfc2217),tcp,::1,"
                                                  << m_nTelnet6Port << "\n" << strConnector;
    Start();
}

CSer2netProcess::~CSer2netProcess()
{
    // Does not run when the constructor throws, which is why Start leaves no child behind on its
    // own failures.
    Kill();
}

// Overwrites m_pid, so a running process must be ended with Kill first.
void CSer2netProcess::Start()
{
    // -n: in the foreground; -d: the log to stderr.
    m_pid = SpawnProgramLogged({SER2NET_BIN, "-n", "-d", "-c", m_strConfig}, m_strLog);
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (!(Listens("/proc/net/tcp", m_nRawPort) && Listens("/proc/net/tcp", m_nTelnetPort) &&
             Listens("/proc/net/tcp", m_nAdminPort) &&
             (m_nTelnet6Port == 0 || Listens("/proc/net/tcp6", m_nTelnet6Port)))) {
        int nStatus = 0;
        // Getting the pid back means the child has ended and is reaped here. m_pid is cleared
        // before the throw so that Kill cannot signal a number the system may have given to
        // another process.
        if (::waitpid(m_pid, &nStatus, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error(std::string("ser2net (") + SER2NET_BIN + ") ended at once: " + Log());
        }
        if (Clock::now() > deadline) {
            Kill();
            throw std::runtime_error("ser2net did not listen within 10 s: " + Log());
        }
        // The kernel's listing has no change notice; a short look interval keeps the start quick.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void CSer2netProcess::Kill()
{
    // Makes a second Kill harmless, and keeps -1 away from kill(), where it would address every
    // process the caller may signal. The blocking waitpid means the process is gone on return.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

bool CSer2netProcess::WaitIdle()
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(m_nAdminPort));
        // Stays empty when the connection fails; no ports are then counted and the next round
        // tries again.
        std::string strReply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string strAsk = "showshortport\r\n";
            if (::write(fd, strAsk.data(), strAsk.size()) == static_cast<ssize_t>(strAsk.size())) {
                // The table ends with the next prompt after it.
                timeval wait{2, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                char buf[4096];
                // The reply may come in pieces. A prompt printed before the table stands ahead of
                // "State" and does not end the loop; one after it does.
                while (strReply.find("State") == std::string::npos ||
                       strReply.rfind("-> ") < strReply.find("State")) {
                    const ssize_t n = ::read(fd, buf, sizeof buf);
                    // Closed, failed or silent for two seconds: what has arrived is judged as it
                    // is.
                    if (n <= 0)
                        break;
                    strReply.append(buf, static_cast<size_t>(n));
                }
            }
        }
        ::close(fd);
        // One line per connection after the header; every one unconnected is idle.
        std::istringstream lines(strReply.substr(std::min(strReply.size(), strReply.find("State"))));
        std::string line;
        // Drops the rest of the header line. Without "State" in the reply the text is empty and no
        // line follows.
        std::getline(lines, line);
        int nPorts = 0;
        bool bIdle = true;
        while (std::getline(lines, line)) {
            if (line.find("serialdev,") == std::string::npos)
                continue;
            ++nPorts;
            bIdle = bIdle && line.find("unconnected") != std::string::npos;
        }
        // The count matters as much as the flag: an empty or cut table leaves bIdle true, but has
        // fewer lines than the two connections, or three with IPv6.
        if (nPorts == (m_nTelnet6Port != 0 ? 3 : 2) && bIdle)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string CSer2netProcess::Log() const
{
    // Can be read while ser2net still runs; it gives what has been written so far, or an empty
    // string if the file cannot be opened.
    std::ifstream file(m_strLog);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}
