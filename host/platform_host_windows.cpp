// Windows: output goes to the console of the program that started Hushwren (or to a new console
// when a debugger runs it), COM is initialised apartment-threaded for the system dialogs and the
// shell, and the window's title bar follows the system's light or dark app setting, at start and
// whenever the colorisation changes. Compiled only for Windows.
#include "host/platform_host.h"

#include <windows.h>
#include <dwmapi.h>

#include <cstdio>
#include <iostream>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QQuickWindow>

namespace hushwren::host {

namespace {

constexpr DWORD kDarkModeAttribute = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE

// Reopens the standard streams on the attached console.
void useConsole() {
    FILE* stream = nullptr;
    if (_wfreopen_s(&stream, L"CONOUT$", L"w", stdout) != 0) _dup2(_fileno(stdout), 1);
    if (_wfreopen_s(&stream, L"CONOUT$", L"w", stderr) != 0) _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
}

// The system's "AppsUseLightTheme" value, when it can be read.
bool readLightTheme(DWORD& light) {
    DWORD size = sizeof(light);
    return RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                        L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) == ERROR_SUCCESS;
}

void applyTitleBarTheme(HWND window) {
    DWORD light = 1;
    if (!readLightTheme(light)) return;  // an unreadable value changes nothing
    const BOOL dark = light == 0 ? TRUE : FALSE;
    DwmSetWindowAttribute(window, kDarkModeAttribute, &dark, sizeof(dark));
}

// Re-reads the title-bar theme when the system's colorisation changes.
class ThemeFilter : public QAbstractNativeEventFilter {
public:
    explicit ThemeFilter(HWND window) : window_(window) {}
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "windows_generic_MSG") return false;
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->hwnd == window_ && msg->message == WM_DWMCOLORIZATIONCOLORCHANGED) applyTitleBarTheme(window_);
        return false;
    }

private:
    HWND window_;
};

bool comInitialised = false;

}  // namespace

void preparePlatform() {
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        useConsole();
    } else if (IsDebuggerPresent() && AllocConsole()) {
        useConsole();
    }
    comInitialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

void adoptMainWindow(QQuickWindow* window) {
    window->setPosition(10, 10);
    const HWND handle = reinterpret_cast<HWND>(window->winId());
    applyTitleBarTheme(handle);
    static ThemeFilter* filter = nullptr;
    if (!filter) {
        filter = new ThemeFilter(handle);
        QCoreApplication::instance()->installNativeEventFilter(filter);
    }
}

void finishPlatform() {
    if (comInitialised) CoUninitialize();
}

}  // namespace hushwren::host
