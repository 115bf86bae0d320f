import QtQuick
import Quillmere.Kit
import Quillmere.Kit.Native

HostFrame {
    Component.onCompleted: permissions.refresh()
    Item {
        implicitHeight: mark.implicitHeight
        QuillmereMark { id: mark; size: 120; anchors.horizontalCenter: parent.horizontalCenter }
    }
    Item { implicitHeight: 20 }
    QuillHeading { title: "권한 허용"; subtitle: "다른 기기에서 이 Mac의 화면을 보고 조작하려면\n두 가지 권한이 필요합니다." }
    Item { implicitHeight: 20 }
    PermissionCard {
        objectName: "permission-screen-recording"
        glyph: "▣"
        title: "화면 기록"
        description: "연결한 기기에 이 Mac의 화면을 보여 줍니다."
        granted: permissions.screenRecording
        onRequested: permissions.requestScreenRecording()
        onSettingsRequested: permissions.openScreenRecordingSettings()
    }
    Item { implicitHeight: 12 }
    PermissionCard {
        objectName: "permission-accessibility"
        glyph: "⌨"
        title: permissions.accessibilityName
        description: "연결한 기기의 키보드·마우스 입력을 이 Mac에 전달합니다."
        granted: permissions.accessibility
        onRequested: permissions.requestAccessibility()
        onSettingsRequested: permissions.openAccessibilitySettings()
    }
    Item { implicitHeight: 20 }
    QuillButton {
        objectName: "permissions-main"
        kind: "filled"
        text: permissions.mainButton
        enabled: !(permissions.requesting && !(permissions.screenRecording && permissions.accessibility))
        onClicked: permissions.mainButtonPressed()
    }
    Item { implicitHeight: 16 }
    QuillFootnote { text: "허용해도 바뀌지 않으면 시스템 설정 › 개인정보 보호 및 보안에서 Quillmere Host를 켠 뒤 앱을 다시 열어 주세요." }
}
