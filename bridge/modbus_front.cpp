#include "bridge/modbus_front.h"

#include "bridge/modbus_request.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A client's address as the allow list spells it; an IPv4 client of a dual-stack socket is
// written as IPv4.
std::string PeerAddress(const sockaddr_storage& peer)
{
    char szText[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET)
        return ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, szText, sizeof szText);
    if (peer.ss_family == AF_INET6) {
        const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&address))
            return ::inet_ntop(AF_INET, &address.s6_addr[12], szText, sizeof szText);
        return ::inet_ntop(AF_INET6, &address, szText, sizeof szText);
    }
    return {};
}

// Owns a libmodbus context on a connection the front accepted; the socket stays the front's.
struct SContextDeleter {
    void operator()(modbus_t* pContext) const { modbus_free(pContext); }
};
struct SMappingDeleter {
    void operator()(modbus_mapping_t* pMapping) const { modbus_mapping_free(pMapping); }
};
using CContext = std::unique_ptr<modbus_t, SContextDeleter>;
using CMapping = std::unique_ptr<modbus_mapping_t, SMappingDeleter>;

// A mapping of exactly the addresses a request names, in its table; libmodbus then answers
// (reads from it, or writes into it and echoes) as the protocol says.
CMapping MappingFor(const SModbusRequest& request)
{
    const int nStart = request.nAddress;
    const int nCount = request.nCount;
    switch (request.table) {
    case EModbusTable::Coil: return CMapping(modbus_mapping_new_start_address(nStart, nCount, 0, 0, 0, 0, 0, 0));
    case EModbusTable::DiscreteInput: return CMapping(modbus_mapping_new_start_address(0, 0, nStart, nCount, 0, 0, 0, 0));
    case EModbusTable::HoldingRegister: return CMapping(modbus_mapping_new_start_address(0, 0, 0, 0, nStart, nCount, 0, 0));
    case EModbusTable::InputRegister: return CMapping(modbus_mapping_new_start_address(0, 0, 0, 0, 0, 0, nStart, nCount));
    }
    return nullptr;
}

void Fill(modbus_mapping_t& mapping, const SModbusRequest& request, const std::vector<uint16_t>& values)
{
    for (size_t i = 0; i < values.size(); ++i)
        switch (request.table) {
        case EModbusTable::Coil: mapping.tab_bits[i] = static_cast<uint8_t>(values[i]); break;
        case EModbusTable::DiscreteInput: mapping.tab_input_bits[i] = static_cast<uint8_t>(values[i]); break;
        case EModbusTable::HoldingRegister: mapping.tab_registers[i] = values[i]; break;
        case EModbusTable::InputRegister: mapping.tab_input_registers[i] = values[i]; break;
        }
}

using Clock = std::chrono::steady_clock;

std::string SecondsText(Clock::duration duration)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

void KeepAlive(int fd)
{
    const int nYes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &nYes, sizeof nYes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &CModbusFront::KEEPALIVE_IDLE_S, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &CModbusFront::KEEPALIVE_INTERVAL_S, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &CModbusFront::KEEPALIVE_COUNT, sizeof(int));
}

// The answer to the request this header began, whole (a blocking socket may take it in parts).
void SendAnswer(int fd, const uint8_t* pHeader, const std::vector<uint8_t>& pdu)
{
    const size_t nLength = pdu.size() + 1;
    std::vector<uint8_t> frame = {pHeader[0], pHeader[1], 0, 0, static_cast<uint8_t>(nLength >> 8),
                                  static_cast<uint8_t>(nLength), pHeader[MODBUS_TCP_HEADER - 1]};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    for (size_t nSent = 0; nSent < frame.size();) {
        const ssize_t n = ::send(fd, frame.data() + nSent, frame.size() - nSent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        nSent += static_cast<size_t>(n);
    }
}

} // namespace

bool CConnectionLog::Note(const std::string& strKey, const std::string& strWhat, Clock::time_point now)
{
    const auto it = m_entries.find(strKey);
    if (it == m_entries.end()) {
        m_entries[strKey] = SEntry{now, strWhat, 0};
        return true;
    }
    ++it->second.nMore;
    return false;
}

std::vector<CConnectionLog::SCount> CConnectionLog::Due(Clock::time_point now, bool bAll)
{
    std::vector<SCount> counts;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        SEntry& entry = it->second;
        if (!bAll && now - entry.since < WINDOW) {
            ++it;
            continue;
        }
        if (entry.nMore == 0) {
            it = m_entries.erase(it);
            continue;
        }
        counts.push_back(SCount{entry.strWhat, entry.nMore, now - entry.since});
        // Still coming: the next minute is counted too, rather than its first told at once.
        entry.since = now;
        entry.nMore = 0;
        if (bAll)
            it = m_entries.erase(it);
        else
            ++it;
    }
    return counts;
}

