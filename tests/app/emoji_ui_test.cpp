// The emoji picker's C++ side: the recently used emoji (limits, order, the file and its damaged
// forms, uses queued one after another), the picker's search and categories, and where the artwork
// is found.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/emoji_catalog.h"
#include "tests/support/await_task.h"
#include "ui/app/emoji_artwork.h"
#include "ui/app/emoji_picker_model.h"
#include "ui/app/emoji_recents.h"

namespace hushwren {
namespace {

using testing::await;

// Reads the catalog entry at `position` (which must be below the catalog's size) and converts its
// UTF-8 bytes with an explicit length, because a string_view need not end in a null byte.
QString catalogEmoji(std::size_t position) {
    const std::string_view emoji = EmojiCatalog::entries()[position].emoji;
    return QString::fromUtf8(emoji.data(), static_cast<qsizetype>(emoji.size()));
}

// Returns an empty array when the file cannot be opened, so a missing recents file reads the same
// as an empty one.
QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// Fails the running test if the file cannot be opened or only part of the content is written; a
// gtest ASSERT here returns only from this helper, not from the caller.
void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(content), content.size());
}

// Turns the stored JSON array into a list. Text that is not JSON gives an empty array, and so an
// empty list; non-string elements come out as empty strings.
QStringList storedList(const QString& path) {
    QStringList list;
    for (const QJsonValue& value : QJsonDocument::fromJson(readAll(path)).array()) list << value.toString();
    return list;
}

const QString kGrinning = QStringLiteral("😀");
const QString kThumbsUp = QStringLiteral("👍");

// ---- The recents file's content ----

TEST(EmojiRecentsParse, KeepsCatalogTextsOnceInOrderUpToTheLimit) {
    // Builds thirty distinct catalog emoji both as an expected list and as stored JSON, so the
    // limit case can check that only the first 24 are kept.
    QStringList thirty;
    QJsonArray many;
    for (std::size_t i = 0; i < 30; ++i) {
        thirty << catalogEmoji(i);
        many.append(catalogEmoji(i));
    }
    const QByteArray manyText = QJsonDocument(many).toJson(QJsonDocument::Compact);
    // The padding is sized so that `atLimit` is exactly kFileLimit bytes and `oversized` is one
    // byte more. The two assertions below confirm this before the table relies on it.
    const QByteArray oversized = "[\"\xF0\x9F\x98\x80\"" + QByteArray(EmojiRecents::kFileLimit - 7, ' ') + "]";
    const QByteArray atLimit = "[\"\xF0\x9F\x98\x80\"" + QByteArray(EmojiRecents::kFileLimit - 8, ' ') + "]";
    ASSERT_EQ(atLimit.size(), EmojiRecents::kFileLimit);
    ASSERT_EQ(oversized.size(), EmojiRecents::kFileLimit + 1);

    struct Case {
        const char* name;
        QByteArray content;
        std::optional<QStringList> expected;
    };
    // `expected` is nullopt where parse must reject the whole file. Otherwise it is the surviving
    // list: non-catalog texts, repeats, numbers, null, booleans and nested containers are dropped,
    // and order is kept.
    const Case cases[] = {
        {"mixed elements", R"(["😀", "x", "😀", 5, "👍"])", QStringList{kGrinning, kThumbsUp}},
        {"empty array", "[]", QStringList{}},
        {"thirty catalog emoji", manyText, thirty.mid(0, 24)},
        // ☺ without its variation selector is another text than the catalog's ☺️.
        {"unqualified form", "[\"\xE2\x98\xBA\", \"\xE2\x98\xBA\xEF\xB8\x8F\"]", QStringList{QStringLiteral("☺️")}},
        {"nested arrays and objects", R"([["😀"], {"e": "😀"}, null, true, "👍"])", QStringList{kThumbsUp}},
        {"exactly at the size limit", atLimit, QStringList{kGrinning}},
        {"one byte over the size limit", oversized, std::nullopt},
        {"an object", R"({"values": ["😀"]})", std::nullopt},
        {"a bare text", R"("😀")", std::nullopt},
        {"truncated JSON", R"(["😀", "👍")", std::nullopt},
        {"not JSON", "😀,👍", std::nullopt},
        {"empty file", "", std::nullopt},
        {"invalid UTF-8", "[\"\xFF\xFE\"]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whether parse accepts the content is checked first, so a wrong acceptance stops the case
        // before the unset expected value could be read.
        const auto parsed = EmojiRecents::parse(c.content);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) {
            EXPECT_EQ(*parsed, *c.expected);
        }
    }
}

