import QtQuick
import QtQuick.Controls
import Hushwren

// A sheet that rises from the bottom of the window, at most `maxWidth` wide, on the page
// background; Escape or a click outside closes it.
Popup {
    id: sheet
    property real maxWidth: 600
    parent: Overlay.overlay
    modal: true
    focus: true
    width: Math.min(maxWidth, (parent ? parent.width : maxWidth))
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    height: Math.min(implicitHeight, parent ? parent.height * 0.9 : implicitHeight)
    padding: 20
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: Rectangle {
        color: Ui.surface
        radius: 18
        border.color: Ui.outline
    }
    enter: Transition { NumberAnimation { property: "y"; from: sheet.parent ? sheet.parent.height : 0; duration: 220; easing.type: Easing.OutCubic } }
    exit: Transition { NumberAnimation { property: "y"; to: sheet.parent ? sheet.parent.height : 0; duration: 180; easing.type: Easing.InCubic } }
}
