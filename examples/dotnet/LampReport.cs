// Reads a controller, sets channel 1's current, and reports the lamps at fault.
//   mono LampReport.exe /dev/ttyUSB0        (LampReport.exe COM3 on Windows)
using System;
using Orvex;

internal static class LampReport
{
    private static int Main(string[] args)
    {
        string port = args.Length > 0 ? args[0] : "/dev/ttyUSB0";
        try
        {
            using (var controller = new Controller(port))
            {
                Configuration config = controller.ReadConfiguration();
                Console.WriteLine("device {0}: channel 1 at {1} mA", config.DeviceNumber, config[1].Current);
                controller.Channels[1].Current = 300;       // sent, and accepted, or an exception
                foreach (WatchEvent e in controller.PollChanges())   // the first poll: lamps already at fault
                    if (e.Kind == WatchEventKind.LampFault)
                        Console.WriteLine("channel {0}: lamp fault ({1})", e.Channel, (LampState)e.NewValue);
            }
            return 0;
        }
        catch (OrvexException e)
        {
            Console.Error.WriteLine(e.Message);
            return 1;
        }
    }
}
