import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Hushwren

// The application frame: title, theme, locale, the navigation stack starting at the home screen,
// the security check screen in place of all of it when the gate says so, short notices, and the
// privacy cover over everything.
ApplicationWindow {
    id: window
    objectName: "main-window"
    width: 1280
    height: 720
    minimumWidth: 360
    minimumHeight: 480
    visible: true
    title: "Hushwren"
    color: Ui.surface
    locale: Qt.locale(AppScope.language ? AppScope.language.code : "zh")

    Material.theme: Ui.black ? Material.Dark : Material.Light
    Material.accent: Ui.accent
    Material.primary: Ui.surface
    Material.background: Ui.surface
    Material.foreground: Ui.textColor

    readonly property var app: AppScope.app
    readonly property bool gateShown: app ? app.gateShown : false

    Component.onCompleted: if (app) app.start()

    PrivacyShield {
        id: shield
        objectName: "privacy-shield"
        anchors.fill: parent

        Loader {
            id: frame
            objectName: "frame"
            anchors.fill: parent
            // The screens the gate replaces are not kept: when it goes, the frame starts again
            // with the home screen.
            sourceComponent: window.gateShown ? gateScreen : screens
        }
    }

    Component {
        id: screens
        Item {
            StackView {
                id: stack
                objectName: "stack"
                width: Math.min(parent.width, 1120)
                height: parent.height
                anchors.horizontalCenter: parent.horizontalCenter
                initialItem: HomePage {}
                focus: true
                Keys.onEscapePressed: function (event) {
                    if (stack.depth > 1) { stack.pop(); event.accepted = true }
                }
                Shortcut {
                    sequences: [StandardKey.Back]
                    onActivated: if (stack.depth > 1) stack.pop()
                }
            }
        }
    }

    Component {
        id: gateScreen
        Item {
            UpgradeGate {
                width: Math.min(parent.width, 1120)
                height: parent.height
                anchors.horizontalCenter: parent.horizontalCenter
                message: window.app.gateMessage
                updateRequired: window.app.updateRequired
                checking: window.app.policyChecking
                viewLocalHistory: function () { window.app.view.viewLocalHistory() }
                checkAgain: function () { return window.app.view.retryConnection() }
            }
        }
    }

    // Short notices at the bottom, 4 seconds each unless the notice says otherwise.
    Rectangle {
        id: toast
        objectName: "notice"
        property string text: ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 28
        width: Math.min(toastText.implicitWidth + 40, window.width - 48)
        height: toastText.implicitHeight + 24
        radius: 12
        color: Ui.black ? "#2A2723" : "#3A342C"
        visible: opacity > 0
        opacity: 0
        Behavior on opacity { NumberAnimation { duration: 150 } }
        Text {
            id: toastText
            anchors.centerIn: parent
            width: Math.min(implicitWidth, window.width - 88)
            text: toast.text
            color: "#FFFCF7"
            wrapMode: Text.Wrap
            font.pixelSize: Ui.bodyFont
        }
        Timer {
            id: toastTimer
            interval: 4000
            onTriggered: toast.opacity = 0
        }
        Connections {
            target: Ui
            function onNotice(text, duration) {
                toast.text = text
                toast.opacity = 1
                toastTimer.interval = duration > 0 ? duration : 4000
                toastTimer.restart()
            }
        }
    }
}
