/*
 * Builds the picker's filtered view of the emoji catalog. prepared() turns the catalog once into
 * Qt strings with a lower-cased search key; the model keeps only a vector of positions into that
 * list, so filtering never copies entries. The setters normalize their input, return early when
 * nothing changed and otherwise call refilter. Positions index both prepared() and
 * EmojiCatalog::entries(), which share one order because the first is built from the second.
 */
#include "ui/app/emoji_picker_model.h"

#include <algorithm>

#include <QVariantMap>

#include "core/emoji_catalog.h"
#include "ui/app/emoji_artwork.h"

namespace hushwren {

namespace {

QString text(std::string_view view) { return QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size())); }

// The catalog as the picker reads it, made once.
struct PreparedEntry {
    QString emoji;
    QString nameZh;
    QString nameEn;
    QString category;
    QString searchKey;  // lower-cased "emoji zh en category search-text"
};

const std::vector<PreparedEntry>& prepared() {
    static const std::vector<PreparedEntry> entries = [] {
        std::vector<PreparedEntry> made;
        const auto catalog = EmojiCatalog::entries();
        made.reserve(catalog.size());
        for (const EmojiEntry& entry : catalog) {
            PreparedEntry row{text(entry.emoji), text(entry.nameZh), text(entry.nameEn), text(entry.category), {}};
            row.searchKey = (row.emoji + u' ' + row.nameZh + u' ' + row.nameEn + u' ' + row.category + u' ' +
                             text(entry.searchText))
                                .toLower();
            made.push_back(std::move(row));
        }
        return made;
    }();
    return entries;
}

}  // namespace

// Starts unfiltered: rows_ is 0, 1, … n-1, every catalog position in order. The artwork folder is
// read from the singleton once, not for each row.
EmojiPickerModel::EmojiPickerModel(QObject* parent)
    : QAbstractListModel(parent), artworkDirectory_(EmojiArtwork::instance()->directory()) {
    const auto& entries = prepared();
    rows_.resize(entries.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) rows_[i] = static_cast<int>(i);
}

void EmojiPickerModel::setSearchText(const QString& text) {
    // Normalized before the comparison, so typing "  Cat " after "cat" changes nothing and emits
    // no signal.
    const QString search = text.trimmed().toLower();
    if (search == search_) return;
    search_ = search;
    Q_EMIT searchTextChanged();
    refilter();
}

void EmojiPickerModel::setCategory(const QString& category) {
    // "all" is stored as "", which refilter reads as no category filter; writing "all" a second
    // time therefore returns early.
    const QString selected = category == QLatin1String("all") ? QString() : category;
    if (selected == category_) return;
    category_ = selected;
    Q_EMIT categoryChanged();
    refilter();
}

void EmojiPickerModel::setEnglish(bool english) {
    if (english == english_) return;
    english_ = english;
    Q_EMIT englishChanged();
    // Only names depend on the language, so the rows stay and just NameRole is refreshed; the
    // empty check keeps index(count() - 1) from becoming index(-1).
    if (!rows_.empty()) Q_EMIT dataChanged(index(0), index(count() - 1), {NameRole});
}

QVariantList EmojiPickerModel::categories() {
    QVariantList list;
    for (const EmojiCategory& category : kEmojiCategories) {
        // The key is the Chinese label because entries store their category under it, and
        // setCategory compares against that.
        list << QVariantMap{{QStringLiteral("key"), text(category.zh)},
                            {QStringLiteral("zh"), text(category.zh)},
                            {QStringLiteral("en"), text(category.en)}};
    }
    return list;
}

QString EmojiPickerModel::categoryLabel(const QString& category, bool english) {
    if (!english) return category;
    for (const EmojiCategory& known : kEmojiCategories) {
        if (text(known.zh) == category) return text(known.en);
    }
    return category;
}

QStringList EmojiPickerModel::emojis() const {
    const auto& entries = prepared();
    QStringList list;
    list.reserve(count());
    for (const int row : rows_) list << entries[static_cast<std::size_t>(row)].emoji;
    return list;
}

QString EmojiPickerModel::emojiAt(int row) const {
    if (row < 0 || row >= count()) return {};
    return prepared()[static_cast<std::size_t>(rows_[static_cast<std::size_t>(row)])].emoji;
}

void EmojiPickerModel::refilter() {
    const auto& entries = prepared();
    std::vector<int> rows;
    rows.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PreparedEntry& entry = entries[i];
        if (!category_.isEmpty() && entry.category != category_) continue;
        // Substring match against the already lower-cased key: "hap" matches any entry whose key
        // contains those letters.
        if (!search_.isEmpty() && !entry.searchKey.contains(search_)) continue;
        rows.push_back(static_cast<int>(i));
    }
    // The rows both lists have change in place, and only the rest are removed or added: the grid
    // then gives its cells new emoji instead of making every cell again (a reset would), which is
    // most of the time a search takes while the user types.
    const int before = count();
    const int after = static_cast<int>(rows.size());
    // Example: 5 rows shown, 3 match. Rows 3–4 are removed first, so rows_ is 3 long before the
    // comparison below.
    if (after < before) {
        beginRemoveRows(QModelIndex(), after, before - 1);
        rows_.resize(rows.size());
        endRemoveRows();
    }
    const int kept = std::min(before, after);
    // kept is 0 when either list is empty; an empty range compares equal, so no dataChanged for
    // index(-1) is sent.
    if (!std::equal(rows.begin(), rows.begin() + kept, rows_.begin())) {
        std::copy(rows.begin(), rows.begin() + kept, rows_.begin());
        Q_EMIT dataChanged(index(0), index(kept - 1));
    }
    // Example: 3 rows shown, 5 match. The first 3 were updated above, then rows 3–4 are announced
    // and the whole new vector replaces rows_.
    if (after > before) {
        beginInsertRows(QModelIndex(), before, after - 1);
        rows_ = std::move(rows);
        endInsertRows();
    }
    // Sent on every refilter, also when the rows came out unchanged.
    Q_EMIT filtered();
}

// A flat list: a valid parent has no children.
int EmojiPickerModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant EmojiPickerModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const int position = rows_[static_cast<std::size_t>(index.row())];
    const PreparedEntry& entry = prepared()[static_cast<std::size_t>(position)];
    switch (role) {
    case Qt::DisplayRole:
    case EmojiRole:
        return entry.emoji;
    case NameRole:
        return english_ ? entry.nameEn : entry.nameZh;
    case ArtworkRole:
        // Uses the catalog entry at the same position as the prepared row; an empty
        // artworkDirectory_ gives "".
        return emojiArtworkUrl(EmojiCatalog::entries()[static_cast<std::size_t>(position)], artworkDirectory_);
    case CategoryRole:
        return entry.category;
    default:
        return {};
    }
}

QHash<int, QByteArray> EmojiPickerModel::roleNames() const {
    return {{EmojiRole, "emoji"}, {NameRole, "name"}, {ArtworkRole, "artwork"}, {CategoryRole, "category"}};
}

}  // namespace hushwren
