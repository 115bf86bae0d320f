import QtQuick

// A rounded pill in the colour at 14 %, bordered at 45 %; a glowing 8 px dot and the text.
Rectangle {
    id: pill
    property string text
    property color tint: Theme.tertiary
    // A long viewer name is cut with an ellipsis rather than run past the window.
    property real maxWidth: parent ? parent.width : implicitWidth
    // 14 either side, the dot, the gap and the text.
    implicitWidth: 14 + 8 + 8 + label.implicitWidth + 14
    implicitHeight: 32
    width: Math.min(implicitWidth, maxWidth)
    height: implicitHeight
    radius: height / 2
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.14)
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.45)
    border.width: 1
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 8
        Item {
            width: 8
            height: 8
            anchors.verticalCenter: parent.verticalCenter
            Rectangle { // the glow
                anchors.centerIn: parent
                width: 14; height: 14; radius: 7
                color: Qt.rgba(pill.tint.r, pill.tint.g, pill.tint.b, 0.35)
            }
            Rectangle { anchors.fill: parent; radius: 4; color: pill.tint }
        }
        QuillText {
            id: label
            objectName: "status-pill-text"
            width: Math.min(implicitWidth, pill.width - 28 - 16)
            elide: Text.ElideRight
            text: pill.text
            color: pill.tint
            font.pixelSize: 13
            font.weight: Font.DemiBold
        }
    }
}
