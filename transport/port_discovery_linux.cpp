// Port discovery on Linux, for the command-line client: the stable names under /dev/serial/by-id
// first, then the USB, ACM and on-board serial devices that no stable name already covers. The
// device path is both what is shown and what the port opens.
#include "transport/port_discovery_linux.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <tuple>

namespace fs = std::filesystem;

namespace {

// Device families in the order they are listed.
const std::string TTY_FAMILIES[] = {"ttyUSB", "ttyACM", "ttyS"};

bool IsUsbTty(const fs::path& root, const std::string& strTty)
{
    std::error_code ec;
    const fs::path device = fs::canonical(root / "sys/class/tty" / strTty / "device", ec);
    return !ec && device.string().find("/usb") != std::string::npos;
}

// On-board ports are listed only when the kernel has a device behind them.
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

}  // namespace

void ListSerialPortsUnder(const std::string& strRoot, CSerInfoArray& list)
{
    CSerInfoArray().swap(list);
    const fs::path root(strRoot);
    std::error_code ec;
    std::set<fs::path> covered;

    std::vector<fs::path> byId;
    for (const auto& entry : fs::directory_iterator(root / "dev/serial/by-id", ec))
        byId.push_back(entry.path());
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
    for (const auto& entry : fs::directory_iterator(root / "dev", ec)) {
        const std::string strName = entry.path().filename().string();
        for (size_t f = 0; f < std::size(TTY_FAMILIES); ++f) {
            const std::string& strFamily = TTY_FAMILIES[f];
            const std::string strNumber = strName.substr(std::min(strName.size(), strFamily.size()));
            if (strName.compare(0, strFamily.size(), strFamily) != 0 || strNumber.empty() || strNumber.size() > 9 ||
                strNumber.find_first_not_of("0123456789") != std::string::npos)
                continue;
            ttys.emplace_back(f, std::stoul(strNumber), strName);
        }
    }
    std::sort(ttys.begin(), ttys.end());
    for (const auto& [family, number, strName] : ttys) {
        const fs::path device = root / "dev" / strName;
        const fs::path target = fs::canonical(device, ec);
        if (ec || covered.count(target) != 0 || !HasDevice(root, strName))
            continue;
        list.push_back(MakeRecord(device, strName, IsUsbTty(root, strName)));
    }

    CompletePortRecords(list);
}

void ListSerialPorts(CSerInfoArray& list)
{
    ListSerialPortsUnder("/", list);
}
