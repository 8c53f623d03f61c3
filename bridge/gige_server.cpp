/*
 * Runs the UDP side of the GigE front: Start gives each controller id a socket and a device model,
 * then one thread loops in Serve through poll, Receive and SendPending. A datagram passes the
 * allow list and the parser before the model sees it, and the model yields either a reply or a
 * command for the line service. That command's completion answers later through the same model and
 * socket, so both are guarded by the device's lock. Stop joins the thread before it closes the
 * sockets, because Serve keeps their numbers in its poll set.
 */
#include "bridge/gige_server.h"

#include "bridge/gige_xml.h"
#include "orvex/controller.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string AddressText(uint32_t nAddress)
{
    in_addr address{htonl(nAddress)};
    char sz[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &address, sz, sizeof sz);
}

std::string Cut(const std::string& str, size_t nMax) { return str.substr(0, nMax); }

// Returns a descriptor the caller must close, or -1 with the errno of the failed step in nError,
// which stays untouched on success. bShared must take effect before bind, or another program on
// the same broadcast address would make the bind fail.
int BoundSocket(uint32_t nAddress, bool bShared, int& nError)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int nYes = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(GVCP_PORT));
    address.sin_addr.s_addr = htonl(nAddress);
    if (fd < 0 || (bShared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nYes, sizeof nYes) != 0) ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved before close, which may overwrite errno.
        nError = errno;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

CGigeServer::CGigeServer(const SGigeConfig& config, SGigeLines lines, CBridgeLog& log)
    : m_config(config), m_lines(std::move(lines)), m_log(log)
{
}

CGigeServer::~CGigeServer() { Stop(); }

// Throws on a malformed address too, not just on a failed bind. The thread starts last, so Serve
// finds the device and broadcast lists complete and can walk them without a lock on the vectors.
void CGigeServer::Start()
{
    in_addr first{};
    if (::inet_pton(AF_INET, m_config.strAddress.c_str(), &first) != 1)
        throw std::runtime_error("gige: " + m_config.strAddress + " is no IPv4 address");
    const uint32_t nFirst = ntohl(first.s_addr);
    const bool bLoopback = (nFirst >> 24) == 127;
    // One text shared by every device, since nothing in it depends on the controller.
    auto pXml = std::make_shared<const std::string>(GigeXml(SGigeXmlNames{"Orvex", "LightController16"}));
    for (size_t i = 0; i < m_lines.ids.size(); ++i) {
        auto pDevice = std::make_shared<SDevice>();
        pDevice->strId = m_lines.ids[i];
        SGigeIdentity identity;
        identity.strVendor = "Orvex";
        identity.strModel = "Orvex light controller";
        identity.strVersion = orvex::version();
        // Only the site and the id go into the MAC, and the serial comes from the MAC, so moving a
        // controller within the list changes its address but not its identity.
        identity.mac = GigeMacOf(m_lines.strSite + "/" + pDevice->strId);
        identity.strSerial = GigeSerialOf(identity.mac);
        // 15 bytes leave one for a terminating zero in the 16 bytes the description gives
        // DeviceUserID.
        identity.strUserName = Cut(pDevice->strId, 15);
        // Addresses follow the order of the ids: the third controller gets the first address plus
        // 2, so an id inserted earlier shifts those after it.
        identity.nAddress = nFirst + static_cast<uint32_t>(i);
        // Loopback is a /8 network; any other address is reported as /24, without asking the
        // interface.
        identity.nMask = bLoopback ? 0xFF000000u : 0xFFFFFF00u;
        const std::string strWhere = AddressText(identity.nAddress) + " port " + std::to_string(GVCP_PORT);
        int nError = 0;
        pDevice->fd = BoundSocket(identity.nAddress, false, nError);
        if (pDevice->fd < 0) {
            // Closes the sockets of the devices already in the list. No thread runs yet, so Stop
            // has nothing to join.
            Stop();
            throw std::runtime_error("gige: cannot listen on " + strWhere + " for " + pDevice->strId + ": " +
                                     std::strerror(nError));
        }
        pDevice->pModel = std::make_unique<CGigeDevice>(identity, pXml);
        m_log.Info("gige: " + pDevice->strId + " on " + strWhere + ", serial " + identity.strSerial);
        m_devices.push_back(std::move(pDevice));
    }
    // Receive pairs every broadcast socket with the first device, so there must be one.
    if (!m_devices.empty())
        BindBroadcast(nFirst);
    // Needed before the thread starts, as Serve puts it in its poll set and a wait without a
    // timeout ends early only through it.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
    std::string strAllow;
    for (const std::string& str : m_config.allow)
        strAllow += (strAllow.empty() ? "" : ", ") + str;
    m_log.Info("gige: listening on " + m_config.strAddress + " port " + std::to_string(GVCP_PORT) + " and on, " +
               std::to_string(m_devices.size()) + " device(s)" + (m_config.bReadOnly ? " (read only)" : "") +
               ", clients from " + (strAllow.empty() ? std::string("nowhere") : strAllow));
    m_thread = std::thread([this] { Serve(); });
}

