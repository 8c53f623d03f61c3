#include "bridge/bridge_config.h"

#include "bridge/metrics_server.h"

#include "client/bounded_file.h"
#include "client/strict_json.h"

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using json = nlohmann::json;

// A string for a message: control bytes as \xNN.
std::string Printable(const std::string& str)
{
    std::string out;
    for (const char c : str) {
        const auto by = static_cast<unsigned char>(c);
        if (by < 0x20 || by == 0x7F) {
            char szHex[8];
            std::snprintf(szHex, sizeof szHex, "\\x%02X", by);
            out += szHex;
        } else {
            out += c;
        }
    }
    return out;
}

// Reads the fields of one object by name; a field nobody asked for is a mistake in the file.
class CObjectReader {
public:
    CObjectReader(const json& object, std::string strPath) : m_object(object), m_strPath(std::move(strPath))
    {
        if (!m_object.is_object())
            throw CConfigError(Where(), "must be an object");
    }

    std::string Field(const std::string& strKey) const
    {
        const std::string strName = strKey.empty() ? "\"\" (an empty key)" : strKey;
        return m_strPath.empty() ? strName : m_strPath + "." + strName;
    }
    const std::string& Where() const { return m_strPath.empty() ? ROOT : m_strPath; }

    const json* Find(const char* pszKey)
    {
        m_seen.insert(pszKey);
        const auto it = m_object.find(pszKey);
        if (it == m_object.end())
            return nullptr;
        // null is no way to leave a field out: "tls": null must not mean plain text.
        if (it->is_null())
            throw CConfigError(Field(pszKey), "is null; leave the field out instead");
        return &*it;
    }

    std::string String(const char* pszKey, bool bRequired, const std::string& strDefault = {})
    {
        const json* p = Find(pszKey);
        if (p == nullptr) {
            if (bRequired)
                ThrowMissing(pszKey);
            return strDefault;
        }
        if (!p->is_string() || p->get<std::string>().empty())
            throw CConfigError(Field(pszKey), "must be a non-empty string");
        const std::string str = p->get<std::string>();
        if (str.find('\0') != std::string::npos)
            throw CConfigError(Field(pszKey), "must not hold a NUL character");
        return str;
    }

    // A string that reaches the broker (topic level, client id, user name).
    std::string MqttText(const char* pszKey, bool bRequired, const std::string& strDefault = {})
    {
        const std::string str = String(pszKey, bRequired, strDefault);
        if (!IsMqttText(str))
            throw CConfigError(Field(pszKey), "\"" + Printable(str) +
                                                  "\" holds a control character or is not valid UTF-8; the broker would refuse it");
        return str;
    }

    int Integer(const char* pszKey, int nMin, int nMax, int nDefault, bool bRequired = false)
    {
        const json* p = Find(pszKey);
        if (p == nullptr) {
            if (bRequired)
                ThrowMissing(pszKey);
            return nDefault;
        }
        if (!p->is_number_integer() || p->get<int64_t>() < nMin || p->get<int64_t>() > nMax)
            throw CConfigError(Field(pszKey), "must be a whole number from " + std::to_string(nMin) + " to " +
                                                  std::to_string(nMax));
        return static_cast<int>(p->get<int64_t>());
    }

    bool Flag(const char* pszKey, bool bDefault)
    {
        const json* p = Find(pszKey);
        if (p == nullptr)
            return bDefault;
        if (!p->is_boolean())
            throw CConfigError(Field(pszKey), "must be true or false");
        return p->get<bool>();
    }

    // A required field that is not there; a key that is a slip for it is named instead, so that
    // "hots" is reported as unknown rather than "host" as missing.
    [[noreturn]] void ThrowMissing(const char* pszKey, const std::string& strProblem = "is missing") const
    {
        for (const auto& item : m_object.items())
            if (m_seen.count(item.key()) == 0 && IsMisspelling(item.key(), pszKey))
                throw CConfigError(Field(item.key()), "unknown field (did you mean \"" + std::string(pszKey) + "\"?)");
        throw CConfigError(Field(pszKey), strProblem);
    }

