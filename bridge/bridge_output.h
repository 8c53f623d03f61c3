#pragma once
// Where the line owners publish, on their own threads. The daemon implements it; a line owner
// knows nothing else of it.

#include <string>

class IBridgeOutput {
public:
    virtual ~IBridgeOutput() = default;
    // Retained; skipped when the topic already holds this payload, unless forced.
    // bAcknowledged: at QoS 1 (retained messages go at QoS 0 otherwise).
    virtual void PublishRetained(const std::string& strTopic, const std::string& strPayload, bool bForce = false,
                                 bool bAcknowledged = false) = 0;
    virtual void Publish(const std::string& strTopic, const std::string& strPayload) = 0;
    // A channel's maximum current as now known (for Home Assistant's number entity).
    virtual void MaxCurrentKnown(const std::string& strId, int nChannel, int nMaxMa) { (void)strId, (void)nChannel, (void)nMaxMa; }
};
