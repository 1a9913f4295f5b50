import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Hushwren

// A chat-space row that slides left over an 88-pixel delete button. Dragging, flinging, a right
// click, sideways wheel scrolling and a tap all move it between closed (0) and open (1); while
// the row is even partly open its content ignores pointer input, so a tap only closes it. While
// `busy` every gesture is off and the button shows progress.
Item {
    id: row
    property string storageId: ""
    property bool busy: false
    default property alias content: holder.data
    // 0 closed … 1 delete button fully shown.
    property real slide: 0
    readonly property real buttonWidth: 88
    signal deleteRequested()

    implicitHeight: holder.childrenRect.height
    clip: true

    Accessible.role: Accessible.ListItem

    // Where a released drag settles: open (1) or closed (0).
    function settleTarget(value, velocityX) {
        if (Math.abs(velocityX) > 350) return velocityX < 0 ? 1 : 0
        return value >= 0.4 ? 1 : 0
    }
    function settle(target) {
        settleAnimation.stop()
        settleAnimation.to = target
        settleAnimation.start()
    }
    function open() { if (!busy) settle(1) }
    function close() { settle(0) }

    NumberAnimation {
        id: settleAnimation
        target: row
        property: "slide"
        duration: 180
        easing.type: Easing.OutCubic
    }

    // The delete button under the content, at the right edge.
    Rectangle {
        id: deleteButton
        objectName: "delete-space-" + row.storageId
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: row.buttonWidth
        color: Ui.error
        radius: Ui.radius
        enabled: row.slide >= 0.5 || row.busy
        Accessible.role: Accessible.Button
        Accessible.name: row.busy ? Ui.tr("删除中", "Deleting") : Ui.tr("删除", "Delete")
        Accessible.ignored: row.slide < 0.5
        Accessible.onPressAction: activate()
        function activate() {
            if (row.busy || row.slide < 0.5) return
            row.deleteRequested()
            row.close()
        }
        ColumnLayout {
            anchors.centerIn: parent
            spacing: 4
            BusyIndicator {
                Layout.alignment: Qt.AlignHCenter
                visible: row.busy
                running: row.busy
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
            }
            Icon { Layout.alignment: Qt.AlignHCenter; visible: !row.busy; name: "delete"; color: Ui.textOnError; size: 22 }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: row.busy ? Ui.tr("删除中", "Deleting") : Ui.tr("删除", "Delete")
                color: Ui.textOnError
                font.pixelSize: Ui.smallFont
            }
        }
        TapHandler {
            enabled: deleteButton.enabled && !row.busy
            onTapped: deleteButton.activate()
        }
    }

    Item {
        id: holder
        width: parent.width
        height: row.height
        x: -row.slide * row.buttonWidth
        enabled: row.slide === 0 && !row.busy
    }

    // Gestures over the content.
    Item {
        id: gestureLayer
        width: parent.width - (row.slide > 0 ? row.buttonWidth * row.slide : 0)
        height: parent.height
        enabled: !row.busy

        DragHandler {
            id: drag
            target: null
            xAxis.enabled: true
            yAxis.enabled: false
            property real startSlide: 0
            onActiveChanged: {
                if (active) {
                    settleAnimation.stop()
                    startSlide = row.slide
                } else {
                    row.settle(row.settleTarget(row.slide, centroid.velocity.x))
                }
            }
            onTranslationChanged: {
                if (active) row.slide = Math.max(0, Math.min(1, startSlide - translation.x / row.buttonWidth))
            }
            onCanceled: row.settle(row.settleTarget(row.slide, 0))
        }
        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: row.open()
        }
        TapHandler {
            acceptedButtons: Qt.LeftButton
            enabled: row.slide > 0
            onTapped: row.close()
        }
        WheelHandler {
            acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
            orientation: Qt.Horizontal
            onWheel: function (event) {
                const dx = event.pixelDelta.x !== 0 ? event.pixelDelta.x : event.angleDelta.x / 8
                const dy = event.pixelDelta.y !== 0 ? event.pixelDelta.y : event.angleDelta.y / 8
                if (Math.abs(dx) > Math.abs(dy) && Math.abs(dx) >= 2) {
                    event.accepted = true
                    // Scrolling towards the button opens the row.
                    if (dx < 0) row.open(); else row.close()
                } else {
                    event.accepted = false
                }
            }
        }
    }
}
