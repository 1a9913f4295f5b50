/*
 * Serves automation requests over a local socket. start() checks the socket's directory, listens
 * with owner-only access and connects new connections to accept(), which hooks each socket's
 * readyRead to read(). read() cuts the incoming bytes into newline-ended lines, parses each as a
 * JSON object and writes one compact reply line per request line, in order. answer() resolves
 * every request through a new ScreenProbe over the window, so no element state is kept between
 * requests; the only shared state is the window pointer, which turns null once the window is
 * destroyed, and the server.
 */
#include "host/automation_channel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QJSValue>
#include <QKeySequence>
#include <QLocalServer>
#include <QLocalSocket>
#include <QQuickItem>
#include <QQuickWindow>

#include "ui/app/screen_probe.h"

namespace hushwren::host {

namespace {

// The single shape every refusal in answer() takes: {"ok":false,"error":error}.
QJsonObject failure(const QString& error) {
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

// Adds "ok":true to the op's own fields; insert overwrites, so a field named "ok" from a caller
// cannot turn a success into a failure.
QJsonObject success(QJsonObject fields = {}) {
    fields.insert(QStringLiteral("ok"), true);
    return fields;
}

// A value for the answer: what JSON can hold, or null.
QJsonValue toJson(const QVariant& value) {
    // A QJSValue is unwrapped to a plain variant first so that fromVariant sees its contents
    // rather than the wrapper; anything fromVariant cannot represent ends up as null.
    if (value.metaType() == QMetaType::fromType<QJSValue>()) {
        return QJsonValue::fromVariant(value.value<QJSValue>().toVariant());
    }
    return QJsonValue::fromVariant(value);
}

// The socket's directory must be this user's and closed to everyone else, so that no other user can
// put a socket in its place or reach the channel.
QString checkDirectory(const QString& path) {
    // The socket file is created later by listen(), so the check falls on its parent directory.
    const QString directory = QFileInfo(path).absolutePath();
    struct stat st {};
    // lstat does not follow a symbolic link, so a link standing at the directory path fails
    // S_ISDIR and is refused instead of being judged by its target.
    if (::lstat(QFile::encodeName(directory).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return QStringLiteral("the directory of the automation socket does not exist: ") + directory;
    }
    // Both conditions must hold: owned by the effective user, and no group or other bits at all;
    // mode 0700 passes, while 0750 and 0711 fail.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return QStringLiteral("the directory of the automation socket must belong to this user with mode 0700: ") +
               directory;
    }
    // Empty text means the directory passed; start() takes any nonempty text as the reason to
    // refuse.
    return {};
}

}  // namespace

// Nothing listens until start(). window_ is a QPointer, so it reads null once the window is
// destroyed.
AutomationChannel::AutomationChannel(QQuickWindow* window, QObject* parent) : QObject(parent), window_(window) {}

bool AutomationChannel::start() {
    const QString path = qEnvironmentVariable(kVariable);
    // An unset or empty variable leaves the channel off and still counts as success, so the
    // program goes on; server_ stays null and accept() is never connected.
    if (path.isEmpty()) return true;
    if (const QString problem = checkDirectory(path); !problem.isEmpty()) {
        std::cerr << "Hushwren: " << problem.toStdString() << "\n";
        return false;
    }
    server_ = new QLocalServer(this);
    // Restricts the socket to the owning user; the setPermissions call after listen also sets the
    // socket path to 0600.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        std::cerr << "Hushwren: cannot listen on the automation socket " << path.toStdString() << ": "
                  << server_->errorString().toStdString() << "\n";
        return false;
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    connect(server_, &QLocalServer::newConnection, this, &AutomationChannel::accept);
    return true;
}

void AutomationChannel::accept() {
    // Drains every pending connection, since one newConnection signal can stand for several
    // clients.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // The readyRead connection below captures the raw pointer; it is broken when the socket is
        // destroyed, so read() never runs on a deleted socket.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
    }
}

void AutomationChannel::read(QLocalSocket* socket) {
    // Runs while a whole line is buffered, or while more than kMaxLine bytes wait with no newline;
    // without the second case an overlong request would never form a line and nothing would answer
    // it.
    while (socket->canReadLine() || socket->bytesAvailable() > kMaxLine) {
        QByteArray line = socket->readLine(kMaxLine + 1);
        QJsonObject reply;
        if (!line.endsWith('\n')) {
            // Too long: the rest of the line is dropped with it.
            while (socket->bytesAvailable() > 0 && !line.endsWith('\n')) line = socket->readLine(kMaxLine + 1);
            // One error reply stands for the whole overlong request, so replies still pair with
            // requests by order.
            reply = failure(QStringLiteral("request longer than 64 KiB"));
        } else {
            QJsonParseError error{};
            const QJsonDocument document = QJsonDocument::fromJson(line, &error);
            // Valid JSON that is not an object, such as an array, is refused like a parse error.
            if (error.error != QJsonParseError::NoError || !document.isObject()) {
                reply = failure(QStringLiteral("not a JSON object"));
            } else {
                reply = answer(document.object());
            }
        }
        // Compact output escapes newlines inside strings, so each reply is exactly one line.
        socket->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
    }
}

QJsonObject AutomationChannel::answer(const QJsonObject& request) {
    if (!window_) return failure(QStringLiteral("the window is gone"));
    // A new probe per request, so every lookup sees the elements as they are shown now.
    const ScreenProbe probe(window_);
    const QString op = request.value(QStringLiteral("op")).toString();
    const QString key = request.value(QStringLiteral("key")).toString();

    // An unknown or empty key is not an error here; it answers shown false.
    if (op == QStringLiteral("find")) return success({{QStringLiteral("shown"), probe.find(key) != nullptr}});
    if (op == QStringLiteral("list")) {
        const QJsonValue prefix = request.value(QStringLiteral("prefix"));
        // An empty prefix string is accepted; only a missing or non-text prefix is refused.
        if (!prefix.isString()) return failure(QStringLiteral("list needs a text \"prefix\""));
        return success({{QStringLiteral("keys"), QJsonArray::fromStringList(probe.keys(prefix.toString()))}});
    }
    if (op == QStringLiteral("keys")) {
        const QJsonValue text = request.value(QStringLiteral("text"));
        if (!text.isString()) return failure(QStringLiteral("keys needs a text \"text\""));
        probe.type(text.toString());
        return success();
    }
    // Here "key" holds a key name such as "Return" or "Ctrl+S", not an element key.
    if (op == QStringLiteral("key")) {
        const QKeySequence sequence = QKeySequence::fromString(key, QKeySequence::PortableText);
        // Exactly one combination is allowed: "Ctrl+A, Ctrl+B" has a count of 2 and is refused.
        if (key.isEmpty() || sequence.count() != 1 || sequence[0].key() == Qt::Key_unknown) {
            return failure(QStringLiteral("unknown key: ") + key);
        }
        // "Ctrl+S", for example, is passed as Qt::Key_S with the Control modifier.
        probe.key(sequence[0].key(), sequence[0].keyboardModifiers());
        return success();
    }

    // The op name is checked before the element lookup, so an unknown op reports itself rather
    // than "not shown".
    const bool known = op == QStringLiteral("text") || op == QStringLiteral("property") || op == QStringLiteral("set") ||
                       op == QStringLiteral("press") || op == QStringLiteral("call");
    if (!known) return failure(QStringLiteral("unknown op: ") + op);
    QObject* object = probe.find(key);
    if (!object) return failure(QStringLiteral("not shown: ") + key);

    if (op == QStringLiteral("text")) {
        // An element with no "text" property answers empty text, since an invalid QVariant
        // converts to an empty string.
        return success({{QStringLiteral("value"), object->property("text").toString()}});
    }
    const QByteArray name = request.value(QStringLiteral("name")).toString().toUtf8();
    if (op == QStringLiteral("property")) {
        if (name.isEmpty()) return failure(QStringLiteral("property needs a \"name\""));
        const QVariant value = object->property(name.constData());
        // property() returns an invalid QVariant only when the object has no property of that
        // name.
        if (!value.isValid()) return failure(QStringLiteral("no such property: ") + QString::fromUtf8(name));
        return success({{QStringLiteral("value"), toJson(value)}});
    }
    if (op == QStringLiteral("set")) {
        if (name.isEmpty() || !request.contains(QStringLiteral("value"))) {
            return failure(QStringLiteral("set needs a \"name\" and a \"value\""));
        }
        // Only declared properties may be set; setProperty with an undeclared name would add a
        // dynamic property instead.
        const int index = object->metaObject()->indexOfProperty(name.constData());
        if (index < 0) return failure(QStringLiteral("no such property: ") + QString::fromUtf8(name));
        // Fails when the value cannot be converted to the property's type or the property cannot
        // be written.
        if (!object->setProperty(name.constData(), request.value(QStringLiteral("value")).toVariant())) {
            return failure(QStringLiteral("cannot set ") + QString::fromUtf8(name));
        }
        return success();
    }
    if (op == QStringLiteral("press")) {
        // An element without an "enabled" property counts as not enabled, since an invalid
        // QVariant reads as false.
        if (!object->property("enabled").toBool()) return failure(QStringLiteral("not enabled: ") + key);
        if (!probe.click(object)) return failure(QStringLiteral("not an item: ") + key);
        return success();
    }
    // call
    const QByteArray method = request.value(QStringLiteral("method")).toString().toUtf8();
    const QJsonValue args = request.value(QStringLiteral("args"));
    if (method.isEmpty()) return failure(QStringLiteral("call needs a \"method\""));
    // A missing "args" is allowed and becomes an empty argument list; any other non-array value is
    // refused.
    if (!args.isUndefined() && !args.isArray()) return failure(QStringLiteral("\"args\" must be a list"));
    QVariant result;
    if (!ScreenProbe::call(object, method.constData(), args.toArray().toVariantList(), &result)) {
        return failure(QStringLiteral("cannot call ") + QString::fromUtf8(method) + QStringLiteral(" on ") + key);
    }
    return success({{QStringLiteral("value"), toJson(result)}});
}

}  // namespace hushwren::host
