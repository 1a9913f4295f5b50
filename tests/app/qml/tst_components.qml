import QtQuick
import QtQuick.Controls
import QtTest
import Hushwren

// The interface's components on their own (no application root in reach: Chinese texts, warm
// palette): swipe-to-delete, the security check screen's actions, the language switch, and the
// width of a menu.
Item {
    id: root
    width: 800
    height: 600

    Component {
        id: swipeComponent
        SwipeDeleteSpace {
            width: 400
            height: 72
            storageId: "s|g"
            Rectangle { width: 400; height: 72; color: "white" }
        }
    }

    Component {
        id: gateComponent
        UpgradeGate { width: 600; height: 600 }
    }

    Component {
        id: toggleComponent
        LanguageToggle {}
    }

    // A menu as the chat page makes it: one long item, one hidden longer one, one of its own text.
    Component {
        id: menuComponent
        Menu {
            id: menu
            width: Ui.menuWidth(menu)
            MenuItem { text: "Manage invites" }
            MenuItem { objectName: "long"; text: "Grant keys to updated members" }
            MenuItem {
                objectName: "hidden"
                visible: false
                height: 0
                text: "A hidden item with a much longer text than any of the others"
            }
            MenuItem { contentItem: Text { text: "Leave group" } }
        }
    }

    // A promise-like result that the test resolves by hand.
    Component {
        id: pendingComponent
        QtObject {
            property var callback: null
            function then(fn) { callback = fn }
        }
    }

    TestCase {
        name: "SwipeDeleteSpace"
        when: windowShown

        function test_settle_data() {
            return [
                { tag: "half-way released slowly closes", slide: 0.3, velocity: 0, open: false },
                { tag: "0.45 released slowly opens", slide: 0.45, velocity: 0, open: true },
                { tag: "exactly 0.4 opens", slide: 0.4, velocity: 0, open: true },
                { tag: "fast leftward flick opens from closed", slide: 0.0, velocity: -400, open: true },
                { tag: "fast rightward flick closes from open", slide: 1.0, velocity: 400, open: false },
                { tag: "350 px/s is not a fling", slide: 0.3, velocity: -350, open: false },
            ]
        }
        function test_settle(data) {
            const row = createTemporaryObject(swipeComponent, root)
            compare(row.settleTarget(data.slide, data.velocity) === 1, data.open)
        }

        function test_drag_and_tap() {
            const row = createTemporaryObject(swipeComponent, root)
            mouseDrag(row, 350, 36, -60, 0, Qt.LeftButton, Qt.NoModifier, 50)
            tryCompare(row, "slide", 1)
            // A tap on the open row closes it and opens nothing.
            mouseClick(row, 100, 36)
            tryCompare(row, "slide", 0)
            mouseClick(row, 100, 36, Qt.RightButton)
            tryCompare(row, "slide", 1)
        }

        function test_busy_row_ignores_gestures() {
            const row = createTemporaryObject(swipeComponent, root, { busy: true })
            mouseDrag(row, 350, 36, -80, 0, Qt.LeftButton, Qt.NoModifier, 50)
            mouseClick(row, 100, 36, Qt.RightButton)
            wait(250)
            compare(row.slide, 0)
        }

        function test_delete_button_needs_the_row_open() {
            const row = createTemporaryObject(swipeComponent, root)
            const spy = createTemporaryQmlObject("import QtTest; SignalSpy { signalName: 'deleteRequested' }", root)
            spy.target = row
            const button = findChild(row, "delete-space-s|g")
            button.activate()
            compare(spy.count, 0)
            row.open()
            tryCompare(row, "slide", 1)
            button.activate()
            compare(spy.count, 1)
            tryCompare(row, "slide", 0)
        }
    }

    TestCase {
        name: "UpgradeGate"
        when: windowShown

        function test_headline_and_default_message() {
            const gate = createTemporaryObject(gateComponent, root, { message: "正在验证当前参与政策。本机聊天记录保留。" })
            compare(findChild(gate, "gate-headline").text, "暂时无法确认安全状态")
            gate.updateRequired = true
            compare(findChild(gate, "gate-headline").text, "更新后才能继续聊天")
            gate.message = "   "
            verify(!findChild(gate, "gate-message").visible)
        }

        function test_open_failure_then_copy_replaces_the_notice() {
            const pending = createTemporaryObject(pendingComponent, root)
            let copied = ""
            const gate = createTemporaryObject(gateComponent, root, {
                openUpdatePage: function () { return pending },
                copyAddress: function (text) { copied = text; return true },
                downloadPage: "https://download.example.org/x"
            })
            gate.open()
            verify(gate.opening)
            compare(findChild(gate, "open-update-url").text, "正在打开…")
            gate.open()  // ignored while opening
            pending.callback("timeout")
            verify(!gate.opening)
            compare(findChild(gate, "gate-notice").text, "无法打开下载页，请复制网址后在浏览器中打开。")
            gate.copy()
            compare(copied, "https://download.example.org/x")
            compare(findChild(gate, "gate-notice").text, "下载网址已复制，请粘贴到浏览器打开。")
        }

        function test_check_again_runs_once_and_reports_failure() {
            const pending = createTemporaryObject(pendingComponent, root)
            let calls = 0
            const gate = createTemporaryObject(gateComponent, root, {
                checkAgain: function () { calls += 1; return pending }
            })
            const button = findChild(gate, "retry-upgrade-check")
            gate.retry()
            gate.retry()
            compare(calls, 1)
            verify(!button.enabled)
            compare(button.text, "正在检查…")
            pending.callback({ ok: false, error: "x" })
            verify(button.enabled)
            compare(findChild(gate, "gate-notice").text, "暂时无法重新检查，请稍后重试。")
            gate.checking = true  // the controller's own refresh
            verify(!button.enabled)
            gate.retry()
            compare(calls, 1)
        }
    }

    TestCase {
        name: "MenuWidth"
        when: windowShown

        function test_the_widest_shown_item_fits_and_hidden_ones_do_not_count() {
            const menu = createTemporaryObject(menuComponent, root)
            menu.open()
            tryVerify(function () { return menu.opened })
            const wide = menu.itemAt(1)
            compare(wide.objectName, "long")
            const needed = wide.contentItem.implicitWidth + wide.leftPadding + wide.rightPadding
            verify(menu.availableWidth >= needed, menu.availableWidth + " < " + needed)
            verify(wide.width >= needed)
            const hidden = menu.itemAt(2)
            verify(menu.availableWidth < hidden.contentItem.implicitWidth)
            // Short items keep the style's own width.
            wide.text = "Key"
            compare(menu.width, menu.implicitBackgroundWidth)
            menu.close()
        }
    }

    TestCase {
        name: "Language"
        when: windowShown

        function test_outside_any_window_texts_are_chinese_and_the_switch_is_off() {
            compare(Ui.tr("中文", "English"), "中文")
            const toggle = createTemporaryObject(toggleComponent, root)
            verify(!toggle.enabled)
            const zh = findChild(toggle, "language-zh")
            compare(toggle.code, "zh")
            verify(zh !== null)
            compare(zh.text, "中文")
            compare(zh.modelData.value, "zh")
            verify(zh.selected)
            compare(Ui.appText("正在连接"), "正在连接")
        }
    }
}
