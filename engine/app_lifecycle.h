// The application's lifecycle as Qt reports it (QGuiApplication's state, and the end of the event
// loop as "detached"). Programs without a GUI application have no lifecycle: the state is unknown.
#pragma once

#include <functional>
#include <optional>

#include <QObject>

#include "engine/controller_options.h"

namespace hushwren {

// The GUI application's current state; none without a GUI application.
std::optional<AppLifecycleState> applicationLifecycleState();

// Delivers every later change of the GUI application's state (and Detached when it is about to
// quit) to `handler` while `context` lives; returns the connections (empty without a GUI
// application).
QList<QMetaObject::Connection> observeApplicationLifecycle(QObject* context,
                                                           std::function<void(AppLifecycleState)> handler);

}  // namespace hushwren
