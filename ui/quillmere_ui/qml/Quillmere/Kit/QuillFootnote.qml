import QtQuick

Text {
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignHCenter
    wrapMode: Text.Wrap
    color: Theme.textSecondary
    opacity: 0.8
    font.pixelSize: Theme.bodySmall
    lineHeight: 1.5
}
