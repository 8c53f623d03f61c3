"""What the controller reports, as plain Python values."""

import dataclasses
import datetime
import enum
from typing import Optional, Tuple

from . import _native


class Lamp(enum.IntEnum):
    NORMAL = 0
    OPEN = 1
    SHORT = 2

    # Printed as orvexctl prints it: normal, open, short.
    def __str__(self):
        return self.name.lower()

    def __format__(self, spec):
        return format(str(self), spec)


class Known(enum.IntFlag):
    """The groups of a channel that the controller reported; the others hold defaults."""

    NONE = 0
    OUTPUT = 0x1
    CURRENT = 0x2
    TRIGGER = 0x4
    BOOST = 0x8


class EventKind(enum.IntEnum):
    LAMP_FAULT = 1   # a lamp went open or short, or was already when the watch began
    LAMP_NORMAL = 2  # a lamp is normal again
    CHANGED = 3      # a value changed, by this program or someone else
    CHANNEL_FAULT = 4          # the controller reports a fault on the channel, or already did when the watch began
    CHANNEL_FAULT_CLEARED = 5  # it no longer does


class Field(enum.IntEnum):
    LAMP = 0
    OUTPUT = 1
    CURRENT = 2
    MAX_CURRENT = 3
    MAX_CURRENT_AUTO = 4
    TRIGGER = 5
    SOURCE = 6
    FREQUENCY = 7
    MODE = 8
    POLARITY = 9
    DELAY = 10
    DELAY_UNIT = 11
    DURATION = 12
    DURATION_UNIT = 13
    BOOST = 14
    BOOST_PERCENT = 15
    KNOWN = 16
    DEVICE_NUMBER = 17
    CHANNEL_FAULT = 18


@dataclasses.dataclass(frozen=True)
class Trigger:
    """The trigger and timing command; all seven entries always go out together."""

    on: bool = False
    external: bool = False        # source: internal or external
    frequency_hz: int = 50        # internal trigger frequency, 0 to 255
    edge: bool = False            # mode: level or edge
    low_or_falling: bool = False  # polarity: high level / rising edge, or low level / falling edge
    delay: int = 10               # 0 to 65535, in ms when delay_ms else in us
    delay_ms: bool = False
    duration: int = 100           # 0 to 65535, in ms when duration_ms else in us
    duration_ms: bool = False

    @classmethod
    def _from_c(cls, t):
        return cls(bool(t.on), bool(t.external), t.frequency_hz, bool(t.edge), bool(t.low_or_falling),
                   t.delay, bool(t.delay_ms), t.duration, bool(t.duration_ms))


TRIGGER_FIELDS = tuple(f.name for f in dataclasses.fields(Trigger))


@dataclasses.dataclass(frozen=True)
class ChannelState:
    """One channel as the controller reported it."""

    number: int
    known: Known
    lamp: Lamp
    output: bool
    current: int            # mA
    max_current: int        # mA
    max_current_auto: bool  # measured by the controller rather than set by hand
    trigger: Trigger
    boost_on: bool
    boost_percent: int
    channel_fault: bool = False  # the report carried a channel-fault entry for this channel

    @property
    def boost(self) -> Optional[int]:
        """The boost percent while boost is on, None while it is off."""
        return self.boost_percent if self.boost_on else None

    @classmethod
    def _from_c(cls, c):
        trigger = Trigger(bool(c.trigger_on), bool(c.trigger_external), c.trigger_frequency_hz, bool(c.trigger_edge),
                          bool(c.trigger_low_or_falling), c.trigger_delay, bool(c.trigger_delay_ms),
                          c.trigger_duration, bool(c.trigger_duration_ms))
        return cls(c.channel, Known(c.known), Lamp(c.lamp), bool(c.output_on), c.current_ma, c.max_current_ma,
                   bool(c.max_current_auto), trigger, bool(c.boost_on), c.boost_percent, bool(c.channel_fault))


@dataclasses.dataclass(frozen=True)
class Configuration:
    device_number: int
    channels: Tuple[ChannelState, ...]  # channels[0] is channel 1

    def channel(self, number: int) -> ChannelState:
        if not 1 <= number <= _native.CHANNELS:
            from .errors import InvalidArgumentError
            raise InvalidArgumentError(f"channel must be 1 to {_native.CHANNELS}, got {number}")
        return self.channels[number - 1]

    @classmethod
    def _from_c(cls, config, channels):
        return cls(config.device_number, tuple(ChannelState._from_c(c) for c in channels))


@dataclasses.dataclass(frozen=True)
class Event:
    """A change seen by a watch; lamp faults of one read come before its other events."""

    kind: EventKind
    channel: int  # 0 for the device number
    field: Field
    old_value: int
    new_value: int
    # When the read that saw it came back, in UTC (timezone-aware); not part of equality.
    timestamp: Optional[datetime.datetime] = dataclasses.field(default=None, compare=False)

    @property
    def is_fault(self) -> bool:
        """A lamp fault (open or short)."""
        return self.kind == EventKind.LAMP_FAULT

    @property
    def is_channel_fault(self) -> bool:
        """The controller reports a fault on the channel."""
        return self.kind == EventKind.CHANNEL_FAULT

    def __str__(self):
        where = f"channel {self.channel}" if self.channel else "device"
        if self.field == Field.CHANNEL_FAULT:
            return f"{where}: channel fault {'reported' if self.new_value else 'cleared'}"
        if self.field == Field.LAMP:
            return f"{where}: lamp {Lamp(self.old_value).name.lower()} -> {Lamp(self.new_value).name.lower()}"
        return f"{where}: {self.field.name.lower()} {self.old_value} -> {self.new_value}"

    @classmethod
    def _from_c(cls, e, seen):
        return cls(EventKind(e.kind), e.channel, Field(e.field), e.old_value, e.new_value, seen)


@dataclasses.dataclass(frozen=True)
class PlannedCommand:
    """One command an apply would send: what it does ("channel 3 current") and its frame."""

    step: str
    frame: bytes


@dataclasses.dataclass(frozen=True)
class PortInfo:
    name: str         # what Controller takes: COM3, /dev/ttyUSB0
    description: str