std::optional<CConnectionLog::Clock::time_point> CConnectionLog::NextDue() const
{
    std::optional<Clock::time_point> next;
    for (const auto& [strKey, entry] : m_entries)
        if (!next || entry.since + WINDOW < *next)
            next = entry.since + WINDOW;
    return next;
}

CModbusFront::CModbusFront(const SModbusConfig& config, SModbusLines lines, SModbusRecipes recipes, CBridgeLog& log)
    : m_config(config), m_lines(std::move(lines)), m_recipes(std::move(recipes)), m_log(log)
{
}

CModbusFront::~CModbusFront() { Stop(); }

void CModbusFront::Start()
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    const std::string strWhere = m_config.strHost + " port " + std::to_string(m_config.nPort);
    if (::getaddrinfo(m_config.strHost.c_str(), std::to_string(m_config.nPort).c_str(), &hints, &pResult) != 0 ||
        pResult == nullptr)
        throw std::runtime_error("modbus: cannot listen on " + strWhere + ": not a numeric address");
    m_listenFd = ::socket(pResult->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int nYes = 1;
    const bool bListening = m_listenFd >= 0 &&
                            ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &nYes, sizeof nYes) == 0 &&
                            ::bind(m_listenFd, pResult->ai_addr, pResult->ai_addrlen) == 0 && ::listen(m_listenFd, 16) == 0;
    const int nError = errno;
    ::freeaddrinfo(pResult);
    if (!bListening) {
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        throw std::runtime_error("modbus: cannot listen on " + strWhere + ": " + std::strerror(nError));
    }
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
    std::string strAllow;
    for (const std::string& strAddress : m_config.allow)
        strAllow += (strAllow.empty() ? "" : ", ") + strAddress;
    m_log.Info("modbus: listening on " + strWhere + (m_config.bReadOnly ? " (read only)" : "") + ", clients from " +
               (strAllow.empty() ? std::string("nowhere") : strAllow));
    m_acceptThread = std::thread([this] { Accept(); });
}

void CModbusFront::Stop()
{
    if (m_listenFd < 0)
        return;
    m_bStop = true;
    const uint64_t nOne = 1;
    if (::write(m_wakeFd, &nOne, sizeof nOne) < 0)
        m_log.Warning("modbus: cannot wake the server's threads");
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    {
        std::lock_guard guard(m_lock);
        for (SClient& client : m_clients)
            if (client.fd >= 0)
                ::shutdown(client.fd, SHUT_RDWR);
    }
    for (SClient& client : m_clients)
        if (client.thread.joinable())
            client.thread.join();
    m_clients.clear();
    TellCounts(true);
    ::close(m_listenFd);
    ::close(m_wakeFd);
    m_listenFd = m_wakeFd = -1;
}

void CModbusFront::ReapFinished()
{
    std::lock_guard guard(m_lock);
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        if (!it->bDone) {
            ++it;
            continue;
        }
        it->thread.join();
        it = m_clients.erase(it);
    }
}

void CModbusFront::Tell(const std::string& strKey, const std::string& strLine, const std::string& strWhat)
{
    std::lock_guard guard(m_connectionLogLock);
    if (m_connectionLog.Note(strKey, strWhat, Clock::now()))
        m_log.Warning("modbus: " + strLine);
}

void CModbusFront::TellCounts(bool bAll)
{
    std::lock_guard guard(m_connectionLogLock);
    for (const CConnectionLog::SCount& count : m_connectionLog.Due(Clock::now(), bAll))
        m_log.Warning("modbus: closed " + std::to_string(count.nCount) + " more " + count.strWhat + " in the last " +
                      SecondsText(count.over));
}

