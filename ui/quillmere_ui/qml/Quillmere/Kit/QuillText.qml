import QtQuick

// The kit's text. Always plain text: names, e-mails and error texts come from
// outside and are shown as they came, never read as markup. `lineHeightFactor`
// is the design's line height, a multiple of the font size (1.5 gives 21 px
// lines at 14 px); without it the font's own line spacing applies.
Text {
    property real lineHeightFactor: 0
    textFormat: Text.PlainText
    color: Theme.text
    lineHeightMode: lineHeightFactor > 0 ? Text.FixedHeight : Text.ProportionalHeight
    lineHeight: lineHeightFactor > 0 ? Math.round(font.pixelSize * lineHeightFactor) : 1.0
}
