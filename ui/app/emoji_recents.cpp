/*
 * Keeps the run's recent-emoji list in memory and in a JSON file under the profile directory.
 * load() starts at most one read per file path, keeps it in load_ as a SharedLoad, and lets every
 * caller await that same completion. read() does the file work off the UI thread, then applies the
 * parsed list only if load_ still points at the same read. remember() queues a closure on uses_;
 * each closure waits for load(), moves the emoji to the front and writes the whole list.
 * setValues() is the only place values_ changes and valuesChanged is emitted.
 */
#include "ui/app/emoji_recents.h"

#include <coroutine>
#include <deque>

#include <QCoreApplication>
#include <QJSEngine>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMetaObject>
#include <QPointer>
#include <QSet>

#include "core/emoji_catalog.h"
#include "ui/app/app_scope.h"
#include "services/common/shared_completion.h"
#include "ui/preferences/preference_file.h"

namespace hushwren {

namespace {

// An already finished task, so a refused remember() still returns something the caller can
// co_await.
QCoro::Task<void> done() { co_return; }

bool isCatalogEmoji(const QString& text) { return EmojiCatalog::contains(text.toStdString()); }

}  // namespace

// One read of one directory's file and everyone waiting for it.
struct EmojiRecents::SharedLoad : SharedCompletion {
    // The file this read was started for. loaded() and load() compare it with filePath() to tell
    // whether the read still belongs to the current directory.
    QString path;
};

EmojiRecents::EmojiRecents(const QString& directory, QObject* parent) : QObject(parent), directory_(directory) {}

EmojiRecents::~EmojiRecents() = default;

EmojiRecents* EmojiRecents::instance() {
    // Created on the first call, with no parent, and never deleted; create() hands this same
    // object to QML.
    static EmojiRecents* recents = new EmojiRecents();
    return recents;
}

EmojiRecents* EmojiRecents::create(QQmlEngine*, QJSEngine*) {
    EmojiRecents* recents = instance();
    // Without CppOwnership the QML engine could delete the shared instance when it drops its last
    // reference.
    QJSEngine::setObjectOwnership(recents, QJSEngine::CppOwnership);
    return recents;
}

void EmojiRecents::setDirectory(const QString& directory) {
    // load_ is not touched here: the next load() sees that its path differs from filePath() and
    // reads afresh.
    if (directory == directory_) return;
    directory_ = directory;
    Q_EMIT directoryChanged();
}

QString EmojiRecents::filePath() const {
    QString directory = directory_;
    // With no directory set and no application root attached, the path stays "" and nothing is
    // read or written.
    if (directory.isEmpty()) {
        const VellamorApp* app = AppScope::instance()->app();
        if (app) directory = app->profileDirectory();
    }
    if (directory.isEmpty()) return {};
    return directory + u'/' + QLatin1String(kFileName);
}

// False before any load, while the read runs, and after a directory change until a load for the
// new path has finished.
bool EmojiRecents::loaded() const { return load_ && load_->done && load_->path == filePath(); }

QCoro::Task<void> EmojiRecents::load() {
    const QString path = filePath();
    if (!load_ || load_->path != path) {
        // First load, or the list of another profile.
        if (load_) setValues({});
        load_ = std::make_shared<SharedLoad>();
        load_->path = path;
        auto reading = load_;
        // The task is not awaited. Its own copy of the pointer keeps this SharedLoad alive even if
        // a later load() replaces load_.
        read(std::move(reading));  // runs on its own and ends the shared wait
    }
    // The local copy keeps the awaited SharedLoad alive while load_ may be replaced during the
    // wait.
    std::shared_ptr<SharedLoad> shared = load_;
    SharedLoad::Awaiter finished{shared.get()};
    co_await finished;
}

QCoro::Task<void> EmojiRecents::read(std::shared_ptr<SharedLoad> shared) {
    // The object may be destroyed during the off-thread read, so every later access goes through
    // this guarded pointer.
    QPointer<EmojiRecents> self(this);
    std::optional<QStringList> stored;
    // An empty path skips the read; the load still finishes, and loadedChanged is emitted if it is
    // still current.
    if (!shared->path.isEmpty()) {
        const QString path = shared->path;
        preferences::OffThread<std::optional<QByteArray>> reading(
            [path] { return preferences::readSmallFile(path, kFileLimit); });
        const std::optional<QByteArray> content = co_await reading;
        if (content) stored = parse(*content);
    }
    // A read superseded by another directory's load applies nothing, but finish() below still
    // wakes its waiters.
    if (self && self->load_ == shared) {
        // A missing, unreadable or rejected file leaves values_ as it was.
        if (stored) self->setValues(*stored);
        Q_EMIT self->loadedChanged();
    }
    // Finishing after the values are applied means resumed waiters already see the loaded list.
    shared->finish();
}

std::optional<QStringList> EmojiRecents::parse(const QByteArray& content) {
    // Oversized content is refused before any decoding or parsing.
    if (content.size() > kFileLimit) return std::nullopt;
    if (QString::fromUtf8(content).size() > kFileLimit) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    // Content that is not valid JSON or not an array yields nullopt rather than an empty list, so
    // the caller keeps its current list.
    if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
    QStringList values;
    QSet<QString> seen;
    for (const QJsonValue& element : document.array()) {
        // Non-strings, non-catalog texts and repeats are skipped, and the first occurrence wins.
        // For example, ["A", 5, "A", "B"] with A and B in the catalog gives ["A", "B"].
        if (!element.isString()) continue;
        const QString text = element.toString();
        if (!isCatalogEmoji(text) || seen.contains(text)) continue;
        seen.insert(text);
        values << text;
        // Entries after the 24th kept one are ignored.
        if (values.size() == kLimit) break;
    }
    return values;
}

QCoro::Task<void> EmojiRecents::remember(const QString& emoji) {
    // Non-catalog text queues nothing and never touches the list or the file.
    if (!isCatalogEmoji(emoji)) return done();
    // Captures a guarded pointer: a use queued on a list that goes away ends without effect.
    auto use = [self = QPointer<EmojiRecents>(this), emoji]() -> QCoro::Task<void> {
        // Each use may run long after the call, and the object may be gone by then or after the
        // load.
        if (!self) co_return;
        auto loading = self->load();
        co_await std::move(loading);
        if (!self) co_return;
        // Puts the emoji first, then the old list without it, capped at kLimit. A full list of 24
        // without the emoji loses its last entry. An emoji already in 5th place moves to the front
        // and the length is unchanged.
        QStringList next{emoji};
        for (const QString& value : self->values_) {
            if (next.size() == kLimit) break;
            if (value != emoji) next << value;
        }
        self->setValues(next);
        const QString path = self->filePath();
        // With no directory known, the list changes only in memory.
        if (path.isEmpty()) co_return;
        const QByteArray content = QJsonDocument(QJsonArray::fromStringList(next)).toJson(QJsonDocument::Compact);
        preferences::OffThread<QString> writing([path, content] {
            // Writes through a sibling ".tmp" path. The failure text that comes back is ignored
            // below.
            return preferences::replaceFile(path, content, path + QStringLiteral(".tmp"));
        });
        const QString failure = co_await writing;
        (void)failure;  // the list in memory stays; the next use writes it again
    };
    // Handing the closure to uses_ is what orders the uses one after another. The returned task
    // belongs to the queued use.
    return uses_.run(std::move(use));
}

QCoro::Task<void> EmojiRecents::drained() { return uses_.drained(); }

// The returned task is dropped, so QML never waits on it.
void EmojiRecents::requestLoad() { load(); }

void EmojiRecents::record(const QString& emoji) { remember(emoji); }

void EmojiRecents::setValues(const QStringList& values) {
    // Setting an equal list emits nothing.
    if (values == values_) return;
    values_ = values;
    Q_EMIT valuesChanged();
}

}  // namespace hushwren
