// Entry point of Orvex.exe.
#include "app/orvex_app.h"

#include <exception>

// Shows the dialog from within InitInstance and returns 0 once it closes, or 1 after displaying a
// std::exception's text.
int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, PWSTR, int)
{
    try {
        COrvexApp app;
        app.InitInstance(hInstance);
    } catch (const std::exception& e) {
        MessageBoxA(nullptr, e.what(), "Orvex", MB_OK | MB_ICONERROR);
        return 1;
    }
    return 0;
}
