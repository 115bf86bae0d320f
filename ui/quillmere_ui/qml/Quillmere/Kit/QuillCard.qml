import QtQuick

// A translucent dark-blue card with rounded corners and no elevation.
Rectangle {
    default property alias content: inner.data
    property int padding: 16
    implicitHeight: inner.implicitHeight + 2 * padding
    color: Theme.card
    radius: Theme.cardRadius
    border.color: Theme.cardBorder
    border.width: 1
    Column {
        id: inner
        x: parent.padding
        y: parent.padding
        width: parent.width - 2 * parent.padding
    }
}
