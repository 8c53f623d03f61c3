#pragma once
// The Modbus TCP front: a libmodbus server on the configured address. One thread accepts; every
// client the allow list lets in gets a thread of its own, so that a client waiting for its write
// to reach the line never holds up another's reads. Reads are answered from the line service's
// snapshot, writes go through the service as one command each (modbus_request.h decides which).

#include "bridge/bridge_config.h"
#include "bridge/bridge_log.h"
#include "bridge/line_service.h"
#include "bridge/modbus_map.h"
#include "bridge/recipes.h"

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The controllers by unit id, as the daemon has them now (a reload may swap a line).
struct SModbusLines {
    std::function<std::optional<SControllerSnapshot>(int nUnitId)> snapshot;  // empty: no such unit id
    std::function<void(int nUnitId, SLineCommand, CLineDone)> submit;
};

struct SModbusRecipes {
    std::function<std::pair<ERecipeStatus, uint16_t>()> status;  // status, active number
    std::function<ERecipeSelect(int nNumber, const SOrigin& origin)> select;
};

class CModbusFront {
public:
    static constexpr size_t CLIENTS_MAX = 32;
    // A write not sent within this long is not sent: its master has long given up.
    static constexpr std::chrono::seconds COMMAND_EXPIRY{5};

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
        int fd = -1;
        std::string strAddress;
        std::thread thread;
        std::atomic<bool> bDone{false};
    };

    void Accept();
    void Serve(SClient& client);
    void ReapFinished();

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
};
