using System;
using System.Runtime.InteropServices;

namespace Orvex
{
    // The C interface as orvex.h declares it. Text crosses as zero-terminated UTF-8 in byte
    // arrays, so that the same assembly means the same bytes on Windows and on mono. The library
    // is "orvex": orvex.dll on Windows; on mono the assembly's .config maps it to liborvex.so.1.
    internal static class NativeMethods
    {
        private const string Library = "orvex";

        internal const int Ok = 0;
        internal const int ErrorArgument = -1;
        internal const int ErrorClosed = -2;
        internal const int ErrorOpen = -3;
        internal const int ErrorLost = -4;
        internal const int ErrorTimeout = -5;
        internal const int ErrorMalformed = -6;
        internal const int ErrorRefused = -7;
        internal const int ErrorBuffer = -8;
        internal const int ErrorSystem = -9;

        internal const int ChannelCount = 16;
        internal const int MessageMax = 512;

        [StructLayout(LayoutKind.Sequential)]
        internal struct TriggerStruct
        {
            public uint size;
            public int on;
            public int external;
            public int frequency_hz;
            public int edge;
            public int low_or_falling;
            public int delay;
            public int delay_ms;
            public int duration;
            public int duration_ms;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct ChannelStruct
        {
            public uint size;
            public int channel;
            public int known;
            public int lamp;
            public int output_on;
            public int current_ma;
            public int max_current_ma;
            public int max_current_auto;
            public int trigger_on;
            public int trigger_external;
            public int trigger_frequency_hz;
            public int trigger_edge;
            public int trigger_low_or_falling;
            public int trigger_delay;
            public int trigger_delay_ms;
            public int trigger_duration;
            public int trigger_duration_ms;
            public int boost_on;
            public int boost_percent;
            public int channel_fault;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct ConfigStruct
        {
            public uint size;
            public int device_number;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct EventStruct
        {
            public uint size;
            public int kind;
            public int channel;
            public int field;
            public int old_value;
            public int new_value;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct ErrorInfoStruct
        {
            public uint size;
            public int code;
            public int channel;
            public uint applied_channels;
            public int failed_step;
            public int failed_channel;
            public int detail;
            public int holder_pid;
        }

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr orvex_version();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_new(out IntPtr handle);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_free(IntPtr handle);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_open(IntPtr handle, byte[] port, int deviceNumber, uint timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_close(IntPtr handle);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_use_device(IntPtr handle, int deviceNumber);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_set_timeout(IntPtr handle, uint timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_set_settle_time(IntPtr handle, uint settleMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_set_echo(IntPtr handle, int echo);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_for_device(IntPtr handle, int deviceNumber, out IntPtr other);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_read_config(IntPtr handle, ref ConfigStruct config,
            [In, Out] ChannelStruct[] channels, UIntPtr count);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_set_output(IntPtr handle, int channel, int on);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_set_current(IntPtr handle, int channel, int milliamps);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_set_max_current(IntPtr handle, int channel, int milliamps);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_auto_max_current(IntPtr handle, int channel, out int measuredMa);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_set_trigger(IntPtr handle, int channel, ref TriggerStruct trigger);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_boost_on(IntPtr handle, int channel, int percent);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_boost_off(IntPtr handle, int channel);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_set_device_number(IntPtr handle, int newNumber);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_scan(IntPtr handle, [Out] int[] numbers, UIntPtr capacity);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_dump_json(IntPtr handle, [Out] byte[] buffer, UIntPtr size,
            out UIntPtr needed);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_apply_json(IntPtr handle, byte[] json);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_apply_json_dry_run(IntPtr handle, byte[] json, [Out] byte[] buffer,
            UIntPtr size, out UIntPtr needed);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_watch_poll(IntPtr handle, [In, Out] EventStruct[] events,
            UIntPtr capacity);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_list_ports(out IntPtr list);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_port_name(IntPtr list, UIntPtr index, [Out] byte[] buffer, UIntPtr size,
            out UIntPtr needed);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_port_description(IntPtr list, UIntPtr index, [Out] byte[] buffer,
            UIntPtr size, out UIntPtr needed);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_free_port_list(IntPtr list);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_last_error(IntPtr handle, [Out] byte[] buffer, UIntPtr size);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvex_last_error_info(IntPtr handle, ref ErrorInfoStruct info);

        internal static T Sized<T>() where T : struct
        {
            object value = new T();
            typeof(T).GetField("size").SetValue(value, (uint)Marshal.SizeOf(typeof(T)));
            return (T)value;
        }

        internal static byte[] Utf8(string text, string what)
        {
            if (text == null)
                throw new ArgumentNullException(what);
            var bytes = new byte[System.Text.Encoding.UTF8.GetByteCount(text) + 1];
            System.Text.Encoding.UTF8.GetBytes(text, 0, text.Length, bytes, 0);
            return bytes;
        }

        internal static string FromUtf8(byte[] buffer)
        {
            int length = Array.IndexOf(buffer, (byte)0);
            return System.Text.Encoding.UTF8.GetString(buffer, 0, length < 0 ? buffer.Length : length);
        }
    }
}
