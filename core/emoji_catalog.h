// The emoji catalog: the fixed list of 3944 fully qualified emoji, in standard Unicode order, with
// Chinese and English names, category, search text and artwork file. It is also the protocol's
// allow-list of reaction emoji. The list is constant data compiled into the program; lookups compare
// the exact text (variation selectors and joiners included) and go through maps built once, on first
// use, safely from any thread. Every view handed out stays valid for the whole run.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace hushwren {

struct EmojiEntry {
    std::string_view emoji;       // fully qualified
    std::string_view nameZh;      // Chinese name
    std::string_view nameEn;      // English name
    std::string_view category;    // one of the nine Chinese labels of kEmojiCategories
    std::string_view searchText;  // "zh | en | zh keywords… | en keywords…"
    std::string_view artwork;     // "assets/emojis/72x72/<file>.png"
};

struct EmojiCategory {
    std::string_view zh;  // the stored label
    std::string_view en;
};

// The nine categories in catalog and picker order.
extern const std::array<EmojiCategory, 9> kEmojiCategories;

class EmojiCatalog {
public:
    // Every entry, in catalog order.
    static std::span<const EmojiEntry> entries();
    static bool contains(std::string_view emoji);
    // The entry of an emoji; nullptr when the text is not a catalog emoji.
    static const EmojiEntry* find(std::string_view emoji);
    // Position in catalog order; -1 when the text is not a catalog emoji.
    static int indexOf(std::string_view emoji);
};

}  // namespace hushwren