// A failure here costs only broadcast discovery and is logged; the devices still answer what is
// sent to their own addresses.
void CGigeServer::BindBroadcast(uint32_t nFirst)
{
    // A broadcast reaches only a socket bound to its own address: the limited broadcast (Aravis
    // sends there on an interface without one, such as loopback), and the first address's
    // interface's broadcast, shared with any other program that listens for it.
    std::vector<uint32_t> addresses = {INADDR_BROADCAST};
    ifaddrs* pList = nullptr;
    if (::getifaddrs(&pList) == 0) {
        // An interface entry may carry no address, and its broadcast field has meaning only with
        // IFF_BROADCAST set, so both are checked before the casts.
        for (const ifaddrs* p = pList; p != nullptr; p = p->ifa_next)
            if (p->ifa_addr != nullptr && p->ifa_addr->sa_family == AF_INET && (p->ifa_flags & IFF_BROADCAST) != 0 &&
                p->ifa_broadaddr != nullptr &&
                ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr) == nFirst)
                addresses.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_broadaddr)->sin_addr.s_addr));
        ::freeifaddrs(pList);
    }
    for (const uint32_t nAddress : addresses) {
        int nError = 0;
        const int fd = BoundSocket(nAddress, true, nError);
        if (fd < 0)
            m_log.Warning("gige: no discovery by broadcast to " + AddressText(nAddress) + ": " + std::strerror(nError));
        else
            m_broadcastFds.push_back(fd);
    }
}

// May be called again, as the destructor does: the first call leaves no thread to join, empty
// lists and a wake descriptor of -1.
void CGigeServer::Stop()
{
    if (m_thread.joinable()) {
        // The flag ends a loop that is between two polls, the event one that is waiting inside
        // poll.
        m_bStop = true;
        const uint64_t nOne = 1;
        if (::write(m_wakeFd, &nOne, sizeof nOne) < 0)
            m_log.Warning("gige: cannot wake the server's thread");
        m_thread.join();
    }
    for (const auto& pDevice : m_devices) {
        // A completion may be sending on this socket from another thread. The -1 set under the
        // lock makes later ones return, rather than write to a number the system may have given to
        // another socket.
        std::lock_guard guard(pDevice->lock);
        if (pDevice->fd >= 0)
            ::close(pDevice->fd);
        pDevice->fd = -1;
    }
    // Completions still on their way hold their own reference, so an SDevice can outlive this
    // list.
    m_devices.clear();
    for (const int fd : m_broadcastFds)
        ::close(fd);
    m_broadcastFds.clear();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    m_wakeFd = -1;
}

