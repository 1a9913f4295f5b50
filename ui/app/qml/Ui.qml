pragma Singleton
import QtQuick
import QtQuick.Controls
import Hushwren

// The text services and the theme every screen uses: tr(zh, en) picks the wording of the
// interface language, appText translates the engine's sentences, and the colour roles follow the
// palette (a palette change animates over 200 ms). Screens reach the language and appearance
// through AppScope, so a screen outside any window falls back to Chinese and the warm palette.
QtObject {
    id: ui

    readonly property bool english: AppScope.language ? AppScope.language.isEnglish : false
    readonly property bool black: AppScope.appearance ? AppScope.appearance.palette === "black" : false

    function tr(zh, en) { return english ? en : zh }
    function appText(text) { return AppScope.translate(text === undefined || text === null ? "" : String(text), english) }

    // Leaves `page` for the screen under it; only the screen on top goes back (a screen that is
    // leaving stays visible, and its back button pressable, for the length of its transition).
    function goBack(page) {
        const stack = page.StackView.view
        if (stack && stack.currentItem === page) stack.pop()
    }

    // Runs `fn` once the window of `item` has drawn its next frame (or shortly, without a window
    // that draws). `fn` may run after `item` is gone: it checks what it needs first.
    function afterFrame(item, fn) {
        const w = item.Window.window
        let called = false
        const once = function () {
            if (called) return
            called = true
            if (w) w.frameSwapped.disconnect(once)
            fn()
        }
        if (w) {
            w.frameSwapped.connect(once)
            w.requestUpdate()
        }
        frameFallback.createObject(item, { callback: once })
    }
    readonly property Component frameFallback: Component {
        Timer {
            property var callback: null
            interval: 50
            running: true
            onTriggered: {
                callback()
                destroy()
            }
        }
    }

    // Whether animations are reduced: motion becomes an instant change (AppScope follows the
    // environment or the program; tests set it here).
    property bool reducedMotion: AppScope.reducedMotion

    // Whether the window's content is in the foreground (not under the privacy cover).
    property bool foreground: true

    // Whether the home screen's left-groups section is open (remembered while the program runs).
    property bool leftGroupsExpanded: false

    // Short notices at the bottom of the window, shown for `duration` milliseconds (4 seconds
    // unless given).
    signal notice(string text, int duration)
    function showNotice(text, duration) { notice(text, duration > 0 ? duration : 4000) }
    function showError(sentence) { notice(appText(sentence), 4000) }

    // The width of a menu that shows its widest shown item whole: that item's content and
    // padding plus the menu's own padding, and never narrower than the style's menu.
    function menuWidth(menu) {
        let widest = 0
        for (let i = 0; i < menu.count; ++i) {
            const item = menu.itemAt(i)
            if (!item || !item.visible || !item.contentItem) continue
            widest = Math.max(widest, item.contentItem.implicitWidth + item.leftPadding + item.rightPadding)
        }
        return Math.max(menu.implicitBackgroundWidth, widest + menu.leftPadding + menu.rightPadding)
    }

    // Colour roles: each moves from its warm value to its black value as `mix` goes from 0 to 1;
    // a palette change animates `mix` over 200 ms, linearly.
    property real mix: 0
    Component.onCompleted: mix = black ? 1 : 0
    property NumberAnimation fade: NumberAnimation { target: ui; property: "mix"; duration: 200; easing.type: Easing.Linear }
    onBlackChanged: {
        fade.stop()
        fade.from = black ? 0 : 1
        fade.to = black ? 1 : 0
        fade.start()
    }
    function blend(warm, dark) {
        const a = parseInt(warm.substring(1), 16)
        const b = parseInt(dark.substring(1), 16)
        const t = mix
        const channel = function (shift) { return (((a >> shift) & 255) * (1 - t) + ((b >> shift) & 255) * t) / 255 }
        return Qt.rgba(channel(16), channel(8), channel(0), 1)
    }

    readonly property color surface: blend("#F7F3EB", "#000000")
    readonly property color containerLowest: blend("#FFFCF5", "#000000")
    readonly property color containerLow: blend("#F0EAE0", "#000000")
    readonly property color container: blend("#ECE4D7", "#111111")
    readonly property color containerHigh: blend("#E5DCCD", "#1A1A1A")
    // Menus: a shade above the page, so that they stand out on the black palette too.
    readonly property color menuBackground: black ? containerHigh : containerLowest
    readonly property color textColor: blend("#332F29", "#F2EEE7")
    readonly property color secondaryText: blend("#716B60", "#AAA69F")
    readonly property color accent: blend("#796144", "#E0C69F")
    readonly property color textOnAccent: blend("#FFFCF7", "#000000")
    readonly property color accentContainer: blend("#EDE0C9", "#29241D")
    readonly property color textOnAccentContainer: blend("#51432F", "#EADBC6")
    readonly property color outline: blend("#DCD3C5", "#33312D")
    readonly property color error: blend("#BA1A1A", "#FFB4AB")
    readonly property color textOnError: blend("#FFFFFF", "#690005")
    readonly property color errorContainer: blend("#FFDAD6", "#93000A")
    readonly property color textOnErrorContainer: blend("#410002", "#FFDAD6")

    // Type scale and shapes.
    readonly property int radius: 14
    readonly property int smallFont: 13
    readonly property int bodyFont: 15
    readonly property int titleFont: 18
    readonly property int headlineFont: 26
    readonly property string monoFamily: "monospace"
}
