#pragma once
// The channel table of the core and the records of the public API, both ways, walked over the
// channel schema.

#include "model/channel_schema.h"
#include "orvex/controller.hpp"
#include "protocol/commands.h"

#include <array>

// A field's value in the public record, as the record of the core holds it (flags 0 or 1).
int32_t FieldValue(const orvex::Channel& channel, const SChannelField& field);
void SetFieldValue(orvex::Channel& channel, const SChannelField& field, int32_t nValue);
// The groups the controller reported, as bits KnownBit(group) (ORVEX_KNOWN_*).
int32_t KnownMask(const orvex::Channel& channel);

orvex::Channel ChannelOf(const SChannelSettings& record, int nChannel);
SChannelSettings RecordOf(const orvex::Channel& channel);

orvex::Configuration ConfigurationOf(const CChannelTable& table, int32_t nDeviceNumber,
                                     const std::array<bool, CHANNEL_COUNT>& channelFault = {});
// Which channels of the configuration carry a channel fault.
std::array<bool, CHANNEL_COUNT> ChannelFaultsOf(const orvex::Configuration& config);
CChannelTable TableOf(const orvex::Configuration& config);

STriggerTiming TimingOf(const orvex::Trigger& trigger);

// The value a channel holds for a field, as a watch event and the C interface's orvex_channel
// carry it (known: the ORVEX_KNOWN_* bits); 0 for the device number, which is no channel's.
int FieldValue(const orvex::Channel& channel, orvex::Field field);
