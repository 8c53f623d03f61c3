// The serial port on Windows: overlapped I/O on an exclusively opened COM port. This is the
// production implementation; the POSIX one follows its result codes.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "transport/comm_com.h"
#include "transport/comm_com_win32_port.h"
#include "transport/comm_device_path.h"

void CCommCOM::SOpenPortDeleter::operator()(SOpenPort* pOpen) const noexcept
{
    delete pOpen;
}

namespace {

constexpr DWORD QUEUE_SIZE = 4096;
// Longest wait for a read that the driver has not finished at once.
constexpr DWORD READ_WAIT_MS = 500;
// How often WaitForInput looks at the queue where the driver cannot wait on events.
constexpr DWORD NO_EVENTS_POLL_MS = 1;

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

// How the driver reports that its device went away (a USB adapter pulled out): the handle stays,
// but every operation on it fails with one of these.
bool IsGone(DWORD dwError)
{
    switch (dwError) {
    case ERROR_BAD_COMMAND:
    case ERROR_ACCESS_DENIED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_NOT_READY:
    case ERROR_INVALID_HANDLE:
        return true;
    default:
        return false;
    }
}

enum class EQueue { EMPTY, WAITING, GONE };

// Asks the driver how many bytes it holds (which also clears any line error).
EQueue InputQueue(HANDLE hPort, DWORD& dwQueued)
{
    DWORD dwErrors = 0;
    COMSTAT stat{};
    dwQueued = 0;
    if (!::ClearCommError(hPort, &dwErrors, &stat))
        return IsGone(::GetLastError()) ? EQueue::GONE : EQueue::EMPTY;
    dwQueued = stat.cbInQue;
    return dwQueued != 0 ? EQueue::WAITING : EQueue::EMPTY;
}

// Waits for an overlapped operation for at most dwWaitMs; when it has not finished by then it is
// cancelled, and in every case it has ended when this returns, so its record and buffer are free.
// Returns the bytes it moved, which also counts the bytes moved before a cancellation or an error.
// bGone tells whether it failed because the device went away (a cancellation of ours does not count).
DWORD FinishOverlapped(HANDLE hPort, OVERLAPPED& ov, DWORD dwWaitMs, bool& bGone)
{
    DWORD dwMoved = 0;
    bool bCancelled = false;
    if (::WaitForSingleObject(ov.hEvent, dwWaitMs) != WAIT_OBJECT_0)
        bCancelled = ::CancelIoEx(hPort, &ov) != FALSE;
    bGone = false;
    if (!::GetOverlappedResult(hPort, &ov, &dwMoved, TRUE)) {
        const DWORD dwError = ::GetLastError();
        bGone = IsGone(dwError) && !(bCancelled && dwError == ERROR_OPERATION_ABORTED);
    }
    return dwMoved;
}

// Windows' reasons for a port that did not open, in its own words.
SOpenFailure OpenFailureOf(const std::string& strPort, DWORD dwError)
{
    SOpenFailure failure;
    failure.nSystemError = static_cast<int>(dwError);
    switch (dwError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        failure.kind = EOpenFailure::Missing;
        failure.strReason = "file not found (no port " + strPort + " on this computer; see orvexctl ports)";
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        // A COM port is opened exclusively: access denied nearly always means another program has it.
        failure.kind = EOpenFailure::Busy;
        failure.strReason = "access denied (another program has " + strPort + " open, or this user may not use it)";
        break;
    default:
        failure.kind = EOpenFailure::Unknown;
        failure.strReason = "Windows error " + std::to_string(dwError);
        break;
    }
    return failure;
}

}  // namespace

