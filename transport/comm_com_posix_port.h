#pragma once
// The open port on POSIX systems. Kept in a header of its own so that the tests can look at the
// descriptor the way the kernel sees it.
#include "transport/comm_com.h"
#include "transport/posix_fd.h"

struct CCommCOM::SOpenPort {
    CPosixFd fd;
};
