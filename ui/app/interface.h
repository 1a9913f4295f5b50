// The interface's start: what the program (and the tests that drive its screens) do once before
// the first window — the controls' style, the fonts, the licence texts, the clean-up of voice
// playback files left by an earlier run — and the loading of the main window for an application
// root.
#pragma once

#include <QString>

class QQmlApplicationEngine;
class QQuickWindow;

namespace hushwren {

// Once per process, after the QGuiApplication exists and before the first window.
void prepareInterface();

// Loads the main window into `engine` (the application root must already be attached to
// AppScope). Returns the window, or nullptr when the interface could not be loaded (the engine's
// warnings say why).
QQuickWindow* loadInterface(QQmlApplicationEngine& engine);

}  // namespace hushwren
