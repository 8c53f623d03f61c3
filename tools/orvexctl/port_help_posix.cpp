#include "tools/orvexctl/port_help.h"

const char* const PORT_OPTION_HELP =
    "serial port (/dev/ttyUSB0, a pseudo-terminal), or a device server: tcp://host:port, rfc2217://host:port";
