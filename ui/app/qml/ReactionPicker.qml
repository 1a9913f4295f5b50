import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Hushwren

// The emoji picker: a search row, the category bar ("All" and the nine categories), the recently
// used emoji (only while nothing narrows the list) and the grid of every matching catalog emoji.
// Used to react to a message (mode "reaction") and to insert an emoji into the composer (mode
// "insert"); the chat page places it in a bottom sheet at most 560 wide and sizes it. Choosing an
// emoji records it as recently used and emits `picked`; the close button or Escape emits
// `dismissed`. Either way the search, the category and the scroll position start afresh.
// Keyboard: typing searches, Down or Return moves into the grid, arrows move there, Return or
// Space chooses, Up from the first row goes back to the search field.
FocusScope {
    id: picker
    objectName: "reaction-picker"

    // "reaction" or "insert": only what assistive technology reads differs.
    property string mode: "reaction"
    readonly property bool insertMode: mode === "insert"
    readonly property string searchText: emojiModel.searchText
    readonly property string category: emojiModel.category
    readonly property bool showsRecents: searchText === "" && category === "" && EmojiRecents.values.length > 0

    signal picked(string emoji)
    signal dismissed()

    // The height of the sheet that holds the picker in a window of this height and insets.
    function sheetHeight(windowHeight, topInset, bottomInset) {
        return Math.max(120, Math.min(560, windowHeight - topInset - bottomInset - 48))
    }

    function choose(emoji) {
        EmojiRecents.record(emoji)
        picked(emoji)
        reset()
    }

    function dismiss() {
        dismissed()
        reset()
    }

    // Forgets the search, the category and the scroll position.
    function reset() {
        searchField.text = ""
        emojiModel.category = ""
        grid.toTop()
    }

    // Starts reading the recently used emoji and puts the cursor in the search field.
    function activate() {
        EmojiRecents.requestLoad()
        searchField.forceActiveFocus()
    }

    function selectCategory(key) {
        emojiModel.category = key
    }

    implicitWidth: 560
    implicitHeight: 560
    Keys.onEscapePressed: dismiss()
    Component.onCompleted: EmojiRecents.requestLoad()
    onVisibleChanged: if (visible) EmojiRecents.requestLoad()

    EmojiPickerModel {
        id: emojiModel
        english: Ui.english
        onFiltered: grid.toTop()
    }

    Rectangle {
        anchors.fill: parent
        color: Ui.surface
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 8
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            spacing: 4

            TextField {
                id: searchField
                objectName: "reaction-search"
                Layout.fillWidth: true
                focus: true
                placeholderText: Ui.tr("搜索", "Search")
                color: Ui.textColor
                placeholderTextColor: Ui.secondaryText
                selectByMouse: true
                inputMethodHints: Qt.ImhNoPredictiveText
                font.pixelSize: Ui.bodyFont
                leftPadding: 40
                rightPadding: clearSearch.visible ? 44 : 14
                topPadding: 10
                bottomPadding: 10
                background: Rectangle {
                    radius: 22
                    color: Ui.containerLow
                    border.width: searchField.activeFocus ? 2 : 1
                    border.color: searchField.activeFocus ? Ui.accent : Ui.outline
                }
                onTextChanged: emojiModel.searchText = text
                onAccepted: grid.enter()
                Keys.onDownPressed: grid.enter()

                PickerIcon {
                    anchors.left: parent.left
                    anchors.leftMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    name: "search"
                    size: 20
                    color: Ui.secondaryText
                }
                ToolButton {
                    id: clearSearch
                    objectName: "reaction-search-clear"
                    anchors.right: parent.right
                    anchors.rightMargin: 2
                    anchors.verticalCenter: parent.verticalCenter
                    visible: picker.searchText !== ""
                    focusPolicy: Qt.TabFocus
                    Accessible.name: Ui.tr("清空搜索", "Clear search")
                    ToolTip.text: Accessible.name
                    ToolTip.visible: hovered
                    ToolTip.delay: 500
                    contentItem: PickerIcon { name: "clear"; size: 20; color: Ui.secondaryText }
                    onClicked: {
                        searchField.text = ""
                        searchField.forceActiveFocus()
                    }
                }
            }

            ToolButton {
                objectName: "reaction-close"
                focusPolicy: Qt.TabFocus
                Accessible.name: Ui.tr("关闭表情列表", "Close emoji picker")
                ToolTip.text: Accessible.name
                ToolTip.visible: hovered
                ToolTip.delay: 500
                contentItem: PickerIcon { name: "close"; size: 22; color: Ui.textColor }
                onClicked: picker.dismiss()
            }
        }

        ListView {
            id: categoryBar
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            orientation: ListView.Horizontal
            spacing: 4
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: {
                const icons = ["smile", "hand", "paw", "cutlery", "plane", "football", "bulb", "hash", "flag"]
                const list = [{ key: "all", zh: "全部", en: "All", icon: "all" }]
                const categories = emojiModel.categories
                for (let i = 0; i < categories.length; ++i) {
                    list.push({ key: categories[i].key, zh: categories[i].zh, en: categories[i].en,
                                icon: i < icons.length ? icons[i] : "" })
                }
                return list
            }
            delegate: AbstractButton {
                id: categoryButton
                required property var modelData
                readonly property bool selected: modelData.key === "all" ? picker.category === ""
                                                                         : picker.category === modelData.key
                objectName: "reaction-category-" + modelData.key
                width: 44
                height: 44
                focusPolicy: Qt.TabFocus
                hoverEnabled: true
                Accessible.role: Accessible.Button
                Accessible.name: Ui.tr(modelData.zh, modelData.en)
                ToolTip.text: Accessible.name
                ToolTip.visible: hovered
                ToolTip.delay: 500
                background: Rectangle {
                    radius: 22
                    color: categoryButton.selected ? Ui.accentContainer
                                                   : categoryButton.hovered ? Ui.containerHigh : "transparent"
                    border.width: categoryButton.visualFocus ? 2 : 0
                    border.color: Ui.accent
                }
                contentItem: Item {
                    PickerIcon {
                        anchors.centerIn: parent
                        visible: categoryButton.modelData.icon !== ""
                        name: categoryButton.modelData.icon
                        size: 22
                        color: categoryButton.selected ? Ui.textOnAccentContainer : Ui.secondaryText
                    }
                    Text {
                        anchors.centerIn: parent
                        visible: categoryButton.modelData.icon === ""
                        text: categoryButton.modelData.zh.substring(0, 1)
                        color: Ui.textColor
                        font.pixelSize: Ui.smallFont
                    }
                }
                onClicked: picker.selectCategory(modelData.key)
            }
        }

        GridView {
            id: grid
            objectName: "reaction-full-grid"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: emojiModel.count > 0
            clip: true
            model: emojiModel
            activeFocusOnTab: true
            keyNavigationEnabled: true
            boundsBehavior: Flickable.StopAtBounds
            highlightFollowsCurrentItem: false
            // Cells are made as they scroll into view, none ahead: a search replaces every row, and
            // cells made ahead of time would only be thrown away.
            cacheBuffer: 0
            reuseItems: true

            // Cells of at most 58 with 2 between them.
            readonly property int columns: Math.max(1, Math.ceil(width / 60))
            cellWidth: width / columns
            cellHeight: cellWidth

            ScrollBar.vertical: ScrollBar {}

            function toTop() {
                currentIndex = 0
                positionViewAtBeginning()
            }

            function enter() {
                if (count === 0) return
                if (currentIndex < 0) currentIndex = 0
                forceActiveFocus()
            }

            function chooseCurrent() {
                const emoji = emojiModel.emojiAt(currentIndex)
                if (emoji !== "") picker.choose(emoji)
            }

            onMovementStarted: Qt.inputMethod.hide()
            Keys.onReturnPressed: chooseCurrent()
            Keys.onEnterPressed: chooseCurrent()
            Keys.onSpacePressed: chooseCurrent()
            Keys.onUpPressed: (event) => {
                if (currentIndex < columns) searchField.forceActiveFocus()
                else event.accepted = false
            }

            header: Item {
                width: grid.width
                height: picker.showsRecents ? recentGrid.height + 9 : 0
                visible: picker.showsRecents

                Grid {
                    id: recentGrid
                    objectName: "reaction-recent-grid"
                    width: grid.width
                    columns: grid.columns
                    Repeater {
                        model: EmojiRecents.values
                        delegate: Item {
                            id: recentCell
                            required property string modelData
                            width: grid.cellWidth
                            height: grid.cellHeight
                            EmojiButton {
                                anchors.centerIn: parent
                                width: parent.width - 2
                                height: parent.height - 2
                                emoji: recentCell.modelData
                                keyPrefix: "reaction-recent-"
                                insertMode: picker.insertMode
                                onClicked: picker.choose(emoji)
                            }
                        }
                    }
                }
                Rectangle {
                    y: recentGrid.height + 4
                    width: parent.width
                    height: 1
                    color: Ui.outline
                }
            }

            delegate: Item {
                id: gridCell
                required property string emoji
                required property string name
                required property int index
                // Kept for reuse: hidden, and without the key that finds the emoji's cell.
                property bool pooled: false
                GridView.onPooled: pooled = true
                GridView.onReused: pooled = false
                visible: !pooled
                width: grid.cellWidth
                height: grid.cellHeight
                EmojiButton {
                    anchors.centerIn: parent
                    width: parent.width - 2
                    height: parent.height - 2
                    emoji: gridCell.emoji
                    name: gridCell.name
                    keyPrefix: gridCell.pooled ? "" : "reaction-grid-"
                    insertMode: picker.insertMode
                    current: grid.activeFocus && grid.currentIndex === gridCell.index
                    onClicked: picker.choose(emoji)
                }
            }
        }

        ColumnLayout {
            objectName: "reaction-empty"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: emojiModel.count === 0
            spacing: 8
            Item { Layout.fillHeight: true }
            PickerIcon {
                Layout.alignment: Qt.AlignHCenter
                name: "no-result"
                size: 40
                color: Ui.secondaryText
            }
            // Filling the width lets the notice (and the layout holding it) span the picker, so
            // both lines sit in its middle rather than at its left edge.
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: Ui.tr("没有找到表情", "No emoji found")
                color: Ui.secondaryText
                font.pixelSize: Ui.bodyFont
            }
            Item { Layout.fillHeight: true }
        }
    }
}
