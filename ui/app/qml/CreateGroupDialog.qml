import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Hushwren

// Asks for the new chat space's name; accepted with the text as typed (the controller checks it).
Dialog {
    id: dialog
    objectName: "create-group-dialog"
    property alias text: nameField.text
    modal: true
    width: Math.min(420, (parent ? parent.width : 420) - 48)
    title: Ui.tr("创建聊天空间", "Create a chat space")
    onOpened: nameField.input.forceActiveFocus()

    contentItem: OutlinedField {
        id: nameField
        objectName: "group-name"
        label: Ui.tr("群名称", "Group name")
        hint: Ui.tr("例如：周末出走计划", "For example: Weekend plans")
        maximumLength: 60
        showCounter: true
        input.onAccepted: dialog.accept()
    }
    footer: DialogButtonBox {
        TextAction {
            objectName: "cancel-create"
            text: Ui.tr("取消", "Cancel")
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        FilledButton {
            objectName: "confirm-create"
            text: Ui.tr("创建", "Create")
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
