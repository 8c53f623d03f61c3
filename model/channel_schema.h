#pragma once
// The fields of a channel, one row each: what the report decoder, the JSON format, the MQTT set
// command, the value checks, the watch and the panel's refresh walk instead of listing fields
// themselves. orvex.h and the Python package spell the same names and numbers by hand; a test
// holds them to this table.
//
// Every constant here is `inline`: the table and the inline functions hold their addresses, so each
// must be one object in the whole program, not a copy per file (at -O3 a copy was dropped while
// still in use, and the link failed).

#include "model/channel_settings.h"
#include "model/param_codes.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The largest values an entry's value bytes carry.
inline constexpr int32_t WIRE_WORD_MAX = 65535;  // both value bytes: 16-bit numbers
inline constexpr int32_t WIRE_BYTE_MAX = 255;    // one value byte: the internal trigger frequency

// Which value bytes of its entry carry the field.
enum class EWireValue : uint8_t {
    Byte1,  // the entry's first value byte
    Byte2,  // the second
    Word,   // both, high byte first
    None,   // the entry's code alone says it (the decoder's special cases)
};

// The groups a report makes known; a group that is not known is shown disabled. The bit of group
// g in a known mask (ORVEX_KNOWN_*) is 1 << g.
enum class EFieldGroup : uint8_t { Output, Current, Trigger, Boost };
inline constexpr int FIELD_GROUP_COUNT = 4;
inline constexpr const char* GROUP_NAMES[FIELD_GROUP_COUNT] = {"output", "current", "trigger", "boost"};  // ORVEX_KNOWN_*
inline constexpr int32_t SChannelSettings::*GROUP_KNOWN[FIELD_GROUP_COUNT] = {
    &SChannelSettings::nOutputValid, &SChannelSettings::nCurrentValid, &SChannelSettings::nTriggerValid,
    &SChannelSettings::nBoostValid};
constexpr int KnownBit(EFieldGroup group) { return 1 << static_cast<int>(group); }

// How a value is written in JSON: true/false, a number, or one of the row's names.
enum class EFieldKind : uint8_t { Flag, Number, Choice };

// The events of a watch, in the order of orvex::Event::Kind; ORVEX_EVENT_* is the index plus one.
enum EWatchEvent : uint8_t {
    EVENT_LAMP_FAULT,
    EVENT_LAMP_NORMAL,
    EVENT_CHANGED,
    EVENT_CHANNEL_FAULT,
    EVENT_CHANNEL_FAULT_CLEARED,
    EVENT_COUNT
};
inline constexpr const char* EVENT_NAMES[EVENT_COUNT] = {"lamp_fault", "lamp_normal", "changed", "channel_fault",
                                                   "channel_fault_cleared"};

inline constexpr const char* LAMP_NAMES[] = {"normal", "open", "short"};  // by nLampState; any other is short
inline constexpr const char* SOURCE_NAMES[] = {"internal", "external"};
inline constexpr const char* MODE_NAMES[] = {"level", "edge"};
inline constexpr const char* POLARITY_NAMES[] = {"high", "low"};
inline constexpr const char* UNIT_NAMES[] = {"us", "ms"};

// A choice's names by value; the last also stands for any value above.
struct SChoices {
    const char* const* ppszNames;
    int nCount;
};
template <size_t N>
constexpr SChoices Choices(const char* const (&names)[N])
{
    return SChoices{names, static_cast<int>(N)};
}
inline constexpr SChoices NO_CHOICES{nullptr, 0};
inline constexpr SChoices LAMP_CHOICES = Choices(LAMP_NAMES);
inline constexpr SChoices SOURCE_CHOICES = Choices(SOURCE_NAMES);
inline constexpr SChoices MODE_CHOICES = Choices(MODE_NAMES);
inline constexpr SChoices POLARITY_CHOICES = Choices(POLARITY_NAMES);
inline constexpr SChoices UNIT_CHOICES = Choices(UNIT_NAMES);

inline constexpr uint8_t PARAM_NONE = 0;  // no entry of its own
inline constexpr int32_t SChannelSettings::*BESIDE_RECORD = nullptr;

struct SChannelField {
    const char* pszKey;    // JSON key and watch field name; ORVEX_FIELD_<KEY>, Field.<KEY>
    const char* pszCName;  // the member of orvex_channel and of the Python Channel structure
    int nField;            // orvex::Field, ORVEX_FIELD_*
    uint8_t byParam;       // the entry that carries it
    EWireValue value;
    int32_t nMin;          // what the wire carries, and what a command may send
    int32_t nMax;
    int32_t nDefault;      // before the controller reports it
    EFieldKind kind;
    SChoices choices;
    EWatchEvent eventSet;      // on a change to a value other than 0 (EVENT_CHANGED: any change)
    EWatchEvent eventCleared;  // on a change back to 0
    int32_t SChannelSettings::*pMember;  // BESIDE_RECORD: the channel fault, which the panel shows as a message
    EFieldGroup group;
    bool bReported;  // the controller reports it and no command sets it; it makes no group known
};

