import QtQuick
import QtQuick.Controls
import Quillmere.Kit
import Quillmere.Kit.Native

HostFrame {
    Item {
        implicitHeight: mark.implicitHeight
        QuillmereMark { id: mark; size: 168; anchors.horizontalCenter: parent.horizontalCenter }
    }
    Item { implicitHeight: 32 }
    Item {
        implicitHeight: 48
        QuillBusyIndicator { objectName: "loading-progress"; anchors.centerIn: parent; running: true }
    }
}
