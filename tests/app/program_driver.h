// Starts the Hushwren program as a process of its own (offscreen, its own profile with secrets in
// a file, pointed at a reference service through the environment) and drives its screens through
// the program's automation channel: one JSON request per line on a local socket in a directory
// that only this test can reach. The destructor stops the program by its process ID (SIGTERM,
// then SIGKILL).
#pragma once

#include <chrono>
#include <string>

#include <QJsonArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include "tests/support/service_process.h"

namespace hushwren::testing {

class ProgramDriver {
public:
    // `name` tells the programs apart in failure messages.
    ProgramDriver(std::string name, const ServiceProcess& service);
    ~ProgramDriver();
    ProgramDriver(const ProgramDriver&) = delete;
    ProgramDriver& operator=(const ProgramDriver&) = delete;

    // Starts the program and connects to its channel; false (with `failure()` saying why) when it
    // does not answer within the limit.
    bool start(std::chrono::milliseconds limit = std::chrono::seconds(90));
    [[nodiscard]] const std::string& failure() const { return failure_; }

    // One request and its answer; a lost channel or a late answer gives {"ok":false,"error":...}.
    QJsonObject request(QJsonObject request, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Sends `line` as it is (it should end with a line break) and reads one answer.
    QJsonObject send(const QByteArray& line, std::chrono::milliseconds limit = std::chrono::seconds(30));

    // Waits (bounded) until the element is shown, or gone.
    bool waitFor(const QString& key, std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool waitGone(const QString& key, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits until the element is shown and enabled, then clicks it; false when it never is.
    bool press(const QString& key, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The element's text (empty when it is not shown).
    QString text(const QString& key);
    QJsonValue property(const QString& key, const QString& name);
    bool set(const QString& key, const QString& name, const QJsonValue& value);
    QJsonObject call(const QString& key, const QString& method, const QJsonArray& args = {});
    bool keys(const QString& text);
    bool key(const QString& name);
    // The shown keys that start with `prefix`.
    QStringList list(const QString& prefix);

    // The notice the window shows (errors of the screens' actions), or empty.
    std::string notice();
    // The program's name, process state and the end of its standard error, for failure messages.
    [[nodiscard]] std::string describe(qsizetype maxBytes = 4000) const;

private:
    std::string name_;
    const ServiceProcess& service_;
    QTemporaryDir directory_;  // profile/, control/ (the socket, mode 0700), output files
    QProcess process_;
    QLocalSocket socket_;
    QByteArray pending_;
    std::string failure_;
};

}  // namespace hushwren::testing
