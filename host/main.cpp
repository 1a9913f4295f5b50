// The Hushwren program: creates the application, loads the interface from `app` for one profile
// and opens its window. Arguments it does not know go to the interface unchanged.
//
//   Hushwren [--profile DIR] [--report-first-frame]
#include <cstdio>
#include <iostream>

#include <QCommandLineParser>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QUrl>

#ifdef HUSHWREN_AUTOMATION_CHANNEL
#include "host/automation_channel.h"
#endif
#include "host/platform_host.h"
#include "host/single_instance.h"
#include "ui/app/app_actions.h"
#include "ui/app/interface.h"
#include "ui/app/vellamor_app.h"

using namespace hushwren;

namespace {

// Handles actions the interface asks for: only "openUpdatePage" is answered, and every other
// method fails with "not_implemented". A failure is thrown inside the coroutine, so it travels
// with the task to whoever awaits it.
QCoro::Task<void> answerAppAction(QString method) {
    if (method != QStringLiteral("openUpdatePage")) throw AppActionError("not_implemented", "Not implemented.");
    if (!QDesktopServices::openUrl(QUrl(AppActions::downloadPage()))) {
        throw AppActionError("open_update_page", "Could not open the download page.");
    }
    co_return;
}

}  // namespace

// Whether a window can be shown at all: a display, or a platform chosen explicitly (offscreen).
bool haveDisplay() {
    // Any one of the three is enough; QT_QPA_PLATFORM alone lets offscreen runs start with no
    // display.
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

// Prints one event line on standard output, for scripts and benchmarks.
void report(const char* event, qint64 ms) {
    // report("first-frame", 412) prints {"event":"first-frame","ms":412}. The flush sends the line
    // at once, since standard output to a pipe is block-buffered and a waiting script would
    // otherwise stall.
    std::printf("{\"event\":\"%s\",\"ms\":%lld}\n", event, static_cast<long long>(ms));
    std::fflush(stdout);
}

int main(int argc, char** argv) {
    // Started first, so reported times include the display check, application setup and interface
    // load.
    QElapsedTimer sinceStart;
    sinceStart.start();
    if (!haveDisplay()) {
        std::cerr << "Hushwren is a desktop program and needs a graphical session: neither DISPLAY nor "
                     "WAYLAND_DISPLAY is set.\n";
        return 1;
    }
    host::preparePlatform();
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Hushwren"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Hushwren"));
    QGuiApplication::setDesktopFileName(QStringLiteral("hushwren"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/Hushwren/assets/branding/app_logo.png")));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Hushwren: small end-to-end encrypted group chats."));
    parser.addHelpOption();
    const QCommandLineOption profileOption(
        QStringLiteral("profile"), QStringLiteral("Keep this identity's data in DIR (several accounts, tests)."),
        QStringLiteral("DIR"));
    const QCommandLineOption firstFrameOption(
        QStringLiteral("report-first-frame"),
        QStringLiteral("Print {\"event\":\"first-frame\",\"ms\":N} once the window has drawn its first frame, "
                       "and {\"event\":\"spaces-frame\",\"ms\":N} once it has drawn the list of chat spaces "
                       "(N: milliseconds since the program started)."));
    parser.addOption(profileOption);
    parser.addOption(firstFrameOption);
    // Unknown options belong to the interface.
    parser.parse(QGuiApplication::arguments());
    // parse() does not act on help or on unknown options, so help is handled here, and showHelp
    // exits with status 0.
    if (parser.isSet(QStringLiteral("help"))) parser.showHelp(0);

    // Only an explicit --profile gets its own secretProfile below; the default location leaves it
    // unchanged.
    const bool ownProfile = parser.isSet(profileOption);
    QString profile = ownProfile ? parser.value(profileOption)
                                 : QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                                       .filePath(QStringLiteral("Hushwren/desktop"));
    // Made absolute so that the same directory, named relatively or absolutely, yields the same
    // text for SingleInstance and the same hash below.
    profile = QFileInfo(profile).absoluteFilePath();
    if (!QDir().mkpath(profile)) {
        std::cerr << "Hushwren: cannot create the data directory " << profile.toStdString() << "\n";
        return 1;
    }
    // Sets owner-only access (0700) on every start, including on a directory that already exists.
    QFile::setPermissions(profile, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    SingleInstance instance(profile);
    // Returns before the interface is loaded, so a second launch on the same profile only brings
    // the running window forward.
    if (instance.forwardToRunning()) {
        std::cout << "Hushwren is already running on this profile; its window was brought forward.\n";
        return 0;
    }

    prepareInterface();
    AppActions::setHandler(answerAppAction);

    VellamorAppOptions options;
    options.profileDirectory = profile;
    // Secure-storage entries of separate profiles never mix.
    if (ownProfile) {
        // The profile's first 16 hex digits of the SHA-256 of the absolute path follow "desktop-",
        // giving a 24-character name.
        options.secretProfile =
            "desktop-" +
            QCryptographicHash::hash(profile.toUtf8(), QCryptographicHash::Sha256).toHex().left(16).toStdString();
    }
    VellamorApp root(options);

    QQmlApplicationEngine engine;
    QQuickWindow* window = loadInterface(engine);
    if (!window) {
        std::cerr << "Hushwren: the interface could not be loaded\n";
        return 1;
    }
    host::adoptMainWindow(window);
    // Runs when a later launch forwards to this one: the window is shown, raised and activated.
    instance.listen([window] {
        window->show();
        window->raise();
        window->requestActivate();
    });
#ifdef HUSHWREN_AUTOMATION_CHANNEL
    // Started only once the window exists, since every answer goes through it; a set but unusable
    // variable ends the program with status 1.
    host::AutomationChannel automation(window);
    if (!automation.start()) return 1;
#endif
    if (parser.isSet(firstFrameOption)) {
        // Queued to this thread when the window renders on a thread of its own.
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [&sinceStart, window] {
                // Static flags make each event print at most once per process; once both are set,
                // later frames do nothing.
                static bool first = false;
                static bool spaces = false;
                if (!first) {
                    first = true;
                    report("first-frame", sinceStart.elapsed());
                }
                if (!spaces) {
                    // spaces-frame waits for an object named "spaces-screen" that is visible;
                    // frames before that can only report first-frame.
                    QObject* list = window->findChild<QObject*>(QStringLiteral("spaces-screen"));
                    if (list && list->property("visible").toBool()) {
                        spaces = true;
                        report("spaces-frame", sinceStart.elapsed());
                    }
                }
            });
    }
    // Disposes the controller as the application starts quitting, while the event loop is still
    // running.
    QObject::connect(&application, &QGuiApplication::aboutToQuit, &root, [&root] { root.dispose(); });
    const int status = QGuiApplication::exec();
    // Let the controller close its store before the process ends.
    root.dispose();
    host::finishPlatform();
    return status;
}
