using System;
using System.Collections;
using System.Collections.Generic;

namespace Orvex
{
    /// <summary>The sixteen channels of a <see cref="Controller"/>, numbered 1 to 16.</summary>
    public sealed class ChannelCollection : IReadOnlyList<Channel>
    {
        private readonly Channel[] _channels = new Channel[NativeMethods.ChannelCount];

        internal ChannelCollection(Controller controller)
        {
            for (int i = 0; i < _channels.Length; ++i)
                _channels[i] = new Channel(controller, i + 1);
        }

        /// <summary>Channel <paramref name="number"/>, 1 to 16.</summary>
        /// <exception cref="ArgumentOutOfRangeException">Not a channel of the controller.</exception>
        public Channel this[int number]
        {
            get
            {
                if (number < 1 || number > _channels.Length)
                    throw new ArgumentOutOfRangeException("number", number, "a channel is 1 to 16");
                return _channels[number - 1];
            }
        }

        /// <summary>16.</summary>
        public int Count
        {
            get { return _channels.Length; }
        }

        /// <inheritdoc />
        public IEnumerator<Channel> GetEnumerator()
        {
            return ((IEnumerable<Channel>)_channels).GetEnumerator();
        }

        IEnumerator IEnumerable.GetEnumerator()
        {
            return GetEnumerator();
        }
    }

    /// <summary>One channel of a controller. Setting a property sends its command and returns
    /// once the controller accepted it; reading one makes a configuration read (<see cref="Read"/>
    /// gives every value of one read).</summary>
    /// <remarks>The ranges are the wire's: currents and boost percent 0 to 65535 (the controller
    /// refuses a current above the channel's maximum, <see cref="RefusedException"/>). A value
    /// outside its field throws <see cref="InvalidValueException"/> and sends nothing.</remarks>
    public sealed class Channel
    {
        private readonly Controller _controller;

        internal Channel(Controller controller, int number)
        {
            _controller = controller;
            Number = number;
        }

        /// <summary>The channel, 1 to 16.</summary>
        public int Number { get; private set; }

        /// <summary>The channel as the controller reports it now.</summary>
        public ChannelState Read()
        {
            return _controller.ReadConfiguration()[Number];
        }

        /// <summary>Whether the output is on.</summary>
        public bool Output
        {
            get { return Read().Output; }
            set { _controller.Invoke(h => NativeMethods.orvex_set_output(h, Number, value ? 1 : 0)); }
        }

        /// <summary>The drive current in mA, 0 to the channel's maximum.</summary>
        public int Current
        {
            get { return Read().Current; }
            set { _controller.Invoke(h => NativeMethods.orvex_set_current(h, Number, value)); }
        }

        /// <summary>The maximum current in mA, 0 to 65535.</summary>
        public int MaxCurrent
        {
            get { return Read().MaxCurrent; }
            set { _controller.Invoke(h => NativeMethods.orvex_set_max_current(h, Number, value)); }
        }

        /// <summary>Trigger and timing; all seven entries go out together.</summary>
        public Trigger Trigger
        {
            get { return Read().Trigger; }
            set
            {
                if (value == null)
                    throw new ArgumentNullException("value");
                var t = value.ToNative();
                _controller.Invoke(h => NativeMethods.orvex_set_trigger(h, Number, ref t));
            }
        }

        /// <summary>Lets the controller measure the maximum current; returns it, in mA.</summary>
        public int MeasureMaxCurrent()
        {
            int measured = 0;
            _controller.Invoke(h => NativeMethods.orvex_auto_max_current(h, Number, out measured));
            return measured;
        }

        /// <summary>Switches brightness boost on at <paramref name="percent"/>, 0 to 65535.</summary>
        public void BoostOn(int percent)
        {
            _controller.Invoke(h => NativeMethods.orvex_boost_on(h, Number, percent));
        }

        /// <summary>Switches brightness boost off.</summary>
        public void BoostOff()
        {
            _controller.Invoke(h => NativeMethods.orvex_boost_off(h, Number));
        }
    }
}
