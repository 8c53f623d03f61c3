// The network line in the Windows build: not available there; a device server's virtual COM
// port driver serves Windows programs. A URL fails to open with a reason the caller can show.
#include "transport/comm_net.h"

struct CCommNet::SNetLine {};

void CCommNet::SNetLineDeleter::operator()(SNetLine* pLine) const noexcept
{
    delete pLine;
}

CCommNet::CCommNet() = default;

CCommNet::~CCommNet() = default;

bool CCommNet::IsOpen() const
{
    return false;
}

int CCommNet::Establish()
{
    m_strError = "network lines (tcp://, rfc2217://) are not available in the Windows build; "
                 "use the device server's virtual COM port driver and open its COM port";
    return COMM_OPEN_FAILED;
}

int CCommNet::Close()
{
    return COMM_CLOSE_NOT_OPEN;
}

int CCommNet::Write(const uint8_t*, uint32_t, uint32_t& dwWritten)
{
    dwWritten = 0;
    return COMM_NOT_OPEN;
}

int CCommNet::Read(uint8_t*, uint32_t, uint32_t& dwReceived)
{
    dwReceived = 0;
    return COMM_NOT_OPEN;
}

int CCommNet::WaitForInput(uint32_t)
{
    return COMM_NOT_OPEN;
}
