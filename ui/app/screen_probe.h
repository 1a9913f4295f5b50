// Finds and operates the elements of a window by their keys (object names), for the tests that
// drive the screens in their own process and for the program's automation channel. Only shown
// elements count: an item whose `visible` (which follows its parents) is false, or a closed popup,
// is not there.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

class QQuickWindow;

namespace hushwren {

class ScreenProbe {
public:
    explicit ScreenProbe(QQuickWindow* window) : window_(window) {}

    // The first shown element with this key, or nullptr.
    [[nodiscard]] QObject* find(const QString& key) const;
    // The keys of the shown elements that start with `prefix`, each once, in the order of the
    // visual tree.
    [[nodiscard]] QStringList keys(const QString& prefix) const;

    // A real mouse click (press and release of the left button) at the centre of a shown item.
    // False when `object` is not an item of this window.
    bool click(QObject* object) const;
    // Key presses and releases delivered to the window (to its focused item): `key` with `text`.
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {}) const;
    // Types each character of `text` as a key press.
    void type(const QString& text) const;

    // Calls a method (a QML function takes and returns QVariant) with at most three arguments.
    // False when the object has no such method or too many arguments were given.
    static bool call(QObject* object, const char* method, const QVariantList& args, QVariant* result);

private:
    QQuickWindow* window_;
};

}  // namespace hushwren
