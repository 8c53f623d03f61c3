// The serial port's members that need no operating system; the platform files hold the rest.
#include <utility>

#include "transport/comm_com.h"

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
