import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Hushwren

// The open chat space.
Page {
    id: page
    objectName: "chat-page"
    property ControllerView view: AppScope.app ? AppScope.app.view : null
    property string storageId: ""
    background: Rectangle { color: Ui.surface }
    header: AppBar {
        title: page.view ? page.view.activeGroupName : ""
        showBack: true
        onBack: Ui.goBack(page)
    }
}
