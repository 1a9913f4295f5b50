import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Hushwren

// The first screen. It follows the controller: a start-up screen until the local state is
// restored, a first-use screen until a service is configured, then the list of chat spaces with
// join, create, open and delete. It also opens a chat space when the user activated a notice.
Page {
    id: home
    objectName: "home"
    property ControllerView view: AppScope.app ? AppScope.app.view : null

    // The start-up screen also shows while the window has no application root (at the very end).
    readonly property string startupError: view ? view.error : ""
    readonly property string mode: !view || !view.ready ? "startup" : !view.configured ? "firstUse" : "spaces"
    property bool notificationOpenInProgress: false
    property bool deleteDialogOpen: false

    background: Rectangle { color: Ui.surface }

    header: AppBar {
        title: "Hushwren"
        logoSize: home.mode === "spaces" ? 36 : 0
        LanguageToggle {}
        ToolButton {
            objectName: "open-settings"
            visible: home.mode === "spaces"
            Accessible.name: Ui.tr("设置", "Settings")
            ToolTip.visible: hovered
            ToolTip.text: Ui.tr("设置", "Settings")
            contentItem: Icon { name: "settings"; color: Ui.textColor }
            onClicked: home.showSettings(false)
        }
    }

    // ---- Operations ----

    function showSettings(firstUse) {
        return home.StackView.view.push(Qt.resolvedUrl("SettingsPage.qml"), { firstUse: firstUse })
    }

    // Opens a chat space and shows its chat screen; when that screen closes and the space is still
    // the active one, the controller closes it — unless a chat was opened again since (the same
    // space tapped while its old screen still slides away must stay open under its new screen).
    property int openCount: 0
    function open(storageId) {
        const opening = ++home.openCount
        view.openGroup(storageId).then(function (result) {
            if (!result.ok) { Ui.showError(result.error); return }
            const stack = home.StackView.view
            if (!stack) return
            const page = stack.push(Qt.resolvedUrl("ChatPage.qml"), { storageId: storageId })
            const view = home.view
            page.StackView.removed.connect(function () {
                // The home screen goes first when the window closes; the program closes the chat then.
                if (!home) return
                if (view && view.activeStorageId === storageId && opening === home.openCount) view.closeGroup(storageId)
            })
        })
    }

    // The rest of a long chat did not load after its newest messages were shown: back to the list.
    Connections {
        target: home.view
        function onOpenFailed(storageId, error) {
            const stack = home.StackView.view
            const top = stack ? stack.currentItem : null
            if (top && top.objectName === "chat-page" && top.storageId === storageId) stack.pop(home)
            Ui.showError(error)
        }
    }

    function join() {
        const page = home.StackView.view.push(Qt.resolvedUrl("JoinPage.qml"))
        page.joined.connect(function (storageId) {
            const stack = home.StackView.view
            if (stack) stack.pop(home)
            home.open(storageId)
        })
    }

    function create() {
        createDialog.text = ""
        createDialog.open()
    }

    function deleteSpace(storageId, name) {
        if (deleteDialogOpen || view.isDeleting(storageId)) return
        deleteDialogOpen = true
        deleteDialog.storageId = storageId
        deleteDialog.groupName = name
        deleteDialog.left = view.isGroupLeft(storageId)
        deleteDialog.owned = view.ownsGroup(storageId)
        deleteDialog.open()
    }

    function runDelete(storageId) {
        view.deleteSpace(storageId).then(function (result) {
            if (!result.ok) Ui.showError(result.error)
            else if (!result.skipped) Ui.showNotice(Ui.tr("聊天空间及本机记录已删除", "Chat space and local history deleted"))
        })
    }

    function checkNotification() {
        if (notificationOpenInProgress || !view || !view.ready || !view.configured) return
        const groupId = view.pendingNotificationGroupId
        if (groupId === "") return
        const storageId = view.storageIdForGroupId(groupId)
        if (storageId === "") return
        notificationOpenInProgress = true
        Qt.callLater(function () {
            view.consumeNotification(groupId)
            const stack = home.StackView.view
            if (stack) stack.pop(home)
            home.open(storageId)
            notificationOpenInProgress = false
            home.checkNotification()
        })
    }

    Connections {
        target: home.view
        function onChanged() { home.checkNotification() }
    }

    // ---- Dialogs ----

    CreateGroupDialog {
        id: createDialog
        anchors.centerIn: parent
        onAccepted: {
            const name = createDialog.text
            home.view.createGroup(name).then(function (result) {
                if (!result.ok) { Ui.showError(result.error); return }
                home.open(result.storageId)
            })
        }
    }

    Dialog {
        id: deleteDialog
        objectName: "delete-dialog"
        property string storageId: ""
        property string groupName: ""
        property bool left: false
        property bool owned: false
        anchors.centerIn: parent
        width: Math.min(440, home.width - 48)
        modal: true
        title: Ui.tr("删除聊天空间？", "Delete this chat space?")
        onClosed: home.deleteDialogOpen = false
        contentItem: ColumnLayout {
            Label {
                id: deleteDialogText
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                color: Ui.textColor
                font.pixelSize: Ui.bodyFont
                text: deleteDialog.left
                      ? Ui.tr("将删除“" + deleteDialog.groupName + "”的全部本机聊天记录，无法撤销。其他成员的记录不受影响。",
                              "Delete all local history for “" + deleteDialog.groupName + "”? This cannot be undone. Other members’ history is unaffected.")
                      : Ui.tr("将退出“" + deleteDialog.groupName + "”，并删除该群的全部本机聊天记录，无法撤销。\n\n其他成员的记录不受影响。离线时先停止本机收发，联网后自动确认退群。"
                              + (deleteDialog.owned ? "\n\n你是群主，退群后群主身份会自动交接。" : ""),
                              "Leave “" + deleteDialog.groupName + "” and delete all its local history? This cannot be undone.\n\nOther members’ history is unaffected. If offline, this device stops sending and receiving immediately; leaving is confirmed automatically when connected."
                              + (deleteDialog.owned ? "\n\nYou own this group. Ownership will transfer automatically after you leave." : ""))
            }
        }
        footer: DialogButtonBox {
            TextAction {
                text: Ui.tr("取消", "Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            FilledButton {
                objectName: "confirm-delete-space"
                danger: true
                text: deleteDialog.left ? Ui.tr("删除记录", "Delete history") : Ui.tr("退出并删除", "Leave and delete")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: home.runDelete(storageId)
    }

    // ---- Screens ----

    Loader {
        anchors.fill: parent
        sourceComponent: home.mode === "startup" ? startup : home.mode === "firstUse" ? firstUse : spaces
    }

    Component {
        id: startup
        Item {
            objectName: "startup-screen"
            BusyIndicator {
                anchors.centerIn: parent
                visible: home.startupError === ""
                running: visible
            }
            ColumnLayout {
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 480)
                visible: home.startupError !== ""
                spacing: 16
                Text {
                    Layout.fillWidth: true
                    text: Ui.appText(home.startupError)
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: Ui.textColor
                    font.pixelSize: Ui.bodyFont
                }
                FilledButton {
                    objectName: "retry-initialization"
                    Layout.alignment: Qt.AlignHCenter
                    iconName: "refresh"
                    text: Ui.tr("重新尝试", "Try again")
                    onClicked: home.view.retryInitialization()
                }
            }
        }
    }

    Component {
        id: firstUse
        Flickable {
            objectName: "first-use-screen"
            contentHeight: firstColumn.implicitHeight + 48
            clip: true
            ScrollBar.vertical: ScrollBar {}
            ColumnLayout {
                id: firstColumn
                width: Math.min(parent.width - 48, 560)
                x: (parent.width - width) / 2
                y: 24
                spacing: 16
                BrandMark { Layout.alignment: Qt.AlignHCenter; size: 76 }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    horizontalAlignment: Text.AlignHCenter
                    text: Ui.tr("换个名字，\n自在开聊。", "A fresh ID.\nA freer chat.")
                    font.pixelSize: Ui.headlineFont + 4
                    font.bold: true
                    color: Ui.textColor
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Hushwren"
                    font.pixelSize: Ui.titleFont
                    font.bold: true
                    color: Ui.accent
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: Ui.tr("爱咋聊，就咋聊", "Chat your way")
                    font.pixelSize: Ui.bodyFont
                    color: Ui.secondaryText
                }
                InfoCard {
                    Layout.fillWidth: true
                    icon: "group"
                    title: "10～50 人的邀请制聊天空间"
                    body: "通过邀请码加入，与朋友自在聊天。"
                }
                InfoCard {
                    Layout.fillWidth: true
                    visible: home.view.error !== ""
                    warning: true
                    icon: "warning"
                    title: "连接提示"
                    body: home.view.error
                }
                FilledButton {
                    objectName: "set-up"
                    Layout.fillWidth: true
                    text: Ui.tr("设置 Hushwren", "Set up Hushwren")
                    onClicked: home.showSettings(true)
                }
                TextAction {
                    objectName: "have-invite"
                    Layout.alignment: Qt.AlignHCenter
                    text: Ui.tr("我已经有邀请码", "I have an invite code")
                    onClicked: home.join()
                }
            }
        }
    }

    Component {
        id: spaces
        // A list view, so that only the rows in sight are made however many chat spaces there are;
        // the cards above the rows are its header, the left groups and the closing line its footer.
        ListView {
            id: spacesList
            objectName: "spaces-screen"
            readonly property real columnWidth: Math.min(width - 32, 1120)
            clip: true
            spacing: 16
            boundsBehavior: Flickable.DragOverBounds
            ScrollBar.vertical: ScrollBar {}
            // Pulling the list down past its top asks for a new connection.
            onDragEnded: if (contentY - originY < -72) home.view.retryConnection()
            model: home.view.groups

            header: Item {
                width: spacesList.width
                height: spacesColumn.implicitHeight + 8 + 16
                ColumnLayout {
                    id: spacesColumn
                    width: spacesList.columnWidth
                    x: (spacesList.width - width) / 2
                    y: 8
                    spacing: 16

                    InfoCard {
                        Layout.fillWidth: true
                        visible: !home.view.participationAllowed
                        icon: "lock"
                        title: Ui.tr("本机历史 · 只读", "Local history · Read only")
                        body: Ui.tr("当前无法参与群聊。已有记录保留，发送、录音、表情和邀请已停用。",
                                    "Chat participation is currently unavailable. Your history is preserved; sending, recording, reactions, and invites are disabled.")
                        TextAction {
                            objectName: "show-gate"
                            text: Ui.tr("返回更新与验证页面", "Back to updates and verification")
                            onClicked: home.view.showParticipationGate()
                        }
                    }

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                objectName: "display-id"
                                Layout.fillWidth: true
                                text: home.view.displayId
                                elide: Text.ElideRight
                                font.pixelSize: Ui.headlineFont
                                font.bold: true
                                color: Ui.textColor
                            }
                            Text {
                                text: Ui.tr("爱咋聊，就咋聊", "Chat your way")
                                font.pixelSize: Ui.smallFont + 1
                                color: Ui.secondaryText
                            }
                        }
                        Rectangle {
                            objectName: "connection-pill"
                            radius: height / 2
                            implicitHeight: 30
                            implicitWidth: pillText.implicitWidth + 24
                            color: home.view.online ? Ui.accentContainer : Ui.containerHigh
                            Text {
                                id: pillText
                                anchors.centerIn: parent
                                text: home.view.online ? Ui.tr("已连接", "Connected") : Ui.tr("等待网络", "Waiting for network")
                                color: home.view.online ? Ui.textOnAccentContainer : Ui.secondaryText
                                font.pixelSize: Ui.smallFont
                            }
                        }
                    }

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        FilledButton {
                            objectName: "join-with-code"
                            Layout.fillWidth: true
                            iconName: "key"
                            enabled: home.view.participationAllowed
                            text: Ui.tr("邀请码入群", "Join with code")
                            onClicked: home.join()
                        }
                        FilledButton {
                            objectName: "new-group"
                            Layout.fillWidth: true
                            iconName: "add"
                            enabled: home.view.participationAllowed
                            text: Ui.tr("创建群聊", "New group")
                            onClicked: home.create()
                        }
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        visible: home.view.error !== ""
                        spacing: 4
                        InfoCard {
                            objectName: "connection-card"
                            Layout.fillWidth: true
                            warning: true
                            icon: "warning"
                            title: "连接提示"
                            body: home.view.error
                        }
                        TextAction {
                            objectName: "reconnect"
                            Layout.alignment: Qt.AlignRight
                            text: Ui.tr("重新连接", "Reconnect")
                            onClicked: home.view.retryConnection()
                        }
                    }

                    InfoCard {
                        objectName: "pending-leave-card"
                        Layout.fillWidth: true
                        visible: home.view.pendingGroupLeaveCount > 0
                        icon: "info"
                        title: Ui.tr("退群待确认", "Leaving groups · Pending")
                        body: Ui.english
                              ? home.view.pendingGroupLeaveCount + " " + (home.view.pendingGroupLeaveCount === 1 ? "group has" : "groups have")
                                + " stopped sending and receiving on this device. Leaving will be confirmed automatically when connected."
                              : home.view.pendingGroupLeaveCount + " 个群已停止本机收发，联网后将自动确认退群。"
                    }

                    RowLayout {
                        Layout.fillWidth: true
                        Layout.topMargin: 8
                        Text {
                            Layout.fillWidth: true
                            text: Ui.tr("我的聊天空间", "My chat spaces")
                            font.pixelSize: Ui.titleFont
                            font.bold: true
                            color: Ui.textColor
                        }
                        Text {
                            objectName: "group-count"
                            text: home.view.groups.count
                            color: Ui.secondaryText
                            font.pixelSize: Ui.bodyFont
                        }
                    }

                    Rectangle {
                        objectName: "empty-spaces"
                        Layout.fillWidth: true
                        visible: home.view.groups.count === 0
                        radius: Ui.radius
                        color: Ui.containerLowest
                        border.color: Ui.outline
                        implicitHeight: emptyColumn.implicitHeight + 48
                        ColumnLayout {
                            id: emptyColumn
                            anchors.centerIn: parent
                            width: parent.width - 48
                            spacing: 6
                            Text {
                                Layout.fillWidth: true
                                horizontalAlignment: Text.AlignHCenter
                                text: Ui.tr("第一段对话，从邀请开始", "Start with an invitation")
                                font.pixelSize: Ui.titleFont
                                font.bold: true
                                color: Ui.textColor
                                wrapMode: Text.Wrap
                            }
                            Text {
                                Layout.fillWidth: true
                                horizontalAlignment: Text.AlignHCenter
                                text: Ui.tr("加入朋友的群，或者创建一个新空间。", "Join a friend’s group or create a new space.")
                                color: Ui.secondaryText
                                font.pixelSize: Ui.bodyFont
                                wrapMode: Text.Wrap
                            }
                        }
                    }

                }
            }

            delegate: SwipeDeleteSpace {
                id: swipe
                // The row's roles; storageId and busy are the swipe row's own properties.
                required property var model
                objectName: "swipe-" + storageId
                storageId: model.storageId
                busy: model.busy
                width: spacesList.columnWidth
                x: (spacesList.width - width) / 2
                implicitHeight: 72
                onDeleteRequested: home.deleteSpace(storageId, model.name)
                SpaceRow {
                    objectName: "space-" + swipe.storageId
                    width: swipe.width
                    height: 72
                    name: swipe.model.name
                    initial: swipe.model.initial
                    subtitle: swipe.model.owned ? Ui.tr("你是群主", "You own this group") : Ui.tr("邀请加入的群聊", "Joined by invitation")
                    unseen: swipe.model.unseen
                    onClicked: home.open(swipe.storageId)
                }
            }

            footer: Item {
                width: spacesList.width
                height: footerColumn.implicitHeight + 16 + 48
                ColumnLayout {
                    id: footerColumn
                    width: spacesList.columnWidth
                    x: (spacesList.width - width) / 2
                    y: 16
                    spacing: 16

                    ColumnLayout {
                        Layout.fillWidth: true
                        visible: home.view.leftGroups.count > 0
                        spacing: 8
                        TextAction {
                            objectName: "left-groups-toggle"
                            text: (Ui.leftGroupsExpanded ? "▾ " : "▸ ") + Ui.tr("已退出的群 · 本机历史", "Left groups · Local history")
                            tint: Ui.secondaryText
                            onClicked: Ui.leftGroupsExpanded = !Ui.leftGroupsExpanded
                        }
                        Repeater {
                            model: Ui.leftGroupsExpanded ? home.view.leftGroups : null
                            delegate: SwipeDeleteSpace {
                                id: leftSwipe
                                required property var model
                                objectName: "archived-space-" + model.server + "|" + model.groupId
                                storageId: model.storageId
                                busy: model.busy
                                Layout.fillWidth: true
                                implicitHeight: 64
                                onDeleteRequested: home.deleteSpace(storageId, model.name)
                                SpaceRow {
                                    objectName: "left-group-" + leftSwipe.model.server + "|" + leftSwipe.model.groupId
                                    width: leftSwipe.width
                                    height: 64
                                    name: leftSwipe.model.name
                                    initial: leftSwipe.model.initial
                                    subtitle: Ui.tr("仅浏览本机记录", "Local history only")
                                    muted: true
                                    onClicked: home.open(leftSwipe.storageId)
                                }
                            }
                        }
                    }

                    RowLayout {
                        Layout.alignment: Qt.AlignHCenter
                        Layout.topMargin: 12
                        spacing: 6
                        Icon { name: "lock"; size: 14; color: Ui.secondaryText; lineWidth: 2 }
                        Text {
                            text: Ui.tr("聊天内容在本机加密后发送", "Messages are encrypted on this device before sending")
                            color: Ui.secondaryText
                            font.pixelSize: Ui.smallFont
                        }
                    }
                }
            }
        }
    }
}
