// Prints the channel schema as JSON, for the Python package's test that holds its hand-written
// names and numbers to it.
#include "model/channel_schema.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <iterator>
#include <string>
#include <vector>

// Walks CHANNEL_FIELDS in table order; ordered_json keeps the keys in the order they are set here.
int main()
{
    using json = nlohmann::ordered_json;
    // Indexed by the number of field.kind, as VALUES is by field.value: the names must stand in
    // the order of the enumerators.
    static const char* const KINDS[] = {"flag", "number", "choice"};
    static const char* const VALUES[] = {"byte1", "byte2", "word", "none"};
    // Made an array at once, so that an empty table would print as [] and not null.
    json fields = json::array();
    for (const SChannelField& field : CHANNEL_FIELDS) {
        json row;
        row["key"] = field.pszKey;
        row["c_name"] = field.pszCName;
        row["field"] = field.nField;
        row["param"] = field.byParam;
        row["value"] = VALUES[static_cast<int>(field.value)];
        row["min"] = field.nMin;
        row["max"] = field.nMax;
        row["default"] = field.nDefault;
        row["kind"] = KINDS[static_cast<int>(field.kind)];
        // The names are a pointer and a count; a count of 0 gives an empty list.
        row["choices"] = std::vector<std::string>(field.choices.ppszNames, field.choices.ppszNames + field.choices.nCount);
        row["event_set"] = EVENT_NAMES[field.eventSet];
        row["event_cleared"] = EVENT_NAMES[field.eventCleared];
        row["group"] = GROUP_NAMES[static_cast<int>(field.group)];
        row["reported"] = field.bReported;
        fields.push_back(row);
    }
    json doc;
    doc["fields"] = fields;
    // Pairs that each begin with a string become a JSON object, name to number.
    doc["field_numbers"] = {{KNOWN_NAME, FIELD_NUMBER_KNOWN}, {DEVICE_NUMBER_NAME, FIELD_NUMBER_DEVICE_NUMBER}};
    doc["events"] = std::vector<std::string>(std::begin(EVENT_NAMES), std::end(EVENT_NAMES));
    doc["groups"] = std::vector<std::string>(std::begin(GROUP_NAMES), std::end(GROUP_NAMES));
    doc["channels"] = CHANNEL_COUNT;
    std::cout << doc.dump(2) << "\n";
    return 0;
}
