/*
 * Runs the program under test as a child process inside a private temporary directory and drives
 * it over its automation socket. start creates owner-only profile, control and runtime
 * directories, writes the secret store choice, fills the environment, launches the process, then
 * polls until the socket connects and lifts the privacy shield; every other call needs that
 * connection. request and send write one compact JSON line and read one line back, keeping any
 * bytes beyond it in pending_ for the next call. The wait and press helpers repeat requests every
 * kPoll until their limit, and describe reads the captured standard error for failure messages.
 */
#include "tests/app/program_driver.h"

#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

namespace hushwren::testing {

namespace {

// This is the pause between attempts in every polling loop; each loop counts its limit separately
// with a QElapsedTimer.
constexpr auto kPoll = std::chrono::milliseconds(100);

QString path(const QTemporaryDir& directory, const char* name) { return directory.filePath(QString::fromUtf8(name)); }

}  // namespace

// service_ holds a reference, so the service has to outlive the driver.
ProgramDriver::ProgramDriver(std::string name, const ServiceProcess& service)
    : name_(std::move(name)), service_(service) {}

// Closes the channel, then stops the program. A process ID of 0 or less means it never started,
// and nothing is signalled. SIGTERM gets 20 s to end it, and only after that does SIGKILL follow,
// with 5 s more.
ProgramDriver::~ProgramDriver() {
    socket_.abort();
    const auto pid = static_cast<pid_t>(process_.processId());
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!process_.waitForFinished(20000)) {
        ::kill(pid, SIGKILL);
        process_.waitForFinished(5000);
    }
}

