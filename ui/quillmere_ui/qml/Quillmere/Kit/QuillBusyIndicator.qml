import QtQuick
import QtQuick.Controls

// The kit's progress indicator: a gold arc that turns while it runs (the
// style's own is drawn dark, and vanishes on the dark theme).
BusyIndicator {
    id: control
    implicitWidth: 36
    implicitHeight: 36
    contentItem: Item {
        implicitWidth: 36
        implicitHeight: 36
        visible: control.running
        Canvas {
            id: arc
            anchors.fill: parent
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                ctx.lineWidth = 4
                ctx.lineCap = "round"
                ctx.strokeStyle = Theme.primary
                ctx.beginPath()
                ctx.arc(width / 2, height / 2, width / 2 - 3, 0, Math.PI * 1.5)
                ctx.stroke()
            }
            RotationAnimator on rotation {
                from: 0
                to: 360
                duration: 1000
                loops: Animation.Infinite
                running: control.running && control.visible
            }
        }
    }
}
