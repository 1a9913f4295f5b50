import QtQuick
import QtQuick.Shapes

// The emoji picker's line icons (search, clear, and one per category), drawn in the current
// colour on a 24-unit grid like Icon.
Item {
    id: icon
    property string name: ""
    property color color: "black"
    property real size: 22
    property real lineWidth: 1.8
    implicitWidth: size
    implicitHeight: size

    readonly property var paths: ({
        "search": "M10.5 4a6.5 6.5 0 1 0 0.01 0 M15.5 15.5L20 20",
        "no-result": "M10.5 4a6.5 6.5 0 1 0 0.01 0 M15.5 15.5L20 20 M8.5 8.5l4 4 M12.5 8.5l-4 4",
        "close": "M6 6l12 12 M18 6L6 18",
        "clear": "M12 3a9 9 0 1 0 0.01 0 M9 9l6 6 M15 9l-6 6",
        "all": "M4 4h6v6H4z M14 4h6v6h-6z M4 14h6v6H4z M14 14h6v6h-6z",
        "smile": "M12 3a9 9 0 1 0 0.01 0 M8.5 14a4 4 0 0 0 7 0 M9 9.5v0.5 M15 9.5v0.5",
        "hand": "M7 13V6.5a1.5 1.5 0 0 1 3 0V11 M10 11V4.5a1.5 1.5 0 0 1 3 0V11 M13 11V5.5a1.5 1.5 0 0 1 3 0V12 M16 12V8.5a1.5 1.5 0 0 1 3 0V14a7 7 0 0 1 -7 7h-1a6 6 0 0 1 -5 -3l-2.5 -4a1.5 1.5 0 0 1 2.5 -1.5L7 14",
        "paw": "M6 8.4a1.6 1.6 0 1 0 0.01 0 M9.7 4.6a1.6 1.6 0 1 0 0.01 0 M14.3 4.6a1.6 1.6 0 1 0 0.01 0 M18 8.4a1.6 1.6 0 1 0 0.01 0 M12 12c-3 0-6 4-6 6a2 2 0 0 0 2 2h8a2 2 0 0 0 2 -2c0-2-3-6-6-6z",
        "cutlery": "M6 3v7a2 2 0 0 0 4 0V3 M8 3v18 M18 21V3c-2 1-3 4-3 8h3",
        "plane": "M21 12l-8-3V4.5a1 1 0 0 0 -2 0V9l-8 3v2l8-2v5l-2.5 2v1.5L12 19l3.5 1.5V19L13 17v-5l8 2z",
        "football": "M12 3a9 9 0 1 0 0.01 0 M12 8l3.3 2.4-1.3 3.9h-4l-1.3-3.9z M12 8V3.5 M15.3 10.4l4.2-1.4 M14 14.3l2.5 3.6 M10 14.3l-2.5 3.6 M8.7 10.4L4.5 9",
        "bulb": "M9 18h6 M10 21h4 M12 3a6 6 0 0 0 -3.5 10.9c0.4 0.3 0.5 0.8 0.5 1.3V16h6v-0.8c0-0.5 0.2-1 0.5-1.3A6 6 0 0 0 12 3z",
        "hash": "M9.5 4L8 20 M16 4L14.5 20 M4.5 9h15.5 M4 15h15.5",
        "flag": "M5 21V4 M5 4h12l-2.5 4.5L17 13H5"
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
