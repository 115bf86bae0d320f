import QtQuick
import QtQuick.Controls
import Quillmere.Kit

// The open-source licences: the app, its version and notice, then every registered entry.
Popup {
    id: page
    objectName: "licence-page"
    parent: Overlay.overlay
    modal: true
    x: 0; y: 0
    width: parent ? parent.width : 400
    height: parent ? parent.height : 600
    padding: 20
    background: Rectangle { color: Theme.surface }
    property var entries: []
    onAboutToShow: entries = legal.entries()
    contentItem: Column {
        spacing: 12
        Row {
            spacing: 8
            QuillButton { kind: "text"; text: "닫기"; onClicked: page.close() }
            QuillText { text: "오픈소스 라이선스 · Quillmere Host " + (shell.version || ""); color: Theme.text; font.pixelSize: Theme.titleMedium; anchors.verticalCenter: parent.verticalCenter }
        }
        QuillText { width: parent.width; text: "© Quillmere. All rights reserved."; color: Theme.textSecondary; font.pixelSize: Theme.bodySmall }
        ListView {
            width: parent.width
            height: page.availableHeight - 80
            clip: true
            spacing: 16
            model: page.entries
            delegate: Column {
                required property var modelData
                width: ListView.view.width
                spacing: 4
                QuillText { width: parent.width; text: modelData.packages; color: Theme.primary; font.weight: Font.DemiBold; wrapMode: Text.Wrap }
                QuillText { width: parent.width; text: modelData.text; color: Theme.textSecondary; font.pixelSize: 11; wrapMode: Text.Wrap }
            }
        }
    }
}
