/*
 * Holds the interface language code, reads it once from a small preference file and writes each
 * selection back, while passing every code in force to a mirror function. load shares one
 * in-flight read among its callers through _loading. _read applies the stored code only if no
 * select happened before or during the read, using _generation as the marker. select switches the
 * code at once and queues the file write on _writes, while _mirror queues native notifications on
 * the separate _mirrors chain.
 */
#include "ui/preferences/app_language.h"

#include <atomic>
#include <coroutine>
#include <deque>
#include <optional>
#include <stdexcept>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QStandardPaths>

#include "services/common/shared_completion.h"
#include "ui/preferences/preference_file.h"

namespace hushwren {

namespace {

// Files longer than 16 bytes count as no preference.
constexpr qint64 kReadLimit = 16;

QString defaultLocation() {
    const QString directory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Without a data directory the path is empty: reads then yield nothing and writes fail with a
    // message.
    if (directory.isEmpty()) return {};
    return directory + QStringLiteral("/language-v1.txt");
}

QCoro::Task<void> nothingToMirror(const QString&) { co_return; }

QCoro::Task<void> done() { co_return; }

bool isLanguageCode(const QString& code) {
    return code == QLatin1String("zh") || code == QLatin1String("en");
}

}  // namespace

// One read of the preference and everyone waiting for it.
struct AppLanguage::SharedLoad : SharedCompletion {
};

AppLanguage::AppLanguage(const QLocale& initial, Locate locate, Mirror mirror, QObject* parent)
    : QObject(parent),
      _code(initial.language() == QLocale::Chinese ? QStringLiteral("zh") : QStringLiteral("en")),
      _locate(locate ? std::move(locate) : Locate(defaultLocation)),
      _mirrorFunction(mirror ? std::move(mirror) : Mirror(nothingToMirror)) {
    // Process-wide counter, so each object gets its own suffix such as .tmp-1 or .tmp-2 and two
    // objects writing the same path do not share a temporary file.
    static std::atomic<std::uint64_t> objects{0};
    _temporarySuffix = QStringLiteral(".tmp-%1").arg(++objects);
}

QLocale AppLanguage::locale() const {
    return QLocale(isEnglish() ? QLocale::English : QLocale::Chinese);
}

QString AppLanguage::tr(const QString& zh, const QString& en) const {
    return isEnglish() ? en : zh;
}

QCoro::Task<void> AppLanguage::load() {
    // Once loaded, later loads complete at once without reading again.
    if (_disposed || _loaded) co_return;
    std::shared_ptr<SharedLoad> shared = _loading;
    // Only a caller arriving while no read is in flight starts _read; later callers wait on the
    // same SharedLoad.
    if (!shared) {
        shared = std::make_shared<SharedLoad>();
        _loading = shared;
        auto reading = shared;
        _read(std::move(reading));  // runs on its own and ends the shared wait
    }
    SharedLoad::Awaiter finished{shared.get()};
    co_await finished;
}

QCoro::Task<void> AppLanguage::_read(std::shared_ptr<SharedLoad> shared) {
    QPointer<AppLanguage> self(this);
    // Captured before the read; with the check below it discards the stored value when select ran
    // before or during the read, e.g. a select during the read raises _generation to 1.
    const std::uint64_t generation = _generation;
    std::optional<QString> stored;
    try {
        const QString path = _locate();
        preferences::OffThread<std::optional<QByteArray>> reading(
            [path] { return preferences::readSmallFile(path, kReadLimit); });
        const std::optional<QByteArray> content = co_await reading;
        if (content) {
            const QString text = QString::fromUtf8(*content).trimmed();
            if (isLanguageCode(text)) stored = text;
        }
    } catch (...) {
        // No preference: the language of the initial locale stays.
    }
    // After deletion or dispose nothing on the object changes, yet the waiters are still released
    // below.
    if (self) {
        // Clears the in-flight marker only when it still refers to this read.
        if (_loading == shared) _loading.reset();
        if (!_disposed) {
            _loaded = true;
            Q_EMIT loadedChanged();
            // A selection made while reading wins over what was stored.
            if (generation == 0 && _generation == 0) {
                if (stored && *stored != _code) _setCode(*stored);
                // The mirror is told the code in force even when nothing was stored, so the native
                // side also learns the initial locale's language.
                _mirror(_code);
            }
        }
    }
    // Runs on every path, so no awaiting load is left suspended.
    shared->finish();
}

QCoro::Task<void> AppLanguage::select(QString code) {
    // Validation comes before the dispose check, so an invalid code fails even after dispose.
    if (!isLanguageCode(code)) {
        auto error = std::make_exception_ptr(std::invalid_argument("code: Expected zh or en"));
        return preferences::failedTask(std::move(error));
    }
    if (_disposed) return done();

    // Raising the generation makes any read in flight discard its stored value.
    ++_generation;
    _setCode(code);
    _mirror(code);

    // Captures no pointer to this object: a queued write still runs after dispose or deletion.
    auto write = [locate = _locate, suffix = _temporarySuffix, content = code.toUtf8()]() -> QCoro::Task<void> {
        const QString path = locate();
        preferences::OffThread<QString> writing(
            [path, suffix, content] { return preferences::replaceFile(path, content, path + suffix); });
        const QString failure = co_await writing;
        if (!failure.isEmpty()) {
            throw std::runtime_error("The language preference could not be saved: " + failure.toStdString());
        }
    };
    // A thrown error fails only this select; the language stays switched.
    return _writes.run(std::move(write));
}

QCoro::QmlTask AppLanguage::choose(const QString& code) {
    auto selecting = select(code);
    return QCoro::QmlTask(preferences::failureText(std::move(selecting)));
}

void AppLanguage::dispose() {
    _disposed = true;
}

void AppLanguage::_setCode(const QString& code) {
    // Emits codeChanged only on an actual change.
    if (_code == code) return;
    _code = code;
    Q_EMIT codeChanged();
}

void AppLanguage::_mirror(const QString& code) {
    auto step = [self = QPointer<AppLanguage>(this), mirror = _mirrorFunction, code]() -> QCoro::Task<void> {
        // Checked when the step runs, so mirrors queued before dispose or deletion are skipped.
        if (!self || self->_disposed) co_return;
        try {
            QString argument = code;
            auto call = mirror(std::move(argument));
            co_await std::move(call);
        } catch (...) {
            // A missing or failing native channel changes nothing here.
        }
    };
    _mirrors.run(std::move(step));
}

}  // namespace hushwren
