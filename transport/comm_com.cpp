// The serial port's members that need no operating system; the platform files hold the rest.
#include <iterator>
#include <utility>

#include "transport/comm_com.h"

namespace {

// What a transfer that moved dwDone of the dwAsked bytes answers.
int Transferred(uint32_t dwDone, uint32_t dwAsked, uint32_t& dwResult)
{
    if (dwDone == 0)
        return COMM_NOTHING;
    dwResult = dwDone;
    return dwDone == dwAsked ? COMM_OK : COMM_SHORT;
}

constexpr const char* RESULT_NAMES[] = {
    "COMM_OK",   "COMM_ALREADY_OPEN", "COMM_OPEN_FAILED/COMM_NOT_OPEN", "COMM_CONFIG_FAILED", "COMM_NOTHING",
    nullptr,     "COMM_SHORT",        "COMM_CLOSE_NOT_OPEN",            "COMM_CLOSE_FAILED",  "COMM_LOST",
    "COMM_STALLED",
};
static_assert(COMM_STALLED + 1 == static_cast<int>(std::size(RESULT_NAMES)), "a name per code");

}  // namespace

const char* CommResultName(int nResult)
{
    if (nResult < 0 || nResult >= static_cast<int>(std::size(RESULT_NAMES)) || RESULT_NAMES[nResult] == nullptr)
        return "unknown";
    return RESULT_NAMES[nResult];
}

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

const SOpenFailure& CCommCOM::OpenFailure() const
{
    return m_openFailure;
}

int CCommCOM::Open()
{
    if (m_pOpen)
        return COMM_ALREADY_OPEN;
    m_openFailure = SOpenFailure{};
    return OpenPort();
}

int CCommCOM::Close()
{
    if (!m_pOpen)
        return COMM_CLOSE_NOT_OPEN;
    return ClosePort() ? COMM_OK : COMM_CLOSE_FAILED;
}

int CCommCOM::Write(const uint8_t* pData, uint32_t dwCount, uint32_t& dwWritten)
{
    dwWritten = 0;
    if (!m_pOpen)
        return COMM_NOT_OPEN;
    uint32_t dwDone = 0;
    const int nCode = WritePort(pData, dwCount, dwDone);
    return nCode == COMM_OK ? Transferred(dwDone, dwCount, dwWritten) : nCode;
}

int CCommCOM::Read(uint8_t* pBuffer, uint32_t dwCapacity, uint32_t& dwReceived)
{
    dwReceived = 0;
    if (!m_pOpen)
        return COMM_NOT_OPEN;
    uint32_t dwGot = 0;
    uint32_t dwWanted = 0;
    const int nCode = ReadPort(pBuffer, dwCapacity, dwGot, dwWanted);
    return nCode == COMM_OK ? Transferred(dwGot, dwWanted, dwReceived) : nCode;
}

int CCommCOM::WaitForInput(uint32_t dwMilliseconds)
{
    if (!m_pOpen)
        return COMM_NOT_OPEN;
    return WaitPort(dwMilliseconds);
}

uint64_t CCommCOM::WriteBoundMs(uint32_t dwCount) const
{
    return static_cast<uint64_t>(LineTimingOf(*this).WireMilliseconds(dwCount)) + WRITE_MARGIN_MS;
}

CLineTiming LineTimingOf(const CCommCOM& port)
{
    // The stop-bit codes are the port's own: one, one and a half, two.
    const int nStopHalfBits = port.m_byStopBits == 1 ? 3 : port.m_byStopBits == 2 ? 4 : 2;
    const int nDataBits = port.m_byByteSize == 0 ? CONTROLLER_DATA_BITS : port.m_byByteSize;
    return CLineTiming(port.m_dwBaudRate, nDataBits, port.m_byParity != NOPARITY_CODE, nStopHalfBits);
}
