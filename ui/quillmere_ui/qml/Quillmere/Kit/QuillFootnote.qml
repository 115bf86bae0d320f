import QtQuick

QuillText {
    horizontalAlignment: Text.AlignHCenter
    wrapMode: Text.Wrap
    color: Theme.textSecondary
    opacity: 0.8
    font.pixelSize: Theme.bodySmall
    lineHeightFactor: 1.5
}
