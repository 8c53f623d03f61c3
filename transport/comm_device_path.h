#pragma once
#include <string>

// The path CreateFileA is given for a port name: names beginning with 'C' or 'c' get the "\\.\"
// prefix, which is the only form that reaches COM10 and above; anything else passes unchanged.
std::string CommDevicePath(const std::string& strPort);
