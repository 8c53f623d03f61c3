#pragma once
// Reasons for a failed open on POSIX systems, worked out from errno and what the system says
// about the path (its owner group, the lock on it and who holds that).

#include "transport/open_failure.h"

#include <string>

// open() failed with nErrno.
SOpenFailure DescribeOpenError(const std::string& strPath, int nErrno);
// The port is open elsewhere: flock() would block, or open() gave EBUSY (TIOCEXCL).
SOpenFailure DescribeBusy(const std::string& strPath, int nErrno);
// open() worked, but the path is no terminal.
SOpenFailure DescribeNotATerminal(const std::string& strPath);

// The PID holding an flock on the file with this device and inode, from /proc/locks' text; 0 if
// none does.
int FlockHolder(const std::string& strLocks, unsigned nMajor, unsigned nMinor, unsigned long ulInode);
