import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// The sync panel: the engine's status and the local folder.
ScrollView {
    id: view
    property var page
    readonly property bool hasFolder: Session.appState.rootFolder.length > 0
    // Before a folder is chosen there is no status to show: the card invites
    // choosing one.
    readonly property var look: Ui.status(Session.syncState.status, hasFolder)
    readonly property string message: hasFolder ? Session.syncState.message : look.message
    contentWidth: availableWidth

    ColumnLayout {
        width: Math.min(view.availableWidth, 760)
        x: 32
        spacing: 18

        Label {
            Layout.topMargin: 28
            text: qsTr("Sincronización")
            font.pixelSize: 24
            font.weight: Font.Bold
            color: Theme.text
        }

        ConflictsCard {
            folder: view.page ? view.page.syncFolder : null
            Layout.fillWidth: true
            Layout.rightMargin: 64
        }

        // The status card.
        Card {
            objectName: "statusCard"
            Layout.fillWidth: true
            Layout.rightMargin: 64
            ColumnLayout {
                width: parent.width
                spacing: 10
                RowLayout {
                    spacing: 12
                    Rectangle {
                        width: 44
                        height: 44
                        radius: 22
                        color: Qt.rgba(Qt.color(view.look.color).r, Qt.color(view.look.color).g,
                                       Qt.color(view.look.color).b, 0.1)
                        Icon {
                            objectName: "statusIcon"
                            anchors.centerIn: parent
                            name: view.look.icon
                            color: view.look.color
                            size: 26
                        }
                    }
                    Label {
                        objectName: "statusTitle"
                        text: view.look.title
                        font.pixelSize: 18
                        font.weight: Font.Bold
                        color: Theme.text
                    }
                }
                Label {
                    objectName: "statusMessage"
                    visible: view.message.length > 0
                    Layout.fillWidth: true
                    text: view.message
                    color: Theme.textMuted
                    wrapMode: Text.Wrap
                }
                Label {
                    objectName: "pendingLine"
                    visible: Session.syncState.pending > 0
                    text: Ui.pendingText(Session.syncState.pending)
                    color: Theme.textMuted
                    font.pixelSize: 12
                }
                // Bytes sent of the uploads under way.
                ProgressBar {
                    objectName: "uploadProgress"
                    Accessible.name: Ui.pendingText(Session.syncState.pending)
                    visible: Session.syncState.pending > 0 && Session.syncState.bytesToSend > 0
                    Layout.fillWidth: true
                    from: 0
                    to: Math.max(1, Session.syncState.bytesToSend)
                    value: Session.syncState.bytesSent
                }
                // Uploads started in the file browser go their own way, beside the sync.
                UploadsProgress { Layout.fillWidth: true }
                RowLayout {
                    Layout.topMargin: 4
                    spacing: 10
                    Repeater {
                        model: view.page ? view.page.statusButtons : []
                        TonalButton {
                            required property var modelData
                            objectName: "statusButton_" + modelData.action
                            text: modelData.text
                            iconName: modelData.icon
                            onClicked: view.page.runStatusAction(modelData.action)
                        }
                    }
                }
            }
        }

        // The folder card.
        Card {
            objectName: "folderCard"
            Layout.fillWidth: true
            Layout.rightMargin: 64
            ColumnLayout {
                width: parent.width
                spacing: 10
                Label {
                    text: qsTr("Carpeta local")
                    font.pixelSize: 16
                    font.weight: Font.Bold
                    color: Theme.text
                }
                Label {
                    objectName: "rootFolder"
                    Layout.fillWidth: true
                    text: Session.appState.rootFolder.length > 0 ? Session.appState.rootFolder
                                                         : qsTr("No se ha seleccionado una carpeta")
                    color: Session.appState.rootFolder.length > 0 ? Theme.text : Theme.textMuted
                    wrapMode: Text.WrapAnywhere
                }
                Label {
                    objectName: "suggestedFolder"
                    Layout.fillWidth: true
                    visible: !!view.page && view.page.suggestedFolder.length > 0
                    text: visible ? qsTr("Sugerencia: %1").arg(view.page.suggestedFolder) : ""
                    color: Theme.textMuted
                    wrapMode: Text.WrapAnywhere
                }
                RowLayout {
                    Layout.topMargin: 4
                    spacing: 10
                    TonalButton {
                        objectName: "suggestedFolderButton"
                        visible: !!view.page && view.page.suggestedFolder.length > 0
                        text: qsTr("Usar la carpeta sugerida")
                        iconName: "create_new_folder"
                        onClicked: view.page.useSuggestedFolder()
                    }
                    TonalButton {
                        objectName: "folderButton"
                        text: Session.appState.rootFolder.length > 0 ? qsTr("Cambiar carpeta")
                                                             : qsTr("Seleccionar carpeta")
                        iconName: "folder_open"
                        onClicked: view.page.pickFolder()
                    }
                    TonalButton {
                        objectName: "openFolderButton"
                        text: qsTr("Abrir carpeta")
                        iconName: "folder"
                        enabled: !!view.page && !!view.page.syncFolder && view.page.syncFolder.canOpenFolder
                        onClicked: view.page.syncFolder.openSyncFolder()
                    }
                }
            }
        }
        ActivityCard {
            page: view.page
            Layout.fillWidth: true
            Layout.rightMargin: 64
        }
        Item { Layout.preferredHeight: 24 }
    }
}
