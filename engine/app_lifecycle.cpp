/*
 * Translates Qt's application state into the engine's lifecycle states, both on request and as
 * later changes, and reports Detached when the application is about to quit. Both calls give
 * nothing when the running application is not a QGuiApplication.
 */
#include "engine/app_lifecycle.h"

#include <QGuiApplication>

namespace hushwren {

namespace {

// Active maps to Resumed, Inactive to Inactive, Hidden to Hidden and Suspended to Paused; any
// other value falls back to Inactive.
AppLifecycleState fromQt(Qt::ApplicationState state) {
    switch (state) {
        case Qt::ApplicationActive:
            return AppLifecycleState::Resumed;
        case Qt::ApplicationInactive:
            return AppLifecycleState::Inactive;
        case Qt::ApplicationHidden:
            return AppLifecycleState::Hidden;
        case Qt::ApplicationSuspended:
            return AppLifecycleState::Paused;
    }
    return AppLifecycleState::Inactive;
}

// Null when no application exists or when it is only a QCoreApplication.
QGuiApplication* guiApplication() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()); }

}  // namespace

std::optional<AppLifecycleState> applicationLifecycleState() {
    if (!guiApplication()) return std::nullopt;
    return fromQt(QGuiApplication::applicationState());
}

QList<QMetaObject::Connection> observeApplicationLifecycle(QObject* context,
                                                           std::function<void(AppLifecycleState)> handler) {
    QList<QMetaObject::Connection> connections;
    auto* application = guiApplication();
    if (!application) return connections;
    // Each connection is made through context, so Qt drops it when context is destroyed; each
    // lambda holds its own copy of handler.
    connections.append(QObject::connect(application, &QGuiApplication::applicationStateChanged, context,
                                        [handler](Qt::ApplicationState state) { handler(fromQt(state)); }));
    // Detached is the one state that _networkAllowedFor treats as forbidding network work.
    connections.append(QObject::connect(application, &QCoreApplication::aboutToQuit, context,
                                        [handler] { handler(AppLifecycleState::Detached); }));
    return connections;
}

}  // namespace hushwren
