#pragma once
// The bridge's one configuration file, validated whole before anything starts; the first problem
// found is thrown as CConfigError naming its field ("lines[1].controllers[0].id: ...").

#include "orvex/controller.hpp"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

struct SBrokerConfig {
    std::string strHost;
    int nPort = 1883;
    std::string strClientId;
    int nKeepAliveS = 30;
    std::string strUsername;
    std::string strPassword;  // from password_file or password_env; never logged
    bool bTls = false;
    std::string strCaFile;
    std::string strCaPath;
    std::string strCertFile;
    std::string strKeyFile;
};

struct SControllerConfig {
    int nDevice = 1;
    std::string strId;
    int nUnitId = 1;  // its Modbus unit id: 1 to 247, by default its place in the file from 1
};

struct SLineConfig {
    std::string strPort;
    std::chrono::milliseconds timeout{2000};  // answer timeout of every exchange on the line
    orvex::Echo echo = orvex::Echo::automatic;  // whether the line hears its own transmission
    std::vector<SControllerConfig> controllers;
};

// The Prometheus endpoint, off unless "metrics": {"listen": "HOST:PORT"} is given. The port
// may be left out: METRICS_DEFAULT_PORT (see docs/metrics.md for how it was chosen).
constexpr int METRICS_DEFAULT_PORT = 10117;
struct SMetricsConfig {
    bool bEnabled = false;
    std::string strHost;
    int nPort = METRICS_DEFAULT_PORT;
};

// The Modbus TCP front; it runs only when the file has a "modbus" section. A master polls far more
// often than once a minute; one that stays silent longer has most likely lost its power or cable.
constexpr int MODBUS_IDLE_TIMEOUT_DEFAULT_S = 60;
struct SModbusConfig {
    bool bEnabled = false;
    std::string strHost = "127.0.0.1";  // port 502 needs privileges: docs/modbus.md
    int nPort = 1502;
    bool bReadOnly = false;
    std::vector<std::string> allow{"127.0.0.1", "::1"};  // client addresses let in, as inet_ntop writes them
    std::chrono::seconds idleTimeout{MODBUS_IDLE_TIMEOUT_DEFAULT_S};  // a connection silent this long is closed
};

// The GigE Vision control front; it runs only when the file has a "gige" section. Controller k
// (from 0, in the file's order) is the device on address + k, port 3956 (docs/genicam.md).
struct SGigeConfig {
    bool bEnabled = false;
    std::string strAddress = "127.0.0.1";  // IPv4: GVCP as Aravis speaks it has no IPv6
    bool bReadOnly = false;
    std::vector<std::string> allow{"127.0.0.1"};  // client addresses answered, as inet_ntop writes them
};

constexpr const char* RECIPES_FOLDER_DEFAULT = "/etc/orvex/recipes/";

struct SBridgeConfig {
    SBrokerConfig broker;
    std::string strSite;
    std::string strHost;  // names the bridge's status topic; this machine's host name by default
    std::chrono::milliseconds poll{5000};
    std::vector<SLineConfig> lines;
    bool bHaDiscovery = false;
    std::string strHaPrefix = "homeassistant";
    SMetricsConfig metrics;
    SModbusConfig modbus;
    SGigeConfig gige;
    std::string strRecipes = RECIPES_FOLDER_DEFAULT;
    std::vector<std::string> notes;  // what a check left for run time, and why
    std::vector<std::string> warnings;  // accepted, but worth a line in the log
};

class CConfigError : public std::runtime_error {
public:
    CConfigError(const std::string& strField, const std::string& strProblem)
        : std::runtime_error(strField + ": " + strProblem), m_strField(strField)
    {
    }
    const std::string& Field() const { return m_strField; }

private:
    std::string m_strField;
};

// What a configuration needs from the machine: environment variables, the host name and the
// machine id (/etc/machine-id), from which the default client id is made unique per machine.
struct SConfigEnvironment {
    std::function<const char*(const char*)> getEnv;
    std::string strHostName;
    // --check: a credential file that exists only while the service runs (under
    // /run/credentials/ or $CREDENTIALS_DIRECTORY) is noted rather than read.
    bool bCredentialsLater = false;
    std::string strMachineId;
};
SConfigEnvironment SystemEnvironment();

// One level of a topic: not empty, no '+', '#', '/' or NUL, and text as libmosquitto takes it.
bool IsTopicLevel(const std::string& strLevel);
// What libmosquitto takes for a topic, client id or user name: valid UTF-8, no control
// characters (U+0001 to U+001F, U+007F to U+009F), no non-characters such as U+FFFF.
bool IsMqttText(const std::string& str);

// A password file's most bytes: a secret is one short line.
constexpr size_t SECRET_FILE_MAX_BYTES = 4096;

SBridgeConfig ParseBridgeConfig(const std::string& strText, const SConfigEnvironment& env);
SBridgeConfig LoadBridgeConfig(const std::string& strPath, const SConfigEnvironment& env);
