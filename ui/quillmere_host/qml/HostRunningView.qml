import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillmere.Kit
import Quillmere.Kit.Native

HostFrame {
    Item {
        implicitHeight: mark.implicitHeight
        QuillmereMark { id: mark; size: 136; dimmed: running.markDimmed; anchors.horizontalCenter: parent.horizontalCenter }
    }
    Item { implicitHeight: 16 }
    Item {
        implicitHeight: pill.height
        StatusPill {
            id: pill
            objectName: "host-status-pill"
            anchors.horizontalCenter: parent.horizontalCenter
            text: running.pillText
            tint: running.pillColour
        }
    }
    Item { implicitHeight: 16 }
    QuillHeading { title: running.title; subtitle: running.subtitle }
    Item { implicitHeight: 20 }
    QuillCard {
        InfoRow { width: parent.width; glyph: "▣"; label: "이 Mac"; value: running.deviceName; valueKey: "host-device-name" }
        Rectangle { width: parent.width; height: 1; color: Theme.cardBorder }
        InfoRow { width: parent.width; glyph: "☺"; label: "계정"; value: running.account; valueKey: "host-account" }
        Rectangle { width: parent.width; height: 1; color: Theme.cardBorder }
        InfoRow { width: parent.width; glyph: "ⓘ"; label: "버전"; value: running.version; valueKey: "host-version" }
        Rectangle { width: parent.width; height: 1; color: Theme.cardBorder; visible: shell.launchAtLogin !== undefined }
        RowLayout {
            width: parent.width
            visible: shell.launchAtLogin !== undefined
            spacing: 12
            QuillIcon { glyph: "⚡"; size: 20 }
            QuillText { Layout.fillWidth: true; text: "로그인 시 자동 실행"; color: Theme.textSecondary; font.pixelSize: Theme.bodyMedium }
            Switch {
                objectName: "host-launch-at-login"
                checked: shell.launchAtLogin === true
                onToggled: shell.setLaunchAtLogin(checked)
            }
        }
        Rectangle { width: parent.width; height: 1; color: Theme.cardBorder; visible: shell.privacyScreen !== undefined }
        RowLayout {
            width: parent.width
            visible: shell.privacyScreen !== undefined
            spacing: 12
            QuillIcon { glyph: "◎"; size: 20 }
            Column {
                Layout.fillWidth: true
                spacing: 2
                QuillText { width: parent.width; text: "원격 연결 시 화면 잠금"; color: Theme.textSecondary; font.pixelSize: Theme.bodyMedium }
                QuillText {
                    objectName: "host-privacy-screen-hint"
                    width: parent.width
                    text: "마우스 움직임을 숨기고 화면 밝기를 최소로 낮춰 전력을 아낍니다"
                    wrapMode: Text.Wrap
                    color: Theme.textSecondary
                    opacity: 0.7
                    font.pixelSize: Theme.bodySmall
                }
            }
            Switch {
                objectName: "host-privacy-screen"
                checked: shell.privacyScreen === true
                onToggled: shell.setPrivacyScreen(checked)
            }
        }
    }
    Item { implicitHeight: 16 }
    QuillButton { objectName: "host-hide"; kind: "filled"; glyph: "↗"; text: "메뉴 막대로 숨기기"; onClicked: shell.hideWindow() }
    QuillButton { objectName: "host-refresh"; kind: "text"; glyph: "⟳"; text: "상태 새로고침"; onClicked: shell.refresh() }
    Flow {
        objectName: "host-legal-links"
        spacing: 4
        property real rowWidth: privacy.width + terms.width + licence.width + 8
        leftPadding: Math.max(0, (width - rowWidth) / 2)
        QuillButton { id: privacy; kind: "text"; text: "개인정보처리방침"; font.pixelSize: 12; onClicked: legal.openPrivacyPolicy() }
        QuillButton { id: terms; kind: "text"; text: "이용약관"; font.pixelSize: 12; onClicked: legal.openTerms() }
        QuillButton { id: licence; kind: "text"; text: "오픈소스 라이선스"; font.pixelSize: 12; onClicked: legal.showLicences() }
    }

    footer: Row {
        spacing: 8
        leftPadding: Math.max(0, (width - trayIcon.width - note.implicitWidth - 8) / 2)
        QuillIcon { id: trayIcon; glyph: "☾"; tint: Theme.textSecondary; size: 16 }
        QuillText {
            id: note
            width: Math.min(implicitWidth, parent.width - 24)
            text: "창을 닫아도 메뉴 막대의 이 아이콘에서 계속 실행됩니다."
            wrapMode: Text.Wrap
            color: Theme.textSecondary
            font.pixelSize: Theme.bodySmall
        }
    }
}
