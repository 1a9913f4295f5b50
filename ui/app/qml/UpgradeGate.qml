import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Hushwren

// The security check screen: shown instead of every other screen while this client may not take
// part in chats. Explains why, opens or copies the download page of a newer build, asks for a new
// check, and leaves for a read-only view of local history. There is no way back from it.
Page {
    id: gate
    objectName: "upgrade-gate"
    property string message: ""
    property bool updateRequired: false
    property bool checking: false
    property string downloadPage: AppActions.downloadPage
    // Actions (the app shell gives the controller's).
    property var viewLocalHistory: function () {}
    property var checkAgain: function () { return Promise.resolve({ ok: true }) }
    property var openUpdatePage: function () { return AppActions.requestUpdatePage() }
    property var copyAddress: function (text) { return AppActions.copyText(text) }

    property bool retrying: false
    property bool opening: false
    property bool copying: false
    property string notice: ""
    property var life: ({ alive: true })
    Component.onDestruction: life.alive = false

    background: Rectangle { color: Ui.surface }
    header: AppBar {
        title: Ui.tr("安全检查", "Security check")
        LanguageToggle {}
    }

    function open() {
        if (opening) return
        opening = true
        notice = ""
        const life = gate.life
        gate.openUpdatePage().then(function (failure) {
            if (!life.alive) return
            if (failure !== "") gate.notice = "无法打开下载页，请复制网址后在浏览器中打开。"
            gate.opening = false
        })
    }
    function copy() {
        if (copying) return
        copying = true
        const ok = gate.copyAddress(gate.downloadPage)
        notice = ok ? "下载网址已复制，请粘贴到浏览器打开。" : "复制失败，请手动选中下面的网址复制。"
        copying = false
    }
    function retry() {
        if (retrying || checking) return
        retrying = true
        notice = ""
        const life = gate.life
        gate.checkAgain().then(function (result) {
            if (!life.alive) return
            if (!result.ok) gate.notice = "暂时无法重新检查，请稍后重试。"
            gate.retrying = false
        })
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ScrollBar.vertical: ScrollBar {}
        ColumnLayout {
            id: column
            width: Math.min(parent.width - 48, 520)
            x: (parent.width - width) / 2
            y: 24
            spacing: 14
            Icon { Layout.alignment: Qt.AlignHCenter; name: "lock"; size: 48; color: Ui.accent }
            Text {
                objectName: "gate-headline"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: gate.updateRequired ? Ui.tr("更新后才能继续聊天", "Update to continue chatting")
                                          : Ui.tr("暂时无法确认安全状态", "Security status is temporarily unavailable")
                font.pixelSize: Ui.headlineFont
                font.bold: true
                color: Ui.textColor
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "gate-message"
                Layout.fillWidth: true
                visible: gate.message.trim() !== ""
                horizontalAlignment: Text.AlignHCenter
                text: Ui.appText(gate.message)
                font.pixelSize: Ui.bodyFont
                color: Ui.textColor
                wrapMode: Text.Wrap
            }
            Text {
                Layout.fillWidth: true
                text: Ui.tr("安全检查通过前，不能发送文字、语音、表情或参与点对点聊天。查看本机历史不会恢复发送。",
                            "Until the security check passes, text, voice, reactions, and peer-to-peer chat are disabled. Viewing local history does not re-enable sending.")
                font.pixelSize: Ui.smallFont + 1
                color: Ui.secondaryText
                wrapMode: Text.Wrap
            }
            Text {
                Layout.fillWidth: true
                text: Ui.tr("原身份、群、聊天记录和待发消息会保留。请覆盖安装更新，不要卸载或清除应用数据。",
                            "Your identity, groups, history, and pending messages will be preserved. Install the update over the existing app; do not uninstall it or clear its data.")
                font.pixelSize: Ui.smallFont + 1
                color: Ui.secondaryText
                wrapMode: Text.Wrap
            }
            FilledButton {
                objectName: "open-update-url"
                Layout.fillWidth: true
                iconName: "open"
                enabled: !gate.opening
                text: gate.opening ? Ui.tr("正在打开…", "Opening…") : Ui.tr("打开下载页", "Open download page")
                onClicked: gate.open()
            }
            TextAction {
                objectName: "copy-update-url"
                Layout.alignment: Qt.AlignHCenter
                enabled: !gate.copying
                text: Ui.tr("复制更新网址", "Copy update link")
                onClicked: gate.copy()
            }
            TextEdit {
                objectName: "update-url"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: gate.downloadPage
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                color: Ui.secondaryText
                font.pixelSize: Ui.smallFont
                selectionColor: Ui.accentContainer
            }
            FilledButton {
                objectName: "retry-upgrade-check"
                Layout.fillWidth: true
                iconName: "refresh"
                busy: gate.retrying || gate.checking
                enabled: !gate.retrying && !gate.checking
                text: gate.retrying || gate.checking ? Ui.tr("正在检查…", "Checking…") : Ui.tr("重新检查", "Check again")
                onClicked: gate.retry()
            }
            TextAction {
                objectName: "view-local-history"
                Layout.alignment: Qt.AlignHCenter
                text: Ui.tr("只读查看本机历史", "View local history · Read only")
                onClicked: gate.viewLocalHistory()
            }
            Text {
                objectName: "gate-notice"
                Layout.fillWidth: true
                visible: gate.notice !== ""
                horizontalAlignment: Text.AlignHCenter
                text: Ui.appText(gate.notice)
                color: Ui.accent
                font.pixelSize: Ui.bodyFont
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Accessible.description: "live"
            }
        }
    }
}
