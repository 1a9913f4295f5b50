// The interface preferences as QML sees them: reachable through AppScope, never created by QML.
#pragma once

#include <QObject>
#include <QtQml/qqml.h>

#include "ui/preferences/app_appearance.h"
#include "ui/preferences/app_language.h"

namespace hushwren {

struct AppLanguageForeign {
    Q_GADGET
    QML_FOREIGN(hushwren::AppLanguage)
    QML_NAMED_ELEMENT(AppLanguage)
    QML_UNCREATABLE("reached through AppScope")
};

struct AppAppearanceForeign {
    Q_GADGET
    QML_FOREIGN(hushwren::AppAppearance)
    QML_NAMED_ELEMENT(AppAppearance)
    QML_UNCREATABLE("reached through AppScope")
};

}  // namespace hushwren