    // Called once every field has been read.
    void RejectUnknown() const
    {
        for (const auto& item : m_object.items()) {
            if (m_seen.count(item.key()) != 0)
                continue;
            for (const std::string& strKnown : m_seen)
                if (IsMisspelling(item.key(), strKnown))
                    throw CConfigError(Field(item.key()), "unknown field (did you mean \"" + strKnown + "\"?)");
            throw CConfigError(Field(item.key()), "unknown field");
        }
    }

private:
    static inline const std::string ROOT = "(top level)";
    const json& m_object;
    std::string m_strPath;
    std::set<std::string> m_seen;
};

std::string TopicLevel(CObjectReader& reader, const char* pszKey, bool bRequired, const std::string& strDefault = {})
{
    const std::string str = reader.MqttText(pszKey, bRequired, strDefault);
    if (!IsTopicLevel(str))
        throw CConfigError(reader.Field(pszKey), "\"" + str + "\" cannot be a topic level (empty, or holds '+', '#' or '/')");
    return str;
}

bool StartsWith(const std::string& str, const std::string& strPrefix)
{
    return str.size() > strPrefix.size() && str.compare(0, strPrefix.size(), strPrefix) == 0;
}

// A systemd credential (LoadCredential=) appears only while the service runs; a check made
// before then notes it instead of failing on it.
bool LeftForRunTime(const std::string& strField, const std::string& strPath, const SConfigEnvironment& env,
                    std::vector<std::string>& notes)
{
    if (!env.bCredentialsLater || ::access(strPath.c_str(), F_OK) == 0)
        return false;
    const char* pszDir = env.getEnv ? env.getEnv("CREDENTIALS_DIRECTORY") : nullptr;
    if (!StartsWith(strPath, "/run/credentials/") && !(pszDir && *pszDir && StartsWith(strPath, std::string(pszDir) + "/")))
        return false;
    notes.push_back(strField + ": " + strPath +
                    " is a service credential that exists only while the service runs; not checked");
    return true;
}

void RequireReadable(const std::string& strField, const std::string& strPath, const SConfigEnvironment& env,
                     std::vector<std::string>& notes)
{
    if (::access(strPath.c_str(), R_OK) != 0 && !LeftForRunTime(strField, strPath, env, notes))
        throw CConfigError(strField, "cannot read " + strPath);
}

// The first line of a small regular file; never an endless device or a FIFO.
std::string ReadSecretFile(const std::string& strField, const std::string& strPath, std::vector<std::string>& warnings)
{
    const int fd = ::open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        // A first run by hand meets the service's credential path here.
        throw CConfigError(strField, "cannot read " + strPath + " (" + std::strerror(errno) +
                                         "); to run outside systemd, give the password in \"password_env\" (the name of "
                                         "an environment variable) or in a local file of mode 0600 named by \"password_file\"");
    struct stat info {};
    std::string strText;
    bool bRegular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (bRegular && static_cast<size_t>(info.st_size) <= SECRET_FILE_MAX_BYTES) {
        char buffer[SECRET_FILE_MAX_BYTES + 1];
        ssize_t n = 0;
        while (strText.size() <= SECRET_FILE_MAX_BYTES &&
               (n = ::read(fd, buffer, sizeof buffer - strText.size())) > 0)
            strText.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!bRegular)
        throw CConfigError(strField, strPath + " is not a regular file");
    if (static_cast<size_t>(info.st_size) > SECRET_FILE_MAX_BYTES || strText.size() > SECRET_FILE_MAX_BYTES)
        throw CConfigError(strField, strPath + " is larger than " + std::to_string(SECRET_FILE_MAX_BYTES) +
                                         " bytes; it must hold the password alone");
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        warnings.push_back(strField + ": " + strPath + " can be read by its group or by everyone; chmod 600 it");
    std::string strLine = strText.substr(0, strText.find('\n'));
    if (!strLine.empty() && strLine.back() == '\r')
        strLine.pop_back();
    if (strLine.empty())
        throw CConfigError(strField, strPath + " holds no password on its first line");
    return strLine;
}

