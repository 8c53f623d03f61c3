#include "bridge/modbus_map.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace {

static_assert(CHANNEL_FIELD_COUNT <= MODBUS_CHANNEL_STRIDE, "a channel's fields fit its register block");

constexpr const char* TABLE_NAMES[MODBUS_TABLE_COUNT] = {"coil", "discrete_input", "input_register", "holding_register"};

// What the schema does not say: units and a few words for the tag list. A field missing here
// still appears, described by its key and its values.
struct SFieldNote {
    const char* pszKey;
    const char* pszUnit;
    const char* pszNote;
    const char* pszMaxFrom;  // the channel's register that bounds it
};
// A value counted in the unit another register selects has no unit of its own: its unit column
// stays empty and its note names the selector.
constexpr SFieldNote FIELD_NOTES[] = {
    {"output", "", "output", ""},
    {"lamp", "", "lamp state", ""},
    {"current", "mA", "current (not above max_current)", "max_current"},
    {"max_current", "mA", "maximum current (set by hand or as measured)", ""},
    {"max_current_auto", "", "maximum measured by the controller (write 1 to measure)", ""},
    {"trigger", "", "trigger", ""},
    {"source", "", "trigger source", ""},
    {"frequency", "Hz", "internal trigger frequency", ""},
    {"mode", "", "trigger mode", ""},
    {"polarity", "", "trigger polarity", ""},
    {"delay", "", "trigger delay, in the unit delay_unit selects", ""},
    {"delay_unit", "", "delay unit", ""},
    {"duration", "", "strobe duration, in the unit duration_unit selects", ""},
    {"duration_unit", "", "duration unit", ""},
    {"boost", "", "brightness boost", ""},
    {"boost_percent", "%", "boost percent (changed only with boost 1)", ""},
    {"channel_fault", "", "channel fault reported", ""},
};

const SFieldNote* NoteOf(const SChannelField& field)
{
    for (const SFieldNote& note : FIELD_NOTES)
        if (std::string_view(note.pszKey) == field.pszKey)
            return &note;
    return nullptr;
}

// The values a field takes, as a PLC programmer reads them: "0 level, 1 edge".
std::string ValuesText(const SChannelField& field)
{
    switch (field.kind) {
    case EFieldKind::Flag: return "0 off, 1 on";
    case EFieldKind::Choice: {
        std::string str;
        for (int n = 0; n < field.choices.nCount; ++n)
            str += (n == 0 ? "" : ", ") + std::to_string(n) + " " + field.choices.ppszNames[n];
        return str;
    }
    case EFieldKind::Number: break;
    }
    return {};
}

std::string Describe(const SChannelField& field, const std::string& strPrefix = {})
{
    const SFieldNote* pNote = NoteOf(field);
    std::string str = strPrefix + (pNote ? pNote->pszNote : field.pszKey);
    const std::string strValues = ValuesText(field);
    return strValues.empty() ? str : str + ": " + strValues;
}

bool IsFault(const SChannelField& field)
{
    return field.eventSet == EVENT_LAMP_FAULT || field.eventSet == EVENT_CHANNEL_FAULT;
}

// Which tables carry a field: the outputs are coils, every other setting a holding register;
// what the controller reports is an input register, and a fault a discrete input as well.
bool InTable(const SChannelField& field, EModbusTable table)
{
    switch (table) {
    case EModbusTable::Coil: return !field.bReported && field.kind == EFieldKind::Flag && field.group == EFieldGroup::Output;
    case EModbusTable::DiscreteInput: return field.bReported && IsFault(field);
    case EModbusTable::InputRegister: return field.bReported;
    case EModbusTable::HoldingRegister: return !field.bReported;
    }
    return false;
}

struct SControllerRow {
    EModbusTable table;
    EControllerValue value;
    const char* pszKey;
    int32_t nMin;
    int32_t nMax;
    const char* pszUnit;
    const char* pszDescription;
};
// In address order within each table, from 0.
constexpr SControllerRow CONTROLLER_ROWS[] = {
    {EModbusTable::InputRegister, EControllerValue::Available, "available", 0, 2, "",
     "controller availability: 0 offline, 1 online, 2 not known yet"},
    {EModbusTable::InputRegister, EControllerValue::LampFaults, "lamp_faults", 0, 16, "", "channels whose lamp is open or short"},
    {EModbusTable::InputRegister, EControllerValue::ReadAge, "read_age", 0, READ_AGE_NONE, "s",
     "age of the last good read (65535: none yet or longer)"},
    {EModbusTable::InputRegister, EControllerValue::RecipeStatus, "recipe_status", 0, 3, "",
     "gateway's recipe: 0 idle, 1 applying, 2 done, 3 failed"},
    {EModbusTable::InputRegister, EControllerValue::RecipeActive, "recipe_active", 0, 65535, "",
     "number of the recipe selected last (0: none)"},
    {EModbusTable::HoldingRegister, EControllerValue::RecipeSelect, "recipe_select", 1, 65535, "",
     "write a recipe's number to apply it (any unit id: the recipe names its controllers); reads the one selected last, 0 for none"},
};

