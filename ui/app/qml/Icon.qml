import QtQuick
import QtQuick.Shapes

// A line icon drawn in the current colour on a 24-unit grid.
Item {
    id: icon
    property string name: ""
    property color color: "black"
    property real size: 24
    property real lineWidth: 1.8
    implicitWidth: size
    implicitHeight: size

    readonly property var paths: ({
        "lock": "M6 11h12v9H6z M8.5 11V8a3.5 3.5 0 0 1 7 0v3",
        "chevron": "M9 6l6 6-6 6",
        "back": "M15 5l-7 7 7 7",
        "settings": "M12 8.5a3.5 3.5 0 1 0 0.01 0 M12 2v3 M12 19v3 M2 12h3 M19 12h3 M4.9 4.9l2.1 2.1 M17 17l2.1 2.1 M4.9 19.1L7 17 M17 7l2.1-2.1",
        "delete": "M4 7h16 M10 7V4.5h4V7 M6.5 7l1 13h9l1-13 M10 11v5.5 M14 11v5.5",
        "refresh": "M19 12a7 7 0 1 1 -2.05 -4.95 M19.5 4.5v4h-4",
        "light": "M12 8a4 4 0 1 0 0.01 0 M12 2v2 M12 20v2 M2 12h2 M20 12h2 M5 5l1.4 1.4 M17.6 17.6L19 19 M5 19l1.4-1.4 M17.6 6.4L19 5",
        "dark": "M19.5 14.5A7.5 7.5 0 0 1 9.5 4.5a7.5 7.5 0 1 0 10 10z",
        "key": "M8 10a4 4 0 1 0 0.01 0 M11.5 12H21 M18 12v3 M21 12v3",
        "copy": "M8 8h11v12H8z M5 16V4h11",
        "paste": "M8 4h8v3H8z M6 5.5H5v15h14v-15h-1",
        "link": "M10 14l4-4 M8.5 11.5l-2 2a3 3 0 0 0 4 4l2-2 M15.5 12.5l2-2a3 3 0 0 0 -4 -4l-2 2",
        "group": "M9 11a3 3 0 1 0 0.01 0 M3.5 20a5.5 5.5 0 0 1 11 0 M16 9.5a2.5 2.5 0 1 0 0.01 0 M15 14.5a4.5 4.5 0 0 1 6 4.5",
        "add": "M12 5v14 M5 12h14",
        "info": "M12 3a9 9 0 1 0 0.01 0 M12 11v6 M12 7.5v0.5",
        "warning": "M12 3.5l9 16H3z M12 10v4.5 M12 17v0.5",
        "shield": "M12 3l7 3v5c0 4.5-3 8-7 10c-4-2-7-5.5-7-10V6z M9 12l2 2 4-4",
        "bell": "M6 16V11a6 6 0 0 1 12 0v5l2 2H4z M10 20a2 2 0 0 0 4 0",
        "id": "M4 6h16v12H4z M8 10.5a1.5 1.5 0 1 0 0.01 0 M6.5 15a2 2 0 0 1 3.5-1 M13 10h4 M13 13h4",
        "doc": "M6 3h8l4 4v14H6z M14 3v4h4 M9 12h6 M9 16h6",
        "check": "M5 12.5l4.5 4.5L19 7.5",
        "close": "M6 6l12 12 M18 6L6 18",
        "open": "M14 4h6v6 M20 4l-9 9 M18 14v6H4V6h6",
        "send": "M4 12L20 4l-6 16-3-7z M11 13l9-9",
        "play": "M8 5v14l11-7z",
        "stop": "M7 7h10v10H7z"
    })

    Shape {
        anchors.centerIn: parent
        width: 24
        height: 24
        scale: icon.size / 24
        ShapePath {
            strokeColor: icon.color
            strokeWidth: icon.lineWidth
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: icon.paths[icon.name] || "" }
        }
    }
}
