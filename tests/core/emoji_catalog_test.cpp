// Emoji catalog: order, exact-text lookups, counts per category, row contents and artwork files.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/emoji_catalog.h"

namespace hushwren {
namespace {

// Checks that the catalog begins with these five faces in this order and that indexOf gives each
// one's position. find must return the address of the very element entries() yields, so both must
// read one shared table.
TEST(EmojiCatalog, StartsInStandardOrderWithTheDocumentedFirstRow) {
    const std::array<std::string_view, 5> first = {"😀", "😃", "😄", "😁", "😆"};
    const auto entries = EmojiCatalog::entries();
    // ASSERT rather than EXPECT, so a catalog with fewer than five rows stops here instead of
    // indexing past its end below.
    ASSERT_GE(entries.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(entries[i].emoji, first[i]);
        EXPECT_EQ(EmojiCatalog::indexOf(first[i]), static_cast<int>(i));
    }
    const EmojiEntry* grinning = EmojiCatalog::find("😀");
    ASSERT_NE(grinning, nullptr);
    EXPECT_EQ(grinning, &entries[0]);
    EXPECT_EQ(grinning->nameZh, "嘿嘿");
    EXPECT_EQ(grinning->nameEn, "grinning face");
    EXPECT_EQ(grinning->category, "表情与情感");
    // searchText starts with nameZh and nameEn joined by " | ", then the keywords. The Chinese
    // name shows up twice, so repeated terms are kept as they are.
    EXPECT_EQ(grinning->searchText,
              "嘿嘿 | grinning face | 嘿嘿 | 笑脸 | 脸 | 高兴 | cheerful | cheery | face | grin | "
              "grinning | happy | laugh | nice | smile | smiling | teeth");
    // The artwork file name is the lowercase hexadecimal code point, here 1f600 for U+1F600, under
    // a fixed 72x72 asset folder.
    EXPECT_EQ(grinning->artwork, "assets/emojis/72x72/1f600.png");
}

// Every text is run through contains, indexOf and find, and the three must agree. A hit must hold
// byte for byte the same emoji text. So lookups never add or strip variation selectors (U+FE0F,
// U+FE0E) or joiners: only the stored, fully qualified form matches.
TEST(EmojiCatalog, LooksUpTheExactTextOnly) {
    struct Case {
        std::string_view text;
        bool found;
    };
    const Case cases[] = {
        // The classic reactions and the suit heart, in their catalog forms.
        {"👍", true}, {"\u2764\uFE0F", true}, {"😂", true}, {"😮", true}, {"😢", true}, {"🙏", true},
        {"\u2665\uFE0F", true},
        // Emoji with text presentation by default need their variation selector ...
        {"\u2764", false}, {"\u2665", false}, {"\u263A", false}, {"\u263A\uFE0F", true},
        // ... and emoji with emoji presentation by default must not carry one.
        {"👍\uFE0F", false}, {"☕", true}, {"☕\uFE0F", false}, {"😀\uFE0E", false},
        // Joiner sequences keep every selector and joiner of their fully qualified form.
        {"👁\uFE0F\u200D🗨\uFE0F", true}, {"👁\u200D🗨", false}, {"👁\uFE0F\u200D🗨", false},
        {"👨\u200D💻", true}, {"👨💻", false}, {"👩🏾\u200D🔧", true},
        {"🏳\uFE0F\u200D🌈", true}, {"🏳\u200D🌈", false}, {"#\uFE0F\u20E3", true}, {"#\u20E3", false},
        // Components, pieces and other texts are no catalog emoji.
        {"🏻", false}, {"🇨", false}, {"🇨🇳", true}, {"😀😀", false}, {" 😀", false},
        {"x", false}, {"", false},
    };
    // A hit or miss for each case comes from all three lookups, so a disagreement between them
    // fails even when one of them is right.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const int position = EmojiCatalog::indexOf(c.text);
        const EmojiEntry* entry = EmojiCatalog::find(c.text);
        EXPECT_EQ(EmojiCatalog::contains(c.text), c.found);
        EXPECT_EQ(position >= 0, c.found);
        // ASSERT stops this case before entry is dereferenced when it is unexpectedly null.
        ASSERT_EQ(entry != nullptr, c.found);
        if (c.found) {
            EXPECT_EQ(entry->emoji, c.text);
            // The position from indexOf must index the same element that find returned.
            EXPECT_EQ(entry, &EmojiCatalog::entries()[static_cast<std::size_t>(position)]);
        } else {
            // A miss is exactly -1, not just any negative number.
            EXPECT_EQ(position, -1);
        }
    }
}

// Walks every row once and checks several things: categories come in contiguous runs in
// kEmojiCategories order, the counts per category, both names are non-empty, and searchText starts
// with them.
TEST(EmojiCatalog, HasEveryEntryOnceInCategoryOrder) {
    // The nine counts add up to 171+2418+160+131+219+85+266+224+270 = 3944, the total asserted
    // below.
    const std::array<std::size_t, 9> expectedCounts = {171, 2418, 160, 131, 219, 85, 266, 224, 270};
    const auto entries = EmojiCatalog::entries();
    ASSERT_EQ(entries.size(), 3944u);
    std::array<std::size_t, 9> counts{};
    std::size_t category = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const EmojiEntry& e = entries[i];
        SCOPED_TRACE(std::string(e.emoji));
        // Categories form contiguous runs in picker order.
        while (category < kEmojiCategories.size() && e.category != kEmojiCategories[category].zh) {
            ++category;
        }
        ASSERT_LT(category, kEmojiCategories.size()) << "category out of order: " << e.category;
        ++counts[category];
        // indexOf returning i for each row also rules out duplicate emoji, because a second copy
        // would report the index of the first.
        EXPECT_EQ(EmojiCatalog::indexOf(e.emoji), static_cast<int>(i));
        EXPECT_FALSE(e.nameZh.empty());
        EXPECT_FALSE(e.nameEn.empty());
        // For the grinning face, head is "嘿嘿 | grinning face | ", which must be the exact prefix
        // of searchText.
        const std::string head = std::string(e.nameZh) + " | " + std::string(e.nameEn) + " | ";
        EXPECT_EQ(e.searchText.substr(0, head.size()), head);
    }
    EXPECT_EQ(counts, expectedCounts);
    EXPECT_EQ(kEmojiCategories[0].en, "Smileys & emotion");
    EXPECT_EQ(kEmojiCategories[8].zh, "旗帜");
}

