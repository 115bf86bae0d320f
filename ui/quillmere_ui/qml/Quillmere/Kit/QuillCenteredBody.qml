import QtQuick
import QtQuick.Controls

// A vertically scrolling body: padding 28 left and right, 8 top, 24 bottom;
// the content at least the available height minus 32, centred; a column at
// most `maxWidth` wide whose children fill its width; the footer 24 px below.
Flickable {
    id: body
    property real maxWidth: 380
    default property alias content: column.data
    property alias footer: footerSlot.data
    // How far the content overflows the visible height.
    readonly property real overflow: Math.max(0, contentHeight - height)

    clip: true
    contentWidth: width
    contentHeight: Math.max(height - 32, inner.implicitHeight) + 8 + 24
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    Item {
        id: inner
        x: 28
        y: 8
        width: body.width - 56
        height: Math.max(body.height - 32, implicitHeight)
        implicitHeight: column.implicitHeight + (footerSlot.children.length ? 24 + footerSlot.implicitHeight : 0)

        Item {
            anchors.centerIn: parent
            width: Math.min(parent.width, body.maxWidth)
            height: parent.implicitHeight
            Column {
                id: column
                width: parent.width
                onChildrenChanged: {
                    for (let i = 0; i < children.length; ++i) children[i].width = Qt.binding(() => column.width)
                }
            }
            Column {
                id: footerSlot
                y: column.implicitHeight + 24
                width: parent.width
                onChildrenChanged: {
                    for (let i = 0; i < children.length; ++i) children[i].width = Qt.binding(() => footerSlot.width)
                }
            }
        }
    }
}
