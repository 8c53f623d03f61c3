#pragma once
// The Modbus TCP front on the configured address. One thread accepts; every client the allow list
// lets in gets a thread of its own, so that a client waiting for its write to reach the line never
// holds up another's reads. A request is framed by its MBAP header alone and handled whole before
// the next is read; a frame that does not hold ends its connection, since nothing after it can be
// framed. Reads are answered from the line service's snapshot, writes go through the service as one
// command each (modbus_request.h decides which), the answers by libmodbus or, for exceptions and
// device identification, by the front.

#include "bridge/bridge_config.h"
#include "bridge/bridge_log.h"
#include "bridge/line_service.h"
#include "bridge/modbus_map.h"
#include "bridge/recipes.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct _modbus;  // libmodbus's context

// The controllers by unit id, as the daemon has them now (a reload may swap a line).
struct SModbusLines {
    std::function<std::optional<SControllerSnapshot>(int nUnitId)> snapshot;  // empty: no such unit id
    std::function<void(int nUnitId, SLineCommand, CLineDone)> submit;
};

struct SModbusRecipes {
    std::function<std::pair<ERecipeStatus, uint16_t>()> status;  // status, active number
    std::function<ERecipeSelect(int nNumber, const SOrigin& origin)> select;
};

// What would be one log line per connection (a flood of them from one address) is told once a
// minute per address and reason: the first at once, the rest as one count when the minute ends.
class CConnectionLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds WINDOW{60};
    struct SCount {
        std::string strWhat;  // what was counted, as the summary names it
        size_t nCount;
        Clock::duration over;  // since the line told at once
    };
    // True when this one is to be told now; otherwise it is counted under strWhat.
    bool Note(const std::string& strKey, const std::string& strWhat, Clock::time_point now);
    // The counts whose minute has ended, or all of them.
    std::vector<SCount> Due(Clock::time_point now, bool bAll = false);
    std::optional<Clock::time_point> NextDue() const;

private:
    struct SEntry {
        Clock::time_point since;
        std::string strWhat;
        size_t nMore = 0;
    };
    std::map<std::string, SEntry> m_entries;
};

class CModbusFront {
public:
    static constexpr size_t CLIENTS_MAX = 32;
    // A write not sent within this long is not sent: its master has long given up.
    static constexpr std::chrono::seconds COMMAND_EXPIRY{5};
    // The longest pause inside a frame: TCP delivers a frame at once, or its master is gone.
    static constexpr std::chrono::milliseconds FRAME_PAUSE_MAX{500};
    // A peer that lost its power or cable is found within idle + count x interval of silence.
    static constexpr int KEEPALIVE_IDLE_S = 10;
    static constexpr int KEEPALIVE_INTERVAL_S = 5;
    static constexpr int KEEPALIVE_COUNT = 3;

    CModbusFront(const SModbusConfig& config, SModbusLines lines, SModbusRecipes recipes, CBridgeLog& log);
    ~CModbusFront();
    CModbusFront(const CModbusFront&) = delete;
    CModbusFront& operator=(const CModbusFront&) = delete;

    // Throws std::runtime_error when the address cannot be listened on.
    void Start();
    // Closes every connection; a client waiting on the line gets no answer.
    void Stop();

private:
    struct SClient {
        int fd = -1;  // closed (-1) by its thread as it ends, under m_lock
        std::string strAddress;
        std::thread thread;
        std::atomic<bool> bDone{false};
        std::atomic<bool> bBusy{false};  // a request is being answered
        std::atomic<std::chrono::steady_clock::rep> nIdleSince{0};
        bool bGivingWay = false;  // shut down for a new connection, under m_lock
    };
    enum class ERead { Done, Closed, Quiet, Stopped };

    void Accept();
    // Whether a slot is free for a connection from strAddress, giving the longest idle one's way.
    bool MakeRoom(const std::string& strAddress);
    void Serve(SClient& client);
    // Why the connection ends.
    std::string ServeFrames(SClient& client);
    // Up to nMax bytes, once some come within the wait.
    ERead ReadSome(int fd, uint8_t* pTo, size_t nMax, std::chrono::milliseconds wait, size_t& nGot);
    void Answer(SClient& client, _modbus* pContext, const uint8_t* pQuery, size_t nLength);
    void ReapFinished();
    void Tell(const std::string& strKey, const std::string& strLine, const std::string& strWhat);
    void TellCounts(bool bAll);

    SModbusConfig m_config;
    SModbusLines m_lines;
    SModbusRecipes m_recipes;
    CBridgeLog& m_log;

    int m_listenFd = -1;
    int m_wakeFd = -1;  // an eventfd that ends every poll() on Stop
    std::atomic<bool> m_bStop{false};
    std::thread m_acceptThread;
    std::mutex m_lock;
    std::list<SClient> m_clients;
    std::mutex m_connectionLogLock;
    CConnectionLog m_connectionLog;
};
