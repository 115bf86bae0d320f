import QtQuick
import QtQuick.Layouts
import Quillmere.Kit

// One permission: icon, title, description, and "허용됨" or a "허용" button.
QuillCard {
    id: card
    property string glyph
    property string title
    property string description
    property bool granted
    signal requested()
    signal settingsRequested()
    MouseArea {
        width: parent.width
        height: row.implicitHeight
        onClicked: card.granted ? card.settingsRequested() : card.requested()
        RowLayout {
            id: row
            width: parent.width
            spacing: 14
            QuillIconBox { glyph: card.glyph; tint: card.granted ? Theme.tertiary : Theme.primary }
            Column {
                Layout.fillWidth: true
                spacing: 4
                QuillText { width: parent.width; text: card.title; color: Theme.text; font.pixelSize: Theme.titleSmall; font.weight: Font.DemiBold; wrapMode: Text.Wrap }
                QuillText { width: parent.width; text: card.description; color: Theme.textSecondary; font.pixelSize: Theme.bodySmall; wrapMode: Text.Wrap }
            }
            StatusPill { visible: card.granted; text: "허용됨"; tint: Theme.tertiary }
            QuillButton { visible: !card.granted; kind: "tonal"; text: "허용"; implicitHeight: 36; onClicked: card.requested() }
        }
    }
}
