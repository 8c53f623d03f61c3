#pragma once
// ser2net as the device server of a test: one serial device (a simulator's pseudo-terminal)
// offered as raw TCP and as RFC 2217 on free loopback ports (RFC 2217 on ::1 too when asked), started and
// awaited until every port listens, killed like a device server that loses power, and started
// again on the same ports.

#include <string>
#include <sys/types.h>

class CSer2netProcess {
public:
    // strSettings: how ser2net sets the line when a client connects (19200n81 for the
    // controller); the RFC 2217 client then asks for its own.
    CSer2netProcess(const std::string& strDir, const std::string& strDevice, const std::string& strSettings = "19200n81",
                    bool bIpv6 = false);
    ~CSer2netProcess();
    CSer2netProcess(const CSer2netProcess&) = delete;
    CSer2netProcess& operator=(const CSer2netProcess&) = delete;

    // Throws when ser2net is missing or does not listen within the deadline.
    void Start();
    void Kill();  // SIGKILL and reap: its connections close at once
    // Waits until ser2net has let the device go after its last client (asked on its control
    // port): until then it turns new clients away, as a device server with one client slot does.
    bool WaitIdle();

    std::string RawUrl() const { return "tcp://127.0.0.1:" + std::to_string(m_nRawPort); }
    std::string Rfc2217Url() const { return "rfc2217://127.0.0.1:" + std::to_string(m_nTelnetPort); }
    std::string Rfc2217Ipv6Url() const { return "rfc2217://[::1]:" + std::to_string(m_nTelnet6Port); }
    int RawPort() const { return m_nRawPort; }
    std::string Log() const;

private:
    std::string m_strDir;
    std::string m_strConfig;
    std::string m_strLog;
    int m_nRawPort;
    int m_nTelnetPort;
    int m_nTelnet6Port;
    int m_nAdminPort;
    pid_t m_pid = -1;
};

// A port nobody listens on right now, on 127.0.0.1 (or ::1).
int FreeTcpPort(bool bIpv6 = false);
// A fresh folder for one test under TEST_TMPDIR or the system's temporary folder.
std::string MakeNetTestDir(const std::string& strName);
