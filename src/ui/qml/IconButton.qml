import QtQuick
import QtQuick.Controls
import Velmora

// A round icon-only button; its name is its tooltip.
ToolButton {
    id: button
    property string iconName
    property color iconColor: Theme.textMuted
    property string tip
    implicitWidth: 36
    implicitHeight: 36
    padding: 0
    objectName: tip
    contentItem: Icon {
        name: button.iconName
        color: button.enabled ? button.iconColor : Theme.textFaint
    }
    ToolTip.visible: hovered && tip.length > 0
    ToolTip.text: tip
    ToolTip.delay: 500
    Accessible.name: tip
    // Enter as well as the Space the control handles itself, and a screen
    // reader's "press" (which Qt Quick Controls 6.4 buttons ignore).
    Accessible.onPressAction: button.clicked()
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()
    FocusRing { shown: keyboardFocus(button); radius: width / 2 }
}
