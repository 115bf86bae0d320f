import QtQuick

// 44 × 44, rounded 12, filled with the colour at 14 % and holding the icon in it.
Rectangle {
    property string glyph
    property color tint: Theme.primary
    width: 44
    height: 44
    radius: 12
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.14)
    QuillIcon {
        anchors.centerIn: parent
        glyph: parent.glyph
        tint: parent.tint
        size: 22
    }
}
