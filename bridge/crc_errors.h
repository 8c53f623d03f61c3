#pragma once
// Answers whose CRC did not match, counted from the bytes a line received: the library takes
// such an answer as malformed, and the metrics tell the two apart, since a CRC error points at
// the wire (noise, termination) where other malformed answers point at the device.

#include <cstdint>
#include <vector>

// Whole frames (head, function, tail where the length puts them) whose CRC is wrong.
int CrcErrorsIn(const std::vector<uint8_t>& received);
