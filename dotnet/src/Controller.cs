using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace Orvex
{
    /// <summary>Whether a line echoes what it sends, as a two-wire RS-485 adapter hears its own
    /// transmission (the values are the C library's ORVEX_ECHO_*).</summary>
    public enum LineEcho
    {
        /// <summary>A byte-for-byte copy of the command is dropped before the answer is looked
        /// for; the line is known to echo from its first whole copy.</summary>
        Auto = 0,
        /// <summary>The whole echo is required before every answer (an adapter that delivers in
        /// bursts).</summary>
        On = 1,
        /// <summary>The line never echoes.</summary>
        Off = 2,
    }

    /// <summary>A light-source controller on a serial line (or a serial device server) and its
    /// device number.</summary>
    /// <remarks>
    /// <para>Every command waits on the line for its whole answer, at most <see cref="Timeout"/>
    /// from the end of sending, and throws an <see cref="OrvexException"/> subclass when it fails.
    /// Every value is checked against its field on the wire before anything is sent.</para>
    /// <para>Thread rules are the C library's: any thread may call, and calls on one controller
    /// (and on the controllers of one line, <see cref="ForDevice"/>) run one exchange at a time.
    /// <see cref="Dispose"/> may come from any thread: a call in progress finishes first (within
    /// its timeout), later calls throw <see cref="ObjectDisposedException"/>.</para>
    /// </remarks>
    public sealed class Controller : IDisposable
    {
        /// <summary>The timeout and the settle time a controller starts with: 2 s.</summary>
        public static readonly TimeSpan DefaultTimeout = TimeSpan.FromMilliseconds(2000);

        private readonly ControllerHandle _handle;
        private TimeSpan _timeout = DefaultTimeout;
        private TimeSpan _settleTime = DefaultTimeout;
        private LineEcho _echo = LineEcho.Auto;
        private int _deviceNumber = 1;

        /// <summary>A controller that is not open yet.</summary>
        public Controller()
        {
            IntPtr token;
            Errors.Check(IntPtr.Zero, NativeMethods.orvex_new(out token));
            _handle = new ControllerHandle(token);
            Channels = new ChannelCollection(this);
        }

        /// <summary>A controller opened on <paramref name="port"/> (see <see cref="Open(string, int, TimeSpan)"/>).</summary>
        public Controller(string port, int deviceNumber = 1) : this()
        {
            OpenOrDispose(port, deviceNumber, DefaultTimeout);
        }

        /// <summary>A controller opened on <paramref name="port"/> with a timeout of its own.</summary>
        public Controller(string port, int deviceNumber, TimeSpan timeout) : this()
        {
            OpenOrDispose(port, deviceNumber, timeout);
        }

        private Controller(IntPtr token, int deviceNumber, TimeSpan timeout, TimeSpan settleTime)
        {
            _handle = new ControllerHandle(token);
            _deviceNumber = deviceNumber;
            _timeout = timeout;
            _settleTime = settleTime;
            Channels = new ChannelCollection(this);
        }

        /// <summary>The version of the native library, "MAJOR.MINOR.PATCH".</summary>
        public static string LibraryVersion
        {
            get { return Marshal.PtrToStringAnsi(NativeMethods.orvex_version()); }
        }

        /// <summary>The sixteen channels: <c>controller.Channels[3].Current = 250</c>.</summary>
        public ChannelCollection Channels { get; private set; }

        /// <summary>The raw handle, for code that calls the C library itself.</summary>
        public ControllerHandle Handle
        {
            get { return _handle; }
        }

        /// <summary>The device number this controller's commands go to, 1 to 16; setting it sends
        /// nothing (<see cref="ChangeDeviceNumber"/> changes the controller's own).</summary>
        public int DeviceNumber
        {
            get { return _deviceNumber; }
            set
            {
                Invoke(h => NativeMethods.orvex_use_device(h, value));
                _deviceNumber = value;
            }
        }

        /// <summary>The longest wait for a whole answer, from the end of sending (2 s at first).</summary>
        public TimeSpan Timeout
        {
            get { return _timeout; }
            set
            {
                Invoke(h => NativeMethods.orvex_set_timeout(h, Milliseconds(value, "Timeout")));
                _timeout = value;
            }
        }

        /// <summary>How long the line must stay quiet after a timeout, noise or a malformed answer
        /// before the next command goes out, 0 to 600 s (2 s at first); shared by the controllers
        /// of a line.</summary>
        public TimeSpan SettleTime
        {
            get { return _settleTime; }
            set
            {
                Invoke(h => NativeMethods.orvex_set_settle_time(h, Milliseconds(value, "SettleTime")));
                _settleTime = value;
            }
        }

        /// <summary>Whether the line echoes what it sends (<see cref="LineEcho.Auto"/> at first);
        /// shared by the controllers of a line. The echo of a command is never its answer; one that
        /// differs from what was sent throws <see cref="MalformedAnswerException"/>.</summary>
        public LineEcho Echo
        {
            get { return _echo; }
            set
            {
                Invoke(h => NativeMethods.orvex_set_echo(h, (int)value));
                _echo = value;
            }
        }

        /// <summary>Opens a local port (COM3, /dev/ttyUSB0) or a serial device server
        /// ("tcp://host:port", "rfc2217://host:port") for device number 1, with the default timeout.</summary>
        public void Open(string port)
        {
            Open(port, 1, DefaultTimeout);
        }

        /// <summary>Opens <paramref name="port"/> for a device number, 1 to 16.</summary>
        public void Open(string port, int deviceNumber)
        {
            Open(port, deviceNumber, DefaultTimeout);
        }

        /// <summary>Opens <paramref name="port"/> for a device number; connecting to a device
        /// server takes at most <paramref name="timeout"/>, which then serves every answer.</summary>
        /// <exception cref="PortOpenException">The port cannot be opened; its
        /// <see cref="PortOpenException.Reason"/> says why.</exception>
        public void Open(string port, int deviceNumber, TimeSpan timeout)
        {
            uint ms = Milliseconds(timeout, "timeout");
            Invoke(h => NativeMethods.orvex_open(h, NativeMethods.Utf8(port, "port"), deviceNumber, ms));
            _deviceNumber = deviceNumber;
            _timeout = timeout;
        }

        /// <summary>Closes the line (a watch in progress ends); the controller may be opened again.</summary>
        public void Close()
        {
            Invoke(h => NativeMethods.orvex_close(h));
        }

        /// <summary>Frees the handle; a second call does nothing.</summary>
        public void Dispose()
        {
            _handle.Dispose();
        }

        /// <summary>Another controller on the same open line for another device number (several
        /// controllers on one RS-485 line); it is disposed on its own, and the port closes with the
        /// last of them.</summary>
        public Controller ForDevice(int deviceNumber)
        {
            IntPtr token = IntPtr.Zero;
            Invoke(h => NativeMethods.orvex_for_device(h, deviceNumber, out token));
            var other = new Controller(token, deviceNumber, _timeout, _settleTime);
            other._echo = _echo;
            return other;
        }

        /// <summary>Reads the configuration: the device number and the sixteen channels.</summary>
        public Configuration ReadConfiguration()
        {
            var config = NativeMethods.Sized<NativeMethods.ConfigStruct>();
            var channels = new NativeMethods.ChannelStruct[NativeMethods.ChannelCount];
            channels[0] = NativeMethods.Sized<NativeMethods.ChannelStruct>();
            Invoke(h => NativeMethods.orvex_read_config(h, ref config, channels, (UIntPtr)channels.Length));
            var states = new ChannelState[channels.Length];
            for (int i = 0; i < channels.Length; ++i)
                states[i] = new ChannelState(channels[i]);
            return new Configuration(config.device_number, states);
        }

        /// <summary>Gives the controller a new device number, 1 to 16; this controller's later
        /// commands go to it.</summary>
        public void ChangeDeviceNumber(int newNumber)
        {
            Invoke(h => NativeMethods.orvex_set_device_number(h, newNumber));
            _deviceNumber = newNumber;
        }

        /// <summary>Asks device numbers 1 to 16 in turn; returns those that answered.</summary>
        public IReadOnlyList<int> Scan()
        {
            var numbers = new int[NativeMethods.ChannelCount];
            int count = Invoke(h => NativeMethods.orvex_scan(h, numbers, (UIntPtr)numbers.Length));
            Array.Resize(ref numbers, count);
            return numbers;
        }

        /// <summary>The configuration as JSON, as <c>orvexctl dump</c> writes it.</summary>
        public string DumpJson()
        {
            string text = null;
            Invoke(h => Text((byte[] buffer, UIntPtr size, out UIntPtr needed) =>
                NativeMethods.orvex_dump_json(h, buffer, size, out needed), out text));
            return text;
        }

        /// <summary>Checks the whole document, then sends it; returns the number of channels applied.</summary>
        /// <remarks>A failure part way leaves the channels before it applied: the exception's
        /// <see cref="OrvexException.AppliedChannels"/> says which.</remarks>
        public int ApplyJson(string json)
        {
            return Invoke(h => NativeMethods.orvex_apply_json(h, NativeMethods.Utf8(json, "json")));
        }

        /// <summary>What <see cref="ApplyJson"/> would send, sending nothing: one line per command,
        /// its step and its frame in hex ("channel 3 current: 64 06 ...").</summary>
        public string ApplyJsonDryRun(string json)
        {
            byte[] document = NativeMethods.Utf8(json, "json");
            string text = null;
            Invoke(h => Text((byte[] buffer, UIntPtr size, out UIntPtr needed) =>
                NativeMethods.orvex_apply_json_dry_run(h, document, buffer, size, out needed), out text));
            return text;
        }

        /// <summary>Reads the configuration once and returns what changed since this controller's
        /// last poll, lamp faults first; the first poll reports the lamps and channels already faulty.</summary>
        public IReadOnlyList<WatchEvent> PollChanges()
        {
            var events = new NativeMethods.EventStruct[32];
            events[0] = NativeMethods.Sized<NativeMethods.EventStruct>();
            int count = Invoke(h => NativeMethods.orvex_watch_poll(h, events, (UIntPtr)events.Length));
            var result = new WatchEvent[count];
            for (int i = 0; i < count; ++i)
                result[i] = new WatchEvent(events[i]);
            return result;
        }

        /// <summary>The serial ports of this machine.</summary>
        public static IReadOnlyList<PortInfo> ListPorts()
        {
            IntPtr list;
            int count = Errors.Check(IntPtr.Zero, NativeMethods.orvex_list_ports(out list));
            try
            {
                var ports = new PortInfo[count];
                for (int i = 0; i < count; ++i)
                {
                    var index = (UIntPtr)i;
                    string name, description;
                    Errors.Check(IntPtr.Zero, Text((byte[] b, UIntPtr s, out UIntPtr n) =>
                        NativeMethods.orvex_port_name(list, index, b, s, out n), out name));
                    Errors.Check(IntPtr.Zero, Text((byte[] b, UIntPtr s, out UIntPtr n) =>
                        NativeMethods.orvex_port_description(list, index, b, s, out n), out description));
                    ports[i] = new PortInfo(name, description);
                }
                return ports;
            }
            finally
            {
                NativeMethods.orvex_free_port_list(list);
            }
        }

        // Makes a call with the library's handle, held for the call and the reading of its error, so
        // that a Dispose on another thread frees it only afterwards.
        internal int Invoke(Func<IntPtr, int> call)
        {
            bool held = false;
            try
            {
                try
                {
                    _handle.DangerousAddRef(ref held);
                }
                catch (ObjectDisposedException)
                {
                    throw new ObjectDisposedException(typeof(Controller).FullName);
                }
                IntPtr token = _handle.DangerousGetHandle();
                return Errors.Check(token, call(token));
            }
            finally
            {
                if (held)
                    _handle.DangerousRelease();
            }
        }

        private void OpenOrDispose(string port, int deviceNumber, TimeSpan timeout)
        {
            try
            {
                Open(port, deviceNumber, timeout);
            }
            catch
            {
                Dispose();
                throw;
            }
        }

        private static uint Milliseconds(TimeSpan span, string what)
        {
            double ms = Math.Round(span.TotalMilliseconds);
            if (ms < 0 || ms > uint.MaxValue)
                throw new ArgumentOutOfRangeException(what, span, "0 to " + uint.MaxValue + " ms");
            return (uint)ms;
        }

        private delegate int TextCall(byte[] buffer, UIntPtr size, out UIntPtr needed);

        // A text the library copies whole or not at all: asked again at the length it needs.
        private static int Text(TextCall call, out string text)
        {
            var buffer = new byte[4096];
            while (true)
            {
                UIntPtr needed;
                int result = call(buffer, (UIntPtr)buffer.Length, out needed);
                if (result != NativeMethods.ErrorBuffer || (ulong)needed <= (ulong)buffer.Length)
                {
                    text = result >= 0 ? NativeMethods.FromUtf8(buffer) : null;
                    return result;
                }
                buffer = new byte[checked((int)(ulong)needed)];
            }
        }
    }
}
