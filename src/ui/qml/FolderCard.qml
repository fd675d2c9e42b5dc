import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// One sub-folder in the grid layout.
Rectangle {
    id: card
    property var folder
    property var page

    objectName: "folderCard:" + folder.name
    width: 180
    height: 64
    radius: 12
    color: mouse.containsMouse ? Theme.hover : Theme.surface
    border.color: Theme.line
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: Ui.folderName(folder.name)
    Accessible.description: sharedNote.full
    ToolTip.visible: mouse.containsMouse && sharedNote.full !== ""
    ToolTip.text: sharedNote.full
    ToolTip.delay: 500
    Accessible.onPressAction: card.page.openFolder(card.folder.id)
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            card.page.openFolder(card.folder.id)
            event.accepted = true
        }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: card.page.openFolder(card.folder.id)
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 10
        Icon { name: card.folder.sharedBy ? "folder_shared" : "folder"; color: Theme.folder; size: 28 }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            NameLabel {
                objectName: "folderName"
                Layout.fillWidth: true
                text: card.folder.name
            }
            SharedNote {
                id: sharedNote
                Layout.fillWidth: true
                objectName: "sharedNote:" + card.folder.name
                folder: card.folder
                compact: true
            }
        }
    }
    FocusRing {}
}