// ---- Loading ----

TEST(EmojiRecentsLoad, ReadsTheProfilesFileOnce) {
    QTemporaryDir dir;
    EmojiRecents recents(dir.path());
    const QString path = dir.filePath(QStringLiteral("emoji-recents-v1.json"));
    EXPECT_EQ(recents.filePath(), path);
    writeFile(path, R"(["😀", "x", "😀", 5, "👍"])");
    QSignalSpy changes(&recents, &EmojiRecents::valuesChanged);

    // Both loads start before either is awaited. `loaded()` stays false until they finish, and
    // only one `valuesChanged` follows, as the comment says.
    auto first = recents.load();
    auto second = recents.load();  // shares the read
    EXPECT_FALSE(recents.loaded());
    await(std::move(first));
    await(std::move(second));
    EXPECT_TRUE(recents.loaded());
    EXPECT_EQ(recents.values(), (QStringList{kGrinning, kThumbsUp}));
    EXPECT_EQ(changes.count(), 1);

    // Read at most once: a later change of the file is not seen.
    writeFile(path, R"(["👍"])");
    // A third load after the file changed keeps the first values: once loaded, the file is not
    // read again for this directory.
    await(recents.load());
    EXPECT_EQ(recents.values(), (QStringList{kGrinning, kThumbsUp}));
}

TEST(EmojiRecentsLoad, BadFilesLeaveTheListEmpty) {
    struct Case {
        const char* name;
        QByteArray content;
    };
    // The oversized case assumes that 20000 padding bytes exceed kFileLimit.
    const Case cases[] = {
        {"damaged", R"(["😀", )"},
        {"foreign", R"({"recent": ["😀"]})"},
        {"oversized", "[\"\xF0\x9F\x98\x80\"" + QByteArray(20000, ' ') + "]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("emoji-recents-v1.json")), c.content);
        // Each case gets its own temporary directory, so nothing from an earlier case can be read.
        EmojiRecents recents(dir.path());
        await(recents.load());
        EXPECT_TRUE(recents.loaded());
        EXPECT_TRUE(recents.values().isEmpty());
        // The next use starts a fresh list and replaces the bad file.
        await(recents.remember(kThumbsUp));
        EXPECT_EQ(storedList(dir.filePath(QStringLiteral("emoji-recents-v1.json"))), QStringList{kThumbsUp});
    }
}

TEST(EmojiRecentsLoad, AnotherDirectoryIsReadAfresh) {
    QTemporaryDir first;
    QTemporaryDir second;
    writeFile(first.filePath(QStringLiteral("emoji-recents-v1.json")), R"(["😀"])");
    writeFile(second.filePath(QStringLiteral("emoji-recents-v1.json")), R"(["👍"])");
    EmojiRecents recents(first.path());
    await(recents.load());
    EXPECT_EQ(recents.values(), QStringList{kGrinning});
    // Changing the directory clears `loaded()`, so the next load reads the second file rather than
    // keeping the first list.
    recents.setDirectory(second.path());
    EXPECT_FALSE(recents.loaded());
    await(recents.load());
    EXPECT_EQ(recents.values(), QStringList{kThumbsUp});
}

// ---- Remembering ----

TEST(EmojiRecentsRemember, KeepsTheMostRecentFirstAndStoresTheList) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("emoji-recents-v1.json"));
    EmojiRecents recents(dir.path());
    QStringList expected;
    // Twenty-five uses, each prepended. Once the list is cut to 24, entry 0, the oldest, is the
    // one that falls out, as checked at 355.
    for (std::size_t i = 0; i < 25; ++i) {
        await(recents.remember(catalogEmoji(i)));
        expected.prepend(catalogEmoji(i));
    }
    expected = expected.mid(0, 24);
    EXPECT_EQ(recents.values(), expected);
    EXPECT_FALSE(recents.values().contains(catalogEmoji(0)));

    // Using one already in the list moves it to the front without a repeat.
    await(recents.remember(catalogEmoji(10)));
    expected.removeAll(catalogEmoji(10));
    expected.prepend(catalogEmoji(10));
    EXPECT_EQ(recents.values(), expected);
    EXPECT_EQ(recents.values().size(), 24);

    // Texts outside the catalog are never remembered.
    await(recents.remember(QStringLiteral("x")));
    // The unqualified form is not a catalog text, so it is refused just like "x".
    await(recents.remember(QString::fromUtf8("\xE2\x98\xBA")));  // ☺ without its variation selector
    EXPECT_EQ(recents.values(), expected);

    // The file holds the list (a JSON array, nothing left beside it), and a new run reads it back.
    EXPECT_EQ(storedList(path), expected);
    // Only the recents file is left in the directory, so no temporary or backup file stays behind
    // after the writes.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("emoji-recents-v1.json")});
    EmojiRecents again(dir.path());
    await(again.load());
    EXPECT_EQ(again.values(), expected);
}

