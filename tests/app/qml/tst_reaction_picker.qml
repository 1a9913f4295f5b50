import QtQuick
import QtTest
import Hushwren

// The emoji picker on its own (no application root: Chinese texts, recents kept in memory only):
// choosing in both modes, dismissing, search and categories, the recently used row, the keyboard,
// and the emoji glyph's picture and text fallback.
Item {
    id: root
    width: 560
    height: 560

    Component {
        id: pickerComponent
        ReactionPicker { anchors.fill: parent }
    }

    Component {
        id: glyphComponent
        EmojiGlyph { size: 29 }
    }

    SignalSpy { id: pickedSpy; signalName: "picked" }
    SignalSpy { id: dismissedSpy; signalName: "dismissed" }

    TestCase {
        name: "ReactionPicker"
        when: windowShown

        function makePicker(mode) {
            const picker = createTemporaryObject(pickerComponent, root, { mode: mode })
            verify(picker)
            compare(picker.objectName, "reaction-picker")
            pickedSpy.clear()
            pickedSpy.target = picker
            dismissedSpy.clear()
            dismissedSpy.target = picker
            waitForRendering(picker)
            return picker
        }

        function cell(picker, key) {
            let found = null
            tryVerify(function () { found = findChild(picker, key); return found !== null && found.visible })
            return found
        }

        function shownCount(picker) {
            return findChild(picker, "reaction-full-grid").count
        }

        function test_pick_data() {
            return [
                { tag: "reaction", mode: "reaction", emoji: "😀", label: "嘿嘿，回应" },
                { tag: "insert", mode: "insert", emoji: "😃", label: "哈哈，插入" },
            ]
        }
        function test_pick(data) {
            const picker = makePicker(data.mode)
            const button = cell(picker, "reaction-grid-" + data.emoji)
            compare(button.Accessible.name, data.label)
            mouseClick(button)
            compare(pickedSpy.count, 1)
            compare(pickedSpy.signalArguments[0][0], data.emoji)
            compare(dismissedSpy.count, 0)
        }

        function test_dismiss_data() {
            return [ { tag: "Escape", escape: true }, { tag: "close button", escape: false } ]
        }
        function test_dismiss(data) {
            const picker = makePicker("reaction")
            picker.activate()
            const search = findChild(picker, "reaction-search")
            tryVerify(function () { return search.activeFocus })
            if (data.escape) {
                keyClick(Qt.Key_Escape)
            } else {
                const close = findChild(picker, "reaction-close")
                compare(close.Accessible.name, "关闭表情列表")
                mouseClick(close)
            }
            compare(dismissedSpy.count, 1)
            compare(pickedSpy.count, 0)
        }

        function test_search_narrows_the_grid() {
            const picker = makePicker("reaction")
            const grid = findChild(picker, "reaction-full-grid")
            const all = grid.count
            verify(all > 3000)
            const search = findChild(picker, "reaction-search")
            search.forceActiveFocus()
            keyClick(Qt.Key_S); keyClick(Qt.Key_M); keyClick("I"); keyClick(Qt.Key_L); keyClick(Qt.Key_E)
            compare(search.text, "smIle")
            compare(picker.searchText, "smile")
            verify(grid.count > 0 && grid.count < all)
            verify(cell(picker, "reaction-grid-😀"))
            compare(grid.contentY, grid.originY)

            // Nothing found: the empty notice replaces the grid; clearing brings everything back.
            search.text = "zzqqxx"
            compare(grid.count, 0)
            const empty = findChild(picker, "reaction-empty")
            verify(empty.visible)
            verify(!grid.visible)
            // The notice sits in the middle of the picker, not at its left edge.
            const middle = function () { return empty.mapToItem(picker, empty.width / 2, 0).x }
            tryVerify(function () { return Math.abs(middle() - picker.width / 2) <= 1 }, 1000,
                      "the notice's middle is at " + middle())
            const clear = findChild(picker, "reaction-search-clear")
            verify(clear.visible)
            mouseClick(clear)
            compare(search.text, "")
            compare(grid.count, all)
            verify(!findChild(picker, "reaction-empty").visible)
            verify(!clear.visible)
        }

        function test_categories() {
            const picker = makePicker("reaction")
            const grid = findChild(picker, "reaction-full-grid")
            const all = grid.count
            mouseClick(findChild(picker, "reaction-category-旗帜"))
            compare(picker.category, "旗帜")
            verify(grid.count > 0 && grid.count < all)
            verify(cell(picker, "reaction-grid-🏁"))
            // A search within the category, then "All" keeps the search and widens it.
            findChild(picker, "reaction-search").text = "face"
            compare(grid.count, 0)
            mouseClick(findChild(picker, "reaction-category-all"))
            compare(picker.category, "")
            compare(picker.searchText, "face")
            verify(grid.count > 0)
        }

        function test_recents_first_after_a_pick() {
            let picker = makePicker("reaction")
            findChild(picker, "reaction-search").text = "thumbs up"
            mouseClick(cell(picker, "reaction-grid-👍"))
            compare(picker.searchText, "")
            tryVerify(function () { return EmojiRecents.values[0] === "👍" })

            picker = makePicker("insert")
            const recentGrid = findChild(picker, "reaction-recent-grid")
            verify(recentGrid.visible)
            const recent = cell(picker, "reaction-recent-👍")
            verify(recent.mapToItem(picker, 0, 0).y < cell(picker, "reaction-grid-😀").mapToItem(picker, 0, 0).y)
            compare(recent.Accessible.name, "拇指向上，插入")

            // Hidden while a search or a category narrows the list.
            findChild(picker, "reaction-search").text = "smile"
            verify(!recentGrid.visible)
            findChild(picker, "reaction-search").text = ""
            verify(recentGrid.visible)
            picker.selectCategory("物品")
            verify(!recentGrid.visible)
            picker.selectCategory("all")
            verify(recentGrid.visible)

            mouseClick(cell(picker, "reaction-recent-👍"))
            compare(pickedSpy.signalArguments[0][0], "👍")
        }

        function test_keyboard() {
            const picker = makePicker("insert")
            picker.activate()
            const search = findChild(picker, "reaction-search")
            const grid = findChild(picker, "reaction-full-grid")
            tryVerify(function () { return search.activeFocus })
            keyClick(Qt.Key_Down)
            verify(grid.activeFocus)
            compare(grid.currentIndex, 0)
            keyClick(Qt.Key_Right)
            compare(grid.currentIndex, 1)
            keyClick(Qt.Key_Up)
            verify(search.activeFocus)
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Return)
            compare(pickedSpy.count, 1)
            compare(pickedSpy.signalArguments[0][0], "😃")
        }
    }

    TestCase {
        name: "EmojiGlyph"
        when: windowShown

        function test_picture_or_text() {
            const glyph = createTemporaryObject(glyphComponent, root, { emoji: "😀" })
            verify(glyph.source.endsWith("/1f600.png"))
            tryVerify(function () { return glyph.front !== null })
            verify(!glyph.showsText)
            compare(glyph.Accessible.name, "嘿嘿")
            compare(glyph.width, 29)

            // Another emoji: the shown picture stays until the new one has loaded.
            const previous = glyph.front
            glyph.emoji = "👍"
            verify(glyph.front === previous || String(glyph.front.source).endsWith("/1f44d.png"))
            tryVerify(function () { return glyph.front !== null && String(glyph.front.source).endsWith("/1f44d.png") })

            // No catalog entry: the text itself, never remembered.
            glyph.emoji = "x"
            verify(glyph.showsText)
            compare(glyph.Accessible.name, "x")
            const before = EmojiRecents.values.length
            EmojiRecents.record("x")
            compare(EmojiRecents.values.length, before)
        }
    }
}
