using System;
using System.Collections.Generic;

namespace Orvex
{
    /// <summary>Why a port did not open (<see cref="PortOpenException.Reason"/>).</summary>
    public enum PortOpenReason
    {
        /// <summary>The system gave no reason the library knows.</summary>
        Unknown = 0,
        /// <summary>No such port (Windows: file not found).</summary>
        Missing = 1,
        /// <summary>Something else is there: a directory, /dev/null, a file.</summary>
        NotSerial = 2,
        /// <summary>This user may not open it; the message names the group to join.</summary>
        Permission = 3,
        /// <summary>Another program holds it (Windows: access denied).</summary>
        Busy = 4,
    }

    /// <summary>A failure reported by liborvex; the subclass says its kind, the message is the
    /// library's own.</summary>
    public class OrvexException : Exception
    {
        /// <summary>A failure with the library's result code and message.</summary>
        public OrvexException(int code, string message) : base(message)
        {
            Code = code;
        }

        /// <summary>The library's result code: a negative <c>ORVEX_E_*</c> value.</summary>
        public int Code { get; private set; }

        /// <summary>A failed <see cref="Controller.ApplyJson"/>: the channels it had applied
        /// completely before the failure, in ascending order; empty otherwise.</summary>
        public IReadOnlyList<int> AppliedChannels { get; internal set; } = new int[0];

        /// <summary>A failed <see cref="Controller.ApplyJson"/>: the channel of the command that
        /// failed, 0 when the failure was no apply step.</summary>
        public int FailedChannel { get; internal set; }
    }

    /// <summary>A value outside its field on the wire, a null argument the library refuses, or a
    /// malformed JSON document (<c>ORVEX_E_ARG</c>); nothing was sent.</summary>
    public class InvalidValueException : OrvexException
    {
        /// <summary>The failure with the library's message.</summary>
        public InvalidValueException(string message) : base(NativeMethods.ErrorArgument, message)
        {
        }
    }

    /// <summary>The controller is not open (<c>ORVEX_E_CLOSED</c>).</summary>
    public class NotOpenException : OrvexException
    {
        /// <summary>The failure with the library's message.</summary>
        public NotOpenException(string message) : base(NativeMethods.ErrorClosed, message)
        {
        }
    }

    /// <summary>The port cannot be opened (<c>ORVEX_E_OPEN</c>); <see cref="Reason"/> says why,
    /// the message in words.</summary>
    public class PortOpenException : OrvexException
    {
        /// <summary>The failure with the library's message and the system's reason.</summary>
        public PortOpenException(string message, PortOpenReason reason, int holderProcessId)
            : base(NativeMethods.ErrorOpen, message)
        {
            Reason = reason;
            HolderProcessId = holderProcessId;
        }

        /// <summary>Why the port did not open.</summary>
        public PortOpenReason Reason { get; private set; }

        /// <summary>For <see cref="PortOpenReason.Busy"/>: the process holding the port, 0 when the
        /// system does not say.</summary>
        public int HolderProcessId { get; private set; }
    }

    /// <summary>The port went away or a write failed (<c>ORVEX_E_LOST</c>); open it again once it
    /// is back.</summary>
    public class PortLostException : OrvexException
    {
        /// <summary>The failure with the library's message.</summary>
        public PortLostException(string message) : base(NativeMethods.ErrorLost, message)
        {
        }
    }

    /// <summary>No whole answer within the timeout, counted from the end of sending
    /// (<c>ORVEX_E_TIMEOUT</c>).</summary>
    public class AnswerTimeoutException : OrvexException
    {
        /// <summary>The failure with the library's message.</summary>
        public AnswerTimeoutException(string message) : base(NativeMethods.ErrorTimeout, message)
        {
        }
    }

    /// <summary>Bytes came, but no answer of the kind the command expects
    /// (<c>ORVEX_E_MALFORMED</c>).</summary>
    public class MalformedAnswerException : OrvexException
    {
        /// <summary>The failure with the library's message.</summary>
        public MalformedAnswerException(string message) : base(NativeMethods.ErrorMalformed, message)
        {
        }
    }

    /// <summary>The controller refused the command (<c>ORVEX_E_REFUSED</c>); the message names
    /// the channel, and so does <see cref="Channel"/>.</summary>
    public class RefusedException : OrvexException
    {
        /// <summary>The failure with the library's message and the refused command's channel.</summary>
        public RefusedException(string message, int channel) : base(NativeMethods.ErrorRefused, message)
        {
            Channel = channel;
        }

        /// <summary>The channel byte of the refused command.</summary>
        public int Channel { get; private set; }
    }

    /// <summary>A buffer was too small (<c>ORVEX_E_BUFFER</c>); the binding sizes its own buffers,
    /// so this names a fault of the library or the binding.</summary>
    public class BufferTooSmallException : OrvexException
    {
        /// <summary>The failure with the library's message.</summary>
        public BufferTooSmallException(string message) : base(NativeMethods.ErrorBuffer, message)
        {
        }
    }

    /// <summary>Another failure of the operating system or of memory (<c>ORVEX_E_SYSTEM</c>).</summary>
    public class SystemFailureException : OrvexException
    {
        /// <summary>The failure with the library's message.</summary>
        public SystemFailureException(string message) : base(NativeMethods.ErrorSystem, message)
        {
        }
    }

    // The one place a result code becomes an exception. It runs on the thread of the failed call,
    // since the library keeps the last error per handle and calling thread.
    internal static class Errors
    {
        // handle: the library's token, IntPtr.Zero for the failures kept without a handle.
        internal static int Check(IntPtr handle, int result)
        {
            if (result >= 0)
                return result;
            var message = new byte[NativeMethods.MessageMax];
            var info = NativeMethods.Sized<NativeMethods.ErrorInfoStruct>();
            NativeMethods.orvex_last_error(handle, message, (UIntPtr)message.Length);
            NativeMethods.orvex_last_error_info(handle, ref info);
            throw From(result, NativeMethods.FromUtf8(message), info);
        }

        private static OrvexException From(int code, string message, NativeMethods.ErrorInfoStruct info)
        {
            OrvexException error;
            switch (code)
            {
                case NativeMethods.ErrorArgument: error = new InvalidValueException(message); break;
                case NativeMethods.ErrorClosed: error = new NotOpenException(message); break;
                case NativeMethods.ErrorOpen:
                    error = new PortOpenException(message, (PortOpenReason)info.detail, info.holder_pid);
                    break;
                case NativeMethods.ErrorLost: error = new PortLostException(message); break;
                case NativeMethods.ErrorTimeout: error = new AnswerTimeoutException(message); break;
                case NativeMethods.ErrorMalformed: error = new MalformedAnswerException(message); break;
                case NativeMethods.ErrorRefused: error = new RefusedException(message, info.channel); break;
                case NativeMethods.ErrorBuffer: error = new BufferTooSmallException(message); break;
                case NativeMethods.ErrorSystem: error = new SystemFailureException(message); break;
                default: error = new OrvexException(code, message); break;
            }
            var applied = new List<int>();
            for (int n = 1; n <= NativeMethods.ChannelCount; ++n)
                if ((info.applied_channels & (1u << (n - 1))) != 0)
                    applied.Add(n);
            error.AppliedChannels = applied;
            error.FailedChannel = info.failed_channel;
            return error;
        }
    }
}