TEST(EmojiRecentsRemember, AddsTheStoredListAfterTheLoad) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("emoji-recents-v1.json"));
    writeFile(path, R"(["😀"])");
    EmojiRecents recents(dir.path());
    // The use loads the stored list first and prepends to it: the result is thumbs-up then
    // grinning, both in memory and in the file.
    await(recents.remember(kThumbsUp));  // without a load of its own
    EXPECT_EQ(recents.values(), (QStringList{kThumbsUp, kGrinning}));
    EXPECT_EQ(storedList(path), (QStringList{kThumbsUp, kGrinning}));
}

TEST(EmojiRecentsRemember, UsesStartedTogetherAreAppliedAndWrittenInOrder) {
    QTemporaryDir dir;
    // The profile folder does not exist yet; the stored file at this path shows that remembering
    // creates it.
    const QString path = dir.filePath(QStringLiteral("nested/profile/emoji-recents-v1.json"));
    EmojiRecents recents(dir.filePath(QStringLiteral("nested/profile")));
    QStringList expected;
    std::vector<QCoro::Task<void>> uses;
    // Thirty uses of i % 27 repeat entries 0, 1 and 2 at the end. The front is 2, 1, 0, then 26
    // down to 6, which makes 24 entries after the cut.
    for (std::size_t i = 0; i < 30; ++i) {
        uses.push_back(recents.remember(catalogEmoji(i % 27)));
        expected.removeAll(catalogEmoji(i % 27));
        expected.prepend(catalogEmoji(i % 27));
    }
    expected = expected.mid(0, 24);
    // Waits for every queued use to be applied and written before the tasks themselves are awaited
    // and the file is checked.
    await(recents.drained());
    for (auto& use : uses) await(std::move(use));
    EXPECT_EQ(recents.values(), expected);
    EXPECT_EQ(storedList(path), expected);
    // No ".tmp" file is left at the path after the writes.
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".tmp")));
}

TEST(EmojiRecentsRemember, AWriteFailureKeepsTheListInMemory) {
    QTemporaryDir dir;
    // The "directory" is a file: nothing can be written under it.
    const QString blocked = dir.filePath(QStringLiteral("blocked"));
    writeFile(blocked, "not a folder");
    EmojiRecents recents(blocked);
    await(recents.remember(kGrinning));
    await(recents.remember(kThumbsUp));
    // The failed writes still update the list in memory, and the blocking file keeps its content.
    EXPECT_EQ(recents.values(), (QStringList{kThumbsUp, kGrinning}));
    EXPECT_EQ(readAll(blocked), QByteArray("not a folder"));
}

TEST(EmojiRecentsRemember, WithoutADirectoryNothingIsWritten) {
    // With no directory, filePath is empty and remembering only changes memory.
    EmojiRecents recents;
    EXPECT_EQ(recents.filePath(), QString());
    await(recents.remember(kGrinning));
    EXPECT_EQ(recents.values(), QStringList{kGrinning});
}

// ---- The picker's search and categories ----

