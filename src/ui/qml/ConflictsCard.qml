import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// The conflicted copies of the sync folder, shown only while there are any:
// each with the original's path and the copy's, and the user's choices.
Card {
    id: card
    // The home page's syncFolder (a SyncFolderPage).
    property var folder
    objectName: "conflictsCard"
    visible: !!folder && folder.count > 0
    Accessible.role: Accessible.Grouping
    Accessible.name: folder ? folder.heading : ""

    // Keeping one's own version writes over the other device's edit here and
    // on the server, and this client offers no way back to it: asked first,
    // saying what goes. (Keeping the other one as a further copy instead
    // would bring the same conflict back on every device.) The server's
    // version keeps no question: the copy it drops goes to the trash.
    function askKeepMine(original, copy) {
        keepMine.ask(qsTr("¿Conservar tu versión?"),
                     qsTr("Tu versión, guardada en «%1», reemplazará a «%2» en este equipo y en el servidor. Se perderán los cambios que se hicieron en «%2» desde otro equipo.").arg(copy).arg(original),
                     () => card.folder.keepMyVersion(copy))
    }
    property alias keepMineDialog: keepMine
    ConfirmDialog {
        id: keepMine
        objectName: "keepMineDialog"
        yesText: qsTr("Conservar mi versión")
        parent: Overlay.overlay
    }

    ColumnLayout {
        width: parent.width
        spacing: 12
        RowLayout {
            spacing: 10
            Icon {
                name: "warning"
                color: Theme.warningIcon
                size: 22
            }
            Label {
                objectName: "conflictsHeading"
                text: card.folder ? card.folder.heading : ""
                font.pixelSize: 16
                font.weight: Font.Bold
                color: Theme.text
            }
        }
        Repeater {
            model: card.folder ? card.folder.rows : []
            delegate: ColumnLayout {
                id: row
                required property var modelData
                required property int index
                readonly property bool waiting: card.folder.working.length > 0
                objectName: "conflictRow" + index
                Layout.fillWidth: true
                spacing: 6
                Accessible.role: Accessible.ListItem
                Accessible.name: qsTr("Conflicto: %1 — %2").arg(modelData.original).arg(modelData.copy)

                Divider { Layout.fillWidth: true; visible: row.index > 0 }
                Label {
                    objectName: "conflictOriginal"
                    Layout.fillWidth: true
                    text: row.modelData.original
                    color: Theme.text
                    font.weight: Font.DemiBold
                    wrapMode: Text.WrapAnywhere
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    Icon {
                        name: "subdirectory_arrow_right"
                        color: Theme.textMuted
                        size: 16
                    }
                    Label {
                        objectName: "conflictCopy"
                        Layout.fillWidth: true
                        text: row.modelData.copy
                        color: Theme.textMuted
                        wrapMode: Text.WrapAnywhere
                    }
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    TonalButton {
                        objectName: "openBothButton"
                        text: qsTr("Abrir ambos")
                        iconName: "open_in_new"
                        onClicked: card.folder.openBoth(row.modelData.copy)
                    }
                    TonalButton {
                        objectName: "keepServerButton"
                        text: qsTr("Conservar la versión del servidor")
                        iconName: "cloud_done"
                        enabled: !row.waiting
                        onClicked: card.folder.keepServerVersion(row.modelData.copy)
                    }
                    TonalButton {
                        objectName: "keepMineButton"
                        text: qsTr("Conservar mi versión")
                        iconName: "upload"
                        enabled: !row.waiting
                        onClicked: card.askKeepMine(row.modelData.original, row.modelData.copy)
                    }
                }
            }
        }
    }
}
