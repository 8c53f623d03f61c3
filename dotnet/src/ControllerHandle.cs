using System;
using System.Runtime.InteropServices;

namespace Orvex
{
    /// <summary>The library's controller handle, freed with <c>orvex_free</c> exactly once.</summary>
    /// <remarks>A call in progress on another thread holds the handle: it is freed when the last
    /// such call has returned, never under it.</remarks>
    public sealed class ControllerHandle : SafeHandle
    {
        internal ControllerHandle(IntPtr token) : base(IntPtr.Zero, true)
        {
            SetHandle(token);
        }

        /// <inheritdoc />
        public override bool IsInvalid
        {
            get { return handle == IntPtr.Zero; }
        }

        /// <inheritdoc />
        protected override bool ReleaseHandle()
        {
            return NativeMethods.orvex_free(handle) == NativeMethods.Ok;
        }
    }
}