TEST(EmojiPickerModel, SearchesBothLanguagesWithinTheSelectedCategory) {
    const QString flags = QStringLiteral("旗帜");
    const QString smileys = QStringLiteral("表情与情感");
    struct Case {
        const char* name;
        QString category;
        QString search;
        std::vector<QString> includes;
        std::vector<QString> excludes;
        // A count of -1 skips the exact size check and leaves only the include and exclude lists.
        int count;  // -1: not checked
    };
    // Categories use the catalog's Chinese keys. Searches match English or Chinese names and
    // keywords, the emoji itself or part of a word, ignoring case and surrounding blanks.
    const Case cases[] = {
        {"everything", QString(), QString(), {kGrinning, kThumbsUp}, {}, static_cast<int>(EmojiCatalog::entries().size())},
        {"English keyword", QString(), QStringLiteral("smile"), {kGrinning}, {kThumbsUp}, -1},
        {"Chinese keyword", QString(), QStringLiteral("笑脸"), {kGrinning}, {kThumbsUp}, -1},
        {"Chinese name", QString(), QStringLiteral("嘿嘿"), {kGrinning}, {}, -1},
        {"English name, other case", QString(), QStringLiteral("Grinning FACE"), {kGrinning}, {kThumbsUp}, -1},
        {"trimmed", QString(), QStringLiteral("  thumbs up \t"), {kThumbsUp}, {kGrinning}, -1},
        {"part of a word", QString(), QStringLiteral("grinn"), {kGrinning}, {kThumbsUp}, -1},
        {"the emoji itself", QString(), QStringLiteral("👍"), {kThumbsUp}, {kGrinning}, -1},
        {"no match", QString(), QStringLiteral("zzqqxx"), {}, {kGrinning}, 0},
        {"category only", flags, QString(), {QStringLiteral("🏁")}, {kGrinning, kThumbsUp}, -1},
        {"category and search", smileys, QStringLiteral("smile"), {kGrinning}, {kThumbsUp}, -1},
        {"search outside the category", flags, QStringLiteral("smile"), {}, {kGrinning}, 0},
        {"a category no entry has", QStringLiteral("不存在"), QString(), {}, {kGrinning}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmojiPickerModel model;
        QSignalSpy filtered(&model, &EmojiPickerModel::filtered);
        model.setCategory(c.category);
        model.setSearchText(c.search);
        const QStringList shown = model.emojis();
        EXPECT_EQ(model.rowCount(), shown.size());
        EXPECT_EQ(model.count(), shown.size());
        if (!shown.isEmpty()) {
            EXPECT_EQ(model.emojiAt(0), shown.first());
        }
        // Asking for a row one past the end gives an empty string instead of failing.
        EXPECT_EQ(model.emojiAt(model.count()), QString());
        for (const QString& emoji : c.includes) {
            EXPECT_TRUE(shown.contains(emoji)) << emoji.toStdString();
        }
        for (const QString& emoji : c.excludes) {
            EXPECT_FALSE(shown.contains(emoji)) << emoji.toStdString();
        }
        if (c.count >= 0) {
            EXPECT_EQ(shown.size(), c.count);
        }
        // `filtered` is only expected when a category is set or the trimmed search is not empty;
        // an empty filter may emit nothing.
        if (!c.category.isEmpty() || !c.search.trimmed().isEmpty()) {
            EXPECT_GE(filtered.count(), 1);
        }

        // Every row satisfies both conditions, in catalog order.
        int previous = -1;
        for (const QString& emoji : shown) {
            const EmojiEntry* entry = EmojiCatalog::find(emoji.toStdString());
            ASSERT_NE(entry, nullptr);
            if (!c.category.isEmpty()) {
                EXPECT_EQ(QString::fromUtf8(entry->category.data(), static_cast<qsizetype>(entry->category.size())), c.category);
            }
            const int position = EmojiCatalog::indexOf(emoji.toStdString());
            EXPECT_GT(position, previous);
            previous = position;
        }
    }
}

// A search changes the rows in place and removes or adds only the rest, never resetting the list
// (the grid keeps its cells): a copy kept from the signals alone stays equal to the model.
TEST(EmojiPickerModel, SearchesChangeRowsInPlace) {
    EmojiPickerModel model;
    // Fatal mode aborts the test at once if the model breaks a QAbstractItemModel rule during any
    // of the changes below.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QStringList copy = model.emojis();
    int resets = 0;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    // The removed range runs from first to last inclusive, so it holds last - first + 1 rows.
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int first, int last) {
        copy.remove(first, last - first + 1);
    });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
        for (int row = first; row <= last; ++row) copy.insert(row, model.emojiAt(row));
    });
    // Changed rows are overwritten in place. If a reset were used instead, the copy would not be
    // rebuilt, and `resets` would catch it.
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
        for (int row = from.row(); row <= to.row(); ++row) copy[row] = model.emojiAt(row);
    });
    // The searches widen, narrow, empty and refill the list, so removals, insertions and in-place
    // changes all happen.
    const QString searches[] = {QStringLiteral("face"), QStringLiteral("smile"), QStringLiteral("zzqqxx"),
                                QStringLiteral("heart"), QString(), QStringLiteral("猫")};
    for (const QString& search : searches) {
        SCOPED_TRACE(search.toStdString());
        model.setSearchText(search);
        EXPECT_EQ(copy, model.emojis());
    }
    model.setCategory(QStringLiteral("旗帜"));
    EXPECT_EQ(copy, model.emojis());
    EXPECT_EQ(resets, 0);
}

