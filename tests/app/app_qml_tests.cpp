// Qt Quick Test runner for the interface's components: the "Hushwren" module comes from `app`.
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include "ui/app/interface.h"

class Setup : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void applicationAvailable() { hushwren::prepareInterface(); }
    void qmlEngineAvailable(QQmlEngine* engine) { engine->addImportPath(QStringLiteral("qrc:/")); }
};

QUICK_TEST_MAIN_WITH_SETUP(app_qml_tests, Setup)

#include "app_qml_tests.moc"
