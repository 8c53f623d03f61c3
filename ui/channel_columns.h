#pragma once
// The two channel columns are twins: every role has one control per column. Handlers are
// written once and take the column; this table is the only place the column's controls are named.

enum EColumnRole {
    ROLE_CHANNEL_BUTTON,
    ROLE_LAMP,
    ROLE_OUTPUT_ON,
    ROLE_OUTPUT_OFF,
    ROLE_SLIDER,
    ROLE_CURRENT_SPIN,
    ROLE_CURRENT_EDIT,
    ROLE_SCALE_MIN,
    ROLE_SCALE_MAX,
    ROLE_MAX_SET,
    ROLE_MAX_AUTO,
    ROLE_MAX_MANUAL,
    ROLE_MAX_SPIN,
    ROLE_MAX_EDIT,
    ROLE_MAX_UNIT,
    ROLE_MAX_CONFIRM,
    ROLE_TRIGGER_ON,
    ROLE_TRIGGER_OFF,
    ROLE_SOURCE_INT,
    ROLE_SOURCE_EXT,
    ROLE_MODE_LEVEL,
    ROLE_MODE_EDGE,
    ROLE_LEVEL_HIGH,
    ROLE_LEVEL_LOW,
    ROLE_EDGE_RISING,
    ROLE_EDGE_FALLING,
    ROLE_FREQ_SPIN,
    ROLE_FREQ_EDIT,
    ROLE_DELAY_SPIN,
    ROLE_DELAY_EDIT,
    ROLE_DELAY_MS,
    ROLE_DELAY_US,
    ROLE_DURATION_SPIN,
    ROLE_DURATION_EDIT,
    ROLE_DURATION_MS,
    ROLE_DURATION_US,
    ROLE_TRIGGER_SET,
    ROLE_TRIGGER_CONFIRM,
    ROLE_BOOST_ON,
    ROLE_BOOST_OFF,
    ROLE_BOOST_SPIN,
    ROLE_BOOST_EDIT,
    ROLE_BOOST_SET,
    ROLE_BOOST_CONFIRM,
    ROLE_COUNT
};

constexpr int COLUMN_LEFT = 0;   // upper block: channel 2p + 1
constexpr int COLUMN_RIGHT = 1;  // lower block: channel 2p + 2
constexpr int COLUMN_COUNT = 2;

// COLUMN_CONTROLS[column][role] is the control's identifier.
extern const int COLUMN_CONTROLS[COLUMN_COUNT][ROLE_COUNT];

// Finds which column and role a control plays; false for controls outside the columns.
bool FindColumnControl(int nId, int& nColumn, EColumnRole& role);
