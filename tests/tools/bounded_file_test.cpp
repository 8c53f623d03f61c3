// The reader of every file a program is told to read: whole up to the limit, refused one byte
// past it, endless sources ended at the limit, and each failure saying why.

#include "client/bounded_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::string TempPath(const std::string& strName)
{
    return ::testing::TempDir() + "/" + std::to_string(::getpid()) + "-" + strName;
}

constexpr size_t NO_FILE = SIZE_MAX;

struct SReadCase {
    const char* pszName;
    size_t nFileBytes;     // a file of this many bytes is made, or NO_FILE to read pszPath
    const char* pszPath;   // "" for the test's temporary folder
    size_t nMax;
    bool bRead;
    size_t nLength;        // of the text, when read
    const char* pszProblem;
};

class BoundedFile : public ::testing::TestWithParam<SReadCase> {};

TEST_P(BoundedFile, ReadsUpToTheLimitAndSaysWhyNot)
{
    const SReadCase& c = GetParam();
    std::string strPath = *c.pszPath ? c.pszPath : ::testing::TempDir();
    if (c.nFileBytes != NO_FILE) {
        strPath = TempPath(c.pszName);
        std::ofstream(strPath, std::ios::binary) << std::string(c.nFileBytes, 'x');
    }
    std::string strText = "stale";
    std::string strProblem;
    EXPECT_EQ(ReadBoundedFile(strPath, c.nMax, strText, strProblem), c.bRead) << strProblem;
    EXPECT_EQ(strProblem, c.pszProblem);
    EXPECT_EQ(strText.size(), c.nLength);
    if (c.nFileBytes != NO_FILE)
        ::unlink(strPath.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Files, BoundedFile,
    ::testing::Values(
        SReadCase{"Empty", 0, "", DOCUMENT_FILE_MAX, true, 0, ""},
        SReadCase{"AtTheLimit", DOCUMENT_FILE_MAX, "", DOCUMENT_FILE_MAX, true, DOCUMENT_FILE_MAX, ""},
        SReadCase{"OneByteOver", DOCUMENT_FILE_MAX + 1, "", DOCUMENT_FILE_MAX, false, 0, "larger than 1 MiB, the limit"},
        SReadCase{"SmallLimitOver", 65, "", 64, false, 0, "larger than 64 bytes, the limit"},
        SReadCase{"EndlessDevice", NO_FILE, "/dev/zero", DOCUMENT_FILE_MAX, false, 0, "larger than 1 MiB, the limit"},
        SReadCase{"EmptyDevice", NO_FILE, "/dev/null", DOCUMENT_FILE_MAX, true, 0, ""},
        SReadCase{"Missing", NO_FILE, "/nonexistent/doc.json", DOCUMENT_FILE_MAX, false, 0, "no such file"},
        SReadCase{"Directory", NO_FILE, "", DOCUMENT_FILE_MAX, false, 0, "a directory, not a file"}),
    [](const ::testing::TestParamInfo<SReadCase>& p) { return std::string(p.param.pszName); });

// A pipe is read like a file: what its writer sends, to its end.
TEST(BoundedFilePipe, IsReadToItsEnd)
{
    const std::string strFifo = TempPath("fifo");
    ::unlink(strFifo.c_str());
    ASSERT_EQ(::mkfifo(strFifo.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(strFifo) << "{\"channels\": []}"; });
    std::string strText;
    std::string strProblem;
    EXPECT_TRUE(ReadBoundedFile(strFifo, DOCUMENT_FILE_MAX, strText, strProblem)) << strProblem;
    writer.join();
    EXPECT_EQ(strText, "{\"channels\": []}");
    ::unlink(strFifo.c_str());
}

} // namespace
