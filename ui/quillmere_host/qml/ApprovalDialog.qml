import QtQuick
import QtQuick.Controls
import Quillmere.Kit
import Quillmere.Kit.Native

// The session-approval dialog: one request at a time, answered by the local user.
QuillDialog {
    id: dialog
    objectName: "approval-dialog"
    closePolicy: Popup.CloseOnEscape
    onClosed: if (approval.open) approval.dismiss()
    // Opened and closed by the model; a dialog the user closes tells the model.
    Connections {
        target: approval
        function onChanged() {
            if (approval.open && !dialog.visible) dialog.open()
            else if (!approval.open && dialog.visible) dialog.close()
        }
    }
    Component.onCompleted: approval.attach()
    Component.onDestruction: approval.detachView()
    contentItem: Column {
        spacing: 14
        QuillmereMark { size: 72; anchors.horizontalCenter: parent.horizontalCenter }
        QuillText {
            objectName: "approval-title"
            width: parent.width
            text: "연결 요청"
            horizontalAlignment: Text.AlignHCenter
            color: Theme.text
            font.pixelSize: 22
            font.weight: Font.DemiBold
        }
        QuillText {
            objectName: "approval-device"
            width: parent.width
            text: approval.device
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.primary
            font.pixelSize: Theme.titleMedium
            font.weight: Font.DemiBold
        }
        QuillText {
            width: parent.width
            text: "이 기기가 이 Mac에 원격으로 연결하려고 합니다.\n최초 1회 허용하면 앞으로 같은 계정의 모든 기기에서 묻지 않고 바로 연결됩니다."
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.textSecondary
            font.pixelSize: Theme.bodyMedium
            lineHeightFactor: 1.5
        }
        QuillText {
            width: parent.width
            text: "60초 안에 응답하지 않으면 자동으로 거부됩니다."
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.outline
            font.pixelSize: Theme.bodySmall
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            QuillButton { objectName: "approval-deny"; kind: "outlined"; text: "거부"; width: 120; onClicked: approval.deny() }
            QuillButton { objectName: "approval-allow"; kind: "filled"; text: "허용"; width: 120; onClicked: approval.allow() }
        }
    }
}
