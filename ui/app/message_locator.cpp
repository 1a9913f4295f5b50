/*
 * Computes scroll offsets that bring a message, given by index, into view in a list that lays out
 * only some of its bubbles. locateStep() estimates the target's position from the laid-out
 * bubbles' average height and narrows a lower/upper bracket of offsets already tried. When an
 * estimate falls outside that bracket, it takes the bracket's midpoint instead; the caller repeats
 * steps, passing the bounds back, until no offset is returned. locateRestingOffset() gives the
 * final offset once the target bubble is laid out. MessageLocator converts QML maps and null
 * bounds for both.
 */
#include "ui/app/message_locator.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace hushwren {

namespace {

// If maxOffset is below minOffset, the upper limit becomes minOffset: with min 0 and max -5, every
// value clamps to 0.
double clampToScroll(double value, LocateScroll scroll) {
    return std::max(scroll.minOffset, std::min(value, std::max(scroll.minOffset, scroll.maxOffset)));
}

// An invalid, null, non-numeric, infinite or NaN value means no bound.
std::optional<double> boundFrom(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return std::nullopt;
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!ok || !std::isfinite(number)) return std::nullopt;
    return number;
}

// A missing bound reaches QML as null rather than an invalid variant.
QVariant boundTo(const std::optional<double>& bound) {
    return bound ? QVariant(*bound) : QVariant::fromValue(nullptr);
}

}  // namespace

LocateStep locateStep(std::span<const LaidOutBubble> bubbles, int target, double offset,
                      double viewport, LocateScroll scroll, LocateBounds bounds) {
    LocateStep result{std::nullopt, bounds};
    // An empty layout or a negative target returns no offset with the bounds unchanged, which the
    // caller reads as stop.
    if (bubbles.empty() || target < 0) return result;
    // The extremes are chosen by index, not by their order in the span.
    const auto [first, last] = std::minmax_element(
        bubbles.begin(), bubbles.end(),
        [](const LaidOutBubble& a, const LaidOutBubble& b) { return a.index < b.index; });

    const LaidOutBubble* reference = nullptr;
    // A target before the first laid-out bubble makes the current offset an upper bound. Any other
    // target, including one inside the laid-out range, makes it a lower bound and measures from
    // the last bubble.
    if (target < first->index) {
        reference = &*first;
        result.bounds.upper = offset;
    } else {
        reference = &*last;
        result.bounds.lower = offset;
    }
    // The span from the first bubble's top to the last one's bottom, divided by the number of
    // indexes it covers. First index 10 at top 0 and last index 14 at top 400 with height 100
    // gives 500 / 5 = 100.
    const double average = bubbles.size() == 1
        ? first->height
        : (last->top + last->height - first->top) / static_cast<double>(last->index - first->index + 1);

    // Continuing that example: offset 1000, target 20 and reference index 14 at top 400 give 1000
    // + 400 + 6 × 100, minus kLocateAlignment × viewport.
    double estimate = offset + reference->top + (target - reference->index) * average
        - kLocateAlignment * viewport;
    const LocateBounds& known = result.bounds;
    // Once both bounds are known, an estimate not strictly between them is replaced by their
    // midpoint. Lower 2000, upper 3000 and estimate 3500 give 2500.
    if (known.lower && known.upper && (estimate <= *known.lower || estimate >= *known.upper)) {
        estimate = (*known.lower + *known.upper) / 2;
    }
    estimate = clampToScroll(estimate, scroll);
    // An estimate less than 1 away from the current offset, or a non-finite one, stops the search
    // while still returning the updated bounds.
    if (!std::isfinite(estimate) || std::abs(estimate - offset) < 1) return result;
    result.offset = estimate;
    return result;
}

double locateRestingOffset(double top, double height, double offset, double viewport,
                           LocateScroll scroll) {
    // Places the bubble's top kLocateAlignment × (viewport − height) below the view's top, then
    // clamps the result to the scroll range.
    return clampToScroll(offset + top - kLocateAlignment * (viewport - height), scroll);
}

QVariantMap MessageLocator::step(const QVariantList& bubbles, int target, double offset,
                                 double viewport, double minOffset, double maxOffset,
                                 const QVariant& lower, const QVariant& upper) {
    std::vector<LaidOutBubble> laidOut;
    laidOut.reserve(static_cast<std::size_t>(bubbles.size()));
    for (const QVariant& entry : bubbles) {
        const QVariantMap bubble = entry.toMap();
        // Missing keys read as 0.
        laidOut.push_back({bubble.value(QStringLiteral("index")).toInt(),
                           bubble.value(QStringLiteral("top")).toDouble(),
                           bubble.value(QStringLiteral("height")).toDouble()});
    }
    const LocateStep next = locateStep(laidOut, target, offset, viewport, {minOffset, maxOffset},
                                       {boundFrom(lower), boundFrom(upper)});
    // The bounds are always returned, so the caller can pass them back on the next step.
    QVariantMap result{{QStringLiteral("stop"), !next.offset.has_value()},
                       {QStringLiteral("lower"), boundTo(next.bounds.lower)},
                       {QStringLiteral("upper"), boundTo(next.bounds.upper)}};
    // The offset key is present only when the search continues.
    if (next.offset) result.insert(QStringLiteral("offset"), *next.offset);
    return result;
}

double MessageLocator::restingOffset(double top, double height, double offset, double viewport,
                                     double minOffset, double maxOffset) {
    return locateRestingOffset(top, height, offset, viewport, {minOffset, maxOffset});
}

}  // namespace hushwren