bool CModbusFront::MakeRoom(const std::string& strAddress)
{
    std::lock_guard guard(m_lock);
    size_t nHeld = 0;
    SClient* pIdlest = nullptr;
    for (SClient& client : m_clients) {
        if (client.bDone || client.bGivingWay || client.fd < 0)
            continue;
        ++nHeld;
        if (!client.bBusy && (pIdlest == nullptr || client.nIdleSince < pIdlest->nIdleSince))
            pIdlest = &client;
    }
    if (nHeld < CLIENTS_MAX)
        return true;
    if (pIdlest == nullptr)
        return false;
    // Its thread sees the end of the connection and closes it.
    pIdlest->bGivingWay = true;
    ::shutdown(pIdlest->fd, SHUT_RDWR);
    const Clock::duration idle = Clock::now() - Clock::time_point(Clock::duration(pIdlest->nIdleSince.load()));
    Tell("giving way " + pIdlest->strAddress,
         "closed a connection from " + pIdlest->strAddress + ", idle for " + SecondsText(idle) + ", to let one from " +
             strAddress + " in (" + std::to_string(CLIENTS_MAX) + " clients connected)",
         "idle connections from " + pIdlest->strAddress + " to let others in");
    return true;
}

void CModbusFront::Accept()
{
    while (!m_bStop) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        int nWaitMs = -1;
        {
            std::lock_guard guard(m_connectionLogLock);
            if (const std::optional<Clock::time_point> due = m_connectionLog.NextDue())
                nWaitMs = static_cast<int>(std::max<long long>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count()));
        }
        const int nReady = ::poll(fds, 2, nWaitMs);
        if (nReady < 0 && errno != EINTR)
            break;
        TellCounts(false);
        if (nReady <= 0)
            continue;
        if (fds[1].revents != 0)
            break;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        sockaddr_storage peer{};
        socklen_t nPeer = sizeof peer;
        const int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&peer), &nPeer, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const std::string strAddress = PeerAddress(peer);
        if (std::find(m_config.allow.begin(), m_config.allow.end(), strAddress) == m_config.allow.end()) {
            ::close(fd);
            Tell("not allowed " + strAddress, "closed a connection from " + strAddress + " (not in modbus.allow)",
                 "connections from " + strAddress + " (not in modbus.allow)");
            continue;
        }
        ReapFinished();
        if (!MakeRoom(strAddress)) {
            ::close(fd);
            Tell("full " + strAddress,
                 "closed a connection from " + strAddress + " (" + std::to_string(CLIENTS_MAX) +
                     " clients already connected, each waiting on the line)",
                 "connections from " + strAddress + " (" + std::to_string(CLIENTS_MAX) + " clients waiting on the line)");
            continue;
        }
        KeepAlive(fd);
        std::lock_guard guard(m_lock);
        SClient& client = m_clients.emplace_back();
        client.fd = fd;
        client.strAddress = strAddress;
        client.nIdleSince = Clock::now().time_since_epoch().count();
        m_log.Trace("modbus: client " + strAddress + " connected");
        client.thread = std::thread([this, &client] { Serve(client); });
    }
}

CModbusFront::ERead CModbusFront::ReadSome(int fd, uint8_t* pTo, size_t nMax, std::chrono::milliseconds wait, size_t& nGot)
{
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const int nReady = ::poll(fds, 2, static_cast<int>(wait.count()));
        if (nReady < 0 && errno == EINTR)
            continue;
        if (nReady < 0 || fds[1].revents != 0 || m_bStop)
            return ERead::Stopped;
        if (nReady == 0)
            return ERead::Quiet;
        const ssize_t n = ::recv(fd, pTo, nMax, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return ERead::Closed;
        nGot = static_cast<size_t>(n);
        return ERead::Done;
    }
}

void CModbusFront::Serve(SClient& client)
{
    const std::string strWhy = ServeFrames(client);
    // Closed at once: a master waiting on a connection nobody serves would see only timeouts.
    {
        std::lock_guard guard(m_lock);
        ::close(client.fd);
        client.fd = -1;
    }
    m_log.Trace("modbus: client " + client.strAddress + " gone (" + strWhy + ")");
    client.bDone = true;
}

