// The chat page's jump to a quoted message, its arithmetic on its own: the estimate from the laid-out
// bubbles, the bounds it learns and the midpoint once both are known, the clamping to the scroll
// range and when it stops; where the found bubble finally rests; and the form QML calls.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ui/app/message_locator.h"

namespace hushwren {
namespace {

// The scroll range as its smallest and largest offset: cases clamp to -12 at the top and to the
// second value at the bottom, and with {-12, -40} the start still wins.
constexpr LocateScroll kScroll{-12, 5000};
// Three bubbles 80, 80 and 60 high, 10 apart: 240 over three rows, 80 a row.
const std::vector<LaidOutBubble> kThree{{10, 0, 80}, {11, 90, 80}, {12, 180, 60}};

// Each step learns bounds. A target above the first bubble makes the current offset the upper
// bound, and a target below the last makes it the lower bound; either replaces an earlier bound on
// that side. Once both bounds are known and the estimate is at or outside one of them, the step
// takes their midpoint: lower 200 and upper 1000 give 600.
TEST(MessageLocator, EstimatesNarrowsAndStops) {
    struct Case {
        const char* name;
        std::vector<LaidOutBubble> bubbles;
        int target;
        double offset;
        LocateScroll scroll;
        LocateBounds bounds;
        std::optional<double> next;
        LocateBounds after;
    };
    // An empty optional stands for stopping, so the stop cases read like the others.
    const std::optional<double> stop;
    // Viewport 600 high: the target's top is aimed at 210 below the viewport's top.
    const Case cases[] = {
        {"no bubble laid out", {}, 3, 1000, kScroll, {}, stop, {}},
        {"no target", kThree, -1, 1000, kScroll, {}, stop, {}},
        // 1000 + 0 + (2 − 10) × 80 − 210
        {"above the first: from the first, upper bound", kThree, 2, 1000, kScroll, {}, 150, {std::nullopt, 1000}},
        // 1000 + 180 + (20 − 12) × 80 − 210
        {"below the last: from the last, lower bound", kThree, 20, 1000, kScroll, {}, 1610, {1000, std::nullopt}},
        {"in any order", {{12, 180, 60}, {10, 0, 80}, {11, 90, 80}}, 20, 1000, kScroll, {}, 1610, {1000, std::nullopt}},
        // One bubble: its own height; 400 + 100 + (0 − 5) × 50 − 210
        {"one bubble", {{5, 100, 50}}, 0, 400, kScroll, {}, 40, {std::nullopt, 400}},
        {"a new bound replaces the old one", kThree, 2, 1000, kScroll, {std::nullopt, 3000}, 150, {std::nullopt, 1000}},
        {"inside both bounds: the estimate", kThree, 2, 1000, kScroll, {100, std::nullopt}, 150, {100, 1000}},
        {"at the lower bound: the midpoint", kThree, 2, 1000, kScroll, {150, std::nullopt}, 575, {150, 1000}},
        {"below the lower bound: the midpoint", kThree, 2, 1000, kScroll, {200, std::nullopt}, 600, {200, 1000}},
        {"at the upper bound: the midpoint", kThree, 20, 1000, kScroll, {std::nullopt, 1610}, 1305, {1000, 1610}},
        {"above the upper bound: the midpoint", kThree, 20, 1000, kScroll, {std::nullopt, 1200}, 1100, {1000, 1200}},
        {"one bound alone is no reason for the midpoint", kThree, 20, 1000, kScroll, {1700, std::nullopt}, 1610, {1000, std::nullopt}},
        {"clamped to the top", kThree, 0, 500, kScroll, {}, -12, {std::nullopt, 500}},
        {"clamped to the bottom", kThree, 200, 1000, {-12, 3000}, {}, 3000, {1000, std::nullopt}},
        {"a range shorter than the viewport: its start", kThree, 0, 100, {-12, -40}, {}, -12, {std::nullopt, 100}},
        {"already at the top: stop", kThree, 0, -12, kScroll, {}, stop, {std::nullopt, -12}},
        // 1000 + 130.5 + 80 − 210 is less than 1 away
        {"less than 1 away: stop", {{12, 130.5, 80}}, 13, 1000, kScroll, {}, stop, {1000, std::nullopt}},
        {"exactly 1 away: move", {{12, 131, 80}}, 13, 1000, kScroll, {}, 1001, {1000, std::nullopt}},
    };
    for (const Case& c : cases) {
        // Every case uses a 600 high viewport; the 210 in the worked sums equals 0.35 × 600.
        const LocateStep step = locateStep(c.bubbles, c.target, c.offset, 600, c.scroll, c.bounds);
        // Presence is compared on its own, because the values can only be compared when both sides
        // hold one.
        EXPECT_EQ(step.offset.has_value(), c.next.has_value()) << c.name;
        if (step.offset && c.next) {
            EXPECT_DOUBLE_EQ(*step.offset, *c.next) << c.name;
        }
        // The bounds are compared whole, so a bound that should stay unknown but was set fails
        // here too.
        EXPECT_EQ(step.bounds, c.after) << c.name;
    }
}

// The bubble's top rests at 0.35 of the space the viewport leaves beside it: 300 − 0.35 × (600 −
// 80) = 118, so 1000 becomes 1118. An 800 high bubble leaves −200, so its top rests 70 above the
// viewport, giving 50 + 70 = 120. Results are clamped to the scroll range: 20 + 100 − 182 = −62
// becomes −12.
TEST(MessageLocator, TheFoundBubbleRestsAThirdOfTheWayDown) {
    struct Case {
        const char* name;
        double top, height, offset;
        LocateScroll scroll;
        double resting;
    };
    // Viewport 600 high.
    const Case cases[] = {
        {"an ordinary bubble: top at 0.35 × (600 − 80) = 182", 300, 80, 1000, kScroll, 1118},
        {"already in place", 182, 80, 1000, kScroll, 1000},
        {"above the viewport", -500, 80, 1000, kScroll, 318},
        {"taller than the viewport: starts 0.35 × 200 above it", 50, 800, 0, kScroll, 120},
        {"near the start: clamped", 100, 80, 20, kScroll, -12},
        {"near the end: clamped", 700, 80, 4800, kScroll, 5000},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(locateRestingOffset(c.top, c.height, c.offset, 600, c.scroll), c.resting) << c.name;
    }
}

// A null pointer and an invalid QVariant both mean an unknown bound, and an unknown bound comes
// back null. The two bubbles skip index 11 yet give the same 150 as kThree, which shows the row
// height comes from the index span (240 over three rows), not from the bubble count.
TEST(MessageLocator, QmlFormTakesAndGivesNullBounds) {
    const QVariantList bubbles{QVariantMap{{"index", 10}, {"top", 0}, {"height", 80}},
                               QVariantMap{{"index", 12}, {"top", 180}, {"height", 60}}};
    QVariantMap step = MessageLocator::step(bubbles, 2, 1000, 600, -12, 5000, QVariant::fromValue(nullptr), QVariant());
    EXPECT_FALSE(step.value("stop").toBool());
    EXPECT_DOUBLE_EQ(step.value("offset").toDouble(), 150);
    EXPECT_TRUE(step.value("lower").isNull());
    EXPECT_DOUBLE_EQ(step.value("upper").toDouble(), 1000);

    // An upper bound passed in is kept when the step learns only a lower one.
    step = MessageLocator::step(bubbles, 20, 1000, 600, -12, 5000, QVariant::fromValue(nullptr), 3000.0);
    EXPECT_DOUBLE_EQ(step.value("offset").toDouble(), 1610);
    EXPECT_DOUBLE_EQ(step.value("lower").toDouble(), 1000);
    EXPECT_DOUBLE_EQ(step.value("upper").toDouble(), 3000);

    // Without bubbles the step stops and leaves the offset key out entirely.
    step = MessageLocator::step({}, 2, 1000, 600, -12, 5000, QVariant(), QVariant());
    EXPECT_TRUE(step.value("stop").toBool());
    EXPECT_FALSE(step.contains("offset"));

    EXPECT_DOUBLE_EQ(MessageLocator::restingOffset(300, 80, 1000, 600, -12, 5000), 1118);
}

}  // namespace
}  // namespace hushwren
