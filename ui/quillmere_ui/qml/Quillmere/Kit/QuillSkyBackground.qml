import QtQuick

// The night sky: a gradient from #1A1D45 to #070818 with eight small stars.
Rectangle {
    id: sky
    gradient: Gradient {
        GradientStop { position: 0.0; color: "#1A1D45" }
        GradientStop { position: 1.0; color: "#070818" }
    }
    Repeater {
        model: [[0.09, 0.08, 1.6], [0.86, 0.06, 1.2], [0.94, 0.27, 1.0], [0.05, 0.46, 1.0],
                [0.93, 0.70, 1.4], [0.12, 0.88, 1.2], [0.52, 0.04, 1.0], [0.72, 0.93, 1.0]]
        Rectangle {
            required property var modelData
            x: modelData[0] * sky.width - modelData[2]
            y: modelData[1] * sky.height - modelData[2]
            width: modelData[2] * 2
            height: width
            radius: modelData[2]
            color: Qt.rgba(1, 1, 1, 0.5)
        }
    }
}