void ReadBroker(CObjectReader& broker, const SConfigEnvironment& env, SBrokerConfig& out, std::vector<std::string>& notes,
                std::vector<std::string>& warnings)
{
    out.strHost = broker.String("host", true);
    out.nKeepAliveS = broker.Integer("keepalive", 5, 3600, 30);
    out.strUsername = broker.MqttText("username", false);

    const std::string strPasswordFile = broker.String("password_file", false);
    const std::string strPasswordEnv = broker.String("password_env", false);
    if (!strPasswordFile.empty() && !strPasswordEnv.empty())
        throw CConfigError(broker.Field("password_env"), "give the password by file or by environment, not both");
    if (!strPasswordFile.empty() && LeftForRunTime(broker.Field("password_file"), strPasswordFile, env, notes))
        out.strPassword = "(read at run time)";
    else if (!strPasswordFile.empty())
        out.strPassword = ReadSecretFile(broker.Field("password_file"), strPasswordFile, warnings);
    if (!strPasswordEnv.empty()) {
        const char* pszValue = env.getEnv ? env.getEnv(strPasswordEnv.c_str()) : nullptr;
        if (pszValue == nullptr || *pszValue == '\0')
            throw CConfigError(broker.Field("password_env"), "the environment variable " + strPasswordEnv + " is not set");
        out.strPassword = pszValue;
    }
    if (!out.strPassword.empty() && out.strUsername.empty())
        throw CConfigError(broker.Field("username"), "is missing (a password is given)");

    if (const json* pTls = broker.Find("tls")) {
        CObjectReader tls(*pTls, broker.Field("tls"));
        out.bTls = true;
        out.strCaFile = tls.String("ca_file", false);
        out.strCaPath = tls.String("ca_path", false);
        out.strCertFile = tls.String("cert_file", false);
        out.strKeyFile = tls.String("key_file", false);
        tls.RejectUnknown();
        if (out.strCaFile.empty() && out.strCaPath.empty())
            throw CConfigError(tls.Field("ca_file"), "is missing (the broker's certificate must be checked against a CA)");
        if (out.strCertFile.empty() != out.strKeyFile.empty())
            throw CConfigError(tls.Field(out.strCertFile.empty() ? "cert_file" : "key_file"),
                               "is missing (a client certificate needs both cert_file and key_file)");
        if (!out.strCaFile.empty())
            RequireReadable(tls.Field("ca_file"), out.strCaFile, env, notes);
        if (!out.strCertFile.empty()) {
            RequireReadable(tls.Field("cert_file"), out.strCertFile, env, notes);
            RequireReadable(tls.Field("key_file"), out.strKeyFile, env, notes);
        }
    }
    out.nPort = broker.Integer("port", 1, 65535, out.bTls ? 8883 : 1883);
}

// Unique per machine, so that cloned stations with one host name do not take each other's
// connection: the machine id is hashed (FNV-1a), never sent as it is.
std::string DefaultClientId(const std::string& strSite, const std::string& strHost, const SConfigEnvironment& env)
{
    std::string strId = "orvex-bridge-" + strSite + "-" + strHost;
    if (env.strMachineId.empty())
        return strId;
    uint64_t nHash = 0xcbf29ce484222325ull;
    for (const char c : env.strMachineId) {
        nHash ^= static_cast<unsigned char>(c);
        nHash *= 0x100000001b3ull;
    }
    char szHash[17];
    std::snprintf(szHash, sizeof szHash, "%016llx", static_cast<unsigned long long>(nHash));
    return strId + "-" + std::string(szHash, 8);
}

