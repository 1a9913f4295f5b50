// hushwren-cli: a headless client on the same ChatController as the desktop program, for scripts,
// bots, operators of a self-hosted service and tests. One profile directory per identity holds
// the database, the connection trust and (through the same secret backends as the desktop
// program) the secrets. Each run executes one subcommand and exits: 0 on success, 1 when the
// engine refused or failed (its sentence is printed on standard error), 2 for a usage error.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "engine/chat_controller.h"

namespace hushwren::cli {

struct Arguments {
    QString profile;        // --profile DIR
    bool json = false;      // --json
    QString command;
    QStringList positional;
    std::map<QString, QString> options;  // --name value
    std::set<QString> flags;             // --name
};

class CliApp {
public:
    explicit CliApp(Arguments arguments);
    ~CliApp();

    // Runs the subcommand; the exit code.
    QCoro::Task<int> run();

    static QString usage();
    // Parses argv (without the program name); raises UsageError.
    static Arguments parse(const QStringList& argv);

private:
    // Creates the controller for the profile and initialises it.
    QCoro::Task<void> open();
    // Waits (showing progress on a terminal) until the device is online and may take part.
    QCoro::Task<void> waitOnline();
    // The group that `reference` names: its ID, a unique ID prefix of at least 4 characters or its
    // exact name.
    [[nodiscard]] Group findGroup(const QString& reference) const;
    QCoro::Task<Group> openGroup(const QString& reference);
    // waitOnline, or false when the device cannot get online now (for commands that also work offline).
    QCoro::Task<bool> tryOnline();
    // The message named by --reply, if given.
    [[nodiscard]] std::optional<std::string> replyTarget() const;
    // Prints the ID of the message just sent once the service stored it (or "(queued)" after a while).
    QCoro::Task<void> printSent();
    QCoro::Task<void> close();

    QCoro::Task<int> connect();
    QCoro::Task<int> status();
    QCoro::Task<int> name();
    QCoro::Task<int> rotation();
    QCoro::Task<int> create();
    QCoro::Task<int> invite();
    QCoro::Task<int> join();
    QCoro::Task<int> groups();
    QCoro::Task<int> send();
    QCoro::Task<int> react();
    QCoro::Task<int> sendVoice();
    QCoro::Task<int> saveVoice();
    QCoro::Task<int> messages();
    QCoro::Task<int> listen();
    QCoro::Task<int> leave();
    QCoro::Task<int> remove();
    QCoro::Task<int> rekey();

    // Until SIGINT or SIGTERM.
    QCoro::Task<int> waitForInterrupt();
    // Hands each line of standard input to `handle` until its end or an interruption, then lets
    // the outbox drain.
    QCoro::Task<int> readLines(std::function<QCoro::Task<void>(const std::string&)> handle);

    [[nodiscard]] QString positional(int index, const char* what) const;
    void progress(const QString& text) const;
    void endProgress() const;

    Arguments arguments_;
    std::unique_ptr<ChatController> controller_;
};

class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace hushwren::cli
