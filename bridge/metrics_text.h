#pragma once
// The gateway's Prometheus exposition (text format 0.0.4), made from what the line service
// already knows: snapshots and counters, never a frame on a line. Pure, so that a scrape's text
// can be checked without a daemon.
//
// Lamp states are one series per channel holding the lamp's code (0 normal, 1 open, 2 short
// circuit, as the controller reports it) rather than one series per state, which keeps every
// per-channel metric at 16 series per controller.

#include "bridge/line_service.h"

#include <array>
#include <chrono>
#include <string>
#include <vector>

constexpr size_t LINE_RESULT_COUNT = static_cast<size_t>(ELineResult::Failed) + 1;
constexpr size_t FRONT_COUNT = static_cast<size_t>(EFront::Gige) + 1;

// Upper bounds of the read-duration buckets, in seconds: a read of one controller at 19200 baud
// takes tens of milliseconds, a timeout seconds.
constexpr std::array<double, 9> READ_DURATION_BOUNDS = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

struct SDurationHistogram {
    std::array<long, READ_DURATION_BOUNDS.size()> buckets{};  // not cumulative: one count per bucket
    long nOverflow = 0;                                        // above the last bound
    double sumS = 0;
    void Add(std::chrono::steady_clock::duration duration);
};

struct SControllerMetrics {
    SControllerSnapshot snapshot;
    std::array<long, LINE_RESULT_COUNT> commands{};  // by ELineResult, whichever front sent them
    SDurationHistogram reads;
};

struct SLineMetrics {
    std::string strPort;
    SLineCounters counters;
    std::vector<SControllerMetrics> controllers;
};

struct SMetricsInput {
    std::string strVersion;
    std::vector<SLineMetrics> lines;
    std::array<std::array<long, LINE_RESULT_COUNT>, FRONT_COUNT> commandsByFront{};  // the audit lines
    long nLogDropped = 0;  // log lines dropped because the log's reader did not keep up
};

// The body of GET /metrics.
std::string MetricsText(const SMetricsInput& input, std::chrono::steady_clock::time_point now);
// Content-Type of that body.
constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";
