import QtQuick

// A small outlined icon drawn from text glyphs, in one colour.
QuillText {
    property string glyph
    property color tint: Theme.secondary
    property int size: 20
    text: glyph
    color: tint
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    width: size
    height: size
}
