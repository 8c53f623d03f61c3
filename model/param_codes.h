#pragma once
// The parameter codes of the frame's entries. Commands and reports use the same numbering with
// the same meaning of the value bytes. They live here, below protocol/, because the channel
// schema names the code of each field and protocol/ already builds on model/.

#include <cstdint>

inline constexpr uint8_t PARAM_OUTPUT_SWITCH = 0x01;
inline constexpr uint8_t PARAM_CURRENT = 0x02;
inline constexpr uint8_t PARAM_READ_CONFIG = 0x03;
inline constexpr uint8_t PARAM_MAX_CURRENT_AUTO = 0x04;
inline constexpr uint8_t PARAM_MAX_CURRENT_MANUAL = 0x05;
inline constexpr uint8_t PARAM_DEVICE_NUMBER = 0x06;
inline constexpr uint8_t PARAM_TRIGGER_SWITCH = 0x10;
inline constexpr uint8_t PARAM_TRIGGER_SOURCE = 0x11;
inline constexpr uint8_t PARAM_TRIGGER_MODE = 0x12;
inline constexpr uint8_t PARAM_DELAY_UNIT = 0x13;
inline constexpr uint8_t PARAM_DELAY = 0x14;
inline constexpr uint8_t PARAM_DURATION_UNIT = 0x15;
inline constexpr uint8_t PARAM_DURATION = 0x16;
inline constexpr uint8_t PARAM_BOOST_SWITCH = 0x20;
inline constexpr uint8_t PARAM_BOOST_PERCENT = 0x21;
inline constexpr uint8_t PARAM_LAMP_STATE = 0x30;

// Report-only entries: the controller took the page's settings, or reports a channel fault.
inline constexpr uint8_t REPORT_PAGE_ACCEPTED = 0x64;
inline constexpr uint8_t REPORT_CHANNEL_FAULT = 0x84;
