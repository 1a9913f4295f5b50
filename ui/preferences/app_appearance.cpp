/*
 * Keeps the interface palette and persists it either through a pair of secure-storage functions or
 * in a small text file, depending on which constructor ran. load and select each wrap their work
 * in a step that captures a copy of _storage and a QPointer to this object, and both hand their
 * steps to the same _chain. A step touches the object only after checking that pointer and
 * _disposed. _apply is the single place that changes _palette and emits paletteChanged.
 */
#include "ui/preferences/app_appearance.h"

#include <stdexcept>
#include <utility>

#include <QPointer>
#include <QStandardPaths>

#include "ui/preferences/preference_file.h"

namespace hushwren {

namespace {

// Stored content over 32 bytes reads as nothing, so load falls back to warm.
constexpr qint64 kReadLimit = 32;
constexpr const char* kSecretEntry = "appearance-v1";

// An already finished task, returned when the object is disposed so that callers still have
// something to await.
QCoro::Task<void> done() { co_return; }

QString preferencePath(const AppAppearance::Directory& directory) {
    // An empty Directory function falls back to the application data folder; for example, a
    // directory() yielding /data gives /data/appearance-v2.txt.
    const QString folder =
        directory ? directory() : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // With no folder the path is empty, which makes reads yield nothing and writes fail with a
    // message.
    if (folder.isEmpty()) return {};
    return folder + QStringLiteral("/appearance-v2.txt");
}

}  // namespace

QString appPaletteName(AppPalette palette) {
    // Any value other than Black is named warm.
    return palette == AppPalette::Black ? QStringLiteral("black") : QStringLiteral("warm");
}

std::optional<AppPalette> appPaletteFromName(QStringView name) {
    if (name == QLatin1String("warm")) return AppPalette::Warm;
    if (name == QLatin1String("black")) return AppPalette::Black;
    return std::nullopt;
}

AppAppearance::AppAppearance(SecretAccess secrets, QObject* parent)
    : QObject(parent), _storage{false, std::move(secrets), {}} {}

AppAppearance::AppAppearance(Directory directory, QObject* parent)
    : QObject(parent), _storage{true, {}, std::move(directory)} {}

QCoro::Task<void> AppAppearance::load() {
    if (_disposed) return done();
    auto step = [self = QPointer<AppAppearance>(this), storage = _storage]() -> QCoro::Task<void> {
        std::optional<AppPalette> stored;
        bool readable = true;
        try {
            stored = co_await _readStored(storage);
        } catch (...) {
            readable = false;  // the palette stays as it is
        }
        // A failed read leaves the palette untouched, while a missing or unknown entry still
        // applies warm below; a select called at any time before this point wins.
        if (!readable || !self || self->_disposed || self->_userSelected) co_return;
        self->_apply(stored.value_or(AppPalette::Warm));
    };
    return _chain.run(std::move(step));
}

QCoro::Task<void> AppAppearance::select(AppPalette palette) {
    if (_disposed) return done();
    // Set at call time rather than when the step runs, so a load step already queued ahead of this
    // select no longer applies its stored value.
    _userSelected = true;
    auto step = [self = QPointer<AppAppearance>(this), storage = _storage, palette]() -> QCoro::Task<void> {
        const QString name = appPaletteName(palette);
        // If storing throws, the exception leaves the step before _apply, so the palette stays as
        // it was and the select task fails.
        co_await _store(storage, name);
        if (self && !self->_disposed) self->_apply(palette);
    };
    return _chain.run(std::move(step));
}

QCoro::QmlTask AppAppearance::choose(const QString& paletteName) {
    const std::optional<AppPalette> palette = appPaletteFromName(paletteName);
    if (!palette) {
        // An unknown name fails as a task rather than throwing, so QML receives the message
        // through failureText and nothing is stored.
        auto error = std::make_exception_ptr(std::invalid_argument("palette: Expected warm or black"));
        auto failing = preferences::failedTask(std::move(error));
        return QCoro::QmlTask(preferences::failureText(std::move(failing)));
    }
    auto selecting = select(*palette);
    return QCoro::QmlTask(preferences::failureText(std::move(selecting)));
}

void AppAppearance::dispose() {
    _disposed = true;
}

QCoro::Task<std::optional<AppPalette>> AppAppearance::_readStored(const Storage& storage) {
    QString text;
    if (storage.inFile) {
        const QString path = preferencePath(storage.directory);
        preferences::OffThread<std::optional<QByteArray>> reading(
            [path] { return preferences::readSmallFile(path, kReadLimit); });
        const std::optional<QByteArray> content = co_await reading;
        if (!content) co_return std::nullopt;
        text = QString::fromUtf8(*content);
    } else {
        std::string entry = kSecretEntry;
        auto reading = storage.secrets.read(std::move(entry));
        const std::optional<std::string> value = co_await std::move(reading);
        if (!value) co_return std::nullopt;
        text = QString::fromStdString(*value);
    }
    // Trimming lets stored text of black followed by a newline match; any other text yields
    // nothing.
    const std::optional<AppPalette> palette = appPaletteFromName(text.trimmed());
    co_return palette;
}

QCoro::Task<void> AppAppearance::_store(const Storage& storage, const QString& name) {
    if (storage.inFile) {
        const QString path = preferencePath(storage.directory);
        const QByteArray content = name.toUtf8();
        preferences::OffThread<QString> writing(
            [path, content] { return preferences::replaceFile(path, content, path + QStringLiteral(".tmp")); });
        const QString failure = co_await writing;
        // A non-empty failure text from replaceFile becomes the exception that fails select.
        if (!failure.isEmpty()) throw std::runtime_error("The appearance could not be saved: " + failure.toStdString());
    } else {
        std::string entry = kSecretEntry;
        std::string value = name.toStdString();
        auto writing = storage.secrets.write(std::move(entry), std::move(value));
        co_await std::move(writing);
    }
}

void AppAppearance::_apply(AppPalette palette) {
    // Applying the current palette again emits no signal.
    if (_palette == palette) return;
    _palette = palette;
    Q_EMIT paletteChanged();
}

}  // namespace hushwren
