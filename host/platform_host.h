// What the program does differently on each desktop platform, around the shared start-up in
// main.cpp: before the application exists, for the main window once it is loaded, and at the end.
// One source file per platform implements it (platform_host_windows.cpp on Windows,
// platform_host_default.cpp elsewhere); the build picks the file.
#pragma once

class QQuickWindow;

namespace hushwren::host {

// Before the application object exists (console, system libraries).
void preparePlatform();
// Once the main window is loaded, before it is first shown.
void adoptMainWindow(QQuickWindow* window);
// After the event loop has ended.
void finishPlatform();

}  // namespace hushwren::host
