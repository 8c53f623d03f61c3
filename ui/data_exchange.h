#pragma once
// Moving 32-bit values between the members and the texts of their controls, written once for
// every bound control.

#include "model/channel_schema.h"  // WIRE_WORD_MAX, WIRE_BYTE_MAX: what the fields carry
#include "ui/dialog_host.h"

#include <cstdint>
#include <optional>
#include <string_view>

constexpr size_t DDX_READ_LIMIT = 63;  // characters of a control's text that are read

// A decimal integer at the start of the text: leading blanks, an optional sign, at least one
// digit; whatever follows is ignored. Values beyond the 32-bit range saturate. Empty when the
// text does not begin with an integer.
std::optional<int32_t> ParseDialogInteger(std::string_view text);

struct SExchangeField {
    int nId;
    int32_t* pValue;
};

// Saving: stops at the first text that is no integer, tells the operator, focuses the control
// with its text selected and returns false; the members after it keep their values.
bool SaveFields(IDialogHost& host, const SExchangeField* pFields, size_t nCount);
// A number on its way to the wire: one that does not fit its field (0 to nMax) is refused with
// the range that travels, and its control gets the focus with its text selected, as a text
// that is no integer does. Returns whether it fits.
bool CheckWireValue(IDialogHost& host, int nId, int32_t nValue, int32_t nMax);

// Loading: a control that already shows its value is not written, so it raises no change.
void LoadFields(IDialogHost& host, const SExchangeField* pFields, size_t nCount);