int CCommCOM::OpenPort()
{
    // Whatever is acquired below is released by the owners when a step fails.
    std::unique_ptr<SOpenPort, SOpenPortDeleter> pOpen(new SOpenPort);
    const std::string strPath = CommDevicePath(m_strPort);
    pOpen->hPort = CWinHandle(::CreateFileA(strPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_OVERLAPPED, nullptr));
    if (!pOpen->hPort.IsValid()) {
        m_openFailure = OpenFailureOf(m_strPort, ::GetLastError());
        return COMM_OPEN_FAILED;
    }
    const HANDLE hPort = pOpen->hPort.Get();
    if (!Configure(hPort, *this)) {
        DCB dcb{};
        dcb.DCBlength = sizeof(DCB);
        const bool bSerial = ::GetCommState(hPort, &dcb) != FALSE;
        m_openFailure.kind = bSerial ? EOpenFailure::Unknown : EOpenFailure::NotSerial;
        m_openFailure.nSystemError = static_cast<int>(::GetLastError());
        m_openFailure.strReason = bSerial ? "the line settings were not taken" : "not a serial device";
        return COMM_CONFIG_FAILED;
    }

    pOpen->hReadEvent = CWinHandle(::CreateEventA(nullptr, TRUE, TRUE, nullptr));
    pOpen->hWriteEvent = CWinHandle(::CreateEventA(nullptr, TRUE, TRUE, nullptr));
    pOpen->hWaitEvent = CWinHandle(::CreateEventA(nullptr, TRUE, TRUE, nullptr));
    if (!pOpen->hReadEvent.IsValid() || !pOpen->hWriteEvent.IsValid() || !pOpen->hWaitEvent.IsValid())
        return COMM_CONFIG_FAILED;
    pOpen->ovRead.hEvent = pOpen->hReadEvent.Get();
    pOpen->ovWrite.hEvent = pOpen->hWriteEvent.Get();
    pOpen->ovWait.hEvent = pOpen->hWaitEvent.Get();

    ::SetCommMask(hPort, EV_RXCHAR);
    m_pOpen = std::move(pOpen);
    return COMM_OK;
}

bool CCommCOM::ClosePort()
{
    if (!m_pOpen->hPort.Close())
        return false;
    m_pOpen.reset();
    return true;
}

int CCommCOM::WritePort(const uint8_t* pData, uint32_t dwCount, uint32_t& dwDone)
{
    const HANDLE hPort = m_pOpen->hPort.Get();
    OVERLAPPED& ov = m_pOpen->ovWrite;
    using CClock = std::chrono::steady_clock;
    const auto deadline = CClock::now() + std::chrono::milliseconds(WriteBoundMs(dwCount));
    // Rounded up, so that no wait ends before the bound.
    const auto Left = [&] {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - CClock::now()).count();
        return static_cast<DWORD>(std::clamp<int64_t>(left, 0, INFINITE - 1));
    };

    DWORD dwSent = 0;
    if (!::WriteFile(hPort, pData, dwCount, &dwSent, &ov)) {
        // Any error but a pending write means that nothing was queued.
        const DWORD dwError = ::GetLastError();
        if (dwError != ERROR_IO_PENDING)
            return IsGone(dwError) ? COMM_LOST : COMM_NOTHING;
        // A write the driver has not taken by the bound is cancelled; either way it has ended
        // when FinishOverlapped returns, so that the record and the caller's buffer are free.
        for (DWORD dwLeft = Left(); dwLeft != 0 && ::WaitForSingleObject(ov.hEvent, dwLeft) == WAIT_TIMEOUT;)
            dwLeft = Left();
        bool bGone = false;
        dwSent = FinishOverlapped(hPort, ov, 0, bGone);
        if (bGone)
            return COMM_LOST;
    }

    // The driver may end the write once the bytes are in its queue: the queue must drain too.
    bool bStalled = dwSent < dwCount;
    while (!bStalled) {
        DWORD dwErrors = 0;
        COMSTAT stat{};
        if (!::ClearCommError(hPort, &dwErrors, &stat)) {
            if (IsGone(::GetLastError()))
                return COMM_LOST;
            break;
        }
        if (stat.cbOutQue == 0)
            break;
        const DWORD dwLeft = Left();
        if (dwLeft == 0) {
            bStalled = true;
            break;
        }
        const auto wire = std::chrono::ceil<std::chrono::milliseconds>(LineTimingOf(*this).WireTime(stat.cbOutQue));
        ::Sleep(std::clamp<DWORD>(static_cast<DWORD>(std::min<int64_t>(wire.count(), INFINITE - 1)), 1, dwLeft));
    }
    if (bStalled) {
        // What the driver still holds must not go out later behind the caller's back.
        ::PurgeComm(hPort, PURGE_TXABORT | PURGE_TXCLEAR);
        return COMM_STALLED;
    }
    dwDone = dwSent;
    return COMM_OK;
}

