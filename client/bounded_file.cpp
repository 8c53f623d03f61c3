#include "client/bounded_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace {

struct SFileCloser {
    void operator()(std::FILE* pFile) const { std::fclose(pFile); }
};
using FilePtr = std::unique_ptr<std::FILE, SFileCloser>;

std::string ErrnoText(int nErrno)
{
    switch (nErrno) {
    case ENOENT:
        return "no such file";
    case EACCES:
    case EPERM:
        return "permission denied";
    case EISDIR:
        return "a directory, not a file";
    default:
        return std::strerror(nErrno);
    }
}

} // namespace

std::string SizeText(size_t nBytes)
{
    if (nBytes >= 1024 * 1024 && nBytes % (1024 * 1024) == 0)
        return std::to_string(nBytes / (1024 * 1024)) + " MiB";
    if (nBytes >= 1024 && nBytes % 1024 == 0)
        return std::to_string(nBytes / 1024) + " KiB";
    return std::to_string(nBytes) + " bytes";
}

bool ReadBoundedFile(const std::string& strPath, size_t nMax, std::string& strText, std::string& strProblem)
{
    namespace fs = std::filesystem;
    strText.clear();
    strProblem.clear();
    const std::string strTooLarge = "larger than " + SizeText(nMax) + ", the limit";
    std::error_code ec;
    const fs::file_status status = fs::status(strPath, ec);
    if (status.type() == fs::file_type::not_found) {
        strProblem = ErrnoText(ENOENT);
        return false;
    }
    if (status.type() == fs::file_type::directory) {
        strProblem = ErrnoText(EISDIR);
        return false;
    }
    // A regular file's size is known before reading: one too large is not read at all.
    if (status.type() == fs::file_type::regular) {
        const uintmax_t nSize = fs::file_size(strPath, ec);
        if (!ec && nSize > nMax) {
            strProblem = strTooLarge;
            return false;
        }
    }
    errno = 0;
    const FilePtr file(std::fopen(strPath.c_str(), "rb"));
    if (!file) {
        strProblem = ErrnoText(errno != 0 ? errno : EACCES);
        return false;
    }
    // One byte past the limit tells a document of exactly the limit from a longer one.
    char buffer[64 * 1024];
    while (strText.size() <= nMax) {
        const size_t nWant = std::min(sizeof buffer, nMax + 1 - strText.size());
        const size_t nGot = std::fread(buffer, 1, nWant, file.get());
        strText.append(buffer, nGot);
        if (nGot < nWant)
            break;
    }
    if (std::ferror(file.get())) {
        strProblem = ErrnoText(errno != 0 ? errno : EIO);
        strText.clear();
        return false;
    }
    if (strText.size() > nMax) {
        strProblem = strTooLarge;
        strText.clear();
        return false;
    }
    return true;
}
