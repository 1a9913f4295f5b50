// MessageLocator: the arithmetic of the chat page's jump to a quoted message. The list
// builds bubbles only near the viewport, so a message far away has no position yet: each pass
// estimates the scroll offset from the bubbles that are laid out, moves there, and measures again,
// narrowing down with the offsets known to lie above and below the target. ChatPage.qml drives the
// passes (frames, animations, the scroll generation); this only computes, so it is tested on its
// own. Offsets are the list's scroll position (its contentY); tops are measured from the top of the
// viewport, so a bubble's position in the content is offset + top.
#pragma once

#include <optional>
#include <span>

#include <QObject>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace hushwren {

// Where the bubble that is finally found rests: 35 % down the viewport.
inline constexpr double kLocateAlignment = 0.35;

struct LaidOutBubble {
    int index = 0;      // row of the message in the list
    double top = 0;     // from the top of the viewport
    double height = 0;
};

// Offsets known to lie before (lower) and after (upper) the target's estimate.
struct LocateBounds {
    std::optional<double> lower;
    std::optional<double> upper;
    bool operator==(const LocateBounds&) const = default;
};

struct LocateScroll {
    double minOffset = 0;
    double maxOffset = 0;   // below minOffset counts as minOffset
};

struct LocateStep {
    std::optional<double> offset;  // where to move next; none: stop
    LocateBounds bounds;           // the bounds for the next pass
};

// One estimate for the unbuilt message at row `target`, from the laid-out `bubbles` (any order)
// while the list is scrolled to `offset` with a viewport `viewport` high:
// - no bubble or no target (negative): stop;
// - the reference is the first bubble when the target comes before it (the current offset becomes
//   the upper bound), else the last one (the current offset becomes the lower bound);
// - the average row height is the one bubble's height, else (bottom of the last − top of the
//   first) ÷ the rows they span;
// - estimate = offset + reference top + (target − reference row) × average − 0.35 × viewport;
//   once both bounds are known, an estimate at or outside either is replaced by their midpoint;
// - clamped to the scroll range; less than 1 away from the current offset: stop.
[[nodiscard]] LocateStep locateStep(std::span<const LaidOutBubble> bubbles, int target, double offset,
                                    double viewport, LocateScroll scroll, LocateBounds bounds);

// The offset that shows a laid-out bubble (its top and height as above) 35 % of the way down the
// viewport, as scrolling it into view with that alignment does: the bubble's top sits at 0.35 ×
// (viewport − bubble height) from the viewport's top (a bubble taller than the viewport starts
// above it by that share of the excess), clamped to the scroll range.
[[nodiscard]] double locateRestingOffset(double top, double height, double offset, double viewport,
                                         LocateScroll scroll);

// The same for QML: bubbles as [{index, top, height}], bounds as numbers or null.
class MessageLocator : public QObject {
    Q_OBJECT
    QML_ELEMENT

public:
    using QObject::QObject;

    // {stop: bool, offset: number (when not stopping), lower, upper: number or null}.
    Q_INVOKABLE static QVariantMap step(const QVariantList& bubbles, int target, double offset,
                                        double viewport, double minOffset, double maxOffset,
                                        const QVariant& lower, const QVariant& upper);
    Q_INVOKABLE static double restingOffset(double top, double height, double offset,
                                            double viewport, double minOffset, double maxOffset);
};

}  // namespace hushwren