// In the order of the JSON document. The automatic maximum is told by which code carries the
// maximum (0x04 or 0x05): the decoder's special case.
struct SChannelSchema {
    using S = SChannelSettings;
    static constexpr SChannelField FIELDS[] = {
        {"output", "output_on", 1, PARAM_OUTPUT_SWITCH, EWireValue::Byte2, 0, 1, 0,
         EFieldKind::Flag, NO_CHOICES, EVENT_CHANGED, EVENT_CHANGED, &S::nOutputOn, EFieldGroup::Output, false},
        {"lamp", "lamp", 0, PARAM_LAMP_STATE, EWireValue::Byte2, 0, 2, 0,
         EFieldKind::Choice, LAMP_CHOICES, EVENT_LAMP_FAULT, EVENT_LAMP_NORMAL, &S::nLampState, EFieldGroup::Output, true},
        {"current", "current_ma", 2, PARAM_CURRENT, EWireValue::Word, 0, 65535, 0,
         EFieldKind::Number, NO_CHOICES, EVENT_CHANGED, EVENT_CHANGED, &S::nCurrent, EFieldGroup::Current, false},
        {"max_current", "max_current_ma", 3, PARAM_MAX_CURRENT_MANUAL, EWireValue::Word, 0, 65535, 400,
         EFieldKind::Number, NO_CHOICES, EVENT_CHANGED, EVENT_CHANGED, &S::nMaxCurrent, EFieldGroup::Current, false},
        {"max_current_auto", "max_current_auto", 4, PARAM_NONE, EWireValue::None, 0, 1, 0,
         EFieldKind::Flag, NO_CHOICES, EVENT_CHANGED, EVENT_CHANGED, &S::nMaxCurrentAuto, EFieldGroup::Current, false},
        {"trigger", "trigger_on", 5, PARAM_TRIGGER_SWITCH, EWireValue::Byte2, 0, 1, 0,
         EFieldKind::Flag, NO_CHOICES, EVENT_CHANGED, EVENT_CHANGED, &S::nTriggerOn, EFieldGroup::Trigger, false},
        {"source", "trigger_external", 6, PARAM_TRIGGER_SOURCE, EWireValue::Byte1, 0, 1, 0,
         EFieldKind::Choice, SOURCE_CHOICES, EVENT_CHANGED, EVENT_CHANGED, &S::nTriggerSource, EFieldGroup::Trigger, false},
        {"frequency", "trigger_frequency_hz", 7, PARAM_TRIGGER_SOURCE, EWireValue::Byte2, 0, 255, 50,
         EFieldKind::Number, NO_CHOICES, EVENT_CHANGED, EVENT_CHANGED, &S::nFrequency, EFieldGroup::Trigger, false},
        {"mode", "trigger_edge", 8, PARAM_TRIGGER_MODE, EWireValue::Byte1, 0, 1, 0,
         EFieldKind::Choice, MODE_CHOICES, EVENT_CHANGED, EVENT_CHANGED, &S::nTriggerMode, EFieldGroup::Trigger, false},
        {"polarity", "trigger_low_or_falling", 9, PARAM_TRIGGER_MODE, EWireValue::Byte2, 0, 1, 0,
         EFieldKind::Choice, POLARITY_CHOICES, EVENT_CHANGED, EVENT_CHANGED, &S::nTriggerPolarity, EFieldGroup::Trigger, false},
        {"delay", "trigger_delay", 10, PARAM_DELAY, EWireValue::Word, 0, 65535, 10,
         EFieldKind::Number, NO_CHOICES, EVENT_CHANGED, EVENT_CHANGED, &S::nDelay, EFieldGroup::Trigger, false},
        {"delay_unit", "trigger_delay_ms", 11, PARAM_DELAY_UNIT, EWireValue::Byte2, 0, 1, 0,
         EFieldKind::Choice, UNIT_CHOICES, EVENT_CHANGED, EVENT_CHANGED, &S::nDelayUnit, EFieldGroup::Trigger, false},
        {"duration", "trigger_duration", 12, PARAM_DURATION, EWireValue::Word, 0, 65535, 100,
         EFieldKind::Number, NO_CHOICES, EVENT_CHANGED, EVENT_CHANGED, &S::nDuration, EFieldGroup::Trigger, false},
        {"duration_unit", "trigger_duration_ms", 13, PARAM_DURATION_UNIT, EWireValue::Byte2, 0, 1, 0,
         EFieldKind::Choice, UNIT_CHOICES, EVENT_CHANGED, EVENT_CHANGED, &S::nDurationUnit, EFieldGroup::Trigger, false},
        {"boost", "boost_on", 14, PARAM_BOOST_SWITCH, EWireValue::Byte2, 0, 1, 0,
         EFieldKind::Flag, NO_CHOICES, EVENT_CHANGED, EVENT_CHANGED, &S::nBoostOn, EFieldGroup::Boost, false},
        {"boost_percent", "boost_percent", 15, PARAM_BOOST_PERCENT, EWireValue::Word, 0, 65535, 100,
         EFieldKind::Number, NO_CHOICES, EVENT_CHANGED, EVENT_CHANGED, &S::nBoostPercent, EFieldGroup::Boost, false},
        {"channel_fault", "channel_fault", 18, REPORT_CHANNEL_FAULT, EWireValue::None, 0, 1, 0,
         EFieldKind::Flag, NO_CHOICES, EVENT_CHANNEL_FAULT, EVENT_CHANNEL_FAULT_CLEARED, BESIDE_RECORD, EFieldGroup::Output, true},
    };
};
inline constexpr const auto& CHANNEL_FIELDS = SChannelSchema::FIELDS;
inline constexpr int CHANNEL_FIELD_COUNT = static_cast<int>(sizeof CHANNEL_FIELDS / sizeof CHANNEL_FIELDS[0]);

