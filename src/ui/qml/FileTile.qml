import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// One file row: icon, name, size or holder, badge and actions.
Rectangle {
    id: tile
    property var row
    property var page
    property var browser
    // Whether the row's lock can ever become known here: a search result has
    // no live channel, so it shows no lock state at all rather than a wait
    // that never ends.
    property bool lockTracked: true
    // A search result's folder (as the search gives it: "" for the root),
    // after the size; undefined: not shown.
    property var place: undefined
    readonly property string placeText: place === undefined || place === null ? ""
                                        : place === "" ? qsTr("En Inicio") : qsTr("En %1").arg(place)
    // A row replaced by a reload may vanish before its line does.
    readonly property bool live: row !== null && row !== undefined
    readonly property string name: live ? row.name : ""
    readonly property var look: Ui.fileIcon(name, live ? row.mimeType : "")
    readonly property var state: live ? Ui.fileRow(row.lockKnown, row.locked, row.ownedByMe, row.lockedBy,
                                                    row.size)
                                      : Ui.fileRow(false, false, false, "", 0)

    objectName: "file:" + name
    implicitHeight: 64
    radius: 10
    color: hover.hovered ? Theme.hover : "transparent"
    HoverHandler { id: hover }
    activeFocusOnTab: true
    Accessible.role: Accessible.ListItem
    Accessible.name: live ? Ui.fileRowName(name, lockTracked || row.lockKnown, row.lockKnown, row.locked,
                                           row.ownedByMe, row.lockedBy, row.size)
                            + (placeText.length > 0 ? ", " + placeText : "")
                          : ""
    // Enter or Space opens the file, as its "Abrir" button does.
    Keys.onPressed: (event) => {
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space)
                && tile.live && tile.state.showOpen) {
            tile.page.openFile(tile.row)
            event.accepted = true
        }
    }
    FocusRing {}

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 6
        spacing: 12
        Rectangle {
            width: 40
            height: 40
            radius: 10
            color: Qt.rgba(Qt.color(tile.look.color).r, Qt.color(tile.look.color).g,
                           Qt.color(tile.look.color).b, 0.1)
            Icon {
                objectName: "fileIcon"
                anchors.centerIn: parent
                name: tile.look.icon
                color: tile.look.color
                size: 22
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            NameLabel {
                objectName: "fileName"
                Layout.fillWidth: true
                text: tile.name
            }
            // The second line, then a search result's folder in what is left.
            Item {
                Layout.fillWidth: true
                implicitHeight: secondLine.implicitHeight
                Label {
                    id: secondLine
                    objectName: "secondLine"
                    width: placeLabel.visible ? Math.min(implicitWidth, parent.width) : parent.width
                    text: tile.state.secondLine
                    color: tile.state.secondLineColor
                    font.pixelSize: 12
                    elide: Text.ElideRight
                }
                Label {
                    id: placeLabel
                    objectName: "place"
                    visible: tile.placeText.length > 0
                    x: secondLine.width + 6
                    width: Math.max(0, parent.width - x)
                    text: "· " + tile.placeText
                    color: Theme.textMuted
                    font.pixelSize: 12
                    elide: Text.ElideMiddle
                }
            }
        }
        Rectangle {
            objectName: "badge"
            visible: tile.lockTracked || (tile.live && tile.row.lockKnown)
            implicitWidth: badgeText.implicitWidth + 20
            implicitHeight: 24
            radius: 12
            color: Qt.rgba(Qt.color(tile.state.badgeColor).r, Qt.color(tile.state.badgeColor).g,
                           Qt.color(tile.state.badgeColor).b, 0.1)
            Label {
                id: badgeText
                objectName: "badgeText"
                anchors.centerIn: parent
                text: tile.state.badge
                color: tile.state.badgeTextColor
                font.pixelSize: 12
                font.weight: Font.DemiBold
            }
        }
        IconButton {
            iconName: "edit"
            tip: qsTr("Renombrar")
            onClicked: tile.browser.askRename(tile.name, (name) => tile.page.renameFile(tile.row, name), true)
        }
        IconButton {
            iconName: "share"
            tip: qsTr("Compartir")
            onClicked: tile.browser.openShare("file", tile.row.id, tile.name)
        }
        IconButton {
            iconName: "delete"
            iconColor: Theme.red
            tip: qsTr("Eliminar")
            onClicked: tile.browser.askDelete(qsTr("Eliminar archivo"), tile.name,
                                              () => tile.page.deleteFile(tile.row))
        }
        IconButton {
            visible: tile.state.showOpen
            iconName: "open_in_new"
            tip: qsTr("Abrir")
            onClicked: tile.page.openFile(tile.row)
        }
        IconButton {
            visible: tile.state.lockButton.length > 0
            iconName: tile.state.lockIcon
            tip: tile.state.lockText
            onClicked: tile.state.lockButton === "lock" ? tile.page.acquire(tile.row)
                                                         : tile.page.release(tile.row)
        }
    }
}
