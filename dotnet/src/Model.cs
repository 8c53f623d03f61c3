using System;
using System.Collections.Generic;

namespace Orvex
{
    /// <summary>A lamp's state as the controller reports it.</summary>
    public enum LampState
    {
        /// <summary>The lamp is connected and sound.</summary>
        Normal = 0,
        /// <summary>Open circuit.</summary>
        Open = 1,
        /// <summary>Short circuit.</summary>
        Short = 2,
    }

    /// <summary>The groups of a channel the controller reported; the others hold the defaults.</summary>
    [Flags]
    public enum KnownGroups
    {
        /// <summary>Nothing reported.</summary>
        None = 0,
        /// <summary>The output switch.</summary>
        Output = 0x1,
        /// <summary>The drive and maximum currents.</summary>
        Current = 0x2,
        /// <summary>Trigger and timing.</summary>
        Trigger = 0x4,
        /// <summary>Brightness boost.</summary>
        Boost = 0x8,
    }

    /// <summary>Where the trigger comes from.</summary>
    public enum TriggerSource
    {
        /// <summary>The controller's own generator, at <see cref="Trigger.FrequencyHz"/>.</summary>
        Internal = 0,
        /// <summary>The trigger input.</summary>
        External = 1,
    }

    /// <summary>How the trigger is taken.</summary>
    public enum TriggerMode
    {
        /// <summary>While the input is at its level.</summary>
        Level = 0,
        /// <summary>On the input's edge.</summary>
        Edge = 1,
    }

    /// <summary>Which level or edge triggers.</summary>
    public enum TriggerPolarity
    {
        /// <summary>High level, or rising edge.</summary>
        HighOrRising = 0,
        /// <summary>Low level, or falling edge.</summary>
        LowOrFalling = 1,
    }

    /// <summary>The unit of a delay or a duration.</summary>
    public enum TimeUnit
    {
        /// <summary>Microseconds.</summary>
        Microseconds = 0,
        /// <summary>Milliseconds.</summary>
        Milliseconds = 1,
    }

    /// <summary>A channel's trigger and timing: its seven entries always go out together.</summary>
    /// <remarks>The ranges are the wire's (frequency 0 to 255, delay and duration 0 to 65535); the
    /// library checks them before anything is sent.</remarks>
    public sealed class Trigger
    {
        /// <summary>Whether the channel is triggered.</summary>
        public bool On { get; set; }
        /// <summary>Where the trigger comes from.</summary>
        public TriggerSource Source { get; set; }
        /// <summary>The internal trigger's frequency, 0 to 255 Hz.</summary>
        public int FrequencyHz { get; set; }
        /// <summary>Level or edge.</summary>
        public TriggerMode Mode { get; set; }
        /// <summary>Which level or edge.</summary>
        public TriggerPolarity Polarity { get; set; }
        /// <summary>The delay, 0 to 65535 in <see cref="DelayUnit"/>.</summary>
        public int Delay { get; set; }
        /// <summary>The unit of <see cref="Delay"/>.</summary>
        public TimeUnit DelayUnit { get; set; }
        /// <summary>The duration, 0 to 65535 in <see cref="DurationUnit"/>.</summary>
        public int Duration { get; set; }
        /// <summary>The unit of <see cref="Duration"/>.</summary>
        public TimeUnit DurationUnit { get; set; }

        internal NativeMethods.TriggerStruct ToNative()
        {
            var t = NativeMethods.Sized<NativeMethods.TriggerStruct>();
            t.on = On ? 1 : 0;
            t.external = (int)Source;
            t.frequency_hz = FrequencyHz;
            t.edge = (int)Mode;
            t.low_or_falling = (int)Polarity;
            t.delay = Delay;
            t.delay_ms = (int)DelayUnit;
            t.duration = Duration;
            t.duration_ms = (int)DurationUnit;
            return t;
        }
    }

    /// <summary>One channel as a configuration read reported it; a snapshot that does not change.</summary>
    public sealed class ChannelState
    {
        internal ChannelState(NativeMethods.ChannelStruct c)
        {
            Number = c.channel;
            Known = (KnownGroups)c.known;
            Lamp = (LampState)c.lamp;
            Output = c.output_on != 0;
            Current = c.current_ma;
            MaxCurrent = c.max_current_ma;
            MaxCurrentAuto = c.max_current_auto != 0;
            Trigger = new Trigger
            {
                On = c.trigger_on != 0,
                Source = (TriggerSource)c.trigger_external,
                FrequencyHz = c.trigger_frequency_hz,
                Mode = (TriggerMode)c.trigger_edge,
                Polarity = (TriggerPolarity)c.trigger_low_or_falling,
                Delay = c.trigger_delay,
                DelayUnit = (TimeUnit)c.trigger_delay_ms,
                Duration = c.trigger_duration,
                DurationUnit = (TimeUnit)c.trigger_duration_ms,
            };
            BoostOn = c.boost_on != 0;
            BoostPercent = c.boost_percent;
            ChannelFault = c.channel_fault != 0;
        }

