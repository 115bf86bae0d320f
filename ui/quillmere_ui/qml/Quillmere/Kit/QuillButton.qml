import QtQuick
import QtQuick.Controls

// The kit's buttons: "filled" (gold), "tonal", "outlined", "text" and "white".
Button {
    id: button
    property string kind: "filled"
    property string glyph
    property color tint: Theme.primary
    implicitHeight: kind === "text" ? 40 : 48
    hoverEnabled: true
    font.pixelSize: 15
    font.weight: Font.DemiBold
    readonly property color foreground: kind === "filled" ? "#1A1406"
                                      : kind === "white" ? "#000000"
                                      : kind === "tonal" ? tint
                                      : kind === "text" ? Theme.secondary
                                      : Theme.text
    contentItem: Row {
        spacing: 8
        Item { width: Math.max(0, (button.availableWidth - label.implicitWidth - (icon.visible ? icon.width + 8 : 0)) / 2); height: 1 }
        QuillIcon {
            id: icon
            visible: button.glyph.length > 0
            glyph: button.glyph
            tint: button.foreground
            size: 18
            anchors.verticalCenter: parent.verticalCenter
        }
        QuillText {
            id: label
            text: button.text
            font: button.font
            color: button.foreground
            opacity: button.enabled ? 1 : 0.45
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    background: Rectangle {
        radius: Theme.buttonRadius
        opacity: button.enabled ? 1 : 0.45
        color: button.kind === "filled" ? Theme.primary
             : button.kind === "white" ? "#FFFFFF"
             : button.kind === "tonal" ? Qt.rgba(button.tint.r, button.tint.g, button.tint.b, 0.18)
             : button.hovered ? Qt.rgba(1, 1, 1, 0.06) : "transparent"
        border.width: button.kind === "outlined" ? 1 : 0
        border.color: Theme.outline
    }
}