// One numeric address as inet_ntop writes it back, so that the allow list compares as text.
std::string CanonicalAddress(const std::string& strText)
{
    unsigned char by[sizeof(struct in6_addr)];
    char szOut[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET, strText.c_str(), by) == 1)
        return ::inet_ntop(AF_INET, by, szOut, sizeof szOut);
    if (::inet_pton(AF_INET6, strText.c_str(), by) == 1)
        return ::inet_ntop(AF_INET6, by, szOut, sizeof szOut);
    return {};
}

void ReadModbus(CObjectReader& modbus, SModbusConfig& out)
{
    out.bEnabled = true;
    const std::string strListen = modbus.String("listen", false, out.strHost + ":" + std::to_string(out.nPort));
    // HOST:PORT, with an IPv6 address in brackets.
    const size_t nColon = strListen.rfind(':');
    std::string strHost = nColon == std::string::npos ? std::string() : strListen.substr(0, nColon);
    const std::string strPort = nColon == std::string::npos ? std::string() : strListen.substr(nColon + 1);
    if (strHost.size() > 2 && strHost.front() == '[' && strHost.back() == ']')
        strHost = strHost.substr(1, strHost.size() - 2);
    const bool bPortDigits = !strPort.empty() && strPort.size() <= 5 && strPort.find_first_not_of("0123456789") == std::string::npos;
    const int nPort = bPortDigits ? std::atoi(strPort.c_str()) : 0;
    if (CanonicalAddress(strHost).empty() || nPort < 1 || nPort > 65535)
        throw CConfigError(modbus.Field("listen"), "\"" + Printable(strListen) +
                                                       "\" must be ADDRESS:PORT (a numeric address, [IPv6] in brackets, port 1-65535)");
    out.strHost = strHost;
    out.nPort = nPort;
    out.bReadOnly = modbus.Flag("read_only", false);
    if (const json* pAllow = modbus.Find("allow")) {
        if (!pAllow->is_array())
            throw CConfigError(modbus.Field("allow"), "must be a list of client addresses");
        out.allow.clear();
        for (size_t i = 0; i < pAllow->size(); ++i) {
            const json& item = (*pAllow)[i];
            const std::string strField = modbus.Field("allow") + "[" + std::to_string(i) + "]";
            const std::string strAddress = item.is_string() ? CanonicalAddress(item.get<std::string>()) : std::string();
            if (strAddress.empty())
                throw CConfigError(strField, "must be a numeric IPv4 or IPv6 address");
            out.allow.push_back(strAddress);
        }
    }
    out.idleTimeout = std::chrono::seconds(modbus.Integer("idle_timeout_s", 1, 86400, MODBUS_IDLE_TIMEOUT_DEFAULT_S));
    modbus.RejectUnknown();
}

// Neither front authenticates: every address of the machine, or a Modbus allow list that lets
// no one in, is accepted but said.
void WarnOpenFronts(SBridgeConfig& config)
{
    const auto IsAnyAddress = [](const std::string& strHost) {
        const std::string strAddress = CanonicalAddress(strHost);
        return strAddress == "0.0.0.0" || strAddress == "::";
    };
    if (config.modbus.bEnabled && IsAnyAddress(config.modbus.strHost))
        config.warnings.push_back("modbus.listen: " + config.modbus.strHost +
                                  " takes Modbus (no authentication) from every network of this machine; "
                                  "bind the address that faces the PLCs");
    if (config.modbus.bEnabled && config.modbus.allow.empty())
        config.warnings.push_back("modbus.allow is empty: every client is closed at once; list the PLCs and HMIs");
    if (config.metrics.bEnabled && IsAnyAddress(config.metrics.strHost))
        config.warnings.push_back("metrics.listen: " + config.metrics.strHost +
                                  " serves /metrics (no authentication, no allow list) to every network of this "
                                  "machine; bind the address the Prometheus server reaches");
}