std::string CModbusFront::ServeFrames(SClient& client)
{
    CContext pContext(modbus_new_tcp("127.0.0.1", 1502));
    if (pContext == nullptr || modbus_set_socket(pContext.get(), client.fd) != 0)
        return "no libmodbus context";
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(m_config.idleTimeout);
    CModbusFramer framer;
    while (!m_bStop) {
        uint8_t by[MODBUS_TCP_HEADER + MODBUS_PDU_MAX];
        size_t nGot = 0;
        switch (ReadSome(client.fd, by, framer.Wanted(), framer.Between() ? idle : FRAME_PAUSE_MAX, nGot)) {
        case ERead::Done: break;
        case ERead::Closed: return "closed";
        case ERead::Stopped: return "stopping";
        case ERead::Quiet:
            if (framer.Between())
                return "idle for " + SecondsText(m_config.idleTimeout);
            Tell("frame " + client.strAddress,
                 "closed the connection of " + client.strAddress + ": a pause of more than " +
                     std::to_string(FRAME_PAUSE_MAX.count()) + " ms inside a frame",
                 "connections of " + client.strAddress + " for frames that do not hold");
            return "a pause inside a frame";
        }
        framer.Take(by, nGot);
        if (framer.State() == CModbusFramer::EState::Broken) {
            Tell("frame " + client.strAddress, "closed the connection of " + client.strAddress + ": " + framer.Fault(),
                 "connections of " + client.strAddress + " for frames that do not hold");
            return framer.Fault();
        }
        if (framer.State() != CModbusFramer::EState::Whole)
            continue;
        client.bBusy = true;
        Answer(client, pContext.get(), framer.Frame(), framer.FrameSize());
        client.nIdleSince = Clock::now().time_since_epoch().count();
        client.bBusy = false;
        framer.Next();
    }
    return "stopping";
}

void CModbusFront::Answer(SClient& client, modbus_t* pContext, const uint8_t* pQuery, size_t nLength)
{
    auto Exception = [&](EModbusException code) {
        SendAnswer(client.fd, pQuery,
                   {static_cast<uint8_t>(pQuery[MODBUS_TCP_HEADER] | 0x80), static_cast<uint8_t>(code)});
    };
    SModbusRequest request;
    const EModbusException parsed = ParseModbusRequest(pQuery, nLength, request);
    if (parsed != EModbusException::None)
        return Exception(parsed);
    const std::optional<SControllerSnapshot> snapshot = m_lines.snapshot(request.nUnit);
    SModbusView view;
    view.pController = snapshot ? &*snapshot : nullptr;
    view.bReadOnly = m_config.bReadOnly;
    if (m_recipes.status)
        std::tie(view.recipeStatus, view.nRecipeActive) = m_recipes.status();
    view.now = Clock::now();
    view.identity.strRevision = orvex::version();
    if (snapshot)
        view.identity.strController = snapshot->strId;
    const SModbusAction action = DecideModbusRequest(request, view);
    const SOrigin origin{EFront::Modbus, client.strAddress};

    // libmodbus answers a read from, and a write into, a mapping of exactly the addresses asked.
    auto Reply = [&](const std::vector<uint16_t>& values) {
        CMapping pMapping = MappingFor(request);
        Fill(*pMapping, request, values);
        modbus_reply(pContext, pQuery, static_cast<int>(nLength), pMapping.get());
    };

    EModbusException answer = EModbusException::None;
    switch (action.kind) {
    case SModbusAction::EKind::Exception: answer = action.exception; break;
    case SModbusAction::EKind::Read: return Reply(action.values);
    case SModbusAction::EKind::Identify: return SendAnswer(client.fd, pQuery, action.pdu);
    case SModbusAction::EKind::Unchanged: break;
    case SModbusAction::EKind::SelectRecipe: {
        const ERecipeSelect selected = m_recipes.select ? m_recipes.select(action.nRecipe, origin) : ERecipeSelect::Unknown;
        answer = selected == ERecipeSelect::Started   ? EModbusException::None
                 : selected == ERecipeSelect::Unknown ? EModbusException::IllegalValue
                 : selected == ERecipeSelect::Busy    ? EModbusException::DeviceBusy
                                                      : EModbusException::DeviceFailure;
        break;
    }
    case SModbusAction::EKind::Command: {
        SLineCommand command;
        command.kind = SLineCommand::EKind::Set;
        command.set = action.command;
        command.deadline = Clock::now() + COMMAND_EXPIRY;
        command.origin = origin;
        auto pDone = std::make_shared<std::promise<SLineOutcome>>();
        std::future<SLineOutcome> outcome = pDone->get_future();
        m_lines.submit(request.nUnit, std::move(command), [pDone](const SLineOutcome& done) { pDone->set_value(done); });
        // Only this client waits; a stop leaves the outcome to no one.
        while (outcome.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            if (m_bStop)
                return;
        const SLineOutcome result = outcome.get();
        answer = ExceptionOf(result.result);
        if (answer != EModbusException::None)
            m_log.Info("modbus: " + client.strAddress + " unit " + std::to_string(request.nUnit) + " (" + snapshot->strId +
                       "): " + LineResultName(result.result) + (result.strMessage.empty() ? "" : ": " + result.strMessage));
        break;
    }
    }
    if (answer != EModbusException::None)
        return Exception(answer);
    Reply({});
}
