/*
 * Provides the blocking reads and atomic replacements behind the preference files, plus two task
 * helpers. readSmallFile and replaceFile are meant to be run through OffThread; replaceFile writes
 * through writeTemporary and then renames the result over the target. failureText and failedTask
 * let QML callers receive a failure as text instead of an exception.
 */
#include "ui/preferences/preference_file.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace hushwren::preferences {

std::optional<QByteArray> readSmallFile(const QString& path, qint64 limit) {
    if (path.isEmpty()) return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Read one byte past the limit instead of trusting the reported size, which pipes and
    // special files do not give and which may change while the file is read.
    QByteArray content;
    // Example with limit 16: a 20-byte file yields 17 bytes in the first read and is rejected; a
    // 5-byte file yields 5, then an empty read ends the loop. An empty file gives an empty array,
    // not nothing.
    while (content.size() <= limit) {
        const QByteArray chunk = file.read(limit + 1 - content.size());
        if (chunk.isEmpty()) break;
        content += chunk;
    }
    if (file.error() != QFileDevice::NoError || content.size() > limit) return std::nullopt;
    return content;
}

namespace {

QString writeTemporary(const QString& temporary, const QByteArray& content) {
    QFile file(temporary);
    // Truncate drops leftovers of an earlier temporary file with the same name.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return file.errorString();
    // A short write counts as a failure.
    if (file.write(content) != content.size() || !file.flush()) return file.errorString();
#ifdef Q_OS_UNIX
    // The content reaches the disk before the rename makes it the preference.
    if (::fsync(file.handle()) != 0) return QStringLiteral("The file could not be synchronised to disk");
#endif
    file.close();
    // Closing can still fail while flushing, so its error is checked.
    if (file.error() != QFileDevice::NoError) return file.errorString();
    return {};
}

}  // namespace

QString replaceFile(const QString& path, const QByteArray& content, const QString& temporary) {
    if (path.isEmpty()) return QStringLiteral("No location for the preference file is known");
    const QString directory = QFileInfo(path).absolutePath();
    QString failure;
    if (!QDir().mkpath(directory)) {
        failure = QStringLiteral("The folder %1 cannot be created").arg(QDir::toNativeSeparators(directory));
    } else {
        failure = writeTemporary(temporary, content);
        if (failure.isEmpty()) {
            // std::filesystem::rename replaces an existing file in one step; QFile::rename refuses to.
            std::error_code error;
            std::filesystem::rename(std::filesystem::path(QFile::encodeName(temporary).toStdString()),
                                    std::filesystem::path(QFile::encodeName(path).toStdString()), error);
            if (error) failure = QString::fromStdString(error.message());
        }
    }
    // After a successful rename the temporary name is gone and nothing is removed; isSymLink also
    // catches a dangling link, for which exists reports false.
    if (QFileInfo::exists(temporary) || QFileInfo(temporary).isSymLink()) QFile::remove(temporary);
    return failure;
}

QCoro::Task<QString> failureText(QCoro::Task<void> task) {
    QString failure;
    try {
        co_await std::move(task);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
        // An exception with an empty message still yields non-empty text, so QML can tell failure
        // from success.
        if (failure.isEmpty()) failure = QStringLiteral("The operation failed");
    } catch (...) {
        failure = QStringLiteral("The operation failed");
    }
    co_return failure;
}

QCoro::Task<void> failedTask(std::exception_ptr error) {
    // The co_return makes this a coroutine, so the rethrown exception is held by the task and
    // raised when it is awaited.
    std::rethrow_exception(error);
    co_return;
}

}  // namespace hushwren::preferences
