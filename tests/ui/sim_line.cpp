#include "tests/ui/sim_line.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

CTempWorkDir::CTempWorkDir() : m_strPrevious(fs::current_path().string())
{
    std::string strTemplate = (fs::temp_directory_path() / "orvex-ui-XXXXXX").string();
    if (!mkdtemp(strTemplate.data()))
        throw std::runtime_error("mkdtemp failed");
    m_strPath = strTemplate;
    fs::current_path(m_strPath);
}

CTempWorkDir::~CTempWorkDir()
{
    std::error_code ec;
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
    cfmakeraw(&tio);
    tcsetattr(m_nMaster, TCSANOW, &tio);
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
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        uint8_t buffer[256];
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

std::string CSimLine::SimulatorPath()
{
#ifdef ORVEX_SIM_PATH
    return ORVEX_SIM_PATH;
#else
    return {};
#endif
}

bool CSimLine::Available()
{
    const std::string strPath = SimulatorPath();
    return !strPath.empty() && access(strPath.c_str(), X_OK) == 0;
}

CSimLine::CSimLine(const std::vector<std::string>& extraArgs)
{
    if (!Available())
        return;
    std::vector<std::string> args = {SimulatorPath(), "--link", m_dir.Path() + "/" + LINE_LINK_NAME, "--log",
                                     m_dir.Path() + "/sim.log"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        m_pid = -1;
        throw std::runtime_error("cannot start the simulator");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(LINE_LINK_NAME)) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the simulator made no line");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

CSimLine::~CSimLine()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int nStatus = 0;
        waitpid(m_pid, &nStatus, 0);
    }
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
    while (LogText().find(strText) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