int CCommCOM::ReadPort(uint8_t* pBuffer, uint32_t dwCapacity, uint32_t& dwGot, uint32_t& dwWanted)
{
    const HANDLE hPort = m_pOpen->hPort.Get();
    OVERLAPPED& ov = m_pOpen->ovRead;

    DWORD dwQueued = 0;
    switch (InputQueue(hPort, dwQueued)) {
    case EQueue::GONE:
        return COMM_LOST;
    case EQueue::EMPTY:
        return COMM_NOTHING;
    case EQueue::WAITING:
        break;
    }
    dwWanted = std::min<DWORD>(dwCapacity, dwQueued);

    DWORD dwRead = 0;
    if (!::ReadFile(hPort, pBuffer, dwWanted, &dwRead, &ov)) {
        dwRead = 0;
        const DWORD dwError = ::GetLastError();
        if (dwError != ERROR_IO_PENDING)
            return IsGone(dwError) ? COMM_LOST : COMM_NOTHING;
        bool bGone = false;
        dwRead = FinishOverlapped(hPort, ov, READ_WAIT_MS, bGone);
        if (bGone && dwRead == 0)
            return COMM_LOST;
    }
    dwGot = dwRead;
    return COMM_OK;
}

int CCommCOM::WaitPort(uint32_t dwMilliseconds)
{
    const HANDLE hPort = m_pOpen->hPort.Get();
    OVERLAPPED& ov = m_pOpen->ovWait;

    using CClock = std::chrono::steady_clock;
    const auto deadline = CClock::now() + std::chrono::milliseconds(dwMilliseconds);
    for (;;) {
        // The queue decides, also whether the device is still there after a wait went wrong.
        DWORD dwQueued = 0;
        const EQueue queue = InputQueue(hPort, dwQueued);
        if (queue == EQueue::GONE)
            return COMM_LOST;
        if (queue == EQueue::WAITING)
            return COMM_OK;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - CClock::now());
        if (left.count() <= 0)
            return COMM_NOTHING;
        const DWORD dwLeft = static_cast<DWORD>(std::min<int64_t>(left.count(), INFINITE - 1));

        if (m_pOpen->bNoCommEvents) {
            ::Sleep(std::min<DWORD>(dwLeft, NO_EVENTS_POLL_MS));
            continue;
        }
        // EV_RXCHAR (set at Open) ends the wait when a byte arrives; a byte that came before the
        // wait began, or was read already, ends it at once, so the queue is asked again each time.
        DWORD dwMask = 0;
        if (::WaitCommEvent(hPort, &dwMask, &ov))
            continue;
        bool bFailed = ::GetLastError() != ERROR_IO_PENDING;
        if (!bFailed) {
            bool bGone = false;
            FinishOverlapped(hPort, ov, dwLeft, bGone);
            bFailed = bGone;
        }
        // A wait that fails while the queue can still be asked comes from a driver that cannot
        // wait on events (Wine's ports on pseudo-terminals end every wait at once): look at the
        // queue at short intervals instead.
        if (bFailed && InputQueue(hPort, dwQueued) != EQueue::GONE)
            m_pOpen->bNoCommEvents = true;
    }
}
