// ReadTracker: which messages of the chat page's list count as seen. A bubble counts once at least
// 48 pixels of it are inside the viewport, or half of it for a bubble under 96 pixels high. The
// page asks once a frame while the list moves, so the bubbles are read here in one call rather than
// item by item from QML.
#pragma once

#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class QQuickItem;

namespace hushwren {

// Whether a bubble from `top` to `top + height` counts as seen in the viewport from `viewTop` to
// `viewBottom` (all in the list's content coordinates).
[[nodiscard]] bool countsAsSeen(double top, double height, double viewTop, double viewBottom);

class ReadTracker : public QObject {
    Q_OBJECT
    QML_ELEMENT

public:
    using QObject::QObject;

    // The message IDs of the bubbles among `content`'s children that count as seen, top to bottom.
    // A bubble is a visible child with a non-empty "messageId" and a width; a list hides the ones
    // it keeps for reuse.
    Q_INVOKABLE static QStringList seenIn(QQuickItem* content, double viewTop, double viewBottom);
};

}  // namespace hushwren
