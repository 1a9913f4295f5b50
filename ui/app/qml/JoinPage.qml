import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Hushwren

// Joins a chat space with a pasted invite link, compact invite or short code. An invite for
// another service, or no service at all, first goes through the connection settings, and the
// join goes on only when those close with a confirmation. Closes itself by `joined`.
Page {
    id: page
    objectName: "join-page"
    property ControllerView view: AppScope.app ? AppScope.app.view : null
    property bool joining: false
    property string resolvedName: ""
    property string resolvedServer: ""
    // Results that arrive after the screen was closed change nothing.
    property var life: ({ alive: true })
    Component.onDestruction: life.alive = false
    signal joined(string storageId)

    background: Rectangle { color: Ui.surface }
    header: AppBar {
        title: Ui.tr("邀请码入群", "Join with an invite code")
        showBack: true
        onBack: Ui.goBack(page)
        LanguageToggle {}
    }

    function join() {
        if (joining) return
        joining = true
        const life = page.life
        view.resolveInvite(codeField.text).then(function (result) {
            if (!life.alive) return
            if (!result.ok) { Ui.showError(result.error); page.joining = false; return }
            page.resolvedName = result.name
            page.resolvedServer = result.server
            if (page.view.configured && page.view.isOtherService(result.server)) {
                otherService.open()
            } else if (!page.view.configured) {
                page.reviewSettings(true)
            } else {
                page.finish()
            }
        })
    }

    function reviewSettings(firstUse) {
        const life = page.life
        const settings = page.StackView.view.push(Qt.resolvedUrl("SettingsPage.qml"),
                                                  { firstUse: firstUse, suggestedServer: page.resolvedServer })
        let confirmed = false
        settings.confirmed.connect(function () { confirmed = true })
        settings.StackView.removed.connect(function () {
            if (!life.alive) return
            if (confirmed) page.finish(); else page.joining = false
        })
    }

    function finish() {
        const life = page.life
        view.joinResolvedInvite().then(function (result) {
            if (!life.alive) return
            page.joining = false
            if (!result.ok) { Ui.showError(result.error); return }
            page.joined(result.storageId)
        })
    }

    Dialog {
        id: otherService
        objectName: "other-service-dialog"
        anchors.centerIn: parent
        width: Math.min(460, page.width - 48)
        modal: true
        title: Ui.tr("邀请码使用另一个服务", "This invite uses a different service")
        contentItem: ColumnLayout {
            Label {
                id: otherServiceText
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                color: Ui.textColor
                font.pixelSize: Ui.bodyFont
                text: Ui.tr("目标地址：\n" + page.resolvedServer + "\n\n只有信任这个服务时才继续。接下来需要单独填写它的接入码，不会自动发送当前服务的接入码。",
                            "Service address:\n" + page.resolvedServer + "\n\nOnly continue if you trust this service. You will need to enter its access code separately; the current service’s access code will not be sent automatically.")
            }
        }
        footer: DialogButtonBox {
            TextAction {
                text: Ui.tr("取消", "Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            FilledButton {
                objectName: "review-connection"
                text: Ui.tr("查看连接设置", "Review connection settings")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: page.reviewSettings(false)
        onRejected: page.joining = false
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ScrollBar.vertical: ScrollBar {}
        ColumnLayout {
            id: column
            width: Math.min(parent.width - 48, 560)
            x: (parent.width - width) / 2
            y: 24
            spacing: 14
            Icon { Layout.alignment: Qt.AlignHCenter; name: "key"; size: 44; color: Ui.accent }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: Ui.tr("朋友已经在等你", "Your friends are waiting")
                font.pixelSize: Ui.headlineFont
                font.bold: true
                color: Ui.textColor
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: Ui.tr("粘贴朋友发来的邀请码。", "Paste the invite code shared by a friend.")
                font.pixelSize: Ui.bodyFont
                color: Ui.secondaryText
            }
            Text {
                text: Ui.tr("邀请码", "Invite code")
                font.pixelSize: Ui.smallFont
                color: Ui.secondaryText
            }
            ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(Math.max(codeField.implicitHeight, 52), 96)
                TextArea {
                    id: codeField
                    objectName: "invite-code"
                    placeholderText: Ui.tr("粘贴邀请码", "Paste an invite code")
                    wrapMode: TextEdit.WrapAnywhere
                    color: Ui.textColor
                    placeholderTextColor: Ui.secondaryText
                    font.pixelSize: Ui.bodyFont
                    selectByMouse: true
                    padding: 14
                    background: Rectangle {
                        radius: 10
                        color: Ui.containerLow
                        border.width: codeField.activeFocus ? 2 : 1
                        border.color: codeField.activeFocus ? Ui.accent : Ui.outline
                    }
                }
            }
            TextAction {
                objectName: "paste-invite"
                Layout.alignment: Qt.AlignLeft
                text: Ui.tr("从剪贴板粘贴", "Paste from clipboard")
                onClicked: {
                    const text = AppActions.clipboardText()
                    if (text !== "") codeField.text = text
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                visible: page.resolvedServer !== ""
                spacing: 2
                Text {
                    objectName: "invite-name"
                    Layout.fillWidth: true
                    text: page.resolvedName
                    font.pixelSize: Ui.titleFont + 2
                    font.bold: true
                    color: Ui.textColor
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "invite-server"
                    Layout.fillWidth: true
                    text: page.resolvedServer
                    font.pixelSize: Ui.smallFont + 1
                    color: Ui.secondaryText
                    wrapMode: Text.WrapAnywhere
                }
            }
            FilledButton {
                objectName: "verify-and-join"
                Layout.fillWidth: true
                enabled: !page.joining
                busy: page.joining
                text: page.joining ? Ui.tr("正在加入…", "Joining…") : Ui.tr("验证并加入", "Verify and join")
                onClicked: page.join()
            }
            InfoCard {
                Layout.fillWidth: true
                Layout.topMargin: 12
                icon: "shield"
                title: Ui.tr("邀请码包含访问密钥", "Invite codes include an access key")
                body: Ui.tr("只从信任的人那里获取邀请码，不要公开发布。你的群密钥会保存在本机安全存储中。",
                            "Only accept invite codes from people you trust, and do not share them publicly. Your group keys are kept in secure storage on this device.")
            }
        }
    }
}
