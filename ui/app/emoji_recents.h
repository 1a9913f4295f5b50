// EmojiRecents: the recently used emoji, shared by every picker of the run (instance(); QML
// singleton `EmojiRecents`). Holds at most 24 catalog emoji, most recent first, kept as a JSON array
// of texts in "emoji-recents-v1.json" in the profile directory (`directory`, or the attached
// application root's profile directory when it is ""). Pickers call load() when they open and
// remember() when an emoji is chosen; both run on the UI thread and do their file work off it.
//
// Guarantees: the file of a directory is read at most once, and concurrent loads share that read;
// a missing, damaged, oversized or foreign file leaves the list as it was; remember() calls run one
// after another in call order, each after the load, so the file always ends with the latest list;
// write failures are ignored (the list in memory stays updated). Emoji outside the catalog are
// never remembered.
#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include "services/common/serial_chain.h"

class QQmlEngine;
class QJSEngine;

namespace hushwren {

class EmojiRecents : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QStringList values READ values NOTIFY valuesChanged)
    Q_PROPERTY(QString directory READ directory WRITE setDirectory NOTIFY directoryChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)

public:
    static constexpr int kLimit = 24;
    static constexpr qint64 kFileLimit = 16384;
    static constexpr const char* kFileName = "emoji-recents-v1.json";

    explicit EmojiRecents(const QString& directory = {}, QObject* parent = nullptr);
    ~EmojiRecents() override;

    // The run's shared list.
    static EmojiRecents* instance();
    static EmojiRecents* create(QQmlEngine*, QJSEngine*);

    // A copy of the list, most recent first.
    [[nodiscard]] QStringList values() const { return values_; }
    [[nodiscard]] QString directory() const { return directory_; }
    // Another directory is another profile: its list is read afresh on the next load.
    void setDirectory(const QString& directory);
    // Whether the file of the current directory has been read (or found missing).
    [[nodiscard]] bool loaded() const;
    // The file's path; "" while no directory is known (nothing is then read or written).
    [[nodiscard]] QString filePath() const;

    // Reads the file once; later calls wait for the same read.
    QCoro::Task<void> load();
    // Puts a catalog emoji first (after the load) and stores the list; does nothing for other texts.
    QCoro::Task<void> remember(const QString& emoji);
    // Ends once every remember() call made so far has ended.
    QCoro::Task<void> drained();

    // The list a file's content stands for: the catalog emoji among the array's texts, repeats
    // dropped (the first wins), at most 24. None when the content is over the size limit, not JSON,
    // or not an array.
    [[nodiscard]] static std::optional<QStringList> parse(const QByteArray& content);

    // For QML: start load() or remember() without waiting.
    Q_INVOKABLE void requestLoad();
    Q_INVOKABLE void record(const QString& emoji);

Q_SIGNALS:
    void valuesChanged();
    void directoryChanged();
    void loadedChanged();

private:
    struct SharedLoad;

    QCoro::Task<void> read(std::shared_ptr<SharedLoad> shared);
    void setValues(const QStringList& values);

    QString directory_;
    QStringList values_;
    std::shared_ptr<SharedLoad> load_;
    SerialChain uses_;
};

}  // namespace hushwren
