import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Hushwren

// The user's preferences: the service connection, the palette, how often the temporary ID
// changes, the state of message notices, the device identity and the licence texts. In first-use
// mode (no service yet) it is the place where a service is set up. Saving the connection closes
// the screen with a confirmation, which the join flow waits for.
Page {
    id: page
    objectName: "settings-page"
    property ControllerView view: AppScope.app ? AppScope.app.view : null
    property bool firstUse: false
    // An address to offer instead of the current one (an invite's service).
    property string suggestedServer: ""
    property bool saving: false
    property var life: ({ alive: true })
    Component.onDestruction: life.alive = false
    signal confirmed()

    background: Rectangle { color: Ui.surface }
    header: AppBar {
        title: page.firstUse ? Ui.tr("连接你的聊天空间", "Connect to your space") : Ui.tr("设置", "Settings")
        showBack: true
        onBack: Ui.goBack(page)
        LanguageToggle {}
    }

    function save() {
        if (saving) return
        addressField.errorText = ""
        codeField.errorText = ""
        keyField.errorText = ""
        caField.errorText = ""
        const addressProblem = view.serverError(addressField.text)
        if (addressProblem !== "") { addressField.errorText = Ui.appText(addressProblem); return }
        saving = true
        const life = page.life
        view.saveConnection(addressField.text, codeField.text, keyField.text, caField.text, clearCertificates.checked)
            .then(function (result) {
                if (!life.alive) return
                page.saving = false
                if (!result.ok) {
                    const fields = { server: addressField, code: codeField, policyKey: keyField, caFile: caField }
                    const field = fields[result.field]
                    if (field) field.errorText = Ui.appText(result.error)
                    else Ui.showError(result.error)
                    return
                }
                Ui.showNotice(Ui.tr("连接设置已保存", "Connection settings saved"))
                page.confirmed()
                Ui.goBack(page)
            })
    }

    FileDialog {
        id: caDialog
        title: Ui.tr("选择证书文件", "Choose a certificate file")
        nameFilters: [Ui.tr("证书 (*.pem *.crt)", "Certificates (*.pem *.crt)"), Ui.tr("所有文件 (*)", "All files (*)")]
        onAccepted: {
            const url = String(selectedFile)
            caField.text = url.startsWith("file://") ? decodeURIComponent(url.substring(7)) : url
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(flick.width - 48, 640)
            x: (flick.width - width) / 2
            y: 16
            spacing: 12

            ColumnLayout {
                Layout.fillWidth: true
                visible: page.firstUse
                spacing: 10
                BrandMark { Layout.alignment: Qt.AlignHCenter; size: 56 }
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: Ui.tr("从一个邀请开始", "Start with an invitation")
                    font.pixelSize: Ui.headlineFont
                    font.bold: true
                    color: Ui.textColor
                }
            }

            // ---- Connection ----
            SectionHeading { text: Ui.tr("连接", "Connection") }
            OutlinedField {
                id: addressField
                objectName: "connection-address"
                Layout.fillWidth: true
                label: Ui.tr("服务地址", "Service address")
                hint: page.view ? page.view.exampleServer : ""
                text: page.suggestedServer !== "" ? page.suggestedServer : (page.view ? page.view.server : "")
                input.inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                input.onEditingFinished: {
                    const problem = addressField.text.trim() === "" ? "" : page.view.serverError(addressField.text)
                    addressField.errorText = problem === "" ? "" : Ui.appText(problem)
                }
            }
            OutlinedField {
                id: codeField
                objectName: "connection-code"
                Layout.fillWidth: true
                label: Ui.tr("接入码", "Access code")
                hint: Ui.tr("服务提供者给你的接入码（没有可留空）", "The access code from the service’s operator (leave empty if none)")
                // Another service's address never receives the current service's code.
                text: page.view && (page.suggestedServer === "" || page.suggestedServer === page.view.server)
                      ? page.view.registrationCode : ""
                input.echoMode: TextInput.Password
            }
            TextAction {
                objectName: "connection-advanced-toggle"
                text: (advanced.visible ? "▾ " : "▸ ") + Ui.tr("自建服务", "Self-hosted service")
                tint: Ui.secondaryText
                onClicked: advanced.visible = !advanced.visible
            }
            ColumnLayout {
                id: advanced
                Layout.fillWidth: true
                visible: page.view ? (page.view.policyKey !== "" || page.view.hasExtraCertificates) : false
                spacing: 10
                OutlinedField {
                    id: keyField
                    objectName: "connection-policy-key"
                    Layout.fillWidth: true
                    label: Ui.tr("策略签名公钥（可选）", "Policy signing key (optional)")
                    hint: Ui.tr("服务运营者提供的 43 个字符", "43 characters from the service’s operator")
                    text: page.view ? page.view.policyKey : ""
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    OutlinedField {
                        id: caField
                        objectName: "connection-ca-file"
                        Layout.fillWidth: true
                        label: Ui.tr("附加受信任证书（PEM 文件，可选）", "Extra trusted certificate (PEM file, optional)")
                        hint: page.view && page.view.hasExtraCertificates
                              ? Ui.tr("已保存附加证书；留空则保留", "Extra certificates saved; leave empty to keep them")
                              : Ui.tr("证书文件路径", "Path of the certificate file")
                    }
                    TextAction {
                        Layout.alignment: Qt.AlignBottom
                        Layout.bottomMargin: caField.errorText !== "" ? 24 : 4
                        text: Ui.tr("选择文件", "Choose file")
                        onClicked: caDialog.open()
                    }
                }
                CheckBox {
                    id: clearCertificates
                    objectName: "connection-clear-certificates"
                    visible: page.view ? page.view.hasExtraCertificates : false
                    text: Ui.tr("移除已保存的附加证书", "Remove the saved extra certificates")
                }
            }
            FilledButton {
                objectName: "save-connection"
                Layout.fillWidth: true
                enabled: !page.saving && addressField.text.trim() !== ""
                busy: page.saving
                text: page.saving ? Ui.tr("正在保存…", "Saving…") : Ui.tr("保存并连接", "Save and connect")
                onClicked: page.save()
            }

            // ---- Appearance ----
            SectionHeading { text: Ui.tr("外观", "Appearance") }
            Segmented {
                Layout.fillWidth: true
                keyPrefix: "palette-"
                value: AppScope.appearance ? AppScope.appearance.palette : "warm"
                options: [{ value: "warm", label: Ui.tr("米白", "Warm white"), icon: "light" },
                          { value: "black", label: Ui.tr("纯黑", "Pure black"), icon: "dark" }]
                onChosen: function (value) {
                    AppScope.appearance.choose(value).then(function (failure) {
                        if (failure !== "") Ui.showNotice(Ui.tr("主题未保存，请重试", "Could not save the theme. Try again."))
                    })
                }
            }

            // ---- Temporary ID rotation ----
            SectionHeading { text: Ui.tr("每几条消息换 ID", "Messages per ID") }
            Segmented {
                Layout.fillWidth: true
                keyPrefix: "rotation-"
                value: page.view ? page.view.aliasRotationLimit : 1
                options: [{ value: 1, label: Ui.tr("1 条", "1") }, { value: 10, label: Ui.tr("10 条", "10") },
                          { value: 50, label: Ui.tr("50 条", "50") }]
                onChosen: function (value) {
                    page.view.setAliasRotationLimit(value).then(function (result) {
                        if (!result.ok) Ui.showError(result.error)
                    })
                }
            }

            // ---- Notices and identity ----
            ColumnLayout {
                Layout.fillWidth: true
                visible: !page.firstUse
                spacing: 12
                SectionHeading { text: Ui.tr("消息提醒", "Message notifications") }
                RowLayout {
                    objectName: "notification-row"
                    Layout.fillWidth: true
                    Icon { name: "bell"; color: Ui.accent }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            text: Ui.tr("消息提醒", "Message notifications")
                            color: Ui.textColor
                            font.pixelSize: Ui.bodyFont
                        }
                        Text {
                            objectName: "notification-status"
                            Layout.fillWidth: true
                            text: Ui.appText(page.view ? page.view.notificationStatus : "")
                            color: Ui.secondaryText
                            font.pixelSize: Ui.smallFont
                            wrapMode: Text.Wrap
                        }
                    }
                    Switch { checked: false; enabled: false }
                }

                TextAction {
                    objectName: "device-identity-toggle"
                    text: (identity.visible ? "▾ " : "▸ ") + Ui.tr("设备身份", "Device identity")
                    tint: Ui.textColor
                    onClicked: identity.visible = !identity.visible
                }
                ColumnLayout {
                    id: identity
                    Layout.fillWidth: true
                    visible: false
                    spacing: 8
                    TextEdit {
                        objectName: "device-id"
                        Layout.fillWidth: true
                        text: page.view ? page.view.deviceId : ""
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        font.family: Ui.monoFamily
                        font.pixelSize: Ui.smallFont + 1
                        color: Ui.textColor
                        selectionColor: Ui.accentContainer
                        selectedTextColor: Ui.textOnAccentContainer
                    }
                    TextAction {
                        objectName: "copy-device-id"
                        text: Ui.tr("复制身份标识", "Copy identity ID")
                        onClicked: AppActions.copyText(page.view.deviceId)
                    }
                }
            }

            // ---- Licences ----
            SectionHeading { text: Ui.tr("关于", "About") }
            SpaceRow {
                objectName: "open-licenses"
                Layout.fillWidth: true
                implicitHeight: 56
                initial: "©"
                name: Ui.tr("表情资源与开源许可", "Emoji and open-source licenses")
                onClicked: page.StackView.view.push(Qt.resolvedUrl("LicensePage.qml"))
            }
        }
    }
}
