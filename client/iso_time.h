#pragma once
// A moment as ISO 8601 UTC text with milliseconds ("2026-03-01T08:15:02.125Z"), as the events of
// orvexctl watch --json and of the bridge carry it. Portable: no time-zone database, no OS call.
#include <chrono>
#include <string>

std::string IsoTime(std::chrono::system_clock::time_point when);