// Variants such as skin tones, flags and keycaps are named as a base name, a colon, then the
// qualifier, in both languages. They fall under the category of their base.
TEST(EmojiCatalog, NamesVariantsAfterTheirBase) {
    struct Case {
        std::string_view emoji, zh, en, category;
    };
    const Case cases[] = {
        {"👨🏼\u200D💻", "男程序员: 中等-浅肤色", "man technologist: medium-light skin tone", "人物与手势"},
        {"🇨🇳", "旗: 中国", "flag: China", "旗帜"},
        {"#\uFE0F\u20E3", "按键: #", "keycap: #", "符号"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.emoji));
        const EmojiEntry* e = EmojiCatalog::find(c.emoji);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->nameZh, c.zh);
        EXPECT_EQ(e->nameEn, c.en);
        EXPECT_EQ(e->category, c.category);
    }
}

TEST(EmojiCatalog, ArtworkFilesFollowTheTwemojiNamesAndExist) {
    struct Case {
        std::string_view emoji, file;
    };
    // File names are lowercase hex code points joined by "-". Whether U+FE0F appears differs per
    // sequence: "a9" and "2764" drop it, but the heart-with-fire name keeps it. So each expected
    // name is listed in full.
    const Case cases[] = {
        {"\u00A9\uFE0F", "a9"},
        {"#\uFE0F\u20E3", "23-20e3"},
        {"\u2764\uFE0F", "2764"},
        {"\u2764\uFE0F\u200D🔥", "2764-fe0f-200d-1f525"},
        {"👩🏾\u200D🔧", "1f469-1f3fe-200d-1f527"},
        {"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F",
         "1f3f4-e0067-e0062-e0073-e0063-e0074-e007f"},
        {"👁\uFE0F\u200D🗨\uFE0F", "1f441-200d-1f5e8"},  // the one file Twemoji names without its selectors
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.emoji));
        const EmojiEntry* e = EmojiCatalog::find(c.emoji);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->artwork, "assets/emojis/72x72/" + std::string(c.file) + ".png");
    }

    // Artwork paths are relative to the directory that the HUSHWREN_SOURCE_DIR macro names.
    const std::filesystem::path root(HUSHWREN_SOURCE_DIR);
    std::set<std::string_view> seen;
    std::size_t missing = 0;
    for (const EmojiEntry& e : EmojiCatalog::entries()) {
        // insert's second member is false for a repeated path, so two entries that share one
        // artwork file fail here.
        EXPECT_TRUE(seen.insert(e.artwork).second) << "shared artwork " << e.artwork;
        if (!std::filesystem::is_regular_file(root / e.artwork)) {
            ADD_FAILURE() << "missing " << e.artwork;
            // Breaks after the eleventh missing file. A wholly absent asset folder then yields
            // eleven failures rather than one for each of the 3944 entries.
            if (++missing > 10) break;
        }
    }
}

}  // namespace
}  // namespace hushwren
