#pragma once
// What --port takes where orvexctl runs: the Windows build opens COM ports only, so its help
// offers no network line it would refuse.

extern const char* const PORT_OPTION_HELP;
