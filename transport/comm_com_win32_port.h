#pragma once
// The open port on Windows: the port handle, and per operation an OVERLAPPED record with its
// event, since Write (window thread) and Read (reader thread) run at the same time on the handle,
// and a client's WaitForInput must not share a record with either.
// Kept in a header of its own so that the tests can ask the driver about the same handle.
#include "transport/comm_com.h"
#include "transport/win_handle.h"

struct CCommCOM::SOpenPort {
    CWinHandle hPort;
    CWinHandle hReadEvent;
    CWinHandle hWriteEvent;
    CWinHandle hWaitEvent;
    OVERLAPPED ovRead{};
    OVERLAPPED ovWrite{};
    OVERLAPPED ovWait{};
    bool bNoCommEvents = false;  // WaitCommEvent has failed on a port that is still there
};
