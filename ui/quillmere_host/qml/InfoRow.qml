import QtQuick
import QtQuick.Layouts
import Quillmere.Kit

// One row of the info card: icon, label, and the value right-aligned (cut with an ellipsis).
RowLayout {
    id: row
    property string glyph
    property string label
    property string value
    property color valueColour: Theme.text
    property alias valueKey: valueText.objectName
    spacing: 12
    implicitHeight: 40
    QuillIcon { glyph: row.glyph; tint: Theme.secondary; size: 20 }
    QuillText {
        text: row.label
        color: Theme.textSecondary
        font.pixelSize: Theme.bodyMedium
    }
    QuillText {
        id: valueText
        Layout.fillWidth: true
        text: row.value
        horizontalAlignment: Text.AlignRight
        elide: Text.ElideRight
        color: row.valueColour
        font.pixelSize: Theme.bodyMedium
        font.weight: Font.DemiBold
    }
}
