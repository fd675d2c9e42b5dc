import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// The global search's results: folders to open, files as file rows.
Item {
    id: view
    property var page
    property var browser

    Spinner {
        objectName: "searchSpinner"
        anchors.centerIn: parent
        visible: Session.realtime.searching
        size: 32
        stroke: 3
    }
    Label {
        objectName: "noResults"
        anchors.centerIn: parent
        visible: !Session.realtime.searching && results.count === 0
        text: qsTr("Sin resultados.")
        color: Theme.textMuted
    }
    ListView {
        id: results
        objectName: "searchList"
        anchors.fill: parent
        anchors.margins: 14
        visible: !Session.realtime.searching && count > 0
        clip: true
        spacing: 2
        // The service's results; a file result's row is made once per list
        // and never learns its lock (no live channel for it).
        model: Session.realtime.searchResults
        Accessible.role: Accessible.List
        Accessible.name: qsTr("Resultados de búsqueda")
        delegate: Loader {
            required property var model
            property var line: model
            width: ListView.view.width
            sourceComponent: model.type === "folder" ? folderResult : fileResult
        }
        ScrollBar.vertical: ScrollBar {}
    }
    Component {
        id: folderResult
        Rectangle {
            objectName: "folderResult:" + line.name
            implicitHeight: 52
            radius: 10
            color: mouse.containsMouse ? Theme.hover : "transparent"
            activeFocusOnTab: true
            Accessible.role: Accessible.ListItem
            Accessible.name: Ui.folderName(line.name)
            Accessible.onPressAction: view.page.openSearchFolder(line.id)
            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                    view.page.openSearchFolder(line.id)
                    event.accepted = true
                }
            }
            FocusRing {}
            MouseArea {
                id: mouse
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: view.page.openSearchFolder(line.id)
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                spacing: 12
                Item {
                    width: 40; height: 40
                    Icon { anchors.centerIn: parent; name: "folder"; color: Theme.folder; size: 28 }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    NameLabel {
                        Layout.fillWidth: true
                        text: line.name
                    }
                    Label {
                        objectName: "place"
                        visible: text.length > 0
                        Layout.fillWidth: true
                        text: line.place === undefined || line.place === null ? ""
                              : line.place === "" ? qsTr("En Inicio") : qsTr("En %1").arg(line.place)
                        color: Theme.textMuted
                        font.pixelSize: 12
                        elide: Text.ElideMiddle
                    }
                }
                Icon { name: "chevron_right"; color: Theme.textFaint }
            }
        }
    }
    Component {
        id: fileResult
        FileTile {
            row: line.row
            page: view.page
            browser: view.browser
            lockTracked: false
            place: line.place
        }
    }
}