TEST(EmojiPickerModel, AllKeepsTheSearchAndWidensIt) {
    EmojiPickerModel model;
    model.setCategory(QStringLiteral("表情与情感"));
    model.setSearchText(QStringLiteral("face"));
    const qsizetype narrowed = model.emojis().size();
    EXPECT_EQ(model.searchText(), QStringLiteral("face"));
    // "all" is stored as an empty category, which clears only the category filter and keeps the
    // search.
    model.setCategory(QStringLiteral("all"));
    EXPECT_EQ(model.category(), QString());
    EXPECT_EQ(model.searchText(), QStringLiteral("face"));
    EXPECT_GT(model.emojis().size(), narrowed);
    EXPECT_TRUE(model.emojis().contains(QStringLiteral("🐶")));  // dog face, an animal
}

TEST(EmojiPickerModel, RolesFollowTheLanguage) {
    EmojiPickerModel model;
    const auto roles = model.roleNames();
    const QModelIndex first = model.index(0);
    // Without setEnglish, the name role gives the Chinese name.
    EXPECT_EQ(model.data(first, roles.key("emoji")).toString(), kGrinning);
    EXPECT_EQ(model.data(first, roles.key("name")).toString(), QStringLiteral("嘿嘿"));
    EXPECT_EQ(model.data(first, roles.key("category")).toString(), QStringLiteral("表情与情感"));
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Switching the language must emit exactly one dataChanged for the name change.
    model.setEnglish(true);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(model.data(first, roles.key("name")).toString(), QStringLiteral("grinning face"));
    EXPECT_TRUE(model.data(first, roles.key("artwork")).toString().endsWith(QStringLiteral("/1f600.png")));

    // There are nine categories, in catalog order, each carrying a "key" and an "en" label. An
    // unknown key is shown as it stands.
    const QVariantList categories = EmojiPickerModel::categories();
    ASSERT_EQ(categories.size(), 9);
    EXPECT_EQ(categories.first().toMap().value(QStringLiteral("en")).toString(), QStringLiteral("Smileys & emotion"));
    EXPECT_EQ(categories.last().toMap().value(QStringLiteral("key")).toString(), QStringLiteral("旗帜"));
    EXPECT_EQ(EmojiPickerModel::categoryLabel(QStringLiteral("旗帜"), true), QStringLiteral("Flags"));
    EXPECT_EQ(EmojiPickerModel::categoryLabel(QStringLiteral("别的"), true), QStringLiteral("别的"));
}

// ---- The artwork ----

TEST(EmojiArtwork, TheEnvironmentComesFirstThenTheSourceTree) {
    // qgetenv gives a null array when the variable is unset, so the restore below can tell
    // unsetting from setting an empty value.
    const QByteArray saved = qgetenv("HUSHWREN_EMOJI_DIR");
    QTemporaryDir own;
    qputenv("HUSHWREN_EMOJI_DIR", own.path().toUtf8());
    EXPECT_EQ(emojiArtworkDirectory(), QDir::cleanPath(own.path()));
    // A folder that does not exist is passed over; this test runs from the build tree.
    qputenv("HUSHWREN_EMOJI_DIR", own.filePath(QStringLiteral("missing")).toUtf8());
    const QString found = emojiArtworkDirectory();
    EXPECT_TRUE(found.endsWith(QStringLiteral("assets/emojis/72x72"))) << found.toStdString();
    EXPECT_TRUE(QFile::exists(found + QStringLiteral("/1f600.png")));
    // The checks above are EXPECTs, which do not stop the test, so this restore always runs and
    // later tests see the original environment.
    if (saved.isNull()) qunsetenv("HUSHWREN_EMOJI_DIR");
    else qputenv("HUSHWREN_EMOJI_DIR", saved);

    EXPECT_TRUE(EmojiArtwork::instance()->source(kGrinning).endsWith(QStringLiteral("/72x72/1f600.png")));
    // A text outside the catalog has no artwork source. Its name falls back to the text itself.
    EXPECT_EQ(EmojiArtwork::instance()->source(QStringLiteral("x")), QString());
    EXPECT_EQ(EmojiArtwork::name(kThumbsUp, true), QStringLiteral("thumbs up"));
    EXPECT_EQ(EmojiArtwork::name(QStringLiteral("x"), true), QStringLiteral("x"));
}

}  // namespace
}  // namespace hushwren
