// Port discovery on Linux, for the command-line client: the stable names under /dev/serial/by-id
// first, then the USB, ACM and on-board serial devices that no stable name already covers. The
// device path is both what is shown and what the port opens.
#include "transport/port_discovery_linux.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <tuple>

#include "transport/posix_fd.h"

namespace fs = std::filesystem;

namespace {

struct STtyFamily {
    const char* pszPrefix;
    // The 8250 driver makes a fixed number of ttyS nodes whether or not a UART is behind them, so
    // only its driver can tell which exist.
    bool bAskDriver;
};

// Device families in the order they are listed: USB adapters, USB modems, PC UARTs, then the
// on-board UARTs of ARM boards (PL011, i.MX, SC16IS7xx and SuperH, OMAP).
constexpr STtyFamily TTY_FAMILIES[] = {
    {"ttyUSB", false}, {"ttyACM", false}, {"ttyS", true},  {"ttyAMA", false},
    {"ttymxc", false}, {"ttySC", false},  {"ttyO", false},
};

bool IsUsbTty(const fs::path& root, const std::string& strTty)
{
    std::error_code ec;
    const fs::path device = fs::canonical(root / "sys/class/tty" / strTty / "device", ec);
    return !ec && device.string().find("/usb") != std::string::npos;
}

// A port is listed only when the kernel has a device behind its node.
bool HasDevice(const fs::path& root, const std::string& strTty)
{
    std::error_code ec;
    return fs::exists(root / "sys/class/tty" / strTty / "device", ec);
}

SSerInfo MakeRecord(const fs::path& devicePath, const std::string& strDisplay, bool bUsb)
{
    SSerInfo info;
    info.strPath = devicePath.string();
    info.strCom = info.strPath;
    info.strDisplayName = strDisplay;
    info.bUsb = bUsb ? 1 : 0;
    return info;
}

// The entries of a directory; none when it cannot be read, and never an exception.
std::vector<fs::path> Entries(const fs::path& dir)
{
    std::vector<fs::path> paths;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
        paths.push_back(it->path());
    return paths;
}

// The family of a node name such as ttyS10, and its number; false for any other name.
bool ParseTtyName(const std::string& strName, size_t& nFamily, unsigned long& nNumber)
{
    for (size_t f = 0; f < std::size(TTY_FAMILIES); ++f) {
        const std::string strPrefix = TTY_FAMILIES[f].pszPrefix;
        if (strName.size() <= strPrefix.size() || strName.size() > strPrefix.size() + 9 ||
            strName.compare(0, strPrefix.size(), strPrefix) != 0)
            continue;
        const std::string strNumber = strName.substr(strPrefix.size());
        if (strNumber.find_first_not_of("0123456789") != std::string::npos)
            continue;
        nFamily = f;
        nNumber = std::stoul(strNumber);  // nine digits at most: never out of range
        return true;
    }
    return false;
}

}  // namespace

EUart ProbeUart(const std::string& strDevicePath)
{
    // Non-blocking, so that the open does not wait for a carrier; no controlling terminal.
    CPosixFd fd(::open(strDevicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.IsValid())
        return errno == ENOENT || errno == ENXIO || errno == ENODEV || errno == EIO ? EUart::NONE : EUart::UNKNOWN;
    serial_struct info{};
    if (::ioctl(fd.Get(), TIOCGSERIAL, &info) != 0)
        return EUart::UNKNOWN;
    return info.type == PORT_UNKNOWN ? EUart::NONE : EUart::PRESENT;
}

void ListSerialPortsUnder(const std::string& strRoot, CSerInfoArray& list, const CUartProbe& probeUart)
{
    CSerInfoArray().swap(list);
    const fs::path root(strRoot);
    std::error_code ec;
    std::set<fs::path> covered;

    std::vector<fs::path> byId = Entries(root / "dev/serial/by-id");
    std::sort(byId.begin(), byId.end());
    for (const fs::path& link : byId) {
        const fs::path target = fs::canonical(link, ec);
        if (ec)
            continue;  // a dangling name: the device has gone
        covered.insert(target);
        list.push_back(MakeRecord(link, link.filename().string(), IsUsbTty(root, target.filename().string())));
    }

    // (family, number, name): ttyS2 before ttyS10.
    std::vector<std::tuple<size_t, unsigned long, std::string>> ttys;
    for (const fs::path& node : Entries(root / "dev")) {
        const std::string strName = node.filename().string();
        size_t nFamily = 0;
        unsigned long nNumber = 0;
        if (ParseTtyName(strName, nFamily, nNumber))
            ttys.emplace_back(nFamily, nNumber, strName);
    }
    std::sort(ttys.begin(), ttys.end());
    for (const auto& [family, number, strName] : ttys) {
        const fs::path device = root / "dev" / strName;
        const fs::path target = fs::canonical(device, ec);
        if (ec || covered.count(target) != 0 || !HasDevice(root, strName))
            continue;
        if (TTY_FAMILIES[family].bAskDriver && probeUart(device.string()) == EUart::NONE)
            continue;
        list.push_back(MakeRecord(device, strName, IsUsbTty(root, strName)));
    }

    CompletePortRecords(list);
}

void ListSerialPorts(CSerInfoArray& list)
{
    ListSerialPortsUnder("/", list);
}
