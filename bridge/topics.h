#pragma once
// The bridge's topic tree: orvex/<site>/<controller-id>/... for each controller and
// orvex/<site>/bridge/<host>/status for the bridge itself. A controller's availability holds only
// while its bridge's status is "online".

#include <string>

class CTopics {
public:
    CTopics(std::string strSite, std::string strHost) : m_strSite(std::move(strSite)), m_strHost(std::move(strHost)) {}

    std::string Root(const std::string& strId) const { return "orvex/" + m_strSite + "/" + strId; }
    std::string State(const std::string& strId) const { return Root(strId) + "/state"; }
    std::string Channel(const std::string& strId, int nChannel) const { return Root(strId) + "/ch/" + std::to_string(nChannel); }
    std::string Availability(const std::string& strId) const { return Root(strId) + "/availability"; }
    // Retained: availability, faults, outputs on and the last read in one small document.
    std::string Summary(const std::string& strId) const { return Root(strId) + "/summary"; }
    std::string Events(const std::string& strId) const { return Root(strId) + "/events"; }
    std::string Set(const std::string& strId) const { return Root(strId) + "/set"; }
    std::string Get(const std::string& strId) const { return Root(strId) + "/get"; }
    std::string Response(const std::string& strId) const { return Root(strId) + "/response"; }
    std::string BridgeStatus() const { return "orvex/" + m_strSite + "/bridge/" + m_strHost + "/status"; }
    // Line n of the configuration's "lines" (from 0), retained.
    std::string LineDiagnostics(size_t nLine) const
    {
        return "orvex/" + m_strSite + "/bridge/" + m_strHost + "/lines/" + std::to_string(nLine) + "/diagnostics";
    }

    const std::string& Site() const { return m_strSite; }
    const std::string& Host() const { return m_strHost; }

private:
    std::string m_strSite;
    std::string m_strHost;
};
