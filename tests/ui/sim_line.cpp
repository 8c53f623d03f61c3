/*
 * Puts a pty behind a short relative name, so that a panel test can open it like a serial port.
 * The test either holds the far end itself and exchanges raw bytes, or leaves it to a simulator
 * process and follows that process's log. Both ways depend on the working directory, which belongs
 * to the whole process, so two of these lines must not be alive at once.
 */
#include "tests/ui/sim_line.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <stdexcept>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

CTempWorkDir::CTempWorkDir() : m_strPrevious(fs::current_path().string())
{
    // mkdtemp replaces the six X characters in place, so it needs a writable string.
    std::string strTemplate = (fs::temp_directory_path() / "orvex-ui-XXXXXX").string();
    if (!mkdtemp(strTemplate.data()))
        throw std::runtime_error("mkdtemp failed");
    m_strPath = strTemplate;
    fs::current_path(m_strPath);
}

CTempWorkDir::~CTempWorkDir()
{
    std::error_code ec;
    // Moves out before deleting; the error_code overloads keep the destructor from throwing.
    fs::current_path(m_strPrevious, ec);
    fs::remove_all(m_strPath, ec);
}

CPtyLine::CPtyLine()
{
    char szName[256] = {};
    if (openpty(&m_nMaster, &m_nSlave, szName, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    termios tio{};
    tcgetattr(m_nMaster, &tio);
    // Raw mode stops echo and newline translation, which would alter binary frames.
    cfmakeraw(&tio);
    tcsetattr(m_nMaster, TCSANOW, &tio);
    // The relative name lands in the temporary directory because m_dir is constructed before this
    // body runs.
    fs::create_symlink(szName, LINE_LINK_NAME);
}

CPtyLine::~CPtyLine()
{
    close(m_nSlave);
    close(m_nMaster);
}

std::vector<uint8_t> CPtyLine::ReadBytes(size_t nCount, int nTimeoutMs)
{
    std::vector<uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (bytes.size() < nCount) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{m_nMaster, POLLIN, 0};
        // A timeout or an interrupted poll returns to the deadline check above.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        uint8_t buffer[256];
        // Never reads past nCount; for 300 bytes it asks for at most 256, then the rest, and later
        // bytes wait for the next call.
        const ssize_t n = read(m_nMaster, buffer, std::min(sizeof buffer, nCount - bytes.size()));
        if (n > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

void CPtyLine::WriteBytes(const std::vector<uint8_t>& bytes)
{
    size_t nDone = 0;
    while (nDone < bytes.size()) {
        const ssize_t n = write(m_nMaster, bytes.data() + nDone, bytes.size() - nDone);
        if (n <= 0)
            throw std::runtime_error("write to pty failed");
        nDone += static_cast<size_t>(n);
    }
}

// The link is made before the simulator prints its path, so the line is there once it has started.
CSimLine::CSimLine(const std::vector<std::string>& extraArgs) : m_process(Args(m_dir.Path(), extraArgs)) {}

// Static because it runs before m_process exists; m_dir is declared first, so its path is ready.
std::vector<std::string> CSimLine::Args(const std::string& strDir, const std::vector<std::string>& extraArgs)
{
    std::vector<std::string> args = {"--link", strDir + "/" + LINE_LINK_NAME, "--log", strDir + "/sim.log"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return args;
}

std::string CSimLine::LogText() const
{
    std::ifstream in(m_dir.Path() + "/sim.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool CSimLine::WaitForLog(const std::string& strText, int nTimeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    // Searches the whole log each time, so text logged before the call also counts.
    while (LogText().find(strText) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
