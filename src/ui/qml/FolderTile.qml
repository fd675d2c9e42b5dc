import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// One sub-folder in the list layout.
Rectangle {
    id: tile
    property var folder
    property var page
    property var browser

    objectName: "folder:" + folder.name
    implicitHeight: 56
    radius: 10
    color: mouse.containsMouse ? Theme.hover : "transparent"
    activeFocusOnTab: true
    Accessible.role: Accessible.ListItem
    Accessible.name: Ui.folderName(folder.name)
    Accessible.description: sharedNote.full
    Accessible.onPressAction: tile.page.openFolder(tile.folder.id)
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            tile.page.openFolder(tile.folder.id)
            event.accepted = true
        }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: tile.page.openFolder(tile.folder.id)
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 6
        spacing: 12
        Item {
            width: 40
            height: 40
            Icon {
                anchors.centerIn: parent
                name: tile.folder.sharedBy ? "folder_shared" : "folder"
                color: Theme.folder
                size: 28
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            NameLabel {
                objectName: "folderName"
                Layout.fillWidth: true
                text: tile.folder.name
            }
            // Whose a folder shared with this user is, and whether it is theirs to change.
            SharedNote {
                id: sharedNote
                Layout.fillWidth: true
                objectName: "sharedNote:" + tile.folder.name
                folder: tile.folder
            }
        }
        IconButton {
            iconName: "edit"
            tip: qsTr("Renombrar")
            onClicked: tile.browser.askRename(tile.folder.name,
                (name) => tile.page.renameFolder(tile.folder.id, tile.folder.name, name))
        }
        IconButton {
            iconName: "share"
            tip: qsTr("Compartir")
            onClicked: tile.browser.openShare("folder", tile.folder.id, tile.folder.name)
        }
        IconButton {
            iconName: "delete"
            iconColor: Theme.red
            tip: qsTr("Eliminar")
            onClicked: tile.browser.askDelete(qsTr("Eliminar carpeta"), tile.folder.name,
                                              () => tile.page.deleteFolder(tile.folder.id))
        }
        Icon { name: "chevron_right"; color: Theme.textFaint }
    }
    FocusRing {}
}
