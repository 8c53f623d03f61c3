#include "tools/orvexctl/port_help.h"

// A device server is reached through its virtual COM port driver here (network lines are not
// available in the Windows build).
const char* const PORT_OPTION_HELP = "serial port (COM3); a device server through its virtual COM port";
