using System;
using System.Diagnostics;
using System.IO;

namespace Orvex.Tests
{
    // orvex-sim on a pty of its own, with the given options; every frame it receives goes to a log.
    internal sealed class SimController : IDisposable
    {
        private readonly Process _process;
        private readonly string _dir;

        public SimController(string options = "")
        {
            string sim = Environment.GetEnvironmentVariable("ORVEX_SIM");
            if (string.IsNullOrEmpty(sim) || !File.Exists(sim))
                throw new InvalidOperationException("ORVEX_SIM must name the orvex-sim program, got '" + sim + "'");
            _dir = Path.Combine(Path.GetTempPath(), "orvex-dotnet-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(_dir);
            LogPath = Path.Combine(_dir, "frames.log");
            var start = new ProcessStartInfo(sim, "--log " + LogPath + " " + options)
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
            };
            _process = Process.Start(start);
            Port = _process.StandardOutput.ReadLine();
            if (string.IsNullOrEmpty(Port))
                throw new InvalidOperationException("orvex-sim printed no port");
        }

        public string Port { get; private set; }

        public string LogPath { get; private set; }

        // The frames the simulator received so far, one hex line each; it writes each at once.
        public string[] Frames
        {
            get { return File.Exists(LogPath) ? File.ReadAllLines(LogPath) : new string[0]; }
        }

        public void Dispose()
        {
            if (!_process.HasExited)
                _process.Kill();
            _process.WaitForExit();
            _process.Dispose();
            Directory.Delete(_dir, true);
        }
    }
}
