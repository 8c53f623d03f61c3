// The Modbus front on one paced orvex-sim (19200-baud timing) behind a real orvex-bridge and its
// own mosquitto, with libmodbus as the master. Prints: a write's response time on an idle line
// next to the wire time (goal: p50 within wire + 5 ms), how many writes a master that waits for
// each answer gets per second (goal: at least 100), and how fast reads are served from the known
// state (goal: p50 under 1 ms). Every wait is bounded.

#include "bench/wire_time.h"
#include "tests/bridge/bridge_test_support.h"

#include <modbus/modbus.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;


constexpr int CURRENT_CH1 = 32 + 1;  // holding register of channel 1's current
constexpr int WRITES = 201;
constexpr int READS = 2000;

} // namespace

int main()
{
    const std::string strDir = MakeTestDir("modbus-bench");
    CTestBroker broker(strDir);
    broker.Start();
    if (!WaitForListener(broker.Port(), 10s)) {
        std::fprintf(stderr, "mosquitto did not start\n");
        return 1;
    }
    CTestSim sim(strDir, "sim", {"--pace"});
    const int nModbusPort = FreeLoopbackPort();
    nlohmann::json config = nlohmann::json::parse(
        BridgeConfigText("bench", broker.Port(), {{sim.LinkPath(), {{1, "top"}}}}, "", 60.0, "bench-host", 1000));
    config["modbus"] = {{"listen", "127.0.0.1:" + std::to_string(nModbusPort)}};
    WriteTextFile(strDir + "/bridge.json", config.dump());
    CChildProcess bridge;
    bridge.Start({ORVEX_BRIDGE_BIN, "--config", strDir + "/bridge.json"}, strDir + "/bridge.log");
    if (!WaitForListener(nModbusPort, 10s) || !WaitForFileText(strDir + "/bridge.log", "top", 10s)) {
        std::fprintf(stderr, "the bridge did not start:\n%s\n", ReadTextFile(strDir + "/bridge.log").c_str());
        return 1;
    }

    modbus_t* ctx = modbus_new_tcp("127.0.0.1", nModbusPort);
    modbus_set_response_timeout(ctx, 5, 0);
    if (ctx == nullptr || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "cannot connect to the Modbus front\n");
        return 1;
    }
    modbus_set_slave(ctx, 1);
    // The first read tells that the state is known (a channel read before it is 0x0B).
    uint16_t registers[16];
    const auto knownBy = Clock::now() + 10s;
    while (modbus_read_registers(ctx, 32, 15, registers) != 15)
        if (Clock::now() > knownBy) {
            std::fprintf(stderr, "the controller's state did not become known\n");
            return 1;
        }

    std::vector<double> writes;
    int nFailed = 0;
    const auto stepsStart = Clock::now();
    for (int i = 0; i < WRITES; ++i) {
        const auto start = Clock::now();
        if (modbus_write_register(ctx, CURRENT_CH1, 100 + i % 200) != 1)
            ++nFailed;
        writes.push_back(Ms(Clock::now() - start));
    }
    const double dStepsS = std::chrono::duration<double>(Clock::now() - stepsStart).count();

    std::vector<double> reads;
    for (int i = 0; i < READS; ++i) {
        const auto start = Clock::now();
        if (modbus_read_registers(ctx, 32, 15, registers) != 15)
            ++nFailed;
        reads.push_back(Ms(Clock::now() - start));
    }
    modbus_close(ctx);
    modbus_free(ctx);
    bridge.Signal(SIGTERM);
    bridge.Wait();

    const double dWire = COMMAND_BYTES * BYTE_MS;
    std::printf("modbus write -> response, idle paced line: p50 %.2f ms, p90 %.2f ms (wire %.2f ms; goal p50 <= %.2f ms) %s\n",
                Percentile(writes, 50), Percentile(writes, 90), dWire, dWire + 5, Percentile(writes, 50) <= dWire + 5 ? "ok" : "MISSED");
    std::printf("modbus master writing step by step: %.0f writes/s over %d writes (goal >= 100) %s\n", WRITES / dStepsS,
                WRITES, WRITES / dStepsS >= 100 ? "ok" : "MISSED");
    std::printf("modbus reads from the known state: p50 %.3f ms, p99 %.3f ms over %d reads (goal p50 < 1 ms) %s\n",
                Percentile(reads, 50), Percentile(reads, 99), READS, Percentile(reads, 50) < 1 ? "ok" : "MISSED");
    std::printf("failed requests: %d\n", nFailed);
    return nFailed == 0 ? 0 : 1;
}
