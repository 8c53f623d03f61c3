// What a network line does the same on every platform; the platform files establish it.
#include "transport/comm_net.h"

#include <utility>

int CCommNet::Open()
{
    const int nResult = Establish();
    SOpenFailure failure;
    if (nResult != COMM_OK && nResult != COMM_ALREADY_OPEN) {
        failure.kind = EOpenFailure::Unknown;
        failure.strReason = m_strError;
    }
    SetOpenFailure(std::move(failure));
    return nResult;
}
