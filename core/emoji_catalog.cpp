// The emoji catalog's rows are one generated text (emoji_catalog_data.inc, written by
// tools/emoji/generate.py): one line per entry, tab-separated emoji, category index, artwork path
// and search text, whose first two " | " parts are the Chinese and English names. It is split once
// into views of that text; the lookup map is built in the same step.
#include "core/emoji_catalog.h"

#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hushwren {
namespace {

#include "core/emoji_catalog_data.inc"

struct Catalog {
    std::vector<EmojiEntry> entries;
    std::unordered_map<std::string_view, int> positions;
};

// Cuts the text up to the next separator off the front of `rest`. The data is generated and
// checked by the generator and the tests, so a malformed line is a build fault: stop at once.
std::string_view takeField(std::string_view& rest, std::string_view separator) {
    const std::size_t end = rest.find(separator);
    if (end == std::string_view::npos) std::abort();
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end + separator.size());
    return field;
}

Catalog parseCatalog() {
    Catalog catalog;
    catalog.entries.reserve(kEmojiCatalogSize);
    catalog.positions.reserve(kEmojiCatalogSize);
    std::string_view rest(kEmojiCatalogText, sizeof(kEmojiCatalogText) - 1);
    while (!rest.empty()) {
        std::string_view line = takeField(rest, "\n");
        EmojiEntry entry;
        entry.emoji = takeField(line, "\t");
        const std::string_view category = takeField(line, "\t");
        if (category.size() != 1 || category[0] < '0' ||
            category[0] >= '0' + static_cast<int>(kEmojiCategories.size())) {
            std::abort();
        }
        entry.category = kEmojiCategories[static_cast<std::size_t>(category[0] - '0')].zh;
        entry.artwork = takeField(line, "\t");
        entry.searchText = line;
        entry.nameZh = takeField(line, " | ");
        entry.nameEn = takeField(line, " | ");
        catalog.positions.emplace(entry.emoji, static_cast<int>(catalog.entries.size()));
        catalog.entries.push_back(entry);
    }
    if (catalog.entries.size() != kEmojiCatalogSize ||
        catalog.positions.size() != kEmojiCatalogSize) {
        std::abort();
    }
    return catalog;
}

const Catalog& catalog() {
    static const Catalog instance = parseCatalog();
    return instance;
}

}  // namespace

constinit const std::array<EmojiCategory, 9> kEmojiCategories = {{
    {"表情与情感", "Smileys & emotion"},
    {"人物与手势", "People & gestures"},
    {"动物与自然", "Animals & nature"},
    {"食物与饮品", "Food & drink"},
    {"旅行与地点", "Travel & places"},
    {"活动与运动", "Activities & sports"},
    {"物品", "Objects"},
    {"符号", "Symbols"},
    {"旗帜", "Flags"},
}};

std::span<const EmojiEntry> EmojiCatalog::entries() { return catalog().entries; }

bool EmojiCatalog::contains(std::string_view emoji) { return indexOf(emoji) >= 0; }

const EmojiEntry* EmojiCatalog::find(std::string_view emoji) {
    const int position = indexOf(emoji);
    return position < 0 ? nullptr : &catalog().entries[static_cast<std::size_t>(position)];
}

int EmojiCatalog::indexOf(std::string_view emoji) {
    const auto& positions = catalog().positions;
    const auto it = positions.find(emoji);
    return it == positions.end() ? -1 : it->second;
}

}  // namespace hushwren
