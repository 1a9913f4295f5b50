/*
 * Runs the host's handler for "openUpdatePage" under a time limit, and reads and writes the system
 * clipboard. openUpdatePage starts callHandler on an Answer that owns itself, then waits at most
 * the limit for its finished signal. The Answer outlives a wait that gave up, so a late handler
 * still has somewhere to write. runRequest turns the outcome into a QML result: an empty string,
 * or the failure's message.
 */
#include "ui/app/app_actions.h"

#include <memory>

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include "services/connection/build_settings.h"

namespace hushwren {

namespace {

AppActions::Handler& installedHandler() {
    // One handler serves the whole process. setHandler replaces it, and openUpdatePage copies it
    // for each call, so a replacement does not touch a call already running.
    static AppActions::Handler handler;
    return handler;
}

// What the waiting request learns from the handler.
struct Answer : QObject {
    Q_OBJECT

public:
    AppActions::Handler handler;
    QString method;
    std::shared_ptr<Answer> self;  // kept by the call until it ends, even after the wait gave up
    bool done = false;
    std::exception_ptr failure;
Q_SIGNALS:
    void finished();
};

// Takes a plain pointer: the answer keeps itself alive through `self` until the call ends.
QCoro::Task<void> callHandler(Answer* raw) {
    // Taking over `self` keeps the answer alive in this frame until the handler ends; from here on
    // the Answer no longer owns itself.
    const std::shared_ptr<Answer> answer = std::move(raw->self);
    try {
        co_await answer->handler(answer->method);
    } catch (...) {
        answer->failure = std::current_exception();
    }
    answer->done = true;
    Q_EMIT answer->finished();
}

}  // namespace

void AppActions::setHandler(Handler handler) { installedHandler() = std::move(handler); }

QString AppActions::downloadPage() { return BuildSettings::current().downloadPage; }

QCoro::Task<void> AppActions::openUpdatePage(std::chrono::milliseconds limit) {
    const Handler handler = installedHandler();
    if (!handler) throw AppActionError("missing_handler", std::string("No handler for ") + kChannel);
    auto answer = std::make_shared<Answer>();
    answer->handler = handler;
    answer->method = QStringLiteral("openUpdatePage");
    answer->self = answer;
    callHandler(answer.get());
    // A handler that finished before its first suspension has already set `done`, so no wait
    // happens. Otherwise the wait ends on `finished` or after `limit`, and `done` tells the two
    // apart.
    if (!answer->done) co_await qCoro(answer.get(), &Answer::finished, limit);
    if (!answer->done) throw AppActionError("timeout", "The host did not answer in time.");
    if (answer->failure) std::rethrow_exception(answer->failure);
}

QCoro::QmlTask AppActions::requestUpdatePage() { return runRequest(); }

QCoro::Task<QVariant> AppActions::runRequest() {
    QString failure;
    try {
        co_await openUpdatePage();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
        // An exception without text still yields a non-empty result, because QML reads "" as
        // success.
        if (failure.isEmpty()) failure = QStringLiteral("failed");
    }
    co_return QVariant(failure);
}

bool AppActions::copyText(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    clipboard->setText(text, QClipboard::Clipboard);
    return true;
}

QString AppActions::clipboardText() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    return clipboard ? clipboard->text(QClipboard::Clipboard) : QString();
}

}  // namespace hushwren

#include "app_actions.moc"