        /// <summary>The channel, 1 to 16.</summary>
        public int Number { get; private set; }
        /// <summary>The groups the controller reported.</summary>
        public KnownGroups Known { get; private set; }
        /// <summary>The lamp's state.</summary>
        public LampState Lamp { get; private set; }
        /// <summary>Whether the output is on.</summary>
        public bool Output { get; private set; }
        /// <summary>The drive current in mA.</summary>
        public int Current { get; private set; }
        /// <summary>The maximum current in mA.</summary>
        public int MaxCurrent { get; private set; }
        /// <summary>Whether the controller measured the maximum itself.</summary>
        public bool MaxCurrentAuto { get; private set; }
        /// <summary>Trigger and timing (a copy: changing it sends nothing).</summary>
        public Trigger Trigger { get; private set; }
        /// <summary>Whether brightness boost is on.</summary>
        public bool BoostOn { get; private set; }
        /// <summary>The boost in percent.</summary>
        public int BoostPercent { get; private set; }
        /// <summary>Whether the report carried a channel-fault entry for this channel.</summary>
        public bool ChannelFault { get; private set; }
    }

    /// <summary>What one configuration read reported.</summary>
    public sealed class Configuration
    {
        internal Configuration(int deviceNumber, IReadOnlyList<ChannelState> channels)
        {
            DeviceNumber = deviceNumber;
            Channels = channels;
        }

        /// <summary>The device number the controller answered with.</summary>
        public int DeviceNumber { get; private set; }

        /// <summary>The sixteen channels; element n - 1 is channel n.</summary>
        public IReadOnlyList<ChannelState> Channels { get; private set; }

        /// <summary>Channel <paramref name="number"/>, 1 to 16.</summary>
        public ChannelState this[int number]
        {
            get
            {
                if (number < 1 || number > Channels.Count)
                    throw new ArgumentOutOfRangeException("number", number, "a channel is 1 to 16");
                return Channels[number - 1];
            }
        }
    }

    /// <summary>The kind of a <see cref="WatchEvent"/>.</summary>
    public enum WatchEventKind
    {
        /// <summary>A lamp went open or short, or already was when the watch began.</summary>
        LampFault = 1,
        /// <summary>A lamp is normal again.</summary>
        LampNormal = 2,
        /// <summary>A value changed, by this program or another.</summary>
        Changed = 3,
        /// <summary>The controller reports a fault on the channel, or already did when the watch began.</summary>
        ChannelFault = 4,
        /// <summary>It no longer does.</summary>
        ChannelFaultCleared = 5,
    }

    /// <summary>The value a <see cref="WatchEvent"/> is about (the <c>ORVEX_FIELD_*</c> values).</summary>
    public enum WatchField
    {
        /// <summary>The lamp state (<see cref="LampState"/> values).</summary>
        Lamp = 0,
        /// <summary>The output switch.</summary>
        Output = 1,
        /// <summary>The drive current.</summary>
        Current = 2,
        /// <summary>The maximum current.</summary>
        MaxCurrent = 3,
        /// <summary>Whether the maximum was measured.</summary>
        MaxCurrentAuto = 4,
        /// <summary>Trigger on or off.</summary>
        Trigger = 5,
        /// <summary>The trigger source.</summary>
        Source = 6,
        /// <summary>The internal trigger frequency.</summary>
        Frequency = 7,
        /// <summary>Level or edge.</summary>
        Mode = 8,
        /// <summary>The polarity.</summary>
        Polarity = 9,
        /// <summary>The delay.</summary>
        Delay = 10,
        /// <summary>The delay's unit.</summary>
        DelayUnit = 11,
        /// <summary>The duration.</summary>
        Duration = 12,
        /// <summary>The duration's unit.</summary>
        DurationUnit = 13,
        /// <summary>Boost on or off.</summary>
        Boost = 14,
        /// <summary>The boost percent.</summary>
        BoostPercent = 15,
        /// <summary>The groups reported.</summary>
        Known = 16,
        /// <summary>The device number (channel 0).</summary>
        DeviceNumber = 17,
        /// <summary>The channel-fault entry.</summary>
        ChannelFault = 18,
    }

    /// <summary>A change seen by <see cref="Controller.PollChanges"/>; lamp faults of one read come first.</summary>
    public sealed class WatchEvent
    {
        internal WatchEvent(NativeMethods.EventStruct e)
        {
            Kind = (WatchEventKind)e.kind;
            Channel = e.channel;
            Field = (WatchField)e.field;
            OldValue = e.old_value;
            NewValue = e.new_value;
        }

        /// <summary>What happened.</summary>
        public WatchEventKind Kind { get; private set; }
        /// <summary>The channel, 1 to 16; 0 for the device number.</summary>
        public int Channel { get; private set; }
        /// <summary>The value it is about.</summary>
        public WatchField Field { get; private set; }
        /// <summary>The value before.</summary>
        public int OldValue { get; private set; }
        /// <summary>The value now.</summary>
        public int NewValue { get; private set; }

        /// <inheritdoc />
        public override string ToString()
        {
            string where = Channel != 0 ? "channel " + Channel : "device";
            if (Field == WatchField.Lamp)
                return where + ": lamp " + ((LampState)OldValue).ToString().ToLowerInvariant() + " -> "
                    + ((LampState)NewValue).ToString().ToLowerInvariant();
            return where + ": " + Field + " " + OldValue + " -> " + NewValue;
        }
    }

    /// <summary>A serial port of this machine.</summary>
    public sealed class PortInfo
    {
        internal PortInfo(string name, string description)
        {
            Name = name;
            Description = description;
        }

        /// <summary>What <see cref="Controller.Open(string)"/> takes: COM3, /dev/ttyUSB0.</summary>
        public string Name { get; private set; }
        /// <summary>What the system says the port is.</summary>
        public string Description { get; private set; }
    }
}
