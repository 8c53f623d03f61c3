// What the POSIX port does with the terminal beneath it: the settings it leaves on the line
// whatever another program left there, and a write the terminal does not take.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "tests/serial/test_line.h"
#include "transport/comm_com.h"
#include "transport/posix_fd.h"

namespace {

class PosixPort : public testing::Test {
protected:
    void SetUp() override
    {
        int master = -1;
        int slave = -1;
        std::array<char, 128> name{};
        ASSERT_EQ(::openpty(&master, &slave, name.data(), nullptr, nullptr), 0);
        m_master.Reset(master);
        m_slave.Reset(slave);
        SetLine(port, name.data());
    }

    termios Settings() const
    {
        termios tio{};
        EXPECT_EQ(::tcgetattr(m_slave.Get(), &tio), 0);
        return tio;
    }

    CPosixFd m_master;
    CPosixFd m_slave;  // another program's view of the same terminal
    CCommCOM port;
};

// Settings that another program may leave on a terminal and that a raw 8N1 line must not keep.
struct SLeftOver {
    const char* pszName;
    tcflag_t termios::*field;
    tcflag_t flags;
};

const SLeftOver LEFT_OVERS[] = {
    {"parity check and marking", &termios::c_iflag, INPCK | PARMRK | IGNPAR},
    {"input mapping", &termios::c_iflag, IUCLC | IMAXBEL | IUTF8},
    {"stick parity", &termios::c_cflag, CMSPAR},
    {"hang-up on close", &termios::c_cflag, HUPCL},
    {"output mapping", &termios::c_oflag, OLCUC | ONLCR | OCRNL},
    {"echo and signals", &termios::c_lflag, ECHOE | ECHOK | ECHOCTL | ECHOKE | TOSTOP},
};

TEST_F(PosixPort, OpenLeavesNothingOfAnotherProgramsSettings)
{
    termios tio = Settings();
    for (const SLeftOver& left : LEFT_OVERS)
        tio.*left.field |= left.flags;
    tio.c_cc[VMIN] = 5;
    tio.c_cc[VTIME] = 3;
    ASSERT_EQ(::tcsetattr(m_slave.Get(), TCSANOW, &tio), 0);
    ASSERT_EQ(Settings().c_cflag & CMSPAR, CMSPAR) << "the terminal does not keep what it was given";

    ASSERT_EQ(port.Open(), COMM_OK);
    const termios after = Settings();
    for (const SLeftOver& left : LEFT_OVERS)
        EXPECT_EQ(after.*left.field & left.flags, 0u) << left.pszName;
    EXPECT_EQ(after.c_iflag, 0u);
    EXPECT_EQ(after.c_oflag, 0u);
    EXPECT_EQ(after.c_lflag, 0u);
    EXPECT_EQ(after.c_cflag & ~static_cast<tcflag_t>(CBAUD | CBAUDEX), tcflag_t{CS8 | CREAD | CLOCAL});
    EXPECT_EQ(::cfgetospeed(&after), speed_t{B19200});
    EXPECT_EQ(after.c_cc[VMIN], 0);
    EXPECT_EQ(after.c_cc[VTIME], 0);
}

// A terminal that nobody reads fills up and then takes nothing: the write stalls at its bound
// (the wire time and the margin), whatever timeout the port has.
TEST_F(PosixPort, AFullTerminalStallsTheWriteAtItsBound)
{
    port.m_dwTimeout = 60000;
    ASSERT_EQ(port.Open(), COMM_OK);

    // Fill the terminal until it takes no more. The kernel moves bytes on towards the far end
    // behind the writer's back, so full means full for a while.
    CPosixFd writer(::open(port.m_strPort.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK));
    ASSERT_TRUE(writer.IsValid());
    const std::vector<uint8_t> fill(4096, 0x55);
    for (;;) {
        while (::write(writer.Get(), fill.data(), fill.size()) > 0) {
        }
        ASSERT_EQ(errno, EAGAIN);
        pollfd pfd{writer.Get(), POLLOUT, 0};
        if (::poll(&pfd, 1, 200) == 0)
            break;
    }

    const std::vector<uint8_t> frame(11, 0x64);
    uint32_t dwWritten = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.Write(frame.data(), static_cast<uint32_t>(frame.size()), dwWritten), COMM_STALLED);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(dwWritten, 0u);
    EXPECT_GE(took, std::chrono::milliseconds(port.WriteBoundMs(11)));
    EXPECT_LT(took, std::chrono::milliseconds(port.m_dwTimeout));
}

}  // namespace
