#include "ui/app/screen_probe.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>

namespace hushwren {

namespace {

// Objects say whether they are shown through `visible` (popups too); one without it counts.
bool shown(QObject* object) {
    const QVariant visible = object->property("visible");
    return !visible.isValid() || visible.toBool();
}

// The window's root item: it also holds the overlay of open popups.
QQuickItem* rootItem(QQuickWindow* window) {
    QQuickItem* root = window->contentItem();
    while (root->parentItem()) root = root->parentItem();
    return root;
}

// Items made by repeaters and views belong to no QObject parent, so the visual tree is walked.
template <typename Visit>
bool walkShown(QQuickItem* item, const Visit& visit) {
    if (!item->isVisible()) return false;
    if (visit(item)) return true;
    for (QQuickItem* child : item->childItems()) {
        if (walkShown(child, visit)) return true;
    }
    return false;
}

}  // namespace

QObject* ScreenProbe::find(const QString& key) const {
    if (key.isEmpty()) return nullptr;
    QObject* found = nullptr;
    walkShown(rootItem(window_), [&](QQuickItem* item) {
        if (item->objectName() != key) return false;
        found = item;
        return true;
    });
    if (found) return found;
    // Popups and other non-visual objects are found as children of the window.
    for (QObject* object : window_->findChildren<QObject*>(key)) {
        if (shown(object)) return object;
    }
    return nullptr;
}

QStringList ScreenProbe::keys(const QString& prefix) const {
    QStringList names;
    QSet<QString> seen;
    const auto add = [&](const QString& name) {
        if (!name.startsWith(prefix) || name.isEmpty() || seen.contains(name)) return;
        seen.insert(name);
        names.append(name);
    };
    walkShown(rootItem(window_), [&](QQuickItem* item) {
        add(item->objectName());
        return false;
    });
    for (QObject* object : window_->findChildren<QObject*>()) {
        if (!qobject_cast<QQuickItem*>(object) && shown(object)) add(object->objectName());
    }
    return names;
}

bool ScreenProbe::click(QObject* object) const {
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item || item->window() != window_) return false;
    const QPointF local(item->width() / 2, item->height() / 2);
    const QPointF scene = item->mapToScene(local);
    const QPointF global = window_->mapToGlobal(scene);
    QMouseEvent press(QEvent::MouseButtonPress, scene, scene, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window_, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, scene, scene, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(window_, &release);
    return true;
}

void ScreenProbe::key(int key, Qt::KeyboardModifiers modifiers, const QString& text) const {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QCoreApplication::sendEvent(window_, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QCoreApplication::sendEvent(window_, &release);
}

void ScreenProbe::type(const QString& text) const {
    for (const QChar c : text) {
        // Printable ASCII has its own key codes (those of the upper case); anything else arrives as
        // text alone.
        const int code = c.unicode() >= 0x20 && c.unicode() < 0x7f ? static_cast<int>(c.toUpper().unicode()) : static_cast<int>(Qt::Key_unknown);
        key(code, Qt::NoModifier, QString(c));
    }
}

bool ScreenProbe::call(QObject* object, const char* method, const QVariantList& args, QVariant* result) {
    if (!object || args.size() > 3) return false;
    // A method that returns nothing (a C++ slot such as a popup's close()) is called without a
    // place for the result; every other one gives a QVariant (as QML functions do).
    const QMetaObject* meta = object->metaObject();
    bool returnsNothing = false;
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod candidate = meta->method(i);
        if (candidate.name() == method && candidate.parameterCount() == args.size()) {
            returnsNothing = candidate.returnMetaType() == QMetaType::fromType<void>();
        }
    }
    QVariant ignored;
    QVariant& out = result ? *result : ignored;
    QGenericArgument a[3];
    for (qsizetype i = 0; i < args.size(); ++i) a[i] = Q_ARG(QVariant, args[i]);
    if (returnsNothing) {
        out = QVariant();
        return QMetaObject::invokeMethod(object, method, Qt::DirectConnection, a[0], a[1], a[2]);
    }
    return QMetaObject::invokeMethod(object, method, Qt::DirectConnection, Q_RETURN_ARG(QVariant, out), a[0], a[1],
                                     a[2]);
}

}  // namespace hushwren
