import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// The file browser: set-up notice, header, then the folder shown or the
// global search results.
Item {
    id: filesView
    property var page
    // Dialogs of the home page.
    // isFile: the name's extension is kept out of the selection.
    property var askRename: function (current, action, isFile) {}
    property var askNewFolder: function () {}
    property var askDelete: function (title, name, action) {}
    property var openShare: function (kind, id, name) {}
    property var pickUpload: function () {}

    // Up a folder, as in a desktop file manager. A text field keeps its
    // Backspace (it claims the key before any shortcut does), and a dialog
    // open over the window holds these back.
    Shortcut {
        sequences: ["Alt+Left", "Backspace"]
        onActivated: filesView.page.goUp()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Set-up notice while no sync folder is chosen.
        Rectangle {
            objectName: "setupNotice"
            visible: Session.appState.rootFolder.length === 0
            Layout.fillWidth: true
            Layout.margins: 20
            Layout.bottomMargin: 0
            implicitHeight: 60
            radius: 12
            color: Theme.accentSoft
            border.color: Theme.accentLight
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 12
                spacing: 12
                Icon { name: "folder_open"; color: Theme.accent }
                Label {
                    Layout.fillWidth: true
                    text: qsTr("Configura tu carpeta de sincronización para abrir y sincronizar archivos.")
                    color: Theme.onTonal
                    wrapMode: Text.Wrap
                }
                TonalButton {
                    objectName: "configure"
                    text: qsTr("Configurar")
                    onClicked: filesView.page.configure()
                }
            }
        }

        // The header.
        Item {
            Layout.fillWidth: true
            implicitHeight: 68
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 24
                anchors.rightMargin: 16
                spacing: 4
                Label {
                    objectName: "browserTitle"
                    Layout.fillWidth: true
                    text: filesView.page.searchMode ? qsTr("Resultados de búsqueda") : qsTr("Archivos")
                    font.pixelSize: 22
                    font.weight: Font.Bold
                    color: Theme.text
                    elide: Text.ElideRight
                }
                IconButton {
                    visible: !filesView.page.searchMode
                    iconName: "create_new_folder"
                    tip: qsTr("Nueva carpeta")
                    onClicked: filesView.askNewFolder()
                }
                IconButton {
                    visible: !filesView.page.searchMode
                    iconName: "upload_file"
                    tip: qsTr("Subir archivo")
                    onClicked: filesView.pickUpload()
                }
                Rectangle {
                    visible: !filesView.page.searchMode
                    // 180 wide, or wider when that would cut its hint.
                    implicitWidth: Math.max(180, filterRow.anchors.leftMargin + filterIcon.width
                                            + filterRow.spacing + filterField.implicitWidth
                                            + filterRow.anchors.rightMargin)
                    implicitHeight: 36
                    radius: 10
                    color: Theme.fieldFill
                    RowLayout {
                        id: filterRow
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 8
                        spacing: 6
                        Icon { id: filterIcon; name: "search"; size: 18 }
                        TextField {
                            id: filterField
                            objectName: "folderFilter"
                            Layout.fillWidth: true
                            background: null
                            topPadding: 0
                            bottomPadding: 0
                            leftPadding: 0
                            rightPadding: 0
                            font.pixelSize: 13
                            placeholderText: qsTr("Buscar en esta carpeta…")
                            Accessible.name: placeholderText
                            text: filesView.page.folderFilter
                            selectByMouse: true
                            onTextEdited: filesView.page.folderFilter = text
                        }
                    }
                }
                IconButton {
                    id: sortButton
                    visible: !filesView.page.searchMode
                    iconName: "sort"
                    tip: qsTr("Ordenar")
                    onClicked: sortMenu.open()
                    Menu {
                        id: sortMenu
                        objectName: "sortMenu"
                        y: sortButton.height
                        // As wide as its widest entry: none is cut.
                        width: {
                            let widest = 200
                            for (let i = 0; i < count; ++i) {
                                const item = itemAt(i)
                                if (item) widest = Math.max(widest, item.implicitWidth)
                            }
                            return widest + leftPadding + rightPadding
                        }
                        // One order checked at a time; choosing the checked one keeps it.
                        ButtonGroup { id: sortChoices }
                        MenuItem {
                            objectName: "sort:server"
                            text: qsTr("Orden del servidor")
                            checkable: true
                            checked: filesView.page.sortOrder === "server"
                            ButtonGroup.group: sortChoices
                            onTriggered: filesView.page.sortOrder = "server"
                        }
                        MenuItem {
                            objectName: "sort:name"
                            text: qsTr("Nombre")
                            checkable: true
                            checked: filesView.page.sortOrder === "name"
                            ButtonGroup.group: sortChoices
                            onTriggered: filesView.page.sortOrder = "name"
                        }
                        MenuItem {
                            objectName: "sort:size"
                            text: qsTr("Tamaño")
                            checkable: true
                            checked: filesView.page.sortOrder === "size"
                            ButtonGroup.group: sortChoices
                            onTriggered: filesView.page.sortOrder = "size"
                        }
                        MenuSeparator {}
                        MenuItem {
                            objectName: "sort:descending"
                            text: qsTr("Orden descendente")
                            checkable: true
                            checked: filesView.page.sortDescending
                            onTriggered: filesView.page.sortDescending = checked
                        }
                    }
                }
                IconButton {
                    visible: !filesView.page.searchMode
                    iconName: filesView.page.listMode ? "grid_view" : "view_list"
                    tip: filesView.page.listMode ? qsTr("Vista de cuadrícula") : qsTr("Vista de lista")
                    onClicked: filesView.page.toggleListMode()
                }
                Row {
                    objectName: "connectedIndicator"
                    visible: Session.realtime.connected
                    spacing: 6
                    Layout.leftMargin: 8
                    Layout.rightMargin: 4
                    Rectangle {
                        width: 8; height: 8; radius: 4
                        color: Theme.green
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Label {
                        text: qsTr("Conectado")
                        color: Theme.textMuted
                        font.pixelSize: 13
                    }
                }
                IconButton {
                    iconName: "refresh"
                    tip: qsTr("Recargar")
                    onClicked: filesView.page.reload()
                }
                // Only while the connection is down: beside "Conectado" it
                // would invite breaking a working connection.
                IconButton {
                    visible: !Session.realtime.connected
                    iconName: "sync"
                    tip: qsTr("Reconectar")
                    onClicked: filesView.page.reconnect()
                }
            }
            Divider {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
            }
        }

        // Uploads from this browser under way.
        UploadsProgress {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 12
        }

        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: filesView.page.searchMode ? results : folderView
        }
    }

    Component {
        id: results
        SearchResultsView { page: filesView.page; browser: filesView }
    }

    // The folder shown: one list whose delegates are only the file rows near
    // the view (a folder may hold thousands), with everything above them in
    // its header and the empty text in its footer, so all of it scrolls as one.
    Component {
        id: folderView
        ListView {
            id: fileList
            objectName: "fileList"
            Accessible.role: Accessible.List
            Accessible.name: qsTr("Archivos")
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            reuseItems: true
            cacheBuffer: 320
            model: filesView.page.fileRows
            // The grid layout spaces its file rows as its cards.
            spacing: filesView.page.listMode ? 2 : 8
            ScrollBar.vertical: ScrollBar {}

            readonly property var folders: filesView.page.folderRows
            readonly property var files: filesView.page.fileRows
            readonly property bool hasItems: folders.count > 0 || files.count > 0

            delegate: FileTile {
                required property var model
                x: 14
                width: ListView.view.width - 28
                row: model.row
                page: filesView.page
                browser: filesView
            }

            header: Item {
                width: fileList.width
                // The gap above the first file row: after the breadcrumb or the
                // grid's heading as between blocks, after a folder row as
                // between rows.
                readonly property int gapBeforeFiles: fileList.files.count === 0 ? 0
                    : filesView.page.listMode && fileList.folders.count > 0 ? 2 : 8
                height: top.implicitHeight + gapBeforeFiles
                // The list keeps its rows in place when the header changes
                // height (another folder's sub-folders, the other layout),
                // which would cut off or push down the header's top: a view
                // that showed the top (the header's top edge at -height) keeps
                // showing it.
                // Repositioned after the change: the list may be laying out.
                property real heightShown: 0
                onHeightChanged: {
                    if (heightShown > 0 && fileList.contentY <= -heightShown + 0.5)
                        Qt.callLater(fileList.positionViewAtBeginning)
                    heightShown = height
                }

                ColumnLayout {
                    id: top
                    width: parent.width
                    spacing: 8

                    // The connection banner.
                    Rectangle {
                        objectName: "banner"
                        visible: !Session.realtime.connected
                        Layout.fillWidth: true
                        Layout.leftMargin: 20
                        Layout.rightMargin: 20
                        Layout.topMargin: 16
                        implicitHeight: bannerLabel.implicitHeight + 24
                        radius: 10
                        color: Theme.warningFill
                        border.color: Theme.warningBorder
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 14
                            anchors.rightMargin: 14
                            spacing: 10
                            Icon { name: "cloud_off"; color: Theme.warningIcon }
                            Label {
                                id: bannerLabel
                                objectName: "bannerText"
                                Layout.fillWidth: true
                                text: filesView.page.bannerText
                                color: Theme.warningText
                                wrapMode: Text.Wrap
                            }
                        }
                    }

                    // The breadcrumb.
                    Flow {
                        id: crumbs
                        objectName: "breadcrumb"
                        Layout.fillWidth: true
                        Layout.leftMargin: 24
                        Layout.rightMargin: 24
                        Layout.topMargin: 12
                        spacing: 4
                        readonly property bool atRoot: Session.realtime.currentFolderId === undefined
                                                       || Session.realtime.currentFolderId === null
                        Rectangle {
                            objectName: "crumbHome"
                            height: 30
                            width: homeRow.implicitWidth + 12
                            radius: 8
                            color: homeMouse.containsMouse ? Theme.fieldFill : "transparent"
                            activeFocusOnTab: true
                            Accessible.role: Accessible.Button
                            Accessible.name: qsTr("Inicio")
                            Accessible.onPressAction: filesView.page.goHome()
                            Keys.onPressed: (event) => {
                                if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                                        || event.key === Qt.Key_Space) {
                                    filesView.page.goHome()
                                    event.accepted = true
                                }
                            }
                            FocusRing {}
                            Row {
                                id: homeRow
                                anchors.centerIn: parent
                                spacing: 6
                                Icon {
                                    name: "home"
                                    size: 18
                                    color: crumbs.atRoot ? Theme.accent : Theme.textMuted
                                }
                                Label {
                                    objectName: "crumbHomeLabel"
                                    text: qsTr("Inicio")
                                    color: crumbs.atRoot ? Theme.accent : Theme.textDark
                                    font.weight: crumbs.atRoot ? Font.DemiBold : Font.Normal
                                }
                            }
                            MouseArea {
                                id: homeMouse
                                anchors.fill: parent
                                hoverEnabled: true
                                cursorShape: Qt.PointingHandCursor
                                onClicked: filesView.page.goHome()
                            }
                        }
                        Repeater {
                            model: Session.realtime.breadcrumb
                            Row {
                                spacing: 4
                                height: 30
                                Icon {
                                    objectName: "crumbChevron"
                                    name: "chevron_right"
                                    size: 18
                                    color: Theme.textFaint
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                Label {
                                    text: model.name
                                    color: Theme.accent
                                    font.weight: Font.DemiBold
                                    anchors.verticalCenter: parent.verticalCenter
                                    MouseArea {
                                        anchors.fill: parent
                                        cursorShape: Qt.PointingHandCursor
                                        onClicked: filesView.page.openFolder(model.id)
                                    }
                                    // The crumb for the keyboard and screen readers (a
                                    // label keeps its own role).
                                    Item {
                                        objectName: "crumb:" + model.name
                                        anchors.fill: parent
                                        activeFocusOnTab: true
                                        Accessible.role: Accessible.Button
                                        Accessible.name: model.name
                                        Accessible.onPressAction: filesView.page.openFolder(model.id)
                                        Keys.onPressed: (event) => {
                                            if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                                                    || event.key === Qt.Key_Space) {
                                                filesView.page.openFolder(model.id)
                                                event.accepted = true
                                            }
                                        }
                                        FocusRing { anchors.margins: -3; radius: 4 }
                                    }
                                }
                            }
                        }
                    }

                    // List layout: the folder rows (the file rows follow).
                    ColumnLayout {
                        visible: filesView.page.listMode && fileList.folders.count > 0
                        Layout.fillWidth: true
                        Layout.leftMargin: 14
                        Layout.rightMargin: 14
                        spacing: 2
                        Repeater {
                            model: filesView.page.listMode ? fileList.folders : null
                            FolderTile {
                                required property var model
                                Layout.fillWidth: true
                                folder: ({ id: model.id, name: model.name, sharedBy: model.sharedBy, readOnly: model.readOnly })
                                page: filesView.page
                                browser: filesView
                            }
                        }
                    }

                    // Grid layout: folder cards, then the heading of the file rows.
                    ColumnLayout {
                        visible: fileList.hasItems && !filesView.page.listMode
                        Layout.fillWidth: true
                        Layout.leftMargin: 24
                        Layout.rightMargin: 14
                        spacing: 8
                        Label {
                            objectName: "foldersHeading"
                            visible: fileList.folders.count > 0
                            text: qsTr("Carpetas")
                            color: Theme.textMuted
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                        }
                        Flow {
                            Layout.fillWidth: true
                            spacing: 10
                            visible: fileList.folders.count > 0
                            Repeater {
                                model: filesView.page.listMode ? null : fileList.folders
                                FolderCard {
                                    required property var model
                                    folder: ({ id: model.id, name: model.name, sharedBy: model.sharedBy, readOnly: model.readOnly })
                                    page: filesView.page
                                }
                            }
                        }
                        Label {
                            objectName: "filesHeading"
                            visible: fileList.files.count > 0
                            Layout.topMargin: 8
                            text: qsTr("Archivos")
                            color: Theme.textMuted
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                        }
                    }
                }
            }

            footer: Item {
                width: fileList.width
                height: bottom.implicitHeight
                ColumnLayout {
                    id: bottom
                    width: parent.width
                    spacing: 0
                    Label {
                        objectName: "emptyText"
                        visible: !fileList.hasItems
                        Layout.leftMargin: 24
                        Layout.topMargin: 32
                        text: filesView.page.emptyText
                        color: Theme.textMuted
                    }
                    Item { Layout.preferredHeight: 32 }
                }
            }

            // The rows in view go to the page, which has their locks asked
            // first. Scrolling moves the view many times a second: the first
            // move starts the timer and the report tells where the view is
            // when it fires, at most one report per interval.
            Timer {
                id: reportTimer
                interval: 50
                onTriggered: fileList.reportRowsInView()
            }
            function scheduleReport() {
                reportTimer.start() // no effect while one is pending
            }
            onContentYChanged: scheduleReport()
            onHeightChanged: scheduleReport()
            onCountChanged: scheduleReport()
            Component.onCompleted: scheduleReport()
            Connections {
                target: fileList.files
                // A new folder of as many files, or another order.
                function onModelReset() { fileList.scheduleReport() }
                function onLayoutChanged() { fileList.scheduleReport() }
            }

            function reportRowsInView() {
                if (count === 0) return
                forceLayout()
                // In content coordinates: the rows start where the header ends
                // and end where the footer starts.
                const rowsTop = headerItem ? headerItem.y + headerItem.height : 0
                const rowsBottom = footerItem ? footerItem.y : rowsTop + contentHeight
                const top = Math.max(contentY, rowsTop)
                const bottom = Math.min(contentY + height, rowsBottom) - 1
                if (bottom < top) {
                    // Only the header or the footer in view: the rows nearest to it.
                    const nearest = contentY + height <= rowsTop ? 0 : count - 1
                    filesView.page.rowsInView(nearest, nearest)
                    return
                }
                filesView.page.rowsInView(rowAt(top, rowsTop, rowsBottom),
                                          rowAt(bottom, rowsTop, rowsBottom))
            }
            // The row at a height of the content. Between two rows (in the
            // spacing) or where no delegate is made yet, the rows' common
            // height tells.
            function rowAt(y, rowsTop, rowsBottom) {
                const i = indexAt(width / 2, y)
                if (i >= 0) return i
                const pitch = (rowsBottom - rowsTop + spacing) / count
                return Math.max(0, Math.min(count - 1, Math.floor((y - rowsTop) / pitch)))
            }
        }
    }
}
