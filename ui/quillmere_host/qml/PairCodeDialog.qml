import QtQuick
import QtQuick.Controls
import Quillmere.Kit

// The pair-code dialog over the sign-in screen.
Popup {
    id: dialog
    objectName: "pair-dialog"
    parent: Overlay.overlay
    modal: true
    anchors.centerIn: parent
    width: Math.min(380, parent ? parent.width - 40 : 380)
    padding: 24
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
    background: Rectangle { color: Theme.surfaceContainer; radius: Theme.dialogRadius; border.color: Theme.cardBorder }
    contentItem: Column {
        spacing: 16
        Text {
            width: parent.width
            text: "다른 기기로 로그인"
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 22
            font.weight: Font.DemiBold
        }
        Text {
            width: parent.width
            text: "이미 로그인된 iPad 또는 Mac의 Quillmere에서\n설정 → \"다른 기기 로그인 승인\"에 아래 코드를 입력하세요."
            textFormat: Text.PlainText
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
        BusyIndicator {
            objectName: "pair-progress"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: pairDialog.code.length === 0 && pairDialog.errorText.length === 0
            running: visible
        }
        Text {
            objectName: "pair-error"
            width: parent.width
            visible: pairDialog.errorText.length > 0
            text: pairDialog.errorText
            textFormat: Text.PlainText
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
