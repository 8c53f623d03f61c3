// Why a port did not open, in words a user can act on: the group to join, the program to stop.
#include "transport/open_failure_posix.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

std::string ReadText(const std::string& strFile)
{
    std::ifstream file(strFile);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string GroupName(gid_t gid)
{
    group entry{};
    group* pFound = nullptr;
    std::vector<char> buffer(4096);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &pFound) == 0 && pFound)
        return pFound->gr_name;
    return std::to_string(gid);
}

bool InGroup(gid_t gid)
{
    if (::getegid() == gid)
        return true;
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0 && ::getgroups(n, groups.data()) == n)
        for (gid_t g : groups)
            if (g == gid)
                return true;
    return false;
}

std::string Program(int nPid)
{
    std::string strName = ReadText("/proc/" + std::to_string(nPid) + "/comm");
    while (!strName.empty() && (strName.back() == '\n' || strName.back() == ' '))
        strName.pop_back();
    return strName;
}

std::string Holder(int nPid)
{
    std::string strText = "PID " + std::to_string(nPid);
    if (nPid == ::getpid())
        return strText + ", this program";
    const std::string strProgram = Program(nPid);
    return strProgram.empty() ? strText : strText + ", " + strProgram;
}

// The PID in a UUCP lock file (ASCII, as minicom and its kin write it), 0 if there is none.
int LockFilePid(const std::string& strFile)
{
    const std::string strText = ReadText(strFile);
    std::istringstream in(strText);
    int nPid = 0;
    return (in >> nPid) && nPid > 0 ? nPid : 0;
}

std::string BaseName(const std::string& strPath)
{
    const size_t nSlash = strPath.rfind('/');
    return nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
}

SOpenFailure Failure(EOpenFailure kind, int nErrno, std::string strReason)
{
    SOpenFailure failure;
    failure.kind = kind;
    failure.nSystemError = nErrno;
    failure.strReason = std::move(strReason);
    return failure;
}

const char* WhatItIs(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISREG(mode))
        return "a regular file";
    if (S_ISFIFO(mode))
        return "a pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISBLK(mode))
        return "a block device";
    return "a device that is not a terminal";
}

} // namespace

int FlockHolder(const std::string& strLocks, unsigned nMajor, unsigned nMinor, unsigned long ulInode)
{
    // "1: FLOCK  ADVISORY  WRITE 1234 00:19:5 0 EOF"; waiters' lines carry "->" and hold nothing.
    std::istringstream lines(strLocks);
    std::string strLine;
    while (std::getline(lines, strLine)) {
        std::istringstream in(strLine);
        std::string strNumber, strClass, strMode, strAccess, strFile;
        int nPid = 0;
        if (!(in >> strNumber >> strClass) || strClass != "FLOCK")
            continue;
        if (!(in >> strMode >> strAccess >> nPid >> strFile))
            continue;
        unsigned nMaj = 0, nMin = 0;
        unsigned long ulIno = 0;
        if (std::sscanf(strFile.c_str(), "%x:%x:%lu", &nMaj, &nMin, &ulIno) == 3 && nMaj == nMajor &&
            nMin == nMinor && ulIno == ulInode)
            return nPid;
    }
    return 0;
}

SOpenFailure DescribeOpenError(const std::string& strPath, int nErrno)
{
    switch (nErrno) {
    case ENOENT:
        return Failure(EOpenFailure::Missing, nErrno, "no such port (nothing at " + strPath + ")");
    case ENXIO:
    case ENODEV:
        return Failure(EOpenFailure::Missing, nErrno, "no device behind " + strPath + " (adapter unplugged?)");
    case ENOTDIR:
        return Failure(EOpenFailure::Missing, nErrno, "no such port (a part of the path is not a directory)");
    case EISDIR:
        return Failure(EOpenFailure::NotSerial, nErrno, "not a serial device (a directory)");
    case EBUSY:
        return DescribeBusy(strPath, nErrno);
    case EACCES:
    case EPERM: {
        struct stat st{};
        if (::stat(strPath.c_str(), &st) != 0)
            return Failure(EOpenFailure::Permission, nErrno, "no permission to reach " + strPath);
        const std::string strGroup = GroupName(st.st_gid);
        char szMode[8];
        std::snprintf(szMode, sizeof szMode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (st.st_gid != 0 && (st.st_mode & S_IRWXG) == (S_IRGRP | S_IWGRP) && !InGroup(st.st_gid))
            return Failure(EOpenFailure::Permission, nErrno,
                           "no permission (the port belongs to group " + strGroup + ": add yourself to " + strGroup +
                               ", e.g. sudo usermod -aG " + strGroup + " $USER, then log in again)");
        return Failure(EOpenFailure::Permission, nErrno,
                       "no permission (the port is group " + strGroup + ", mode " + szMode + ")");
    }
    default:
        return Failure(EOpenFailure::Unknown, nErrno, std::strerror(nErrno));
    }
}

SOpenFailure DescribeBusy(const std::string& strPath, int nErrno)
{
    SOpenFailure failure = Failure(EOpenFailure::Busy, nErrno, "");
    struct stat st{};
    if (::stat(strPath.c_str(), &st) == 0)
        failure.nHolderPid = FlockHolder(ReadText("/proc/locks"), major(st.st_dev), minor(st.st_dev), st.st_ino);
    if (failure.nHolderPid != 0) {
        failure.strReason = "port busy (held by " + Holder(failure.nHolderPid) + ", through an exclusive lock (flock))";
        return failure;
    }
    for (const char* pszDir : {"/run/lock/", "/var/lock/"}) {
        const std::string strFile = pszDir + std::string("LCK..") + BaseName(strPath);
        if (const int nPid = LockFilePid(strFile); nPid != 0) {
            failure.nHolderPid = nPid;
            failure.strReason = "port busy (held by " + Holder(nPid) + ", through the lock file " + strFile + ")";
            return failure;
        }
    }
    failure.strReason = "port busy (another program holds it exclusively; the system does not say which)";
    return failure;
}

SOpenFailure DescribeNotATerminal(const std::string& strPath)
{
    struct stat st{};
    const char* pszWhat = ::stat(strPath.c_str(), &st) == 0 ? WhatItIs(st.st_mode) : "not a terminal";
    return Failure(EOpenFailure::NotSerial, ENOTTY, std::string("not a serial device (") + pszWhat + ")");
}
