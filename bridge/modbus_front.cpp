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

} // namespace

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
            ::shutdown(client.fd, SHUT_RDWR);
    }
    for (SClient& client : m_clients)
        if (client.thread.joinable())
            client.thread.join();
    for (SClient& client : m_clients)
        ::close(client.fd);
    m_clients.clear();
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
        ::close(it->fd);
        it = m_clients.erase(it);
    }
}

void CModbusFront::Accept()
{
    while (!m_bStop) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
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
            m_log.Warning("modbus: closed a connection from " + strAddress + " (not in modbus.allow)");
            continue;
        }
        ReapFinished();
        std::lock_guard guard(m_lock);
        if (m_clients.size() >= CLIENTS_MAX) {
            ::close(fd);
            m_log.Warning("modbus: closed a connection from " + strAddress + " (" + std::to_string(CLIENTS_MAX) +
                          " clients already connected)");
            continue;
        }
        SClient& client = m_clients.emplace_back();
        client.fd = fd;
        client.strAddress = strAddress;
        m_log.Trace("modbus: client " + strAddress + " connected");
        client.thread = std::thread([this, &client] { Serve(client); });
    }
}

void CModbusFront::Serve(SClient& client)
{
    CContext pContext(modbus_new_tcp("127.0.0.1", 1502));
    if (pContext == nullptr || modbus_set_socket(pContext.get(), client.fd) != 0) {
        client.bDone = true;
        return;
    }
    modbus_t* ctx = pContext.get();
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    auto Exception = [&](EModbusException code) { modbus_reply_exception(ctx, query, static_cast<unsigned int>(code)); };
    while (!m_bStop) {
        pollfd fds[2] = {{client.fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (fds[1].revents != 0 || m_bStop)
            break;
        const int nLength = modbus_receive(ctx, query);
        if (nLength < 0)
            break;  // closed, or a frame libmodbus could not take
        if (nLength == 0)
            continue;

        SModbusRequest request;
        const EModbusException parsed = ParseModbusRequest(query, static_cast<size_t>(nLength), request);
        if (parsed != EModbusException::None) {
            Exception(parsed);
            continue;
        }
        const std::optional<SControllerSnapshot> snapshot = m_lines.snapshot(request.nUnit);
        SModbusView view;
        view.pController = snapshot ? &*snapshot : nullptr;
        view.bReadOnly = m_config.bReadOnly;
        if (m_recipes.status)
            std::tie(view.recipeStatus, view.nRecipeActive) = m_recipes.status();
        view.now = std::chrono::steady_clock::now();
        const SModbusAction action = DecideModbusRequest(request, view);
        const SOrigin origin{EFront::Modbus, client.strAddress};

        EModbusException answer = EModbusException::None;
        switch (action.kind) {
        case SModbusAction::EKind::Exception: answer = action.exception; break;
        case SModbusAction::EKind::Read: {
            CMapping pMapping = MappingFor(request);
            Fill(*pMapping, request, action.values);
            modbus_reply(ctx, query, nLength, pMapping.get());
            continue;
        }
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
            command.deadline = std::chrono::steady_clock::now() + COMMAND_EXPIRY;
            command.origin = origin;
            auto pDone = std::make_shared<std::promise<SLineOutcome>>();
            std::future<SLineOutcome> outcome = pDone->get_future();
            m_lines.submit(request.nUnit, std::move(command), [pDone](const SLineOutcome& done) { pDone->set_value(done); });
            // Only this client waits; a stop leaves the outcome to no one.
            while (outcome.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
                if (m_bStop) {
                    client.bDone = true;
                    return;
                }
            const SLineOutcome result = outcome.get();
            answer = ExceptionOf(result.result);
            if (answer != EModbusException::None)
                m_log.Info("modbus: " + client.strAddress + " unit " + std::to_string(request.nUnit) + " (" +
                           snapshot->strId + "): " + LineResultName(result.result) +
                           (result.strMessage.empty() ? "" : ": " + result.strMessage));
            break;
        }
        }
        if (answer != EModbusException::None) {
            Exception(answer);
            continue;
        }
        CMapping pMapping = MappingFor(request);
        modbus_reply(ctx, query, nLength, pMapping.get());
    }
    m_log.Trace("modbus: client " + client.strAddress + " gone");
    client.bDone = true;
}
