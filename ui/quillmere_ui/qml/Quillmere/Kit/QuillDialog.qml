import QtQuick
import QtQuick.Controls

// The kit's modal alert dialog: centred over the window with at least 40 px
// of it showing at either side, in the dialogs' colour with rounded corners
// (24), and a barrier that dims the whole window behind it and takes its
// clicks (the style's own barrier is all but clear on the dark theme).
Popup {
    parent: Overlay.overlay
    modal: true
    anchors.centerIn: parent
    width: parent ? Math.min(380, parent.width - 80) : 360
    padding: 24
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.54) }
    background: Rectangle { color: Theme.surfaceContainer; radius: Theme.dialogRadius; border.color: Theme.cardBorder }
}
