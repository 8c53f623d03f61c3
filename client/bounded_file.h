#pragma once
// Files a program is told to read (an apply document, a configuration, a start state): read
// whole, but never more than a limit, so that a wrong name such as /dev/zero ends with a message
// instead of taking all memory. A pipe or a device is read like a file, up to the limit.

#include <cstddef>
#include <string>

constexpr size_t DOCUMENT_FILE_MAX = 1024 * 1024;  // an apply document, a configuration file

// True with the whole text in strText; false with strProblem saying why, without the path
// ("no such file", "permission denied", "a directory, not a file", "larger than 1 MiB, the limit").
bool ReadBoundedFile(const std::string& strPath, size_t nMax, std::string& strText, std::string& strProblem);

// "1 MiB", "64 KiB" or "N bytes": a limit as the messages name it.
std::string SizeText(size_t nBytes);
