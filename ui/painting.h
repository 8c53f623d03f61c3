#pragma once
// The dialog's own part in mouse handling: a press on a channel's output area applies its current.

#include "ui/channel_columns.h"
#include "ui/dialog_host.h"

// Unlike the system's own test, the right and bottom edges count as inside.
constexpr bool PointInRectInclusive(int x, int y, int left, int top, int right, int bottom)
{
    return left <= x && x <= right && top <= y && y <= bottom;
}

// Box A of each channel block, all edges inclusive; indexed by column.
inline constexpr SRect OUTPUT_AREAS[COLUMN_COUNT] = {{10, 92, 377, 292}, {10, 311, 377, 511}};
