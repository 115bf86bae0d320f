import QtQuick

// A rounded pill in the colour at 14 %, bordered at 45 %; a glowing 8 px dot and the text.
Rectangle {
    id: pill
    property string text
    property color tint: Theme.tertiary
    implicitWidth: row.implicitWidth + 28
    implicitHeight: 32
    width: implicitWidth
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
        Text {
            objectName: "status-pill-text"
            text: pill.text
            textFormat: Text.PlainText
            color: pill.tint
            font.pixelSize: 13
            font.weight: Font.DemiBold
        }
    }
}