std::vector<SModbusEntry> BuildMap()
{
    std::vector<SModbusEntry> map;
    for (int t = 0; t < MODBUS_TABLE_COUNT; ++t) {
        const auto table = static_cast<EModbusTable>(t);
        const bool bBits = table == EModbusTable::Coil || table == EModbusTable::DiscreteInput;
        const bool bWritable = table == EModbusTable::Coil || table == EModbusTable::HoldingRegister;
        uint16_t nControllerAddress = 0;
        for (const SControllerRow& row : CONTROLLER_ROWS)
            if (row.table == table)
                map.push_back(SModbusEntry{table, nControllerAddress++, 0, nullptr, row.value, bWritable, row.nMin, row.nMax,
                                           row.pszKey, row.pszUnit, row.pszDescription, ""});
        int nField = 0;
        for (const SChannelField& field : CHANNEL_FIELDS) {
            if (!InTable(field, table))
                continue;
            const SFieldNote* pNote = NoteOf(field);
            for (int n = 1; n <= CHANNEL_COUNT; ++n) {
                SModbusEntry entry{table, 0, n, &field, EControllerValue::Available, bWritable, field.nMin, field.nMax,
                                   field.pszKey, pNote ? pNote->pszUnit : "", Describe(field),
                                   pNote && !bBits ? pNote->pszMaxFrom : ""};
                // A choice's fault bit is set for anything but its first value (a lamp not normal).
                if (table == EModbusTable::DiscreteInput && field.kind == EFieldKind::Choice) {
                    entry.nMax = 1;
                    entry.strDescription = std::string(field.pszKey) + " fault: 1 when not " + field.choices.ppszNames[0];
                }
                entry.nAddress = static_cast<uint16_t>(bBits ? MODBUS_BITS_PER_FIELD * nField + n - 1
                                                             : MODBUS_CHANNEL_STRIDE * n + nField);
                map.push_back(std::move(entry));
            }
            ++nField;
        }
    }
    std::sort(map.begin(), map.end(), [](const SModbusEntry& a, const SModbusEntry& b) {
        return a.table != b.table ? a.table < b.table : a.nAddress < b.nAddress;
    });
    return map;
}

std::string CsvCell(const std::string& str)
{
    if (str.find_first_of(",\"\n") == std::string::npos)
        return str;
    std::string out = "\"";
    for (const char c : str)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

} // namespace

const char* ModbusTableName(EModbusTable table) { return TABLE_NAMES[static_cast<int>(table)]; }

const std::vector<SModbusEntry>& ModbusMap()
{
    static const std::vector<SModbusEntry> map = BuildMap();
    return map;
}

const SModbusEntry* FindModbusEntry(EModbusTable table, uint16_t nAddress)
{
    const std::vector<SModbusEntry>& map = ModbusMap();
    const auto it = std::lower_bound(map.begin(), map.end(), std::make_pair(table, nAddress),
                                     [](const SModbusEntry& entry, const std::pair<EModbusTable, uint16_t>& key) {
                                         return entry.table != key.first ? entry.table < key.first : entry.nAddress < key.second;
                                     });
    return it != map.end() && it->table == table && it->nAddress == nAddress ? &*it : nullptr;
}

std::string ModbusMapCsv(const std::vector<SModbusUnit>& units)
{
    std::string str = "name,unit_id,table,address,channel,field,type,access,min,max,unit,description\n";
    std::vector<std::string> prefixes;
    for (const SModbusUnit& unit : units) {
        // A tag name is a PLC identifier: letters, digits and single underscores, not led by a digit.
        std::string strPrefix;
        for (const char c : unit.strId) {
            const bool bWord = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (bWord)
                strPrefix += c;
            else if (!strPrefix.empty() && strPrefix.back() != '_')
                strPrefix += '_';
        }
        while (!strPrefix.empty() && strPrefix.back() == '_')
            strPrefix.pop_back();
        if (strPrefix.empty() || (strPrefix[0] >= '0' && strPrefix[0] <= '9') ||
            std::find(prefixes.begin(), prefixes.end(), strPrefix) != prefixes.end())
            strPrefix = "unit" + std::to_string(unit.nUnitId);
        prefixes.push_back(strPrefix);
        for (const SModbusEntry& entry : ModbusMap()) {
            char szChannel[8];
            std::snprintf(szChannel, sizeof szChannel, "_ch%02d", entry.nChannel);
            const std::string strChannel = strPrefix + (entry.nChannel == 0 ? "" : szChannel) + "_";
            const char* pszSuffix = entry.table == EModbusTable::Coil            ? "_coil"
                                    : entry.table == EModbusTable::DiscreteInput ? "_bit"
                                                                                 : "";
            const bool bBits = entry.table == EModbusTable::Coil || entry.table == EModbusTable::DiscreteInput;
            str += strChannel + entry.strKey + pszSuffix + "," + std::to_string(unit.nUnitId) + "," +
                   ModbusTableName(entry.table) + "," + std::to_string(entry.nAddress) + "," + std::to_string(entry.nChannel) +
                   "," + CsvCell(entry.strKey) + "," + (bBits ? "BOOL" : "UINT16") + "," + (entry.bWritable ? "rw" : "r") +
                   "," + std::to_string(entry.nMin) + "," +
                   (entry.strMaxFrom.empty() ? std::to_string(entry.nMax) : strChannel + entry.strMaxFrom) + "," +
                   CsvCell(entry.strUnit) + "," + CsvCell(entry.strDescription) + "\n";
        }
    }
    return str;
}
