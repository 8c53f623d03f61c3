// The test line under Wine: two COM ports whose pseudo-terminals socat joins (set up by the
// orvex_wine_serial fixture, which names them in ORVEX_TEST_COM_PORTS).
// CCommCOM opens the near port; the test drives the far port with plain Win32 calls.
#include <windows.h>

#include <cstdlib>

#include "tests/serial/test_com_pair.h"

#include "tests/serial/test_line.h"
#include "transport/comm_com_win32_port.h"
#include "transport/comm_device_path.h"

class CCommCOMTestPeer {
public:
    static HANDLE Handle(CCommCOM& port) { return port.m_pOpen ? port.m_pOpen->hPort.Get() : INVALID_HANDLE_VALUE; }
};

namespace {

CWinHandle OpenRawPort(const std::string& strName)
{
    CWinHandle hPort(::CreateFileA(CommDevicePath(strName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    if (!hPort.IsValid())
        return hPort;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 19200;
    dcb.fBinary = 1;
    dcb.ByteSize = 8;
    // Reads return at once with whatever is there.
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
    if (!::SetCommState(hPort.Get(), &dcb) || !::SetCommTimeouts(hPort.Get(), &timeouts))
        return CWinHandle();
    ::PurgeComm(hPort.Get(), PURGE_RXCLEAR | PURGE_TXCLEAR);
    return hPort;
}

class CWineComLine : public CTestLine {
public:
    CWineComLine(std::string strNear, CWinHandle hFar) : m_strNear(std::move(strNear)), m_hFar(std::move(hFar)) {}

    std::string NearName() const override { return m_strNear; }
    std::vector<std::string> MissingNames() const override { return {"COM199", "\\\\.\\COM198", "com197"}; }
    std::string NotAPortName() const override { return "NUL"; }
    std::string WhySecondOpenIsNotRefused() const override
    {
        // Windows' serial driver admits one handle per port whatever the share mode; Wine's
        // serial ports are plain terminal files and admit any number.
        if (::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version"))
            return "Wine does not refuse a second open of a COM port";
        return {};
    }

    void SendFromFar(const std::vector<uint8_t>& bytes) override
    {
        DWORD dwWritten = 0;
        ::WriteFile(m_hFar.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &dwWritten, nullptr);
    }

    std::vector<uint8_t> ReceiveAtFar(size_t n, std::chrono::milliseconds wait) override
    {
        std::vector<uint8_t> bytes;
        AwaitCondition(
            [&] {
                uint8_t chunk[512];
                DWORD dwGot = 0;
                const DWORD dwWant = static_cast<DWORD>(std::min(sizeof chunk, n - bytes.size()));
                if (::ReadFile(m_hFar.Get(), chunk, dwWant, &dwGot, nullptr))
                    bytes.insert(bytes.end(), chunk, chunk + dwGot);
                return bytes.size() >= n;
            },
            wait);
        return bytes;
    }

    uint32_t QueuedAtNear(CCommCOM& port) override
    {
        DWORD dwErrors = 0;
        COMSTAT stat{};
        return ::ClearCommError(CCommCOMTestPeer::Handle(port), &dwErrors, &stat) ? stat.cbInQue : 0;
    }

    void HoldOutput(CCommCOM& port, bool bHeld) override
    {
        ::EscapeCommFunction(CCommCOMTestPeer::Handle(port), bHeld ? SETXOFF : SETXON);
    }

private:
    std::string m_strNear;
    CWinHandle m_hFar;
};

// The fixture's third COM port: its terminal's far end is held by a program that ends when it
// receives a byte, and comes back on a fresh terminal under the same name shortly after.
class CWinePullableLine : public CPullableLine {
public:
    explicit CWinePullableLine(std::string strNear) : m_strNear(std::move(strNear)) {}
    std::string NearName() const override { return m_strNear; }
    void PullOut(CCommCOM& port) override
    {
        const uint8_t by = 0x00;
        uint32_t dwWritten = 0;
        port.Write(&by, 1, dwWritten);
    }

private:
    std::string m_strNear;
};

}  // namespace

std::unique_ptr<CPullableLine> MakePullableLine(std::string& strWhyNot)
{
    const std::string strPort = TestComLost();
    const char* pszPort = strPort.c_str();
    if (strPort.empty()) {
        strWhyNot = "no COM port that can go away: run through ctest, whose orvex_wine_serial fixture makes one";
        return nullptr;
    }
    // The port may still be coming back from an earlier test.
    if (!AwaitCondition([&] { return OpenRawPort(pszPort).IsValid(); })) {
        strWhyNot = std::string("cannot open ") + pszPort;
        return nullptr;
    }
    return std::make_unique<CWinePullableLine>(pszPort);
}

std::unique_ptr<CTestLine> MakeTestLine(std::string& strWhyNot)
{
    const auto pair = TestComPair();
    if (!pair) {
        strWhyNot = "no COM port pair: run through ctest, whose orvex_wine_serial fixture makes one";
        return nullptr;
    }
    const std::string strNear = pair->first;
    const char* pszNear = strNear.c_str();
    const char* pszFar = pair->second.c_str();
    // Nothing left over from an earlier test may reach this one.
    if (!OpenRawPort(pszNear).IsValid()) {
        strWhyNot = std::string("cannot open ") + pszNear;
        return nullptr;
    }
    CWinHandle hFar = OpenRawPort(pszFar);
    if (!hFar.IsValid()) {
        strWhyNot = std::string("cannot open ") + pszFar;
        return nullptr;
    }
    return std::make_unique<CWineComLine>(strNear, std::move(hFar));
}