void ReadGige(CObjectReader& gige, SGigeConfig& out)
{
    out.bEnabled = true;
    const std::string strListen = gige.String("listen", false, out.strAddress);
    unsigned char by[sizeof(struct in_addr)];
    if (::inet_pton(AF_INET, strListen.c_str(), by) != 1)
        throw CConfigError(gige.Field("listen"), "\"" + Printable(strListen) +
                                                     "\" must be a numeric IPv4 address (the first controller's; port 3956)");
    out.strAddress = CanonicalAddress(strListen);
    out.bReadOnly = gige.Flag("read_only", false);
    if (const json* pAllow = gige.Find("allow")) {
        if (!pAllow->is_array())
            throw CConfigError(gige.Field("allow"), "must be a list of client addresses");
        out.allow.clear();
        for (size_t i = 0; i < pAllow->size(); ++i) {
            const json& item = (*pAllow)[i];
            const std::string strAddress = item.is_string() ? CanonicalAddress(item.get<std::string>()) : std::string();
            if (strAddress.empty() || strAddress.find(':') != std::string::npos)
                throw CConfigError(gige.Field("allow") + "[" + std::to_string(i) + "]", "must be a numeric IPv4 address");
            out.allow.push_back(strAddress);
        }
    }
    gige.RejectUnknown();
}

} // namespace

bool IsTopicLevel(const std::string& strLevel)
{
    return !strLevel.empty() && strLevel.find_first_of(std::string("+#/\0", 4)) == std::string::npos && IsMqttText(strLevel);
}

bool IsMqttText(const std::string& str)
{
    return str.size() <= 65535 && mosquitto_validate_utf8(str.data(), static_cast<int>(str.size())) == MOSQ_ERR_SUCCESS;
}

SConfigEnvironment SystemEnvironment()
{
    SConfigEnvironment env;
    env.getEnv = [](const char* pszName) -> const char* { return std::getenv(pszName); };
    char szHost[256] = {};
    if (::gethostname(szHost, sizeof szHost - 1) == 0)
        env.strHostName = szHost;
    std::ifstream machineId("/etc/machine-id");
    std::getline(machineId, env.strMachineId);
    return env;
}

