// The serial port on Windows: overlapped I/O on an exclusively opened COM port. This is the
// production implementation; the POSIX one follows its result codes.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "transport/comm_com.h"
#include "transport/comm_com_win32_port.h"
#include "transport/comm_device_path.h"

namespace {

constexpr DWORD QUEUE_SIZE = 4096;
// Longest wait for a read that the driver has not finished at once.
constexpr DWORD READ_WAIT_MS = 500;

bool Configure(HANDLE hPort, const CCommCOM& port)
{
    if (!::SetupComm(hPort, QUEUE_SIZE, QUEUE_SIZE))
        return false;

    // Built from zero rather than from the port's current state: binary mode only, no flow
    // control, no error or null handling, DTR and RTS held off.
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = port.m_dwBaudRate;
    dcb.fBinary = 1;
    dcb.ByteSize = port.m_byByteSize;
    dcb.Parity = port.m_byParity;
    dcb.StopBits = port.m_byStopBits;
    if (!::SetCommState(hPort, &dcb))
        return false;

    COMMTIMEOUTS timeouts{port.m_dwTimeout, port.m_dwTimeout, port.m_dwTimeout, port.m_dwTimeout,
                          port.m_dwTimeout};
    return ::SetCommTimeouts(hPort, &timeouts) != FALSE;
}

// Waits for an overlapped operation for at most dwWaitMs; when it has not finished by then it is
// cancelled, and in every case it has ended when this returns, so its record and buffer are free.
// Returns the bytes it moved, which also counts the bytes moved before a cancellation or an error.
DWORD FinishOverlapped(HANDLE hPort, OVERLAPPED& ov, DWORD dwWaitMs)
{
    DWORD dwMoved = 0;
    if (::WaitForSingleObject(ov.hEvent, dwWaitMs) != WAIT_OBJECT_0)
        ::CancelIoEx(hPort, &ov);
    ::GetOverlappedResult(hPort, &ov, &dwMoved, TRUE);
    return dwMoved;
}

}  // namespace

CCommCOM::CCommCOM() = default;

CCommCOM::~CCommCOM()
{
    Close();
}

uint32_t CCommCOM::SetTimeout(uint32_t dwTimeout)
{
    return std::exchange(m_dwTimeout, dwTimeout);
}

bool CCommCOM::IsOpen() const
{
    return m_pOpen != nullptr;
}

int CCommCOM::Open()
{
    if (m_pOpen)
        return COMM_ALREADY_OPEN;

    // Whatever is acquired below is released by the owners when a step fails.
    auto pOpen = std::make_unique<SOpenPort>();
    const std::string strPath = CommDevicePath(m_strPort);
    pOpen->hPort = CWinHandle(::CreateFileA(strPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_OVERLAPPED, nullptr));
    if (!pOpen->hPort.IsValid())
        return COMM_OPEN_FAILED;
    const HANDLE hPort = pOpen->hPort.Get();
    if (!Configure(hPort, *this))
        return COMM_CONFIG_FAILED;

    pOpen->hReadEvent = CWinHandle(::CreateEventA(nullptr, TRUE, TRUE, nullptr));
    pOpen->hWriteEvent = CWinHandle(::CreateEventA(nullptr, TRUE, TRUE, nullptr));
    if (!pOpen->hReadEvent.IsValid() || !pOpen->hWriteEvent.IsValid())
        return COMM_CONFIG_FAILED;
    pOpen->ovRead.hEvent = pOpen->hReadEvent.Get();
    pOpen->ovWrite.hEvent = pOpen->hWriteEvent.Get();

    ::SetCommMask(hPort, EV_RXCHAR);
    m_pOpen = std::move(pOpen);
    return COMM_OK;
}

int CCommCOM::Close()
{
    if (!m_pOpen)
        return COMM_CLOSE_NOT_OPEN;
    if (!m_pOpen->hPort.Close())
        return COMM_CLOSE_FAILED;
    m_pOpen.reset();
    return COMM_OK;
}

int CCommCOM::Write(const uint8_t* pData, uint32_t dwCount, uint32_t& dwWritten)
{
    dwWritten = 0;
    if (!m_pOpen)
        return COMM_NOT_OPEN;
    const HANDLE hPort = m_pOpen->hPort.Get();
    OVERLAPPED& ov = m_pOpen->ovWrite;

    DWORD dwDone = 0;
    if (!::WriteFile(hPort, pData, dwCount, &dwDone, &ov)) {
        // Any error but a pending write means that nothing was queued.
        if (::GetLastError() != ERROR_IO_PENDING)
            return COMM_NOTHING;

        // Wait for the driver to send what it holds. The same bound as the write timeouts
        // (m_dwTimeout per byte plus once) keeps a stuck line from holding the window thread
        // forever; zero means no bound, as it does for the driver.
        const ULONGLONG ullBudget = ULONGLONG{m_dwTimeout} * (ULONGLONG{dwCount} + 1);
        const ULONGLONG ullStart = ::GetTickCount64();
        for (;;) {
            DWORD dwErrors = 0;
            COMSTAT stat{};
            if (!::ClearCommError(hPort, &dwErrors, &stat) || stat.cbOutQue == 0)
                break;
            if (m_dwTimeout != 0 && ::GetTickCount64() - ullStart >= ullBudget)
                break;
            ::Sleep(stat.cbOutQue / 100);
        }

        // The queue being empty does not end the write formally; its own result says how many
        // bytes went out, and collecting it frees the record and the caller's buffer.
        DWORD dwLeft = INFINITE;
        if (m_dwTimeout != 0) {
            const ULONGLONG ullUsed = ::GetTickCount64() - ullStart;
            dwLeft = static_cast<DWORD>(std::min<ULONGLONG>(ullUsed < ullBudget ? ullBudget - ullUsed : 0, INFINITE - 1));
        }
        dwDone = FinishOverlapped(hPort, ov, dwLeft);
    }

    if (dwDone == 0)
        return COMM_NOTHING;
    dwWritten = dwDone;
    return dwDone == dwCount ? COMM_OK : COMM_SHORT;
}

int CCommCOM::Read(uint8_t* pBuffer, uint32_t dwCapacity, uint32_t& dwReceived)
{
    dwReceived = 0;
    if (!m_pOpen)
        return COMM_NOT_OPEN;
    const HANDLE hPort = m_pOpen->hPort.Get();
    OVERLAPPED& ov = m_pOpen->ovRead;

    // Also clears any line error; a failure leaves the queue count at zero.
    DWORD dwErrors = 0;
    COMSTAT stat{};
    ::ClearCommError(hPort, &dwErrors, &stat);
    if (stat.cbInQue == 0)
        return COMM_NOTHING;
    const DWORD dwWanted = std::min<DWORD>(dwCapacity, stat.cbInQue);

    DWORD dwGot = 0;
    if (!::ReadFile(hPort, pBuffer, dwWanted, &dwGot, &ov)) {
        dwGot = 0;
        if (::GetLastError() == ERROR_IO_PENDING)
            dwGot = FinishOverlapped(hPort, ov, READ_WAIT_MS);
    }

    if (dwGot == 0)
        return COMM_NOTHING;
    dwReceived = dwGot;
    return dwGot == dwWanted ? COMM_OK : COMM_SHORT;
}
