#pragma once
// The real parts of a bridge test, as child processes: mosquitto on a free loopback port,
// orvex-sim on a pseudo-terminal with its control socket, orvex-bridge on a generated
// configuration; and a probe client that records what the broker delivers and lets a test wait
// for a message rather than for time.

#include "tests/support/sim_process.h"

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

struct mosquitto;

using namespace std::chrono_literals;

// A fresh folder for one test (under TEST_TMPDIR or the system's temporary folder).
std::string MakeTestDir(const std::string& strName);
std::string ReadTextFile(const std::string& strPath);
void WriteTextFile(const std::string& strPath, const std::string& strText);
// Waits until another process has written this text into the file.
bool WaitForFileText(const std::string& strPath, const std::string& strText, std::chrono::milliseconds deadline);
// The next datagram on a UDP socket, or empty when none comes within the wait.
std::vector<uint8_t> ReceiveDatagram(int fd, std::chrono::milliseconds wait);
// A loopback TCP port nobody listens on right now.
int FreeLoopbackPort();
// A blocking TCP connection to 127.0.0.1:nPort, or -1.
int ConnectLoopback(int nPort);
// The broker the CTest fixture started for the whole run (0 when it did not run).
int SharedBrokerPort();
// Runs a program to its end; returns its exit status (-1 when it did not exit normally).
int RunToEnd(const std::vector<std::string>& argv);

class CChildProcess {
public:
    CChildProcess() = default;
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // stdout and stderr go to strOutput; extra "NAME=VALUE" entries join the environment.
    void Start(const std::vector<std::string>& argv, const std::string& strOutput,
               const std::vector<std::string>& env = {});
    bool Running() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    void Signal(int nSignal);
    // Waits for the end (killing it after the deadline); returns the exit status, -1 otherwise.
    int Wait(std::chrono::milliseconds deadline = 20s);
    void Kill();  // SIGKILL and reap

private:
    pid_t m_pid = -1;
};

// A mosquitto configuration: one listener on 127.0.0.1 with the given lines, no persistence.
std::string BrokerConfigText(int nPort, const std::string& strListenerLines);

// mosquitto with a generated configuration on 127.0.0.1.
class CTestBroker {
public:
    // strExtraConfig: more lines for the listener (TLS, passwords); anonymous by default.
    CTestBroker(const std::string& strDir, const std::string& strExtraConfig = "allow_anonymous true\n");
    ~CTestBroker() { m_process.Kill(); }
    int Port() const { return m_nPort; }
    pid_t Pid() const { return m_process.Pid(); }
    void Start();  // the same port every time
    void Kill() { m_process.Kill(); }

private:
    std::string m_strDir;
    std::string m_strExtra;
    int m_nPort;
    CChildProcess m_process;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForListener(int nPort, std::chrono::milliseconds deadline);

class CTestSim {
public:
    // Starts at once on <dir>/<name>.tty, with a control socket and a frame log of its own.
    CTestSim(const std::string& strDir, const std::string& strName, const std::vector<std::string>& args = {});
    const std::string& LinkPath() const { return m_strLink; }
    void Start();  // on the same link, after Kill()
    void Kill() { m_pProcess->Kill(); }
    // One control line; returns the simulator's answer ("ok" or "error: ...").
    std::string Control(const std::string& strLine);
    std::vector<std::string> Frames() const;
    // Waits until the log holds this frame (hex, as the log writes it).
    bool WaitForFrame(const std::string& strHex, std::chrono::milliseconds deadline);

private:
    std::string m_strDir;
    std::string m_strName;
    std::string m_strLink;
    std::string m_strControl;
    std::string m_strLog;
    std::vector<std::string> m_args;
    std::unique_ptr<CSimProcess> m_pProcess;
};

struct SReceived {
    std::string strTopic;
    std::string strPayload;
    bool bRetained = false;
    std::chrono::steady_clock::time_point at;  // when the probe received it
};

// A client of the broker that subscribes to a pattern and keeps everything it receives.
class CMqttProbe {
public:
    struct SOptions {
        int nPort = 0;
        std::string strUsername, strPassword, strCaFile;
        bool bMqtt5 = false;  // for message properties (expiry)
    };
    CMqttProbe(const SOptions& options, const std::string& strPattern);
    ~CMqttProbe();
    CMqttProbe(const CMqttProbe&) = delete;
    CMqttProbe& operator=(const CMqttProbe&) = delete;

    bool WaitConnected(std::chrono::milliseconds deadline);
    void Publish(const std::string& strTopic, const std::string& strPayload, bool bRetain = false);
    // MQTT 5 only: with a message expiry interval.
    void PublishExpiring(const std::string& strTopic, const std::string& strPayload, uint32_t nExpiryS);
    // The first message from index nFrom on that satisfies the test, within the deadline.
    bool WaitFor(const std::function<bool(const SReceived&)>& test, std::chrono::milliseconds deadline,
                 SReceived* pFound = nullptr, size_t nFrom = 0);
    size_t Count() const;
    std::vector<SReceived> Messages() const;

private:
    static void OnConnect(mosquitto*, void* pUser, int nCode);
    static void OnMessage(mosquitto*, void* pUser, const struct mosquitto_message* pMessage);

    mosquitto* m_pClient = nullptr;
    std::string m_strPattern;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<SReceived> m_messages;
    bool m_bConnected = false;
};

// A bridge configuration for the tests: site, broker port, lines of (link path, controllers).
struct STestLine {
    std::string strPort;
    std::vector<std::pair<int, std::string>> controllers;  // device number, id
};
std::string BridgeConfigText(const std::string& strSite, int nBrokerPort, const std::vector<STestLine>& lines,
                             const std::string& strBrokerExtra = "", double dPollSeconds = 0.3,
                             const std::string& strHost = "test-host", int nTimeoutMs = 1000);

// The frames after the first nFrom, without the reads that confirm the known state (of devices 1
// and 2).
std::vector<std::string> CommandsSince(const std::vector<std::string>& frames, size_t nFrom);

// Matchers for WaitFor.
std::function<bool(const SReceived&)> TopicIs(const std::string& strTopic);
std::function<bool(const SReceived&)> TopicPayload(const std::string& strTopic, const std::string& strPayload);
std::function<bool(const SReceived&)> TopicHas(const std::string& strTopic, const std::string& strPart);
