/*
 * Wraps Qt and C stdio file calls into the few steps the voice store uses: creating a folder,
 * writing a whole file under a part name and renaming it over the target, reading a file only when
 * its size is exactly the expected one, listing regular files, moving and removing. Steps that
 * meet a missing source (read, list, move, remove) return empty or false instead of failing. Where
 * a step checks the outcome, a refusal throws std::runtime_error built by fail from an action, the
 * path and the system's reason.
 */
#include "services/media/media_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/random.h"

namespace hushwren::media_files {
namespace {

// Joins action, path and reason into one message, e.g. "cannot create /a/b.part: <reason>", and
// throws it; it never returns.
[[noreturn]] void fail(const QString& what, const QString& path, const QString& reason) {
    throw std::runtime_error((what + QStringLiteral(" ") + path + QStringLiteral(": ") + reason).toStdString());
}

}  // namespace

void ensureFolder(const QString& folder) {
    // An existing directory returns at once without calling mkpath.
    if (QFileInfo(folder).isDir()) return;
    if (!QDir().mkpath(folder)) fail(QStringLiteral("cannot create folder"), folder, QStringLiteral("mkpath failed"));
}

void writeAtomically(const QString& path, ByteView bytes) {
    // A fresh UUID per call keeps part files for the same target apart, and NewOnly below refuses
    // an existing name rather than truncating it.
    const QString part = path + QLatin1Char('.') + QString::fromStdString(uuidV4()) + QStringLiteral(".part");
    try {
        QFile file(part);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) fail(QStringLiteral("cannot create"), part, file.errorString());
        const auto size = static_cast<qint64>(bytes.size());
        if (file.write(reinterpret_cast<const char*>(bytes.data()), size) != size || !file.flush()) {
            fail(QStringLiteral("cannot write"), part, file.errorString());
        }
        file.close();
        // On POSIX file systems rename replaces an existing target in one step, so the target is
        // either the old file or the complete new one.
        if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) != 0) {
            fail(QStringLiteral("cannot rename"), part, QString::fromLocal8Bit(std::strerror(errno)));
        }
    } catch (...) {
        // Any failure, including one thrown by fail, first tries to remove the part file and then
        // rethrows the same exception.
        QFile::remove(part);
        throw;
    }
    QFile::remove(part);  // normally gone with the rename
}

std::optional<Bytes> readExactly(const QString& path, std::int64_t expectedSize, bool& mismatch) {
    mismatch = false;
    QFile file(path);
    if (!file.exists()) return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) fail(QStringLiteral("cannot open"), path, file.errorString());
    // The size is compared before reading, so a file of the wrong size is never loaded; e.g.
    // expecting 1000 bytes from a 1001-byte file sets mismatch and reads nothing.
    if (file.size() != expectedSize) {
        mismatch = true;
        return std::nullopt;
    }
    Bytes bytes(static_cast<std::size_t>(expectedSize));
    const qint64 read = file.read(reinterpret_cast<char*>(bytes.data()), expectedSize);
    if (read < 0) fail(QStringLiteral("cannot read"), path, file.errorString());
    // A short read, or bytes left after expectedSize, means the file changed between the size
    // check and the read.
    if (read != expectedSize || !file.atEnd()) {
        mismatch = true;  // changed while read
        return std::nullopt;
    }
    return bytes;
}

std::vector<Entry> list(const QString& folder) {
    std::vector<Entry> entries;
    const QDir dir(folder);
    if (!dir.exists()) return entries;
    // Hidden includes names beginning with a dot, NoSymLinks skips symbolic links, and the order
    // is unspecified.
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Unsorted)) {
        entries.push_back({info.absoluteFilePath(), info.fileName(), info.size(),
                           info.lastModified().toMSecsSinceEpoch()});
    }
    return entries;
}

bool move(const QString& from, const QString& to) {
    if (!QFileInfo::exists(from)) return false;
    // Like writeAtomically, rename replaces an existing target; the existence check above turns a
    // missing source into false instead of an exception.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        fail(QStringLiteral("cannot move"), from, QString::fromLocal8Bit(std::strerror(errno)));
    }
    return true;
}

bool remove(const QString& path) {
    QFile file(path);
    if (!file.exists()) return false;
    if (!file.remove()) fail(QStringLiteral("cannot remove"), path, file.errorString());
    return true;
}

}  // namespace hushwren::media_files
