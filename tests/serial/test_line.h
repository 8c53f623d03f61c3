#pragma once
// A serial line for the port tests: CCommCOM opens the near end, the test drives the far end.
// Natively it is a pseudo-terminal; under Wine, a pair of COM ports joined by socat.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/comm_com.h"

class CTestLine {
public:
    virtual ~CTestLine() = default;
    virtual std::string NearName() const = 0;
    // Names that fail to open, and one that opens but is no serial port.
    virtual std::vector<std::string> MissingNames() const = 0;
    virtual std::string NotAPortName() const = 0;
    // Empty when the system refuses a second open of the same port, else why it does not.
    virtual std::string WhySecondOpenIsNotRefused() const { return {}; }

    virtual void SendFromFar(const std::vector<uint8_t>& bytes) = 0;
    // What arrives at the far end, up to n bytes or until the wait has passed.
    virtual std::vector<uint8_t> ReceiveAtFar(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) = 0;
    // Bytes the near end's driver holds for the open port, as the operating system reports them.
    virtual uint32_t QueuedAtNear(CCommCOM& port) = 0;
    // Holds the output of the port (open on the near end) as an XOFF from the far end does, or
    // lets it go again.
    virtual void HoldOutput(CCommCOM& port, bool bHeld) = 0;
};

// The controller's line settings, on the port named.
inline void SetLine(CCommCOM& port, const std::string& strName)
{
    port.m_strPort = strName;
    port.m_dwBaudRate = 19200;
    port.m_byByteSize = 8;
    port.m_byParity = NOPARITY_CODE;
    port.m_byStopBits = ONESTOPBIT_CODE;
    port.m_dwTimeout = 1000;
}

// Null, with the reason, when this machine cannot provide a line.
std::unique_ptr<CTestLine> MakeTestLine(std::string& strWhyNot);

// A line whose device can go away under the open port, as a USB adapter does when pulled out.
// Natively the far end of a pseudo-terminal closes; under Wine, the program holding the far end
// of the COM port's terminal ends when it receives a byte.
class CPullableLine {
public:
    virtual ~CPullableLine() = default;
    virtual std::string NearName() const = 0;
    // Takes the device away from under port, which is open on NearName(); the loss may reach
    // the port a little later.
    virtual void PullOut(CCommCOM& port) = 0;
};

std::unique_ptr<CPullableLine> MakePullableLine(std::string& strWhyNot);

// Polls bCondition until it holds or a generous deadline passes.
inline bool AwaitCondition(const std::function<bool()>& bCondition,
                           std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!bCondition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}
