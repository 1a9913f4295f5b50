import QtQuick

// The product logo at a square size.
Image {
    id: mark
    property real size: 56
    source: "qrc:/Hushwren/assets/branding/app_logo.png"
    width: size
    height: size
    sourceSize.width: size * 2
    sourceSize.height: size * 2
    fillMode: Image.PreserveAspectFit
    smooth: true
    mipmap: true
    Accessible.role: Accessible.Graphic
    Accessible.name: "Hushwren"
}