void CGigeServer::SendTo(int fd, const SGigePeer& peer, const std::vector<uint8_t>& bytes)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(peer.nPort);
    address.sin_addr.s_addr = htonl(peer.nAddress);
    // A lost answer is the client's to ask again, as it does for a lost datagram.
    (void)::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Gives poll its timeout: the time to the earliest due entry of any device or of the connection
// log, 0 when that has passed, or -1 to wait without limit when nothing is due.
int CGigeServer::NextWaitMs()
{
    std::optional<Clock::time_point> next;
    for (const auto& pDevice : m_devices) {
        std::lock_guard guard(pDevice->lock);
        const std::optional<Clock::time_point> due = pDevice->pModel->NextPendingDue();
        if (due && (!next || *due < *next))
            next = *due;
    }
    {
        std::lock_guard guard(m_connectionLogLock);
        const std::optional<Clock::time_point> due = m_connectionLog.NextDue();
        if (due && (!next || *due < *next))
            next = *due;
    }
    if (!next)
        return -1;
    // Rounded up, so that 2.3 ms waits 3 ms. Rounding down would wake the loop early and spin it
    // with a timeout of 0 until the entry is due.
    return static_cast<int>(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count()));
}

void CGigeServer::SendPending()
{
    const Clock::time_point now = Clock::now();
    for (const auto& pDevice : m_devices) {
        std::lock_guard guard(pDevice->lock);
        // Takes at most one pending answer per device in a round.
        if (const auto due = pDevice->pModel->PendingDue(now))
            SendTo(pDevice->fd, due->first, due->second);
    }
    std::lock_guard guard(m_connectionLogLock);
    for (const CConnectionLog::SCount& count : m_connectionLog.Due(now))
        m_log.Warning("gige: dropped " + std::to_string(count.nCount) + " more " + count.strWhat + " in the last " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(count.over).count()) + " s");
}

// The poll set is built once, and its order carries meaning: devices, then broadcast sockets, then
// the wake event. With two devices and two broadcast sockets, 0 and 1 are devices, 2 and 3
// broadcasts, and 4 the wake event.
void CGigeServer::Serve()
{
    std::vector<pollfd> fds;
    for (const auto& pDevice : m_devices)
        fds.push_back(pollfd{pDevice->fd, POLLIN, 0});
    for (const int fd : m_broadcastFds)
        fds.push_back(pollfd{fd, POLLIN, 0});
    fds.push_back(pollfd{m_wakeFd, POLLIN, 0});
    while (!m_bStop) {
        // The wake entry is read even when poll was interrupted, so no result of an earlier round
        // may remain.
        for (pollfd& fd : fds)
            fd.revents = 0;
        const int nReady = ::poll(fds.data(), fds.size(), NextWaitMs());
        if (nReady < 0 && errno != EINTR)
            break;
        if (fds.back().revents != 0)
            break;
        // Stops short of the wake event, and does nothing after a timeout or an interruption.
        for (size_t i = 0; nReady > 0 && i + 1 < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            // Each readable socket gives one datagram per round; poll reports it again while more
            // are waiting, so a busy socket cannot hold up the others.
            const bool bBroadcast = i >= m_devices.size();
            Receive(fds[i].fd, *m_devices[bBroadcast ? 0 : i], i == 0 || bBroadcast);
        }
        SendPending();
    }
}

