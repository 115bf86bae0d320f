import QtQuick

// A screen's heading: the title bold and centred, the subtitle 10 px below.
Column {
    id: heading
    property string title
    property string subtitle
    spacing: 10
    QuillText {
        objectName: "heading-title"
        width: parent.width
        text: heading.title
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: Theme.text
        font.pixelSize: Theme.headlineSmall
        font.weight: Font.Bold
        font.letterSpacing: -0.3
    }
    QuillText {
        objectName: "heading-subtitle"
        width: parent.width
        visible: text.length > 0
        text: heading.subtitle
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: Theme.textSecondary
        font.pixelSize: Theme.bodyMedium
        lineHeightFactor: 1.5
    }
}
