// Read tracking on the chat page: when a bubble counts as seen (48 pixels of a tall one, half of a
// short one) and which bubbles of a list's content count, in list order.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QQuickItem>

#include "ui/app/read_tracker.h"

namespace hushwren {
namespace {

TEST(ReadTracking, ATallBubbleNeeds48PixelsInViewAShortOneHalfItself) {
    struct Case {
        const char* name;
        double top;
        double height;
        bool seen;
    };
    // The viewport runs from 100 to 500.
    const Case cases[] = {
        {"tall, 48 in at the bottom", 452, 200, true},
        {"tall, 47.5 in at the bottom", 452.5, 200, false},
        {"tall, 48 in at the top", -100, 248, true},
        {"tall, 47 in at the top", -100, 247, false},
        {"96 high counts as tall", 452, 96, true},
        {"95 high needs half: 47.5", 452.5, 95, true},
        {"95 high, 47 in", 453, 95, false},
        {"short, half in", 470, 60, true},
        {"short, under half in", 471, 60, false},
        {"taller than the viewport", 0, 1000, true},
        {"wholly above", 0, 90, false},
        {"empty", 200, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(countsAsSeen(c.top, c.height, 100, 500), c.seen) << c.name;
    }
}

TEST(ReadTracking, SeenBubblesComeTopToBottomWithoutHiddenOrUnnamedOnes) {
    QQuickItem content;
    std::vector<std::unique_ptr<QQuickItem>> items;
    auto bubble = [&](const char* id, double y, double height, bool visible = true, double width = 300) {
        auto item = std::make_unique<QQuickItem>();
        item->setParentItem(&content);
        item->setY(y);
        item->setHeight(height);
        item->setWidth(width);
        item->setVisible(visible);
        if (id) item->setProperty("messageId", QString::fromLatin1(id));
        items.push_back(std::move(item));
    };
    // Children in no particular order, as a list that recycles its bubbles holds them.
    bubble("short-at-bottom", 470, 60);
    bubble("tall-at-top", -100, 248);
    bubble("middle", 200, 60);
    bubble("tall-barely-in", 453, 200);
    bubble("pooled", 300, 60, false);
    bubble(nullptr, 320, 60);
    bubble("no-width", 340, 60, true, 0);
    EXPECT_EQ(ReadTracker::seenIn(&content, 100, 500),
              (QStringList{"tall-at-top", "middle", "short-at-bottom"}));
    EXPECT_TRUE(ReadTracker::seenIn(nullptr, 100, 500).isEmpty());
}

}  // namespace
}  // namespace hushwren