// Checks run from cheap to costly, and the sender's address comes first, so that a stranger's
// datagram is neither parsed nor answered.
void CGigeServer::Receive(int fd, SDevice& device, bool bDiscoveryForAll)
{
    // The extra byte makes an overlong datagram show a length above the maximum, instead of being
    // cut to one that looks valid.
    uint8_t by[GVCP_DATAGRAM_MAX + 1];
    sockaddr_in from{};
    socklen_t nFrom = sizeof from;
    // Readiness from poll does not guarantee a datagram; a blocking read could then stall every
    // device, as they share this thread.
    const ssize_t n = ::recvfrom(fd, by, sizeof by, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &nFrom);
    if (n < 0 || nFrom < sizeof from || from.sin_family != AF_INET)
        return;
    const SGigePeer peer{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    const std::string strFrom = AddressText(peer.nAddress);
    if (std::find(m_config.allow.begin(), m_config.allow.end(), strFrom) == m_config.allow.end()) {
        std::lock_guard guard(m_connectionLogLock);
        // Keyed by sender, so that one noisy address does not hide another. SendPending reports
        // the counted drops.
        if (m_connectionLog.Note("not allowed " + strFrom, "datagrams from " + strFrom + " (not in gige.allow)", Clock::now()))
            m_log.Warning("gige: dropped a datagram from " + strFrom + " (not in gige.allow)");
        return;
    }
    SGvcpRequest request;
    const EGvcpParse parsed = ParseGvcpRequest(by, static_cast<size_t>(n), request);
    if (parsed == EGvcpParse::Drop)
        return;
    // A broadcast socket hears discovery only; the answers go out from the first device's socket.
    if (fd != device.fd && request.nCommand != static_cast<uint16_t>(EGvcpCommand::Discovery))
        return;
    if (parsed != EGvcpParse::Command) {
        // device.fd is read without the lock on this thread: once it runs, only Stop changes the
        // value, after joining it.
        if (request.AckRequired())
            SendTo(device.fd, peer, GvcpStatusAck(request, parsed == EGvcpParse::NotImplemented ? EGvcpStatus::NotImplemented
                                                                                                 : EGvcpStatus::InvalidParameter));
        return;
    }
    // On the other devices' own sockets, discovery goes on to the model below, which answers for
    // its device alone.
    if (request.nCommand == static_cast<uint16_t>(EGvcpCommand::Discovery) && bDiscoveryForAll) {
        // Every device answers from here, each naming its own address.
        for (const auto& pDevice : m_devices) {
            std::lock_guard guard(pDevice->lock);
            SendTo(device.fd, peer, pDevice->pModel->DiscoveryAck(request.nRequestId));
        }
        return;
    }
    // Fetched before the device's lock is taken, so the lock is not held during the call. The view
    // points into this local, which must live until Handle returns; without a snapshot the pointer
    // is null.
    const std::optional<SControllerSnapshot> snapshot = m_lines.snapshot(device.strId);
    SGigeView view;
    view.pController = snapshot ? &*snapshot : nullptr;
    view.bReadOnly = m_config.bReadOnly;
    SGigeAction action;
    {
        std::lock_guard guard(device.lock);
        action = device.pModel->Handle(request, peer, view, Clock::now());
    }
    if (action.kind == SGigeAction::EKind::Reply) {
        // Discovery is answered whether asked or not: a client always waits for it.
        if (request.AckRequired() || request.nCommand == static_cast<uint16_t>(EGvcpCommand::Discovery))
            SendTo(device.fd, peer, action.reply);
        return;
    }
    if (action.kind != SGigeAction::EKind::Command)
        return;
    SLineCommand command;
    command.kind = SLineCommand::EKind::Set;
    command.set = std::move(action.command);
    command.deadline = Clock::now() + COMMAND_EXPIRY;
    // The line service names no GigE front of its own yet; the source says which it was.
    command.origin = SOrigin{EFront::Gige, strFrom + ":" + std::to_string(peer.nPort)};
    // The completion needs shared ownership, not the reference, because Stop may drop the list
    // first. It captures nothing of the server itself.
    std::shared_ptr<SDevice> pDevice;
    for (const auto& p : m_devices)
        if (p.get() == &device)
            pDevice = p;
    // Called without the device's lock, which the completion takes itself and would deadlock on if
    // it ran inside this call.
    m_lines.submit(device.strId, std::move(command), [pDevice](const SLineOutcome& outcome) {
        std::lock_guard guard(pDevice->lock);
        if (pDevice->fd < 0)
            return;
        if (const auto answer = pDevice->pModel->Finish(outcome))
            SendTo(pDevice->fd, answer->first, answer->second);
    });
}
