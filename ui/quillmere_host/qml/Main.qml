import QtQuick
import QtQuick.Controls
import Quillmere.Kit

// The view tree: the shell's phase picks the screen; the approval dialog and
// the pair-code dialog open over it.
Item {
    id: root
    objectName: "app-root"

    Loader {
        id: page
        objectName: "phase-" + shell.phase
        anchors.fill: parent
        source: ({
            loading: "LoadingView.qml",
            login: "LoginScreen.qml",
            permissions: "PermissionsScreen.qml",
            running: "HostRunningView.qml",
            error: "HostErrorView.qml"
        })[shell.phase]
    }

    ApprovalDialog { }
    LicencePage { id: licences }
    Connections {
        target: legal
        function onShowRequested() { licences.open() }
    }
}
