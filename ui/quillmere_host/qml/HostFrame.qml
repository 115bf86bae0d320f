import QtQuick
import Quillmere.Kit

// The frame of every screen: the sky, a 40 px strip that moves the window
// with the window's buttons in it, and the centred scrolling body below. A
// body whose content does not fit grows the window.
Item {
    id: hostFrame
    default property alias content: body.content
    property alias footer: body.footer

    QuillSkyBackground { anchors.fill: parent }

    QuillCenteredBody {
        id: body
        objectName: "host-frame-body"
        anchors.fill: parent
        anchors.topMargin: 40
        maxWidth: 380
        onOverflowChanged: frame.contentOverflow(overflow, height, hostFrame.height)
    }

    MouseArea {
        objectName: "drag-strip"
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 40
        onPressed: frame.startDrag()
    }

    Row {
        x: 14
        y: 13
        spacing: 8
        Repeater {
            model: [{ key: "window-close", colour: "#FF5F57", act: () => frame.close() },
                    { key: "window-minimize", colour: "#FEBC2E", act: () => frame.minimize() }]
            Rectangle {
                required property var modelData
                objectName: modelData.key
                width: 13; height: 13; radius: 6.5
                color: modelData.colour
                MouseArea { anchors.fill: parent; onClicked: parent.modelData.act() }
            }
        }
    }
}
