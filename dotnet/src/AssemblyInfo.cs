using System.Reflection;
using System.Runtime.InteropServices;

[assembly: AssemblyTitle("Orvex.Net")]
[assembly: AssemblyDescription("The Orvex light-source controller from .NET, over liborvex's C interface")]
[assembly: ComVisible(false)]
