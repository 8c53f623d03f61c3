#pragma once
// The application object: prepares the common controls and runs the panel's dialog modally.

#include <windows.h>

// The key the application names for its settings; it stores nothing there.
inline constexpr const char* REGISTRY_KEY_NAME = "应用程序向导生成的本地应用程序";

class COrvexApp {
public:
    // Runs the panel to its end; returns FALSE, there is no message loop after the dialog.
    BOOL InitInstance(HINSTANCE hInstance);
};
