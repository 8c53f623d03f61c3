#pragma once
// The GenICam description of one controller (GenApi schema 1.1), generated from the feature table
// of gige_features.h, so that a field added to the channel schema appears in it by itself.

#include <string>

struct SGigeXmlNames {
    std::string strVendor;  // the root's VendorName and ModelName: GenICam names (letters, digits, _)
    std::string strModel;
    int nMajor = 1, nMinor = 0, nSubMinor = 0;  // the description's own version
};

std::string GigeXml(const SGigeXmlNames& names);
