#pragma once
// The Modbus register map, walked over the channel schema so that a new field appears in it by
// itself. Every unit id (one per controller) has the same map:
//   coils             the settable on/off fields of the output group (the outputs), 16 per field
//   discrete inputs   the reported faults (lamp, channel), 16 per field
//   input registers   what only the controller reports, and the gateway's own values
//   holding registers every settable field, and the recipe select
// Bit tables: field k's channel n at 16 * k + n - 1. Register tables: the controller-level
// values at 0 upwards, channel n's fields at 32 * n upwards, in the schema's order.

#include "model/channel_schema.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class EModbusTable : uint8_t { Coil, DiscreteInput, InputRegister, HoldingRegister };
constexpr int MODBUS_TABLE_COUNT = 4;
const char* ModbusTableName(EModbusTable table);  // "coil", "discrete_input", ...

constexpr int MODBUS_BITS_PER_FIELD = 16;
constexpr int MODBUS_CHANNEL_STRIDE = 32;  // registers per channel block, with room for new fields

// Values that belong to the controller or the gateway rather than to a channel.
enum class EControllerValue : uint8_t {
    Available,     // 0 offline, 1 online, 2 not known yet
    LampFaults,    // channels whose lamp is open or short
    ReadAge,       // seconds since the last good read (65535: none yet, or longer)
    RecipeStatus,  // ERecipeStatus
    RecipeActive,  // the number of the recipe selected last, 0 for none
    RecipeSelect,  // written: apply the recipe with this number
};

// What the recipe status register says.
enum class ERecipeStatus : uint16_t { Idle = 0, Applying = 1, Done = 2, Failed = 3 };

constexpr uint16_t READ_AGE_NONE = 65535;

struct SModbusEntry {
    EModbusTable table;
    uint16_t nAddress;
    int nChannel;                 // 0 for a controller-level entry
    const SChannelField* pField;  // the channel's field, or null
    EControllerValue value;       // with no field
    bool bWritable;
    int32_t nMin;
    int32_t nMax;
    std::string strKey;  // the dump's JSON key, or the controller-level name
    std::string strUnit;
    std::string strDescription;
    std::string strMaxFrom;  // the key of the channel's register that bounds it, when nMax does not
};

// Every entry, by table then address.
const std::vector<SModbusEntry>& ModbusMap();
// The entry at this address of this table, or null.
const SModbusEntry* FindModbusEntry(EModbusTable table, uint16_t nAddress);
// A controller as the tag list names it.
struct SModbusUnit {
    int nUnitId;
    std::string strId;
};
// The map of every controller as CSV, a PLC's tag table (the header
// `name,unit_id,table,address,channel,field,type,access,min,max,unit,description`). A tag's name is
// the controller's id, its channel and its key (`st12_top_ch03_current`); a coil's ends in `_coil`,
// a discrete input's in `_bit`; `max` may name the tag that bounds it.
std::string ModbusMapCsv(const std::vector<SModbusUnit>& units);
