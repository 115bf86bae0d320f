import QtQuick
import QtQuick.Controls
import Quillmere.Kit
import Quillmere.Kit.Native

HostFrame {
    Item {
        implicitHeight: mark.implicitHeight
        QuillmereMark { id: mark; size: 168; anchors.horizontalCenter: parent.horizontalCenter }
    }
    Item { implicitHeight: 24 }
    QuillHeading {
        title: "Quillmere Host"
        subtitle: "이 컴퓨터를 iPad · Android · 다른 PC에서\n원격으로 보고 조작할 수 있게 준비합니다."
    }
    Item { implicitHeight: 28 }
    QuillButton {
        objectName: "apple-sign-in"
        kind: "white"
        text: "Apple로 로그인"
        implicitHeight: 50
        onClicked: login.loginWithApple()  // does nothing while busy
    }
    Item { implicitHeight: 12 }
    QuillButton {
        objectName: "google-sign-in"
        kind: "outlined"
        glyph: "⇥"
        text: "Google로 로그인"
        enabled: !login.busy
        onClicked: login.loginWithGoogle()
    }
    Item { implicitHeight: 12 }
    QuillButton {
        objectName: "pair-sign-in"
        kind: "outlined"
        glyph: "▦"
        text: "다른 기기에서 코드로 로그인"
        enabled: !login.busy
        onClicked: login.loginWithCode()
    }
    Item {
        implicitHeight: login.busy ? 56 : 0
        visible: login.busy
        QuillBusyIndicator { objectName: "login-progress"; anchors.centerIn: parent; running: login.busy }
    }
    QuillText {
        objectName: "login-error"
        visible: login.errorText.length > 0
        topPadding: 12
        text: login.errorText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: Theme.error
        font.pixelSize: Theme.bodyMedium
    }
    Item { implicitHeight: 20 }
    QuillFootnote { text: "로그인 정보는 이 Mac의 키체인에 안전하게 보관됩니다." }

    PairCodeDialog { }
}
