import QtQuick
import QtQuick.Controls
import Quillmere.Kit

// The pair-code dialog over the sign-in screen.
QuillDialog {
    id: dialog
    objectName: "pair-dialog"
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: if (pairDialog.open) pairDialog.cancel()
    // Opened and closed by the model; a dialog the user closes tells the model.
    Connections {
        target: pairDialog
        function onChanged() {
            if (pairDialog.open && !dialog.visible) dialog.open()
            else if (!pairDialog.open && dialog.visible) dialog.close()
        }
    }
    Component.onCompleted: if (pairDialog.open) open()
    contentItem: Column {
        spacing: 16
        QuillText {
            width: parent.width
            text: "다른 기기로 로그인"
            color: Theme.text
            font.pixelSize: 22
            font.weight: Font.DemiBold
        }
        QuillText {
            width: parent.width
            text: "이미 로그인된 iPad 또는 Mac의 Quillmere에서\n설정 → \"다른 기기 로그인 승인\"에 아래 코드를 입력하세요."
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.textSecondary
            font.pixelSize: Theme.bodyMedium
        }
        TextEdit {
            objectName: "pair-code"
            width: parent.width
            visible: pairDialog.code.length > 0
            text: pairDialog.code
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            horizontalAlignment: TextEdit.AlignHCenter
            color: Theme.text
            font.pixelSize: Theme.headlineLarge
            font.letterSpacing: 4
            font.family: Qt.fontFamilies().indexOf("Menlo") >= 0 ? "Menlo" : "monospace"
        }
        QuillBusyIndicator {
            objectName: "pair-progress"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: pairDialog.code.length === 0 && pairDialog.errorText.length === 0
            running: visible
        }
        QuillText {
            objectName: "pair-error"
            width: parent.width
            visible: pairDialog.errorText.length > 0
            text: pairDialog.errorText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.error
            font.pixelSize: Theme.bodyMedium
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            QuillButton { objectName: "pair-new-code"; kind: "text"; text: "새 코드"; visible: pairDialog.errorText.length > 0; onClicked: pairDialog.newCode() }
            QuillButton { objectName: "pair-cancel"; kind: "text"; text: "취소"; onClicked: pairDialog.cancel() }
        }
    }
}
