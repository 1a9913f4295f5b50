// AppScope: what every screen reaches without being handed it — the application root of the
// window, its interface language and its appearance. Where no root is attached (a screen shown on
// its own, as tests do), the language is a shared Chinese fallback and the appearance a shared warm
// one. One per process, also exposed to QML as the singleton `AppScope`; the QML singleton `Ui`
// builds the text services and the theme on it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include "ui/app/vellamor_app.h"
#include "ui/preferences/app_appearance.h"
#include "ui/preferences/app_language.h"

class QQmlEngine;
class QJSEngine;

namespace hushwren {

class AppScope : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(hushwren::VellamorApp* app READ app NOTIFY attachedChanged)
    Q_PROPERTY(hushwren::AppLanguage* language READ language NOTIFY attachedChanged)
    Q_PROPERTY(hushwren::AppAppearance* appearance READ appearance NOTIFY attachedChanged)
    Q_PROPERTY(bool hasLanguage READ hasLanguage NOTIFY attachedChanged)
    // Whether animations are reduced (motion replaced by instant changes): from the environment
    // variable HUSHWREN_REDUCED_MOTION=1 at start, or set by the program.
    Q_PROPERTY(bool reducedMotion READ reducedMotion WRITE setReducedMotion NOTIFY reducedMotionChanged)

public:
    static AppScope* instance();
    static AppScope* create(QQmlEngine*, QJSEngine*);

    void attach(VellamorApp* app);
    void detach(VellamorApp* app);

    [[nodiscard]] VellamorApp* app() const { return app_; }
    [[nodiscard]] AppLanguage* language() const;
    [[nodiscard]] AppAppearance* appearance() const;
    [[nodiscard]] bool hasLanguage() const { return app_ != nullptr; }
    [[nodiscard]] bool reducedMotion() const { return reducedMotion_; }
    void setReducedMotion(bool reduced);

    // The system text in the interface language (`english` is passed by the caller so that a
    // QML binding that calls this follows the language).
    Q_INVOKABLE static QString translate(const QString& text, bool english);

Q_SIGNALS:
    void attachedChanged();
    void reducedMotionChanged();

private:
    explicit AppScope(QObject* parent = nullptr);

    QPointer<VellamorApp> app_;
    AppLanguage* fallbackLanguage_ = nullptr;
    AppAppearance* fallbackAppearance_ = nullptr;
    bool reducedMotion_ = false;
};

}  // namespace hushwren
