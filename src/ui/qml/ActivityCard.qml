import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// The recent activity: what the sync and the file browser did to which file,
// newest first, each row with a way to the file.
Card {
    id: card
    property var page
    objectName: "activityCard"

    ActivityModel {
        id: activity
        store: card.page ? card.page.activity : null
        rootFolder: Session.appState ? Session.appState.rootFolder : ""
    }

    readonly property var icons: ({
        uploaded: "upload", downloaded: "download", deleted_here: "delete",
        deleted_on_server: "delete", moved: "drive_file_move", conflict_copy: "content_copy",
        failed: "error"
    })

    ColumnLayout {
        width: parent.width
        spacing: 10
        Label {
            text: qsTr("Actividad reciente")
            font.pixelSize: 16
            font.weight: Font.Bold
            color: Theme.text
        }
        Label {
            objectName: "activityEmpty"
            visible: activity.count === 0
            text: qsTr("Sin actividad reciente")
            color: Theme.textMuted
        }
        ListView {
            id: list
            objectName: "activityList"
            Accessible.name: qsTr("Actividad reciente")
            Accessible.role: Accessible.List
            visible: activity.count > 0
            Layout.fillWidth: true
            // All of it, scrolled with the page: a list that scrolled inside
            // the scrolling page caught the wheel half way down. The store
            // keeps at most a couple of hundred entries.
            Layout.preferredHeight: contentHeight
            interactive: false
            model: activity
            keyNavigationEnabled: true

            delegate: Item {
                id: row
                required property int index
                required property string timeText
                required property string label
                required property string path
                required property string reason
                required property bool local
                required property bool canOpen
                required property string accessibleName
                required property string kind
                width: ListView.view.width
                implicitHeight: line.implicitHeight + 12
                Accessible.role: Accessible.ListItem
                Accessible.name: accessibleName

                RowLayout {
                    id: line
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10
                    Icon {
                        name: card.icons[row.kind] || "history"
                        color: row.kind === "failed" ? Theme.red
                             : row.kind === "conflict_copy" ? Theme.accent : Theme.textMuted
                        size: 20
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 1
                        RowLayout {
                            spacing: 8
                            Label {
                                objectName: "activityLabel"
                                text: row.label
                                font.weight: Font.DemiBold
                                color: row.kind === "failed" ? Theme.red : Theme.text
                            }
                            Label {
                                objectName: "activityTime"
                                text: row.timeText
                                color: Theme.textMuted
                                font.pixelSize: 12
                            }
                        }
                        Label {
                            objectName: "activityPath"
                            Layout.fillWidth: true
                            text: row.path
                            color: Theme.textMuted
                            elide: Text.ElideMiddle
                        }
                        Label {
                            objectName: "activityReason"
                            visible: row.reason.length > 0
                            Layout.fillWidth: true
                            text: row.reason
                            color: Theme.red
                            font.pixelSize: 12
                            wrapMode: Text.Wrap
                        }
                    }
                    Button {
                        objectName: "activityOpen"
                        visible: row.canOpen
                        flat: true
                        text: qsTr("Abrir")
                        Accessible.name: text
                        onClicked: activity.open(row.index)
                    }
                    Button {
                        objectName: "activityShowFolder"
                        visible: row.local
                        flat: true
                        text: qsTr("Mostrar en carpeta")
                        Accessible.name: text
                        onClicked: activity.showInFolder(row.index)
                    }
                }
            }
        }
    }
}
