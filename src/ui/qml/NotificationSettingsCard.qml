import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// Whether the tray tells of events while the window is hidden.
Card {
    id: card
    objectName: "notificationSettingsCard"
    ColumnLayout {
        width: parent.width
        spacing: 10
        Label {
            text: qsTr("Notificaciones")
            font.pixelSize: 16
            font.weight: Font.Bold
            color: Theme.text
        }
        Switch {
            id: toggle
            objectName: "systemNotificationsSwitch"
            text: qsTr("Mostrar notificaciones del sistema")
            checked: Session.appState ? Session.appState.systemNotifications : false
            enabled: !!Session.appState
            Accessible.name: text
            onToggled: Session.appState.systemNotifications = checked
            Keys.onReturnPressed: { toggle.toggle(); toggle.toggled() }
            Keys.onEnterPressed: { toggle.toggle(); toggle.toggled() }
        }
    }
}
