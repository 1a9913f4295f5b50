/*
 * Decides which bubbles of the chat list count as seen. countsAsSeen measures the overlap of one
 * bubble with the viewport. seenIn applies it to each child of the content item and returns the
 * message IDs ordered by their y.
 */
#include "ui/app/read_tracker.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QQuickItem>

namespace hushwren {

namespace {

// At least this much of a tall bubble must be in view; a shorter one needs half its height.
constexpr double kSeenExtent = 48;

}  // namespace

bool countsAsSeen(double top, double height, double viewTop, double viewBottom) {
    // The overlap is negative when the bubble lies outside the view. A 60-high bubble needs 30 of
    // overlap, while a 200-high one needs 48. A height of 0 never counts.
    const double overlap = std::min(viewBottom, top + height) - std::max(viewTop, top);
    const double threshold = height >= 2 * kSeenExtent ? kSeenExtent : height / 2;
    return height > 0 && overlap >= threshold;
}

QStringList ReadTracker::seenIn(QQuickItem* content, double viewTop, double viewBottom) {
    QStringList seen;
    if (!content) return seen;
    std::vector<std::pair<double, QString>> shown;
    for (QQuickItem* item : content->childItems()) {
        if (!item->isVisible() || item->width() <= 0) continue;
        QString id = item->property("messageId").toString();
        if (id.isEmpty() || !countsAsSeen(item->y(), item->height(), viewTop, viewBottom)) continue;
        shown.emplace_back(item->y(), std::move(id));
    }
    // The sort is stable, so bubbles with the same y keep their child order.
    std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    seen.reserve(static_cast<qsizetype>(shown.size()));
    for (auto& [y, id] : shown) seen.push_back(std::move(id));
    return seen;
}

}  // namespace hushwren
