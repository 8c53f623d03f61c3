#include "bridge/bridge_config.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

using json = nlohmann::json;

// Reads the fields of one object by name; a field nobody asked for is a mistake in the file.
class CObjectReader {
public:
    CObjectReader(const json& object, std::string strPath) : m_object(object), m_strPath(std::move(strPath))
    {
        if (!m_object.is_object())
            throw CConfigError(Where(), "must be an object");
    }

    std::string Field(const char* pszKey) const { return m_strPath.empty() ? pszKey : m_strPath + "." + pszKey; }
    const std::string& Where() const { return m_strPath.empty() ? ROOT : m_strPath; }

    const json* Find(const char* pszKey)
    {
        m_seen.insert(pszKey);
        const auto it = m_object.find(pszKey);
        return it == m_object.end() || it->is_null() ? nullptr : &*it;
    }

    std::string String(const char* pszKey, bool bRequired, const std::string& strDefault = {})
    {
        const json* p = Find(pszKey);
        if (p == nullptr) {
            if (bRequired)
                throw CConfigError(Field(pszKey), "is missing");
            return strDefault;
        }
        if (!p->is_string() || p->get<std::string>().empty())
            throw CConfigError(Field(pszKey), "must be a non-empty string");
        const std::string str = p->get<std::string>();
        if (str.find('\0') != std::string::npos)
            throw CConfigError(Field(pszKey), "must not hold a NUL character");
        return str;
    }

    int Integer(const char* pszKey, int nMin, int nMax, int nDefault, bool bRequired = false)
    {
        const json* p = Find(pszKey);
        if (p == nullptr) {
            if (bRequired)
                throw CConfigError(Field(pszKey), "is missing");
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

    // Called once every field has been read.
    void RejectUnknown() const
    {
        for (const auto& item : m_object.items())
            if (m_seen.count(item.key()) == 0)
                throw CConfigError(Field(item.key().c_str()), "unknown field");
    }

private:
    static inline const std::string ROOT = "(top level)";
    const json& m_object;
    std::string m_strPath;
    std::set<std::string> m_seen;
};

std::string TopicLevel(CObjectReader& reader, const char* pszKey, bool bRequired, const std::string& strDefault = {})
{
    const std::string str = reader.String(pszKey, bRequired, strDefault);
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

void ReadBroker(CObjectReader& broker, const SConfigEnvironment& env, SBrokerConfig& out, std::vector<std::string>& notes)
{
    out.strHost = broker.String("host", true);
    out.nKeepAliveS = broker.Integer("keepalive", 5, 3600, 30);
    out.strUsername = broker.String("username", false);

    const std::string strPasswordFile = broker.String("password_file", false);
    const std::string strPasswordEnv = broker.String("password_env", false);
    if (!strPasswordFile.empty() && !strPasswordEnv.empty())
        throw CConfigError(broker.Field("password_env"), "give the password by file or by environment, not both");
    if (!strPasswordFile.empty() && LeftForRunTime(broker.Field("password_file"), strPasswordFile, env, notes)) {
        out.strPassword = "(read at run time)";
    } else if (!strPasswordFile.empty()) {
        std::ifstream file(strPasswordFile);
        if (!file)
            throw CConfigError(broker.Field("password_file"), "cannot read " + strPasswordFile);
        std::getline(file, out.strPassword);
        if (!out.strPassword.empty() && out.strPassword.back() == '\r')
            out.strPassword.pop_back();
        if (out.strPassword.empty())
            throw CConfigError(broker.Field("password_file"), strPasswordFile + " holds no password on its first line");
    }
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

} // namespace

bool IsTopicLevel(const std::string& strLevel)
{
    return !strLevel.empty() && strLevel.find_first_of(std::string("+#/\0", 4)) == std::string::npos;
}

SConfigEnvironment SystemEnvironment()
{
    SConfigEnvironment env;
    env.getEnv = [](const char* pszName) -> const char* { return std::getenv(pszName); };
    char szHost[256] = {};
    if (::gethostname(szHost, sizeof szHost - 1) == 0)
        env.strHostName = szHost;
    return env;
}

SBridgeConfig ParseBridgeConfig(const std::string& strText, const SConfigEnvironment& env)
{
    const json doc = json::parse(strText, nullptr, false);
    if (doc.is_discarded())
        throw CConfigError("(top level)", "not valid JSON");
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
        throw CConfigError("broker", "is missing");
    CObjectReader broker(*pBroker, "broker");
    ReadBroker(broker, env, config.broker, config.notes);
    config.broker.strClientId = broker.String("client_id", false, "orvex-bridge-" + config.strSite + "-" + config.strHost);
    broker.RejectUnknown();

    const json* pLines = top.Find("lines");
    if (pLines == nullptr || !pLines->is_array() || pLines->empty())
        throw CConfigError("lines", "must list at least one serial line");
    std::set<std::string> ports;
    std::set<std::string> ids;
    for (size_t i = 0; i < pLines->size(); ++i) {
        CObjectReader line((*pLines)[i], "lines[" + std::to_string(i) + "]");
        SLineConfig out;
        out.strPort = line.String("port", true);
        if (!ports.insert(out.strPort).second)
            throw CConfigError(line.Field("port"), out.strPort + " is named by another line too");
        out.timeout = std::chrono::milliseconds(line.Integer("timeout_ms", 10, 60000, 2000));
        const json* pControllers = line.Find("controllers");
        if (pControllers == nullptr || !pControllers->is_array() || pControllers->empty())
            throw CConfigError(line.Field("controllers"), "must list at least one controller");
        std::set<int> devices;
        for (size_t j = 0; j < pControllers->size(); ++j) {
            CObjectReader controller((*pControllers)[j], line.Field("controllers") + "[" + std::to_string(j) + "]");
            SControllerConfig c;
            c.nDevice = controller.Integer("device_number", 1, 16, 1, true);
            c.strId = TopicLevel(controller, "id", true);
            controller.RejectUnknown();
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
    top.RejectUnknown();
    return config;
}

SBridgeConfig LoadBridgeConfig(const std::string& strPath, const SConfigEnvironment& env)
{
    std::ifstream file(strPath);
    if (!file)
        throw CConfigError(strPath, "cannot read the configuration file");
    std::stringstream text;
    text << file.rdbuf();
    return ParseBridgeConfig(text.str(), env);
}
