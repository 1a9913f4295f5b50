// AppActions: the requests the interface makes of the program that hosts it — today one, opening
// the download page of a newer build in the desktop's browser. The host installs the handler of
// "vellamor/app_actions" at start; without one every request fails as a missing handler. A request
// fails when the handler fails or does not answer within 10 seconds. Lives on the UI thread.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcoroqmltask.h>
#include <qcoro/qcorotask.h>

namespace hushwren {

// A failed request: the host's error code and message.
class AppActionError : public std::runtime_error {
public:
    AppActionError(std::string code, const std::string& message) : std::runtime_error(message), code_(std::move(code)) {}
    [[nodiscard]] const std::string& code() const { return code_; }

private:
    std::string code_;
};

class AppActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString downloadPage READ downloadPage CONSTANT)

public:
    // Answers one method call; raises AppActionError to fail it.
    using Handler = std::function<QCoro::Task<void>(QString method)>;

    static constexpr const char* kChannel = "vellamor/app_actions";
    static constexpr std::chrono::milliseconds kAnswerLimit{10000};

    using QObject::QObject;

    static void setHandler(Handler handler);
    // The address of the page that offers new builds (a setting of the build).
    [[nodiscard]] static QString downloadPage();

    // Calls "openUpdatePage" on the host; raises AppActionError on failure.
    static QCoro::Task<void> openUpdatePage(std::chrono::milliseconds limit = kAnswerLimit);
    // For QML: resolves to "" on success, else the failure's message.
    Q_INVOKABLE QCoro::QmlTask requestUpdatePage();
    // Puts text on the clipboard as plain text; false when there is no clipboard.
    Q_INVOKABLE static bool copyText(const QString& text);
    // The clipboard's plain text ("" when it holds none).
    Q_INVOKABLE static QString clipboardText();

private:
    static QCoro::Task<QVariant> runRequest();
};

}  // namespace hushwren
