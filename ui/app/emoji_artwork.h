// Where the emoji artwork lives and what QML needs to draw one emoji: the artwork's file URL and
// the emoji's name in the interface language. The 72 × 72 pictures are plain files beside the
// program (too many for the program's resources): the folder is looked up once per process.
// EmojiArtwork is the QML singleton that EmojiGlyph and the picker call; it is safe to call before
// any application root exists and answers "" where there is no artwork.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace hushwren {

struct EmojiEntry;

// The folder of the 72 × 72 artwork, the first that exists of: the folder named by the
// environment variable HUSHWREN_EMOJI_DIR, "<folder of the program>/../share/hushwren/emojis/72x72"
// (installed), and the source tree's "assets/emojis/72x72" (runs from the build tree). "" when
// none exists. Not cached: each call looks again.
[[nodiscard]] QString emojiArtworkDirectory();

// The artwork file URL of a catalog entry inside `directory`; "" when `directory` is "".
[[nodiscard]] QString emojiArtworkUrl(const EmojiEntry& entry, const QString& directory);

class EmojiArtwork : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString directory READ directory CONSTANT)

public:
    static EmojiArtwork* instance();
    static EmojiArtwork* create(QQmlEngine*, QJSEngine*);

    // The artwork folder found at first use.
    [[nodiscard]] QString directory() const { return directory_; }

    // The artwork URL of a catalog emoji; "" for any other text or without artwork.
    Q_INVOKABLE QString source(const QString& emoji) const;
    // The emoji's catalog name in English or Chinese; the emoji itself when it is no catalog emoji.
    Q_INVOKABLE static QString name(const QString& emoji, bool english);
    Q_INVOKABLE static bool contains(const QString& emoji);

private:
    explicit EmojiArtwork(QObject* parent = nullptr);

    QString directory_;
};

}  // namespace hushwren
