import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmora

// A filled button in a light tint of the accent, with an icon before its text.
Button {
    id: button
    property string iconName
    property color tint: Theme.accentTonal
    property color ink: Theme.onTonal
    flat: false
    highlighted: false
    Material.background: tint
    Material.foreground: ink
    Material.elevation: 0
    leftPadding: 16
    rightPadding: 18
    // Enter as well as the Space the control handles itself, and a screen
    // reader's "press" (which Qt Quick Controls 6.4 buttons ignore).
    Accessible.onPressAction: button.clicked()
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()
    contentItem: Row {
        spacing: 8
        Icon {
            name: button.iconName
            color: button.ink
            size: 18
            anchors.verticalCenter: parent.verticalCenter
            visible: button.iconName.length > 0
        }
        Label {
            text: button.text
            color: button.ink
            font.weight: Font.DemiBold
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    FocusRing { shown: keyboardFocus(button); radius: 6 }
}