SBridgeConfig ParseBridgeConfig(const std::string& strText, const SConfigEnvironment& env)
{
    std::string strProblem;
    const json doc = ParseStrictJson(strText, strProblem);
    if (doc.is_discarded())
        throw CConfigError("(top level)", strProblem);
    CObjectReader top(doc, "");
    SBridgeConfig config;

    config.strSite = TopicLevel(top, "site", true);
    config.strHost = TopicLevel(top, "host", false, env.strHostName);
    if (config.strHost.empty() || !IsTopicLevel(config.strHost))
        throw CConfigError("host", "this machine's host name \"" + env.strHostName +
                                       "\" cannot be a topic level; set \"host\"");

    if (const json* pPoll = top.Find("poll_interval")) {
        if (!pPoll->is_number() || !std::isfinite(pPoll->get<double>()) || pPoll->get<double>() < 0.05 ||
            pPoll->get<double>() > 3600)
            throw CConfigError("poll_interval", "must be a number of seconds from 0.05 to 3600");
        config.poll = std::chrono::milliseconds(std::llround(pPoll->get<double>() * 1000));
    }

    const json* pBroker = top.Find("broker");
    if (pBroker == nullptr)
        top.ThrowMissing("broker");
    CObjectReader broker(*pBroker, "broker");
    ReadBroker(broker, env, config.broker, config.notes, config.warnings);
    config.broker.strClientId = broker.MqttText("client_id", false, DefaultClientId(config.strSite, config.strHost, env));
    broker.RejectUnknown();

    const json* pLines = top.Find("lines");
    if (pLines == nullptr)
        top.ThrowMissing("lines", "must list at least one serial line");
    if (!pLines->is_array() || pLines->empty())
        throw CConfigError("lines", "must list at least one serial line");
    std::set<std::string> ports;
    std::set<std::string> ids;
    std::set<int> unitIds;
    for (size_t i = 0; i < pLines->size(); ++i) {
        CObjectReader line((*pLines)[i], "lines[" + std::to_string(i) + "]");
        SLineConfig out;
        out.strPort = line.String("port", true);
        if (!ports.insert(out.strPort).second)
            throw CConfigError(line.Field("port"), out.strPort + " is named by another line too");
        out.timeout = std::chrono::milliseconds(line.Integer("timeout_ms", 10, 60000, 2000));
        const std::string strEcho = line.String("echo", false, "auto");
        const std::optional<orvex::Echo> echo = orvex::echo_from_string(strEcho);
        if (!echo)
            throw CConfigError(line.Field("echo"), "must be auto, on or off, got \"" + strEcho + "\"");
        out.echo = *echo;
        const json* pControllers = line.Find("controllers");
        if (pControllers == nullptr)
            line.ThrowMissing("controllers", "must list at least one controller");
        if (!pControllers->is_array() || pControllers->empty())
            throw CConfigError(line.Field("controllers"), "must list at least one controller");
        std::set<int> devices;
        for (size_t j = 0; j < pControllers->size(); ++j) {
            CObjectReader controller((*pControllers)[j], line.Field("controllers") + "[" + std::to_string(j) + "]");
            SControllerConfig c;
            c.nDevice = controller.Integer("device_number", 1, 16, 1, true);
            c.strId = TopicLevel(controller, "id", true);
            c.nUnitId = controller.Integer("unit_id", 1, 247, static_cast<int>(ids.size()) + 1);
            controller.RejectUnknown();
            if (!unitIds.insert(c.nUnitId).second)
                throw CConfigError(controller.Field("unit_id"), std::to_string(c.nUnitId) + " is used twice");
            if (!devices.insert(c.nDevice).second)
                throw CConfigError(controller.Field("device_number"),
                                   std::to_string(c.nDevice) + " is used twice on " + out.strPort);
            if (c.strId == "bridge")
                throw CConfigError(controller.Field("id"), "\"bridge\" names the bridge's own topics");
            if (!ids.insert(c.strId).second)
                throw CConfigError(controller.Field("id"), "\"" + c.strId + "\" is used twice");
            out.controllers.push_back(c);
        }
        line.RejectUnknown();
        config.lines.push_back(std::move(out));
    }

    if (const json* pHa = top.Find("home_assistant")) {
        CObjectReader ha(*pHa, "home_assistant");
        config.bHaDiscovery = ha.Flag("discovery", false);
        config.strHaPrefix = TopicLevel(ha, "prefix", false, config.strHaPrefix);
        ha.RejectUnknown();
    }
    if (const json* pMetrics = top.Find("metrics")) {
        CObjectReader metrics(*pMetrics, "metrics");
        const std::string strListen = metrics.String("listen", true);
        if (!SplitListenAddress(strListen, METRICS_DEFAULT_PORT, config.metrics.strHost, config.metrics.nPort))
            throw CConfigError(metrics.Field("listen"), "\"" + Printable(strListen) +
                                                            "\" is not HOST:PORT (an IPv6 address in brackets)");
        config.metrics.bEnabled = true;
        metrics.RejectUnknown();
    }
    if (const json* pModbus = top.Find("modbus")) {
        CObjectReader modbus(*pModbus, "modbus");
        ReadModbus(modbus, config.modbus);
    }
    if (const json* pGige = top.Find("gige")) {
        CObjectReader gige(*pGige, "gige");
        ReadGige(gige, config.gige);
    }
    config.strRecipes = top.String("recipes", false, config.strRecipes);
    top.RejectUnknown();
    WarnOpenFronts(config);
    return config;
}

SBridgeConfig LoadBridgeConfig(const std::string& strPath, const SConfigEnvironment& env)
{
    std::string strText;
    std::string strProblem;
    if (!ReadBoundedFile(strPath, DOCUMENT_FILE_MAX, strText, strProblem))
        throw CConfigError(strPath, "cannot read the configuration file: " + strProblem);
    return ParseBridgeConfig(strText, env);
}