bool ProgramDriver::start(std::chrono::milliseconds limit) {
    const QString profile = path(directory_, "profile");
    const QString control = path(directory_, "control");
    const QString runtime = path(directory_, "runtime");
    for (const QString& dir : {profile, control, runtime}) {
        QDir().mkpath(dir);
        // Owner-only (0700) on each directory; the socket is created in control, so only this user
        // can reach it.
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // Secrets go to an owner-only file in the profile, never to the desktop keyring.
    QFile choice(QDir(profile).filePath(QStringLiteral("secret-backend-v1.txt")));
    // The write must report all 5 bytes of "file\n"; a failed or short write ends start with its
    // reason in failure_.
    if (!choice.open(QIODevice::WriteOnly) || choice.write("file\n") != 5) {
        failure_ = "cannot write the secret store choice";
        return false;
    }
    choice.close();
    const QString socketPath = QDir(control).filePath(QStringLiteral("automation"));

    // Starts from the test's own environment and overrides only what the program must see
    // differently.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HUSHWREN_AUTOMATION_SOCKET"), socketPath);
    env.insert(QStringLiteral("HUSHWREN_DEFAULT_SERVER"), QString::fromStdString(service_.url()));
    env.insert(QStringLiteral("HUSHWREN_DEFAULT_CODE"), QString::fromStdString(service_.accessCode()));
    env.insert(QStringLiteral("HUSHWREN_POLICY_KEY"), QString::fromStdString(service_.policyKey()));
    env.insert(QStringLiteral("HUSHWREN_EXTRA_CA_FILE"), QString::fromStdString(service_.caFile()));
    // Delivery stays on the service (direct delivery would leave loopback), and no decoration moves.
    env.insert(QStringLiteral("HUSHWREN_PEER_TO_PEER"), QStringLiteral("0"));
    env.insert(QStringLiteral("HUSHWREN_REDUCED_MOTION"), QStringLiteral("1"));
    // A sound server started around the test is named by PULSE_SERVER, which the program inherits.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    // HOME and the XDG directories point into the temporary directory, so the program's files stay
    // there and are removed with it.
    env.insert(QStringLiteral("HOME"), directory_.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(directory_, "config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), path(directory_, "cache"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), path(directory_, "data"));
    process_.setProcessEnvironment(env);
    // Output goes to files rather than pipes; describe reads stderr.txt back.
    process_.setStandardOutputFile(path(directory_, "stdout.txt"));
    process_.setStandardErrorFile(path(directory_, "stderr.txt"));
    process_.setProgram(QStringLiteral(HUSHWREN_PROGRAM));
    process_.setArguments({QStringLiteral("--profile"), profile});
    process_.start();
    // This 30 s start wait is separate from limit.
    if (!process_.waitForStarted(30000)) {
        failure_ = "did not start: " + process_.errorString().toStdString();
        return false;
    }

    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limit.count()) {
        // waitForFinished(0) returns at once, so a program that already exited is reported here
        // instead of the loop waiting out the limit.
        if (process_.waitForFinished(0) || process_.state() == QProcess::NotRunning) {
            failure_ = "ended before its automation channel answered";
            return false;
        }
        socket_.connectToServer(socketPath);
        if (socket_.waitForConnected(1000)) break;
        // abort resets the socket so that the next connectToServer starts from a clean state; each
        // round costs up to 1 s of connecting plus kPoll.
        socket_.abort();
        QThread::msleep(kPoll.count());
    }
    // Reached when the limit ran out without a connection.
    if (socket_.state() != QLocalSocket::ConnectedState) {
        failure_ = "its automation channel did not answer";
        return false;
    }
    // The offscreen platform has no window manager to make the window active: without this the
    // privacy cover stays over the content.
    if (!waitFor(QStringLiteral("privacy-shield"), limit) ||
        !set(QStringLiteral("privacy-shield"), QStringLiteral("applicationState"),
             static_cast<int>(Qt::ApplicationActive))) {
        // waitFor gets the whole limit again, so start as a whole can take longer than limit.
        failure_ = "its privacy shield could not be lifted";
        return false;
    }
    return true;
}

QJsonObject ProgramDriver::request(QJsonObject request, std::chrono::milliseconds limit) {
    // Compact JSON contains no line breaks, so the single appended '\n' marks the end of the
    // request.
    return send(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n', limit);
}

// Any failure gives an error object instead of an answer: a closed channel, bytes not written in
// time, or no full line before the deadline. Writing gets the whole limit, and then all reads
// share one fresh deadline.
QJsonObject ProgramDriver::send(const QByteArray& line, std::chrono::milliseconds limit) {
    const auto lost = [&](const char* why) {
        return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QString::fromUtf8(why)}};
    };
    if (socket_.state() != QLocalSocket::ConnectedState) return lost("the automation channel is closed");
    socket_.write(line);
    if (!socket_.waitForBytesWritten(static_cast<int>(limit.count()))) return lost("the request was not sent");
    QElapsedTimer clock;
    clock.start();
    // pending_ keeps whatever followed the previous answer's line break, so an answer that is
    // already buffered is used without reading.
    while (!pending_.contains('\n')) {
        const qint64 left = limit.count() - clock.elapsed();
        if (left <= 0 || !socket_.waitForReadyRead(static_cast<int>(left))) return lost("no answer in time");
        pending_ += socket_.readAll();
    }
    const qsizetype end = pending_.indexOf('\n');
    // Only the text before the line break is parsed; text that is not JSON gives a null document
    // and so the not-an-object error.
    const QJsonDocument answer = QJsonDocument::fromJson(pending_.left(end));
    // The line and its '\n' are dropped whether or not they parsed, so the next call starts at the
    // next answer.
    pending_.remove(0, end + 1);
    return answer.isObject() ? answer.object() : lost("the answer was not a JSON object");
}

// The do-while sends at least one find even with a zero limit. shown is read before ok, and a
// failed answer ends the wait at once rather than polling until the limit.
bool ProgramDriver::waitFor(const QString& key, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    do {
        const QJsonObject answer = request({{QStringLiteral("op"), QStringLiteral("find")}, {QStringLiteral("key"), key}});
        if (answer.value(QStringLiteral("shown")).toBool()) return true;
        if (!answer.value(QStringLiteral("ok")).toBool()) return false;
        QThread::msleep(kPoll.count());
    } while (clock.elapsed() < limit.count());
    return false;
}

// Here ok is checked first: a failed answer has no shown field and would otherwise read as gone.
bool ProgramDriver::waitGone(const QString& key, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    do {
        const QJsonObject answer = request({{QStringLiteral("op"), QStringLiteral("find")}, {QStringLiteral("key"), key}});
        if (!answer.value(QStringLiteral("ok")).toBool()) return false;
        if (!answer.value(QStringLiteral("shown")).toBool()) return true;
        QThread::msleep(kPoll.count());
    } while (clock.elapsed() < limit.count());
    return false;
}

// continue in a do-while jumps to the loop condition, so waiting on a busy stack still counts
// against limit. The loop also ends once the socket is no longer connected, after which every
// request would fail at once.
bool ProgramDriver::press(const QString& key, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    do {
        // A page still sliding in would take the click somewhere else.
        if (property(QStringLiteral("stack"), QStringLiteral("busy")).toBool()) {
            QThread::msleep(kPoll.count());
            continue;
        }
        const QJsonObject answer =
            request({{QStringLiteral("op"), QStringLiteral("press")}, {QStringLiteral("key"), key}});
        if (answer.value(QStringLiteral("ok")).toBool()) return true;
        // Not shown or not enabled yet: try again until the limit.
        QThread::msleep(kPoll.count());
    } while (clock.elapsed() < limit.count() && socket_.state() == QLocalSocket::ConnectedState);
    return false;
}

// A missing value field, as in an error answer, turns into an empty string.
QString ProgramDriver::text(const QString& key) {
    return request({{QStringLiteral("op"), QStringLiteral("text")}, {QStringLiteral("key"), key}})
        .value(QStringLiteral("value"))
        .toString();
}

// Gives an undefined QJsonValue when the answer has no value, which converts to false or to an
// empty string for the callers.
QJsonValue ProgramDriver::property(const QString& key, const QString& name) {
    return request({{QStringLiteral("op"), QStringLiteral("property")},
                    {QStringLiteral("key"), key},
                    {QStringLiteral("name"), name}})
        .value(QStringLiteral("value"));
}

// The answer's ok, which is also false when the channel failed.
bool ProgramDriver::set(const QString& key, const QString& name, const QJsonValue& value) {
    return request({{QStringLiteral("op"), QStringLiteral("set")},
                    {QStringLiteral("key"), key},
                    {QStringLiteral("name"), name},
                    {QStringLiteral("value"), value}})
        .value(QStringLiteral("ok"))
        .toBool();
}

// Returns the whole answer so the caller can read both the result and any error.
QJsonObject ProgramDriver::call(const QString& key, const QString& method, const QJsonArray& args) {
    return request({{QStringLiteral("op"), QStringLiteral("call")},
                    {QStringLiteral("key"), key},
                    {QStringLiteral("method"), method},
                    {QStringLiteral("args"), args}});
}

bool ProgramDriver::keys(const QString& text) {
    return request({{QStringLiteral("op"), QStringLiteral("keys")}, {QStringLiteral("text"), text}})
        .value(QStringLiteral("ok"))
        .toBool();
}

bool ProgramDriver::key(const QString& name) {
    return request({{QStringLiteral("op"), QStringLiteral("key")}, {QStringLiteral("key"), name}})
        .value(QStringLiteral("ok"))
        .toBool();
}

QStringList ProgramDriver::list(const QString& prefix) {
    QStringList keys;
    const QJsonArray array =
        request({{QStringLiteral("op"), QStringLiteral("list")}, {QStringLiteral("prefix"), prefix}})
            .value(QStringLiteral("keys"))
            .toArray();
    // A keys array that is missing gives an empty list, and any entry that is not a string becomes
    // an empty string.
    for (const QJsonValue& value : array) keys.append(value.toString());
    return keys;
}

// Reads at most the last maxBytes of stderr.txt by seeking there; the tail stays empty if the file
// cannot be opened. The exit code is only reported once the process is not running.
std::string ProgramDriver::describe(qsizetype maxBytes) const {
    QFile file(path(directory_, "stderr.txt"));
    QByteArray tail;
    if (file.open(QIODevice::ReadOnly)) {
        if (file.size() > maxBytes) file.seek(file.size() - maxBytes);
        tail = file.readAll();
    }
    std::string state = process_.state() == QProcess::NotRunning
                            ? "ended with " + std::to_string(process_.exitCode())
                            : "running";
    return "--- program " + name_ + " (" + state + "), end of its standard error:\n" + tail.toStdString() + "\n";
}

std::string ProgramDriver::notice() {
    // Empty when the notice element is missing or the request fails, since the undefined value
    // converts to an empty string.
    return property(QStringLiteral("notice"), QStringLiteral("text")).toString().toStdString();
}

}  // namespace hushwren::testing
