#include "ui/app/interface.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include "services/voice/voice_playback.h"
#include "ui/app/license_model.h"

// Made by the build from the module's type list.
void qml_register_types_Hushwren();

namespace hushwren {

namespace {

QCoro::Task<void> cleanUpVoiceFiles() {
    try {
        co_await VoicePlayback::cleanupAbandonedFiles();
    } catch (...) {
        // Left for the next start.
    }
}

}  // namespace

void prepareInterface() {
    static const bool registered = [] {
        qml_register_types_Hushwren();
        return true;
    }();
    (void)registered;
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // Latin text (with its own proportional punctuation) in Open Sans, every emoji in colour, then
    // Chinese in the CJK face. The emoji face comes before the CJK face, which carries black-and-white
    // glyphs of its own for symbols such as ☀ (the toolkit ignores the emoji presentation selector),
    // and the CJK face sets apostrophes full width, so Latin text never falls to it.
    QStringList families;
    const QStringList available = QFontDatabase::families();
    for (const QString& family :
         {QStringLiteral("Open Sans"), QStringLiteral("Noto Color Emoji"), QStringLiteral("Noto Sans CJK SC")}) {
        if (available.contains(family)) families << family;
    }
    if (!families.isEmpty()) {
        QFont font = QGuiApplication::font();
        font.setFamilies(families);
        QGuiApplication::setFont(font);
    }
    LicenseModel::registerEmojiLicenses();
    cleanUpVoiceFiles();
}

QQuickWindow* loadInterface(QQmlApplicationEngine& engine) {
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.load(QUrl(QStringLiteral("qrc:/Hushwren/qml/Main.qml")));
    const auto roots = engine.rootObjects();
    return roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
}

}  // namespace hushwren
