/*
 * Finds the folder of emoji pictures and turns catalog emoji into file URLs and names for QML.
 * emojiArtworkDirectory looks through its candidates on each call, but the EmojiArtwork singleton
 * calls it once in its constructor and keeps the answer. Emoji not found by EmojiCatalog::find
 * give an empty URL or their own text.
 */
#include "ui/app/emoji_artwork.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJSEngine>
#include <QUrl>

#include "core/emoji_catalog.h"

#ifndef HUSHWREN_SOURCE_DIR
// An empty default drops the source-tree candidate, so builds without this definition look only at
// the environment variable and the installed folder.
#define HUSHWREN_SOURCE_DIR ""
#endif

namespace hushwren {

namespace {

// Keeps what follows the last slash: "a/b/c.png" gives "c.png", and a path without a slash comes
// back whole.
std::string_view fileNameOf(std::string_view artwork) {
    const auto slash = artwork.rfind('/');
    return slash == std::string_view::npos ? artwork : artwork.substr(slash + 1);
}

}  // namespace

QString emojiArtworkDirectory() {
    QStringList candidates;
    const QString fromEnvironment = qEnvironmentVariable("HUSHWREN_EMOJI_DIR");
    if (!fromEnvironment.isEmpty()) candidates << fromEnvironment;
    // applicationDirPath needs an application object; before one exists the installed folder is
    // not tried.
    if (QCoreApplication::instance()) {
        candidates << QCoreApplication::applicationDirPath() + QStringLiteral("/../share/hushwren/emojis/72x72");
    }
    const QString source = QStringLiteral(HUSHWREN_SOURCE_DIR);
    if (!source.isEmpty()) candidates << source + QStringLiteral("/assets/emojis/72x72");
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        if (info.isDir()) return QDir::cleanPath(info.absoluteFilePath());
    }
    return {};
}

QString emojiArtworkUrl(const EmojiEntry& entry, const QString& directory) {
    if (directory.isEmpty()) return {};
    const std::string_view file = fileNameOf(entry.artwork);
    return QUrl::fromLocalFile(directory + u'/' + QString::fromUtf8(file.data(), static_cast<qsizetype>(file.size())))
        .toString();
}

EmojiArtwork::EmojiArtwork(QObject* parent) : QObject(parent), directory_(emojiArtworkDirectory()) {}

EmojiArtwork* EmojiArtwork::instance() {
    // Made on the first call and kept for the process; create hands this same object to each QML
    // engine.
    static EmojiArtwork* artwork = new EmojiArtwork();
    return artwork;
}

EmojiArtwork* EmojiArtwork::create(QQmlEngine*, QJSEngine*) {
    EmojiArtwork* artwork = instance();
    // C++ ownership stops the QML engine from deleting the shared instance when it collects
    // garbage.
    QJSEngine::setObjectOwnership(artwork, QJSEngine::CppOwnership);
    return artwork;
}

QString EmojiArtwork::source(const QString& emoji) const {
    const EmojiEntry* entry = EmojiCatalog::find(emoji.toStdString());
    return entry ? emojiArtworkUrl(*entry, directory_) : QString();
}

QString EmojiArtwork::name(const QString& emoji, bool english) {
    const EmojiEntry* entry = EmojiCatalog::find(emoji.toStdString());
    if (!entry) return emoji;
    const std::string_view name = english ? entry->nameEn : entry->nameZh;
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

bool EmojiArtwork::contains(const QString& emoji) { return EmojiCatalog::contains(emoji.toStdString()); }

}  // namespace hushwren
