pragma Singleton
import QtQuick

// The dark theme's colours that carry meaning in the views.
QtObject {
    readonly property color primary: "#D4AF5F"          // main buttons; waiting, not granted
    readonly property color tertiary: "#5FD38A"         // online, connected, granted
    readonly property color error: "#FF8A80"
    readonly property color text: "#EEF0F7"
    readonly property color textSecondary:    "#A7ACC8" // secondary text
    readonly property color secondary: "#9AA4D6"        // text buttons, info-row icons
    readonly property color outline: "#5A6089"          // small notes
    readonly property color surface: "#0D0F2B"
    readonly property color scaffold: "#070818"
    readonly property color surfaceContainer: "#15183D" // dialogs
    readonly property color card: Qt.rgba(0x1A / 255, 0x1D / 255, 0x45 / 255, 0.55)
    readonly property color cardBorder: Qt.rgba(1, 1, 1, 0.08)

    readonly property int cardRadius: 20
    readonly property int buttonRadius: 14
    readonly property int dialogRadius: 24

    readonly property int headlineSmall: 24
    readonly property int headlineLarge: 32
    readonly property int titleMedium: 16
    readonly property int titleSmall: 14
    readonly property int bodyLarge: 16
    readonly property int bodyMedium: 14
    readonly property int bodySmall: 12

    readonly property int animationMs: 200
}
