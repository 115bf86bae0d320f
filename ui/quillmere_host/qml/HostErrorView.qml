import QtQuick
import QtQuick.Controls
import Quillmere.Kit
import Quillmere.Kit.Native

HostFrame {
    Item {
        implicitHeight: mark.implicitHeight
        QuillmereMark { id: mark; size: 150; dimmed: true; anchors.horizontalCenter: parent.horizontalCenter }
    }
    Item { implicitHeight: 24 }
    QuillHeading { title: "호스트를 시작하지 못했어요"; subtitle: "로그인이 만료되었을 수 있어요. 다시 로그인해 주세요." }
    Item { implicitHeight: 20 }
    QuillCard {
        TextEdit {
            objectName: "host-error-text"
            width: parent.width
            text: shell.errorText
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            color: Theme.textSecondary
            font.pixelSize: Theme.bodySmall
            font.family: Qt.fontFamilies().indexOf("Menlo") >= 0 ? "Menlo" : "monospace"
        }
    }
    Item { implicitHeight: 20 }
    QuillButton { objectName: "host-relogin"; kind: "filled"; glyph: "⇥"; text: "다시 로그인"; onClicked: shell.relogin() }
}
