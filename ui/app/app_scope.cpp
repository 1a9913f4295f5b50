/*
 * Holds the one process-wide scope that screens read their language and appearance from. While no
 * application root is attached, it falls back to objects it owns itself. attach and detach switch
 * between the root's objects and these fallbacks, and each emits attachedChanged.
 */
#include "ui/app/app_scope.h"

#include <QJSEngine>
#include <QLocale>
#include <QQmlEngine>

#include "engine/system_text.h"
#include "ui/app/vellamor_app.h"
#include "ui/preferences/app_appearance.h"
#include "ui/preferences/app_language.h"

namespace hushwren {

AppScope::AppScope(QObject* parent) : QObject(parent) {
    fallbackLanguage_ = new AppLanguage(QLocale(QLocale::Chinese), {}, {}, this);
    // Never loaded or stored: it only answers the palette.
    AppAppearance::SecretAccess none;
    none.read = [](std::string) -> QCoro::Task<std::optional<std::string>> { co_return std::nullopt; };
    none.write = [](std::string, std::string) -> QCoro::Task<void> { co_return; };
    fallbackAppearance_ = new AppAppearance(none, this);
    reducedMotion_ = qEnvironmentVariable("HUSHWREN_REDUCED_MOTION") == QLatin1String("1");
}

void AppScope::setReducedMotion(bool reduced) {
    if (reduced == reducedMotion_) return;
    reducedMotion_ = reduced;
    Q_EMIT reducedMotionChanged();
}

AppScope* AppScope::instance() {
    // Created on first use and never deleted. create hands this same object to QML and marks it
    // C++-owned, so the engine never deletes it.
    static AppScope* scope = new AppScope();
    return scope;
}

AppScope* AppScope::create(QQmlEngine*, QJSEngine*) {
    AppScope* scope = instance();
    QJSEngine::setObjectOwnership(scope, QJSEngine::CppOwnership);
    return scope;
}

void AppScope::attach(VellamorApp* app) {
    app_ = app;
    Q_EMIT attachedChanged();
}

void AppScope::detach(VellamorApp* app) {
    // Only the attached root clears it, or any caller when none is attached, so a root detaching
    // after another has attached leaves the newer one in place.
    if (app_ != app && app_) return;
    app_ = nullptr;
    Q_EMIT attachedChanged();
}

// Also falls back when a root is attached but has no language yet.
AppLanguage* AppScope::language() const { return app_ && app_->language() ? app_->language() : fallbackLanguage_; }

AppAppearance* AppScope::appearance() const {
    return app_ && app_->appearance() ? app_->appearance() : fallbackAppearance_;
}

QString AppScope::translate(const QString& text, bool english) { return translateSystemText(text, english); }

}  // namespace hushwren
