import QtQuick

// The product logo at a square size.
Item {
    id: mark
    property real size: 56
    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    Accessible.role: Accessible.Graphic
    Accessible.name: "Hushwren"

    Image {
        anchors.fill: parent
        source: "qrc:/Hushwren/assets/branding/app_logo.png"
        sourceSize.width: mark.size * 2
        sourceSize.height: mark.size * 2
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
    }
}