// Watch fields that are no channel value: the known mask and the device number.
inline constexpr int FIELD_NUMBER_KNOWN = 16;
inline constexpr int FIELD_NUMBER_DEVICE_NUMBER = 17;
inline constexpr const char* KNOWN_NAME = "known";
inline constexpr const char* DEVICE_NUMBER_NAME = "device_number";
inline constexpr int FIELD_NUMBER_COUNT = 19;

// The row with this JSON key (a key that is no row fails to compile where it must be constant).
constexpr const SChannelField& ChannelField(std::string_view key)
{
    for (const SChannelField& field : CHANNEL_FIELDS)
        if (key == field.pszKey)
            return field;
    throw "no such channel field";
}

// The row whose value the record keeps in pMember, or null.
constexpr const SChannelField* FieldOfMember(int32_t SChannelSettings::*pMember)
{
    for (const SChannelField& field : CHANNEL_FIELDS)
        if (field.pMember == pMember)
            return &field;
    return nullptr;
}

// The watch name of a field number ("known" and "device_number" included), or null.
constexpr const char* FieldName(int nField)
{
    if (nField == FIELD_NUMBER_KNOWN)
        return KNOWN_NAME;
    if (nField == FIELD_NUMBER_DEVICE_NUMBER)
        return DEVICE_NUMBER_NAME;
    for (const SChannelField& field : CHANNEL_FIELDS)
        if (field.nField == nField)
            return field.pszKey;
    return nullptr;
}

// The name a choice's value is written as: the last name for anything beyond the list.
constexpr const char* ChoiceName(const SChannelField& field, int32_t nValue)
{
    return field.choices.ppszNames[nValue < 0 || nValue >= field.choices.nCount ? field.choices.nCount - 1 : nValue];
}

namespace channel_schema_checks {
constexpr bool EveryFieldNumberNamedOnce()
{
    for (int n = 0; n < FIELD_NUMBER_COUNT; ++n) {
        int nCount = (n == FIELD_NUMBER_KNOWN || n == FIELD_NUMBER_DEVICE_NUMBER) ? 1 : 0;
        for (const SChannelField& field : CHANNEL_FIELDS)
            nCount += field.nField == n ? 1 : 0;
        if (nCount != 1)
            return false;
    }
    return true;
}
static_assert(EveryFieldNumberNamedOnce(), "every field number belongs to exactly one field");
static_assert(CHANNEL_FIELD_COUNT == FIELD_NUMBER_COUNT - 2);
// A number goes out whole: its largest value is what its value bytes carry.
constexpr bool NumbersFillTheirBytes()
{
    for (const SChannelField& field : CHANNEL_FIELDS)
        if (field.kind == EFieldKind::Number &&
            field.nMax != (field.value == EWireValue::Word ? WIRE_WORD_MAX : WIRE_BYTE_MAX))
            return false;
    return true;
}
static_assert(NumbersFillTheirBytes());
}  // namespace channel_schema_checks
